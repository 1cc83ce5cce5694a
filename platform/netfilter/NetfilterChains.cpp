#include "platform/netfilter/NetfilterChains.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace corvagate::platform {

namespace {

std::string outputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_OUTPUT"; }
std::string inputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_INPUT"; }
std::string keptChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_KEPT"; }
std::string ownersChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_OWNERS"; }

constexpr uid_t nobody = 65534;

// The conntrack label bit of a connection of `user`'s; the low bits are left to others' rules.
unsigned connectionLabel(uid_t user) { return user == 0 ? 64 : 65 + user % 63; }

std::string prohibited(NetfilterFamily family) {
    return family == NetfilterFamily::ipv4 ? "icmp-admin-prohibited" : "icmp6-adm-prohibited";
}

// The first packet of every new connection of a protocol a user's socket can send on, to `queue`,
// each after `match`, and `onNew` after the state. Every protocol is named by number where it has a
// match of its own: "-p 132" needs no sctp match and loads on a kernel without one. A user sends
// ICMP only as echo requests, through a ping socket; an echo request that arrives is the kernel's to
// answer, no program's.
std::string queueRules(const std::string& chain, const std::string& match, std::uint16_t queue, NetfilterFamily family,
                       bool outbound, const std::string& onNew = {}) {
    const std::string echo =
        family == NetfilterFamily::ipv4 ? "icmp --icmp-type echo-request" : "ipv6-icmp --icmpv6-type echo-request";
    std::vector<std::string> protocols{"tcp", "udp", "136", "132", "33"};
    if (outbound) protocols.push_back(echo);
    std::string rules;
    for (const std::string& protocol : protocols) {
        rules += "-A " + chain + match + " -p " + protocol + " -m conntrack --ctstate NEW" + onNew +
                 " -j NFQUEUE --queue-num " + std::to_string(queue) + " --queue-bypass\n";
    }
    return rules;
}

// Root, then each kept user once.
std::vector<uid_t> withRoot(const std::vector<uid_t>& users) {
    std::vector<uid_t> all{0};
    for (const uid_t user : users) {
        if (std::find(all.begin(), all.end(), user) == all.end()) all.push_back(user);
    }
    return all;
}

// The rules of the kept chain: root's first packets, and those of each kept user, to their queue,
// their connections labelled with their owner.
std::string keptRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                      const NetfilterQueueOwners& owners) {
    std::string rules;
    for (const uid_t user : withRoot(owners.keptUsers)) {
        const std::string label =
            owners.labelConnections ? " -m connlabel --label " + std::to_string(connectionLabel(user)) + " --set" : "";
        rules += queueRules(keptChain(settings), " -m owner --uid-owner " + std::to_string(user),
                            settings.keptQueueNumber, family, true, label);
    }
    return rules;
}

// The rules of the owners chain: on a connection labelled for root or a user kept now or before,
// the packets of a socket of any other user are dropped, and their sender's call fails with EPERM.
// Not rejected: an ICMP error or a TCP reset answering such a packet carries the connection's
// addresses and ports, and would reach the owner's socket, not the sender's. Every packet that
// leaves the machine passes these rules, so they are few: one per user and one per label in use,
// each tried on its label first.
std::string ownersRules(const NetfilterChainSettings& settings, const NetfilterQueueOwners& owners) {
    if (!owners.labelConnections) return {};
    std::vector<uid_t> users = owners.keptUsers;
    users.insert(users.end(), owners.formerlyKeptUsers.begin(), owners.formerlyKeptUsers.end());
    std::map<unsigned, std::vector<uid_t>> labels;
    for (const uid_t user : withRoot(users)) labels[connectionLabel(user)].push_back(user);
    const std::string chain = ownersChain(settings);
    std::string rules;
    for (const auto& [label, owning] : labels) {
        const std::string labelled = " -m connlabel --label " + std::to_string(label);
        for (const uid_t user : owning)
            rules += "-A " + chain + labelled + " -m owner --uid-owner " + std::to_string(user) + " -j RETURN\n";
        // A packet without a socket (a TCP time-wait's ACK) matches no owner: it is no other user's.
        rules += "-A " + chain + labelled + " -m owner --socket-exists -j DROP\n";
    }
    return rules;
}

