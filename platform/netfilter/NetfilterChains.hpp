#pragma once

// The content filter's rules in netfilter, kept in chains of its own in the filter table of
// iptables and ip6tables (both on the nf_tables backend), so that they are added and removed
// whole without touching anyone else's rules:
//
//   The output and input chains first reject what carries the refuse mark (a packet the filter
//   refused comes back with it through the same hook): TCP with a reset, anything else with ICMP
//   "administratively prohibited".
//   OUTPUT -> <prefix>_OUTPUT: UDP and TCP packets to port 53 of connections this machine opens
//             are copied to the log group (the DNS queries answers are matched to), but for a TCP
//             SYN that leaves the machine: that connection is followed once the filter allowed it
//             (on loopback nothing is queued, so its SYN is copied); whatever leaves on loopback
//             returns (never queued: it stays on this machine, and the filter's own prompts to the
//             agent take that way); then <prefix>_KEPT sends the first packet of every new
//             connection of TCP, UDP, UDP-Lite, SCTP or DCCP, and of every new ICMP echo (a ping
//             socket's), whose socket is root's or a kept user's (the console user's) to a queue of
//             their own, so that no other user's flood fills theirs; every other such first packet
//             goes to the shared queue.
//   INPUT  -> <prefix>_INPUT:  UDP and TCP packets from port 53 that reply on connections this
//             machine opened are copied to the log group (DNS answers, including a local stub
//             resolver's; an unsolicited datagram, or a connection into this machine from port 53,
//             is never copied); what arrives on loopback returns; the first packet of every other
//             new connection of TCP, UDP, UDP-Lite, SCTP or DCCP goes to the shared queue: an
//             arriving packet has no socket of this machine's yet, and so no owner.
//
// The queue rules bypass the queue when no program listens on it, so traffic passes while the
// filter is not running. Commands run with an argument vector, never through a shell, in the
// network namespace the object was made in; each family's chains are made, or removed, in one
// iptables-restore transaction.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/CommandRunner.hpp"

namespace corvagate::platform {

struct NetfilterChainSettings {
    std::string chainPrefix = "CORVAGATE";
    std::uint16_t queueNumber = 0;
    std::uint16_t logGroup = 0;
    // The packet mark bit a refusing verdict sets: a packet carrying it is rejected by the chains.
    std::uint32_t refuseMark = 0x00800000;
    // Root's and the kept users' queue: unless set, the one after the shared queue.
    std::uint16_t keptQueueNumber = static_cast<std::uint16_t>(queueNumber + 1);
};

enum class NetfilterFamily { ipv4, ipv6 };

// The iptables-restore input (for --noflush) that installs the chains of a family, with root and
// `keptUsers` on the kept queue: one transaction, so no packet sees them half made.
std::string netfilterInstallRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                  const std::vector<uid_t>& keptUsers);
// The input that puts root and `keptUsers`, in place of the users kept before, on the kept queue:
// one transaction, so that no packet of theirs goes by the chain while it is empty.
std::string netfilterKeptUsersRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                    const std::vector<uid_t>& keptUsers);
// The input that removes the chains and every jump into them that an "iptables -S" listing shows
// (a crash may have left several); nothing when there is nothing to remove.
std::optional<std::string> netfilterRemovalRules(const NetfilterChainSettings& settings, const std::string& listing);

class NetfilterChains {
public:
    struct Options {
        std::filesystem::path iptables = "/usr/sbin/iptables";
        std::filesystem::path ip6tables = "/usr/sbin/ip6tables";
        std::filesystem::path iptablesRestore = "/usr/sbin/iptables-restore";
        std::filesystem::path ip6tablesRestore = "/usr/sbin/ip6tables-restore";
    };

    // Remembers the calling thread's network namespace: every command runs there.
    explicit NetfilterChains(NetfilterChainSettings settings);
    NetfilterChains(NetfilterChainSettings settings, Options options);
    NetfilterChains(const NetfilterChains&) = delete;
    NetfilterChains& operator=(const NetfilterChains&) = delete;
    ~NetfilterChains();

    // Replaces whatever chains of this prefix exist (a crashed run's) with fresh ones, for both
    // families, with root and `keptUsers` on the kept queue. On failure everything is removed again
    // and the failed command is described.
    std::optional<std::string> install(const std::vector<uid_t>& keptUsers = {});
    // Puts root and `keptUsers` on the kept queue in place of the users kept before, in both
    // families; describes a failure.
    std::optional<std::string> keep(const std::vector<uid_t>& keptUsers);
    // Removes the chains and their jumps for both families; nothing left is not an error.
    void remove();

private:
    // Runs iptables (or iptables-restore) of the family; describes a failure.
    std::optional<std::string> run(NetfilterFamily family, bool restore, std::vector<std::string> arguments,
                                   std::string_view input = {}, std::string* output = nullptr);
    std::optional<std::string> removeFamily(NetfilterFamily family);

    NetfilterChainSettings settings_;
    Options options_;
    int namespaceDescriptor_ = -1;
};

}  // namespace corvagate::platform
