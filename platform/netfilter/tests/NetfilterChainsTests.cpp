/*
 * Checks the packet filter rules generated for given queue owners: searches the text for rules,
 * counts them and compares where they first appear. The expectations rest on the fixed prefix and
 * queue numbers of settings(). Order is checked as well as content, since a packet takes the first
 * rule that decides on it, and a misplaced one would queue it elsewhere or let it past a check.
 * The last test also loads the chains through wrapped restore programs in a private network
 * namespace, and is skipped where there is none to be had.
 */
#include "platform/netfilter/NetfilterChains.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

// The queue numbers differ from each other, so that a rule's --queue-num alone tells whose it is:
// 101 for root and the kept users, 107 for the system accounts.
NetfilterChainSettings settings() {
    NetfilterChainSettings chains;
    chains.chainPrefix = "CG";
    chains.queueNumber = 100;
    chains.keptQueueNumber = 101;
    chains.systemQueueNumber = 107;
    chains.logGroup = 5;
    return chains;
}

// The lines of `rules` that contain every one of `parts`, in order.
std::vector<std::string> linesWith(const std::string& rules, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        // A plain substring search: "--uid-owner 1" is also found in "--uid-owner 1-999", so a
        // part must run on past its number to be exact.
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

// Where the first line with `part` is among the lines of `rules`; the number of lines when none is.
std::size_t lineOf(const std::string& rules, const std::string& part) {
    std::istringstream lines(rules);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        if (line.find(part) != std::string::npos) return index;
    }
    // A missing line counts as past the end, so expecting it before one that is there fails.
    return index;
}

