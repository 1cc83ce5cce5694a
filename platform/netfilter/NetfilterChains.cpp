#include "platform/netfilter/NetfilterChains.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace corvagate::platform {

namespace {

std::string outputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_OUTPUT"; }
std::string inputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_INPUT"; }
std::string keptChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_KEPT"; }

// The first packet of every new connection of a protocol a user's socket can send on, to `queue`,
// each after `match`. Every protocol is named by number where it has a match of its own: "-p 132"
// needs no sctp match and loads on a kernel without one. A user sends ICMP only as echo requests,
// through a ping socket; an echo request that arrives is the kernel's to answer, no program's.
std::string queueRules(const std::string& chain, const std::string& match, std::uint16_t queue, NetfilterFamily family,
                       bool outbound) {
    const std::string echo =
        family == NetfilterFamily::ipv4 ? "icmp --icmp-type echo-request" : "ipv6-icmp --icmpv6-type echo-request";
    std::vector<std::string> protocols{"tcp", "udp", "136", "132", "33"};
    if (outbound) protocols.push_back(echo);
    std::string rules;
    for (const std::string& protocol : protocols) {
        rules += "-A " + chain + match + " -p " + protocol + " -m conntrack --ctstate NEW -j NFQUEUE --queue-num " +
                 std::to_string(queue) + " --queue-bypass\n";
    }
    return rules;
}

// The rules of the kept chain: root's first packets, and those of each of `users`, to their queue.
std::string keptRules(const NetfilterChainSettings& settings, NetfilterFamily family, const std::vector<uid_t>& users) {
    std::vector<uid_t> kept{0};
    for (const uid_t user : users) {
        if (std::find(kept.begin(), kept.end(), user) == kept.end()) kept.push_back(user);
    }
    std::string rules;
    for (const uid_t user : kept) {
        rules += queueRules(keptChain(settings), " -m owner --uid-owner " + std::to_string(user),
                            settings.keptQueueNumber, family, true);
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

std::string netfilterInstallRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                  const std::vector<uid_t>& keptUsers) {
    const std::string output = outputChain(settings);
    const std::string input = inputChain(settings);
    const std::string kept = keptChain(settings);
    // A packet the filter refused comes back with its mark and is refused at once, in the way
    // the peer understands: a TCP reset, or for any other protocol an ICMP "administratively
    // prohibited".
    const std::string mark = std::to_string(settings.refuseMark);
    const std::string refused = " -m mark --mark " + mark + "/" + mark;
    const std::string prohibited = family == NetfilterFamily::ipv4 ? "icmp-admin-prohibited" : "icmp6-adm-prohibited";
    const std::string toLog = " -j NFLOG --nflog-group " + std::to_string(settings.logGroup) + "\n";
    std::string rules = "*filter\n:" + output + " - [0:0]\n:" + input + " - [0:0]\n:" + kept + " - [0:0]\n";
    for (const std::string& chain : {output, input}) {
        rules += "-A " + chain + refused + " -p tcp -j REJECT --reject-with tcp-reset\n";
        rules += "-A " + chain + refused + " -j REJECT --reject-with " + prohibited + "\n";
    }
    // Only connections this machine opens, and their replies. A TCP SYN that leaves the machine is
    // not copied: the filter follows its connection once it allowed it.
    const std::string opened = " -m conntrack --ctdir ORIGINAL";
    rules += "-A " + output + " -p udp --dport 53" + opened + toLog;
    rules += "-A " + output + " -p tcp --dport 53 ! --syn" + opened + toLog;
    rules += "-A " + output + " -o lo -p tcp --dport 53 --syn" + opened + toLog;
    rules += "-A " + output + " -o lo -j RETURN\n";
    // Root's and the console user's own queue, which no other user's flood fills.
    rules += "-A " + output + " -j " + kept + "\n" + keptRules(settings, family, keptUsers);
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
                                    const std::vector<uid_t>& keptUsers) {
    return "*filter\n-F " + keptChain(settings) + "\n" + keptRules(settings, family, keptUsers) + "COMMIT\n";
}

std::optional<std::string> netfilterRemovalRules(const NetfilterChainSettings& settings, const std::string& listing) {
    std::string rules;
    for (const auto& [hook, chain] :
         {std::pair{"OUTPUT", outputChain(settings)}, std::pair{"INPUT", inputChain(settings)}}) {
        const std::string jump = std::string("-A ") + hook + " -j " + chain;
        for (std::size_t i = countLines(listing, jump); i > 0; --i)
            rules += std::string("-D ") + hook + " -j " + chain + "\n";
    }
    // Every chain emptied before any goes: the output chain jumps to the kept one.
    std::vector<std::string> made;
    for (const std::string& chain : {outputChain(settings), inputChain(settings), keptChain(settings)}) {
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

std::optional<std::string> NetfilterChains::install(const std::vector<uid_t>& keptUsers) {
    if (namespaceDescriptor_ < 0) return "the network namespace of the filter cannot be opened";
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        auto failure = removeFamily(family);
        if (!failure) failure = run(family, true, {"--noflush"}, netfilterInstallRules(settings_, family, keptUsers));
        if (failure) {
            remove();
            return failure;
        }
    }
    return std::nullopt;
}

std::optional<std::string> NetfilterChains::keep(const std::vector<uid_t>& keptUsers) {
    if (namespaceDescriptor_ < 0) return "the network namespace of the filter cannot be opened";
    std::optional<std::string> failure;
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        if (auto failed = run(family, true, {"--noflush"}, netfilterKeptUsersRules(settings_, family, keptUsers)))
            failure = std::move(failed);
    }
    return failure;
}

void NetfilterChains::remove() {
    if (namespaceDescriptor_ < 0) return;
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) (void)removeFamily(family);
}

}  // namespace corvagate::platform