// The system accounts' first packets to their queue: users 1 to the first ordinary user's
// predecessor, but nobody, which is anyone's.
std::string systemAccountsRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                const NetfilterQueueOwners& owners) {
    if (owners.firstOrdinaryUser <= 1) return {};
    const uid_t last = owners.firstOrdinaryUser - 1;
    std::vector<std::pair<uid_t, uid_t>> ranges{{1, std::min(last, nobody - 1)}};
    if (last > nobody) ranges.emplace_back(nobody + 1, last);
    std::string rules;
    for (const auto& [first, through] : ranges) {
        const std::string users =
            first == through ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(through);
        rules += queueRules(outputChain(settings), " -m owner --uid-owner " + users, settings.systemQueueNumber, family,
                            true);
    }
    return rules;
}

// The lines of "-S" output, counted.
std::size_t countLines(const std::string& listing, const std::string& line) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        if (listing.compare(start, end - start, line) == 0) ++count;
        start = end + 1;
    }
    return count;
}

}  // namespace

uid_t netfilterFirstOrdinaryUser(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::optional<uid_t> found;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name >> value) || name != "UID_MIN") continue;
        uid_t user = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), user);
        // As the tools that read the file do, the last setting counts.
        if (error == std::errc() && end == value.data() + value.size() && user != static_cast<uid_t>(-1)) found = user;
    }
    return found.value_or(NetfilterQueueOwners::defaultFirstOrdinaryUser);
}

std::string netfilterInstallRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                  const NetfilterQueueOwners& owners) {
    const std::string output = outputChain(settings);
    const std::string input = inputChain(settings);
    const std::string kept = keptChain(settings);
    const std::string owned = ownersChain(settings);
    // A packet the filter refused comes back with its mark and is refused at once, in the way
    // the peer understands: a TCP reset, or for any other protocol an ICMP "administratively
    // prohibited".
    const std::string mark = std::to_string(settings.refuseMark);
    const std::string refused = " -m mark --mark " + mark + "/" + mark;
    const std::string toLog = " -j NFLOG --nflog-group " + std::to_string(settings.logGroup) + "\n";
    std::string rules =
        "*filter\n:" + output + " - [0:0]\n:" + input + " - [0:0]\n:" + kept + " - [0:0]\n:" + owned + " - [0:0]\n";
    for (const std::string& chain : {output, input}) {
        rules += "-A " + chain + refused + " -p tcp -j REJECT --reject-with tcp-reset\n";
        rules += "-A " + chain + refused + " -j REJECT --reject-with " + prohibited(family) + "\n";
    }
    // Only connections this machine opens, and their replies. A TCP SYN that leaves the machine is
    // not copied: the filter follows its connection once it allowed it.
    const std::string opened = " -m conntrack --ctdir ORIGINAL";
    rules += "-A " + output + " -p udp --dport 53" + opened + toLog;
    rules += "-A " + output + " -p tcp --dport 53 ! --syn" + opened + toLog;
    rules += "-A " + output + " -o lo -p tcp --dport 53 --syn" + opened + toLog;
    rules += "-A " + output + " -o lo -j RETURN\n";
    // Once a connection has had its reply, its packets are no longer queued: its label keeps other
    // users' sockets off it.
    if (owners.labelConnections) rules += "-A " + output + " -j " + owned + "\n" + ownersRules(settings, owners);
    // Root's and the console user's own queue, which no other user's flood fills, then the system
    // accounts', which no ordinary user's flood fills.
    rules += "-A " + output + " -j " + kept + "\n" + keptRules(settings, family, owners);
    rules += systemAccountsRules(settings, family, owners);
    rules += queueRules(output, "", settings.queueNumber, family, true);
    for (const char* protocol : {"udp", "tcp"}) {
        rules +=
            "-A " + input + " -p " + protocol + " --sport 53 -m conntrack --ctstate ESTABLISHED --ctdir REPLY" + toLog;
    }
    rules += "-A " + input + " -i lo -j RETURN\n";
    rules += queueRules(input, "", settings.queueNumber, family, false);
    return rules + "-I OUTPUT 1 -j " + output + "\n-I INPUT 1 -j " + input + "\nCOMMIT\n";
}

std::string netfilterKeptUsersRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                    const NetfilterQueueOwners& owners) {
    return "*filter\n-F " + ownersChain(settings) + "\n" + ownersRules(settings, owners) + "-F " + keptChain(settings) +
           "\n" + keptRules(settings, family, owners) + "COMMIT\n";
}

