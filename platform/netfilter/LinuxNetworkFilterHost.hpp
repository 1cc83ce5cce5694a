#pragma once

// The content filter's real host on Linux (see NetworkFilter.hpp for the provider's side).
//
// Flows come from netfilter's queue: when the provider applies settings with the filterData
// default action, the host loads the kernel's flow records (the first time), binds its three queues
// and log group, then installs its chains (NetfilterChains.hpp), replacing stale ones a crash left,
// which queue to those numbers from the moment they are bound. The first packet of every new
// connection, in each protocol a user's socket can send on, is queued in both directions: those of
// sockets of root and of the console user (followed as it changes, every configurationCheckInterval)
// to the kept queue, those of the system accounts' sockets (below UID_MIN of the login definitions)
// to a queue of theirs, every other one to the shared queue, so that another user's flood, which
// fills the shared queue until the kernel drops what comes next, never reaches theirs (an inbound
// packet has no socket of this machine's yet: it takes the shared queue whoever it is for). A
// bounded set of workers takes one packet each, from the kept queue first, then the system
// accounts', builds the flow, asks the provider and returns the verdict to the kernel. Once a
// connection of root or the console user has had its reply, the chains drop its packets from any
// other user's socket. A UDP-Lite flow is decided as the UDP flow it is; SCTP,
// DCCP and ICMP echo flows have no process. A drop refuses the
// connection at once: the packet goes back with the refuse mark, which the chains reject (a TCP
// reset, or ICMP "administratively prohibited"), so a program learns at once instead of sending
// again (a dropped TCP SYN would be sent again after a second, and each copy asked about anew).
// While a flow waits for its verdict (a prompt may take seconds), further packets of the same flow
// (more datagrams of the same socket to the same peer, a retransmission) wait beside it, at most
// 64, and get the same verdict in the order they came: one flow, one question. Each holds a place
// in the kernel's queue as a paused flow does, and one of a user's socket takes one of its user's
// room for paused flows (below): past that room it is dropped. A worker only reads
// the queue when it is free, so while every worker waits on a prompt, further packets wait in the
// kernel's queue (beyond its capacity the kernel drops them; the sender retries). A flow the
// provider pauses (it waits for its process without holding a worker) is held apart, its packets
// unanswered, until the provider resumes it or its pause is over, and then handed to the provider
// again by the next free worker, before queued packets; the host offers the pause only while it
// holds fewer paused flows of the flow's user than it keeps room for (PausedFlows.hpp), and when it
// stops it hands every paused flow over once more, without a pause.
//
// A flow's process: for an outbound flow, the process the kernel saw connect or send it, with the
// image it ran then (KernelFlowOrigins.hpp, loaded when the filter starts, before its queue is
// bound). Where those records could not be loaded (said once in the log), for an inbound flow, and
// for an outbound TCP flow they hold none for: the socket with exactly the packet's addresses and
// ports, from the kernel's socket tables (its owner and inode; for a new inbound TCP connection,
// which has no socket of its own yet, the listener it reaches), then the process that holds that
// socket, when all its holders run the same file (SocketProcessFinder.hpp), then its audit token
// (ProcessAuditToken.hpp). That scan of the owner's processes takes long for a user with many
// processes and descriptors, so it runs on a reader under the reads' budget, charged to the
// socket's owner (BudgetedReads.hpp): a flow waits for it until its deadline, then goes without a
// process, as it does when the budget refuses the scan. An inbound flow's socket that none of its
// owner's processes hold, or only the service manager (pid 1) does, is looked for among every other
// user's processes too, since a service that bound it as root and gave root up, or that the service
// manager handed it to, runs for its own user: a second scan, run and waited for the same way but
// apart, charged to a user that no process runs for and no readers or waits are kept for, so that it
// never takes root's or the desktop user's and other users' processes that are slow to scan slow it
// alone; the first scan stays the owner's alone. Where other processes hold an inbound flow's socket
// as well, the service manager is none of its holders, since the service it handed the socket to
// takes its connections and datagrams; holding it alone (for a service it starts on demand), it is
// the holder. A flow found neither way (its socket gone, held by no process, or by processes that run
// different programs) has no tokens, and so has an outbound UDP flow without its record while the
// records are loaded: every UDP send since they were is recorded (but one of a user without a share,
// or one its user's own later records pushed out), and its sender may have let the socket go by the
// time the flow is decided. Its remote host name: the newest name a DNS answer gave its remote
// address for the flow's user (its process's, else its
// socket's) or else for the shared users (DnsAnswerCache.hpp); answers reach the host through the
// log group, which gives the user of the socket that sent each query, and are read on a thread of
// their own; a TCP connection to a nameserver's port 53 is followed from its SYN once the provider
// allowed it (DnsAnswerCache::follow). A program connects as soon as it has its answer, which may
// still wait in the log group or in the queue to be read: the worker takes what waits in the log
// group itself (a cheap step, DnsAnswerCache::queueAnswers; nothing while the group is flooded,
// DnsLogTaker.hpp), and when an answer queued so far lists the flow's address, waits for it to be
// read, at most `dnsAnswerWait` in all. An answer delays only flows to the addresses it lists.
//
// A holder found through /proc may have exec'd since the packet was sent, and what it runs now is
// then no account of the flow. So an outbound TCP flow without a record while the records are
// loaded (a packet the kernel sends itself for a socket that connected before they were, or a
// connect its user's records missed) keeps the holder only when every holder has run its image
// since before the records began, and so when the packet was sent
// (KernelFlowOrigins::processUnchangedSinceLoad): it then carries that image, as a record's flow
// does, so that an exec after it is decided gives it no other; any holder that started or exec'd
// since leaves it without a process (every holder does where the kernel has no exec hooks to tell
// an exec by, before Linux 6.10). Inbound flows, and every flow while the records are not
// loaded, take the holder as it runs when the flow is decided: an inbound flow's process is the one
// that will take the connection or datagram, and without the kernel's records nothing tells when a
// process exec'd.
//
// The configuration is FilterConfigurationFile.hpp's, and the host follows its "enabled" while it
// runs (checked every configurationCheckInterval; no usable file counts as enabled): when it turns
// false, the host removes its chains and stops the provider with the reason configurationDisabled,
// and waits idle; when it turns true, it makes a new provider with the same factory and starts it.
// Stopping removes the chains first, answers the packets already queued, then stops the provider.
// Every thread and command of the host runs in the network namespace of the thread that made it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/Clock.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/NetworkFilter.hpp"
#include "platform/netfilter/DnsAnswerCache.hpp"
#include "platform/netfilter/KernelFlowOrigins.hpp"
#include "platform/netfilter/NetfilterChains.hpp"
#include "platform/network/SocketOwner.hpp"
#include "platform/process/BudgetedReads.hpp"

