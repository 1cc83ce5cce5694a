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
//             agent take that way); then <prefix>_OWNERS drops every packet from another user's
//             socket on a connection labelled with its owner (below), so that no other user's
//             socket rides a connection of root or of a kept user once it has had its reply and is
//             no longer queued; then <prefix>_KEPT sends the first packet of every new connection
//             of TCP, UDP, UDP-Lite, SCTP or DCCP, and of every new ICMP echo (a ping socket's),
//             whose socket is root's or a kept user's (the console user's) to a queue of their own,
//             labelling its connection with its owner, so that no other user's flood fills theirs;
//             such a first packet of a system account's socket (users 1 to UID_MIN - 1 of
//             login.defs, but nobody) goes to a queue of the system accounts, so that no ordinary
//             user's flood costs them their flows, nor theirs root's; every other such first packet
//             goes to the shared queue.
//   INPUT  -> <prefix>_INPUT:  UDP and TCP packets from port 53 that reply on connections this
//             machine opened are copied to the log group (DNS answers, including a local stub
//             resolver's; an unsolicited datagram, or a connection into this machine from port 53,
//             is never copied); what arrives on loopback returns; the first packet of every other
//             new connection of TCP, UDP, UDP-Lite, SCTP or DCCP goes to the shared queue: an
//             arriving packet has no socket of this machine's yet, and so no owner.
//
// A connection's owner is a bit of its conntrack labels (not the connmark, which VPN tools write
// whole), set by its first packet: bit 64 for root, 65 + uid % 63 for a kept user, the same across
// restarts and console changes, so that a connection labelled before either stays checked after
// it. Two users that share a bit may send on each other's connections; a packet without a socket
// (a TCP time-wait's ACK) is never dropped by a label; connections into this machine, root's
// services' among them, are never labelled.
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
    // The system accounts' queue: unless set, the one after the kept queue.
    std::uint16_t systemQueueNumber = static_cast<std::uint16_t>(keptQueueNumber + 1);
    // Where UID_MIN, the first ordinary user's id, is read at each install.
    std::filesystem::path loginDefinitions = "/etc/login.defs";
};

// Whose first packets take the kept and the system accounts' queues, and whose connections are
// labelled with their owner.
struct NetfilterQueueOwners {
    static constexpr uid_t defaultFirstOrdinaryUser = 1000;

    // Besides root: on the kept queue, their connections labelled.
    std::vector<uid_t> keptUsers{};
    // Kept earlier while the filter ran: connections labelled for them stay theirs alone, so that
    // the console passing to another user cuts none of a former console user's own.
    std::vector<uid_t> formerlyKeptUsers{};
    // The system accounts are the users from 1 to this one's predecessor, but nobody (65534).
    uid_t firstOrdinaryUser = defaultFirstOrdinaryUser;
    // Without the kernel's connlabel match nothing is labelled, and nothing refused by its label.
    bool labelConnections = true;
};

// UID_MIN of the login.defs file at `path`; the default where it sets none, or cannot be read.
uid_t netfilterFirstOrdinaryUser(const std::filesystem::path& path);

enum class NetfilterFamily { ipv4, ipv6 };

// The iptables-restore input (for --noflush) that installs the chains of a family for `owners`:
// one transaction, so no packet sees them half made.
std::string netfilterInstallRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                  const NetfilterQueueOwners& owners);
// The input that puts root and the kept users of `owners`, in place of the users kept before, on
// the kept queue, and the labels of theirs and the formerly kept users' connections in place of
// those checked before: one transaction, so that no packet of theirs goes by a chain while it is empty.
std::string netfilterKeptUsersRules(const NetfilterChainSettings& settings, NetfilterFamily family,
                                    const NetfilterQueueOwners& owners);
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
    // families, with root and `keptUsers` on the kept queue, and the system accounts of the login
    // definitions read now on theirs. Where the chains that label connections do not load (the
    // kernel has no connlabel match), they are installed without labels (labelFailure says why).
    // On failure everything is removed again and the failed command is described.
    std::optional<std::string> install(const std::vector<uid_t>& keptUsers = {});
    // Puts root and `keptUsers` on the kept queue in place of the users kept before, in both
    // families; describes a failure. Every user kept while this object lives stays the only
    // user whose sockets may send on the connections labelled for it.
    std::optional<std::string> keep(const std::vector<uid_t>& keptUsers);
    // Why the last install labels no connection; nothing when it does.
    const std::optional<std::string>& labelFailure() const { return labelFailure_; }
    // The first ordinary user's id of the last install.
    uid_t firstOrdinaryUser() const { return owners_.firstOrdinaryUser; }
    // Removes the chains and their jumps for both families; nothing left is not an error.
    void remove();

private:
    // Runs iptables (or iptables-restore) of the family; describes a failure.
    std::optional<std::string> run(NetfilterFamily family, bool restore, std::vector<std::string> arguments,
                                   std::string_view input = {}, std::string* output = nullptr);
    std::optional<std::string> removeFamily(NetfilterFamily family);
    // Replaces the chains of both families with those of owners_.
    std::optional<std::string> installFamilies();
    void noteKept(const std::vector<uid_t>& keptUsers);

    NetfilterChainSettings settings_;
    NetfilterQueueOwners owners_;
    std::optional<std::string> labelFailure_;
    Options options_;
    int namespaceDescriptor_ = -1;
};

}  // namespace corvagate::platform