TEST(NetfilterChains, UidMinIsReadFromTheLoginDefinitionsElseItIs1000) {
    const TemporaryDirectory directory;
    const struct {
        const char* name;
        // nullopt writes no file at all, which is not the same case as a file without the setting.
        std::optional<std::string> contents;
        uid_t expected;
    } cases[] = {
        {"no file", std::nullopt, 1000},
        {"set", "# comment\nUID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
        {"set with a comment after it", "UID_MIN 2000 # ours\n", 2000},
        {"commented out", "#UID_MIN 500\nSYS_UID_MIN 100\n", 1000},
        {"not a number", "UID_MIN 5x0\n", 1000},
        {"the last setting counts", "UID_MIN 500\nUID_MIN 700\n", 700},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto path = directory.path() / each.name;
        // The temporary stream is closed at the end of this statement, so the contents are on file
        // before they are read below.
        if (each.contents) std::ofstream(path) << *each.contents;
        EXPECT_EQ(netfilterFirstOrdinaryUser(path), each.expected);
    }
}

// The system accounts' first packets go to their queue after the kept chain and before the shared
// queue's rules, by their socket's owner: users 1 to UID_MIN - 1, but nobody, whom anyone may be.
TEST(NetfilterChains, SystemAccountsTakeAQueueOfTheirOwnByTheirSocketsOwner) {
    const struct {
        uid_t firstOrdinaryUser;
        // 2 leaves the single user 1, written without a dash; 1 and 0 leave nobody, since user 0
        // is root; 70000 reaches past nobody (65534), which splits the range in two around it.
        std::vector<std::string> ranges;
    } cases[] = {
        {1000, {"1-999"}}, {2, {"1"}}, {1, {}}, {0, {}}, {65535, {"1-65533"}}, {70000, {"1-65533", "65535-69999"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.firstOrdinaryUser);
        NetfilterQueueOwners owners;
        owners.firstOrdinaryUser = each.firstOrdinaryUser;
        for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
            const std::string rules = netfilterInstallRules(settings(), family, owners);
            const auto queued = linesWith(rules, {"--queue-num 107 --queue-bypass"});
            // One rule for each of the six protocols in each range: 6 for 1000, 12 for 70000, none
            // for 1. The count catches surplus rules, which the search for each expected one would
            // not.
            ASSERT_EQ(queued.size(), 6 * each.ranges.size()) << rules;
            for (const std::string& range : each.ranges) {
                // 136, 132 and 33 are UDP-Lite, SCTP and DCCP. Of ICMP only echo requests are
                // expected, under the name and option that each family has for them.
                for (const std::string protocol : {"tcp", "udp", "136", "132", "33",
                                                   family == NetfilterFamily::ipv4 ? "icmp --icmp-type echo-request"
                                                                                   : "ipv6-icmp --icmpv6-type "
                                                                                     "echo-request"}) {
                    EXPECT_EQ(linesWith(rules, {"-A CG_OUTPUT -m owner --uid-owner " + range + " -p " + protocol +
                                                " -m conntrack --ctstate NEW -j NFQUEUE --queue-num 107 "
                                                "--queue-bypass"})
                                  .size(),
                              1u)
                        << range << " " << protocol << "\n"
                        << rules;
                }
            }
            // Without a range there is no line for queue 107; lineOf would give the number of
            // lines and the second comparison would fail.
            if (!queued.empty()) {
                EXPECT_LT(lineOf(rules, "-A CG_OUTPUT -j CG_KEPT"), lineOf(rules, "--queue-num 107"));
                EXPECT_LT(lineOf(rules, "--queue-num 107"), lineOf(rules, "-A CG_OUTPUT -p tcp -m conntrack"));
            }
        }
    }
}

// Root's and each kept user's first packets label their connection with a bit of their own; on a
// labelled connection, the packets of any other user's socket are dropped before anything is
// queued, but after loopback returns. A user kept earlier keeps its connections; one that shares its
// bit with another is let through on the other's.
TEST(NetfilterChains, ConnectionsOfRootAndKeptUsersAreTheirSocketsAlone) {
    NetfilterQueueOwners owners;
    owners.keptUsers = {1000};
    // Users 63 apart get the same bit, while 1001 gets the next one, 121. 1000 is in both lists,
    // yet is expected only once in the checks below.
    owners.formerlyKeptUsers = {1000, 1063, 1001};  // 1063 shares 1000's bit, 120
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        const std::string rules = netfilterInstallRules(settings(), family, owners);
        EXPECT_EQ(linesWith(rules, {"-A CG_KEPT -m owner --uid-owner 0 -p udp -m conntrack --ctstate NEW -m connlabel "
                                    "--label 64 --set -j NFQUEUE --queue-num 101 --queue-bypass"})
                      .size(),
                  1u)
            << rules;
        EXPECT_EQ(linesWith(rules, {"-A CG_KEPT -m owner --uid-owner 1000", "--label 120 --set"}).size(), 6u) << rules;
        // Six for root and six for 1000. Users kept only earlier are still checked, but label
        // nothing new.
        EXPECT_EQ(linesWith(rules, {"--set"}).size(), 12u) << "only the kept users' connections are labelled";
        const std::vector<std::string> checks = linesWith(rules, {"-A CG_OWNERS"});
        // For each bit, the returns of its users must come before its drop. A packet of 1063 on a
        // connection labelled 120 passes 1000's rule and returns at its own; one of user 2000
        // reaches the drop. --socket-exists spares packets that have no local socket, and a
        // connection without a label matches none of these.
        EXPECT_EQ(checks, (std::vector<std::string>{
                              "-A CG_OWNERS -m connlabel --label 64 -m owner --uid-owner 0 -j RETURN",
                              "-A CG_OWNERS -m connlabel --label 64 -m owner --socket-exists -j DROP",
                              "-A CG_OWNERS -m connlabel --label 120 -m owner --uid-owner 1000 -j RETURN",
                              "-A CG_OWNERS -m connlabel --label 120 -m owner --uid-owner 1063 -j RETURN",
                              "-A CG_OWNERS -m connlabel --label 120 -m owner --socket-exists -j DROP",
                              "-A CG_OWNERS -m connlabel --label 121 -m owner --uid-owner 1001 -j RETURN",
                              "-A CG_OWNERS -m connlabel --label 121 -m owner --socket-exists -j DROP",
                          }));
        // The + 1 asks for neighbours: no rule may stand between the loopback return and the jump
        // to the owners' checks.
        EXPECT_EQ(lineOf(rules, "-A CG_OUTPUT -o lo -j RETURN") + 1, lineOf(rules, "-A CG_OUTPUT -j CG_OWNERS"));
        EXPECT_LT(lineOf(rules, "-A CG_OUTPUT -j CG_OWNERS"), lineOf(rules, "-A CG_OUTPUT -j CG_KEPT"));
        EXPECT_LT(lineOf(rules, "-A CG_OUTPUT -j CG_OWNERS"), lineOf(rules, "NFQUEUE"));

        // A console change replaces both chains at once.
        owners.keptUsers = {1001};
        const std::string kept = netfilterKeptUsersRules(settings(), family, owners);
        // Unchanged although 1001 has taken 1000's place: both are among the formerly kept users,
        // so the connections of either stay guarded.
        EXPECT_EQ(linesWith(kept, {"-A CG_OWNERS"}), checks) << kept;
        EXPECT_EQ(linesWith(kept, {"--set"}).size(), 12u) << kept;
        EXPECT_EQ(linesWith(kept, {"-A CG_KEPT -m owner --uid-owner 1001", "--label 121 --set"}).size(), 6u) << kept;
        // Each chain is emptied before it is filled, else the new rules would be added after the
        // old ones.
        EXPECT_LT(lineOf(kept, "-F CG_OWNERS"), lineOf(kept, "-A CG_OWNERS"));
        EXPECT_LT(lineOf(kept, "-F CG_KEPT"), lineOf(kept, "-A CG_KEPT"));
        // Put back for the unlabelled rules below and for the next family, which uses the same
        // owners.
        owners.keptUsers = {1000};

        // Without the kernel's connlabel match: nothing labelled, nothing checked.
        NetfilterQueueOwners unlabelled = owners;
        unlabelled.labelConnections = false;
        for (const std::string& text : {netfilterInstallRules(settings(), family, unlabelled),
                                        netfilterKeptUsersRules(settings(), family, unlabelled)}) {
            // A single mention would be enough for iptables-restore to refuse the text where the
            // match is missing.
            EXPECT_EQ(text.find("connlabel"), std::string::npos) << text;
            EXPECT_EQ(text.find("-A CG_OUTPUT -j CG_OWNERS"), std::string::npos) << text;
            EXPECT_EQ(linesWith(text, {"-A CG_KEPT -m owner --uid-owner 1000"}).size(), 6u) << text;
        }
    }
    const auto removal = netfilterRemovalRules(settings(), "-N CG_OUTPUT\n-N CG_KEPT\n-N CG_OWNERS\n");
    ASSERT_TRUE(removal);
    // A chain can only be deleted once it is empty, so the removal needs the flush as well as the
    // deletion.
    EXPECT_NE(removal->find("-F CG_OWNERS\n"), std::string::npos) << *removal;
    EXPECT_NE(removal->find("-X CG_OWNERS\n"), std::string::npos) << *removal;
}