namespace corvagate::platform {

class LinuxNetworkFilterHost {
public:
    // The longest a new flow waits for the answers that list its remote address to be read.
    static constexpr std::chrono::milliseconds dnsAnswerWait{5};
    // The priority the workers that decide queued packets run at, where the filter may raise it
    // (as root); threads and processes they start run at the normal priority again.
    static constexpr int workerNice = -5;

    struct Options {
        NetfilterChainSettings chains{"CORVAGATE", 27840, 27840};
        NetfilterChains::Options programs{};
        std::size_t workerCount = 32;
        std::uint32_t kernelQueueCapacity = 4096;
        std::size_t dnsCacheCapacity = DnsAnswerCache::defaultCapacity;
        // Whose lookups every user's flows take after their own (DnsAnswerCache::Options::sharedUsers).
        // Unset: root's and the system resolver's account's (systemd-resolve), where it has one.
        std::optional<std::vector<std::uint32_t>> sharedNameUsers{};
        // The resolver configurations whose nameservers DNS answers are learned from
        // (ConfiguredNameservers.hpp), followed as they change.
        std::vector<std::filesystem::path> resolverConfigurations{"/etc/resolv.conf",
                                                                  "/run/systemd/resolve/resolv.conf"};
        // Read whenever filtering starts. At 0 connection tracking takes a packet whatever its checksum,
        // so an answer with a wrong one reaches the log while the program's socket never gets it: answers
        // then teach only when they arrive on loopback, from this machine itself.
        std::filesystem::path conntrackChecksumSetting = "/proc/sys/net/netfilter/nf_conntrack_checksum";
        // Unset: the system clock. The DNS answers' clock: their TTLs, the query window and how long
        // a flow waits for an answer that may name it. Must outlive the host.
        Clock* clock = nullptr;
        FilterConfigurationFile::Options configuration{};
        std::chrono::milliseconds configurationCheckInterval{1000};
        std::filesystem::path procRoot = "/proc";
        // Unset: the kernel's socket tables over sock_diag (SockDiagSocketOwner). Must outlive the host.
        const SocketOwner* socketOwner = nullptr;
        // Called once, when the filter first starts; nothing (with the reason) keeps flows to /proc.
        KernelFlowOriginsLoader loadKernelFlowOrigins = KernelFlowOrigins::load;
        // The console user, whose records keep shares of their own in the kernel's maps (asked once
        // the records are loaded, then every configurationCheckInterval) and whose paused flows are
        // held as root's are. Unset: LinuxConsoleUser.
        std::function<std::optional<uid_t>()> consoleUser{};
        // Where a flow's socket is looked for among its owner's processes, or other users'. Unset: the program's
        // readers (BudgetedReads::shared), whose budget the provider's live reads share. Must outlive
        // the host; the clock must outlive every scan.
        BudgetedReads* processScans = nullptr;
        // How long a flow waits for each of those scans, which ends without an answer once no flow
        // waits for it. Scans of processScans without readers run on the flow's own thread, to their end.
        std::chrono::milliseconds processScanDeadline{500};
        // A scan goes on this long at most, and a flow waits for it paused (while the host has room for
        // it) until then: a scan of many descriptors ends, and its findings stand for the next flows.
        std::chrono::milliseconds processScanLimit{5000};
        // Places in the kernel's queues held at once by paused flows and the packets waiting beside
        // flows (PausedFlows.hpp; in all, at most the kernel queue's capacity): of one user other than
        // root and the desktop user, and of all those users together.
        std::size_t pausedFlowsPerUser = 256;
        std::size_t pausedFlowsOfOtherUsers = 1024;
        // Unset: the default log sink, category "flowFilter".
        std::function<void(LogLevel, std::string_view)> diagnostics{};
    };

    // Remembers the calling thread's network namespace.
    explicit LinuxNetworkFilterHost(Options options);
    LinuxNetworkFilterHost(const LinuxNetworkFilterHost&) = delete;
    LinuxNetworkFilterHost& operator=(const LinuxNetworkFilterHost&) = delete;
    // Stops a running provider with the reason none.
    ~LinuxNetworkFilterHost();

    // Makes a provider and starts it; `completion` receives the provider's result, or the host's own
    // error (a second start; a disabled configuration, after which the host waits and starts a
    // provider once the configuration enables the filter). A failed start leaves nothing installed.
    void start(const NetworkFilterProviderFactory& factory, NetworkFilterStartCompletion completion);
    // Stops following the configuration, removes the chains, answers what is queued and stops the
    // provider with the reason; the provider is kept (stopped) until the host goes. Nothing happens
    // to a provider without a started one. Final: the host starts nothing afterwards.
    void stop(NetworkFilterStopReason reason);

    // Whether the chains are installed and flows are being handed to the provider.
    bool isFiltering() const;
    DnsAnswerCache& dnsAnswers();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvagate::platform