std::optional<std::string> netfilterRemovalRules(const NetfilterChainSettings& settings, const std::string& listing) {
    std::string rules;
    for (const auto& [hook, chain] :
         {std::pair{"OUTPUT", outputChain(settings)}, std::pair{"INPUT", inputChain(settings)}}) {
        const std::string jump = std::string("-A ") + hook + " -j " + chain;
        for (std::size_t i = countLines(listing, jump); i > 0; --i)
            rules += std::string("-D ") + hook + " -j " + chain + "\n";
    }
    // Every chain emptied before any goes: the output chain jumps to the kept and owners chains.
    std::vector<std::string> made;
    for (const std::string& chain :
         {outputChain(settings), inputChain(settings), keptChain(settings), ownersChain(settings)}) {
        if (countLines(listing, "-N " + chain) > 0) made.push_back(chain);
    }
    for (const std::string& chain : made) rules += "-F " + chain + "\n";
    for (const std::string& chain : made) rules += "-X " + chain + "\n";
    if (rules.empty()) return std::nullopt;
    return "*filter\n" + rules + "COMMIT\n";
}

NetfilterChains::NetfilterChains(NetfilterChainSettings settings) : NetfilterChains(std::move(settings), Options{}) {}

NetfilterChains::NetfilterChains(NetfilterChainSettings settings, Options options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      namespaceDescriptor_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}

NetfilterChains::~NetfilterChains() {
    if (namespaceDescriptor_ >= 0) ::close(namespaceDescriptor_);
}

std::optional<std::string> NetfilterChains::run(NetfilterFamily family, bool restore,
                                                std::vector<std::string> arguments, std::string_view input,
                                                std::string* output) {
    const bool ipv4 = family == NetfilterFamily::ipv4;
    const std::filesystem::path& program = restore ? (ipv4 ? options_.iptablesRestore : options_.ip6tablesRestore)
                                                   : (ipv4 ? options_.iptables : options_.ip6tables);
    arguments.insert(arguments.begin(), {"--wait", "10"});
    const CommandResult result = runCommand(program, arguments, namespaceDescriptor_, input);
    if (output) *output = result.outputText;
    if (result.exitStatus == 0) return std::nullopt;
    std::string command = program.filename().string();
    for (const auto& argument : arguments) command += " " + argument;
    return command + " failed (" +
           (result.exitStatus < 0 ? std::string("did not run") : "exit status " + std::to_string(result.exitStatus)) +
           ")" + (result.errorText.empty() ? "" : ": " + result.errorText);
}

std::optional<std::string> NetfilterChains::removeFamily(NetfilterFamily family) {
    std::string listing;
    if (auto failure = run(family, false, {"-t", "filter", "-S"}, {}, &listing)) return failure;
    const auto rules = netfilterRemovalRules(settings_, listing);
    if (!rules) return std::nullopt;
    return run(family, true, {"--noflush"}, *rules);
}

std::optional<std::string> NetfilterChains::installFamilies() {
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        auto failure = removeFamily(family);
        if (!failure) failure = run(family, true, {"--noflush"}, netfilterInstallRules(settings_, family, owners_));
        if (failure) {
            remove();
            return failure;
        }
    }
    return std::nullopt;
}

void NetfilterChains::noteKept(const std::vector<uid_t>& keptUsers) {
    owners_.keptUsers = keptUsers;
    for (const uid_t user : keptUsers) {
        auto& former = owners_.formerlyKeptUsers;
        if (std::find(former.begin(), former.end(), user) == former.end()) former.push_back(user);
    }
}

std::optional<std::string> NetfilterChains::install(const std::vector<uid_t>& keptUsers) {
    if (namespaceDescriptor_ < 0) return "the network namespace of the filter cannot be opened";
    noteKept(keptUsers);
    owners_.firstOrdinaryUser = netfilterFirstOrdinaryUser(settings_.loginDefinitions);
    owners_.labelConnections = true;
    labelFailure_.reset();
    auto failure = installFamilies();
    if (!failure) return std::nullopt;
    // A kernel without the connlabel match still filters, without the labels.
    owners_.labelConnections = false;
    if (auto unlabelled = installFamilies()) return unlabelled;
    labelFailure_ = std::move(failure);
    return std::nullopt;
}

std::optional<std::string> NetfilterChains::keep(const std::vector<uid_t>& keptUsers) {
    if (namespaceDescriptor_ < 0) return "the network namespace of the filter cannot be opened";
    noteKept(keptUsers);
    std::optional<std::string> failure;
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        if (auto failed = run(family, true, {"--noflush"}, netfilterKeptUsersRules(settings_, family, owners_)))
            failure = std::move(failed);
    }
    return failure;
}

void NetfilterChains::remove() {
    if (namespaceDescriptor_ < 0) return;
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) (void)removeFamily(family);
}

}  // namespace corvagate::platform