// A kernel without the connlabel match (here an iptables-restore that refuses it) still filters:
// the chains load without labels, and say why.
TEST(NetfilterChains, WithoutTheConnlabelMatchTheChainsLoadUnlabelled) {
    const TemporaryDirectory directory;
    NetfilterChains::Options programs;
    for (auto* restore : {&programs.iptablesRestore, &programs.ip6tablesRestore}) {
        // Copied before the option is overwritten, as the script has to hand over to the real
        // program.
        const auto real = *restore;
        *restore = directory.path() / real.filename();
        // The script reads all its input before deciding, so refused rules never reach the real
        // program. printf puts back the final newline that $(cat) strips.
        std::ofstream(*restore) << "#!/bin/sh\nrules=$(cat)\ncase \"$rules\" in *connlabel*) echo \"Couldn't load "
                                   "match connlabel\" >&2; exit 2;; esac\nprintf '%s\\n' \"$rules\" | exec "
                                << real.string() << " \"$@\"\n";
        std::filesystem::permissions(*restore, std::filesystem::perms::owner_all);
    }
    const auto reason = runInPrivateNetworkNamespace([&] {
        auto chains = settings();
        // Never created, so the first ordinary user is the default, whatever the host's own file
        // says.
        chains.loginDefinitions = directory.path() / "login.defs";
        NetfilterChains installed(chains, programs);
        // The refusal of the labels is no failure of the install: it is reported through
        // labelFailure() alone.
        EXPECT_EQ(installed.install({1000}), std::nullopt);
        ASSERT_TRUE(installed.labelFailure());
        EXPECT_NE(installed.labelFailure()->find("Couldn't load match connlabel"), std::string::npos)
            << *installed.labelFailure();
        // A later change of kept users must leave the labels out too, or the script would refuse
        // it.
        EXPECT_EQ(installed.keep({1001}), std::nullopt);
        const std::string listing = runCommand("/usr/sbin/iptables", {"-S"}).outputText;
        // iptables lists a rule in its own order, with -p udp before the owner match, unlike the
        // generated text.
        EXPECT_NE(listing.find("-A CG_KEPT -p udp -m owner --uid-owner 1001 -m conntrack --ctstate NEW -j NFQUEUE"),
                  std::string::npos)
            << listing;
        EXPECT_NE(listing.find("-A CG_OUTPUT -j CG_KEPT"), std::string::npos) << listing;
        installed.remove();
    });
    if (reason) GTEST_SKIP() << *reason;
}

}  // namespace
}  // namespace corvagate::platform
