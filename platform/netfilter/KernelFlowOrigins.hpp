#pragma once

// The process of a flow, from the kernel: small eBPF programs (KernelFlowOrigins.bpf.c) on the
// kernel's TCP connect path and at every UDP send record, while the process that opens a flow or
// sends is the one running, who it is (its thread group, start time and ids) and the image it runs
// (its exec generation and executable file) under the flow's network namespace, protocol, local port
// and remote address and port, and the owner of the socket it was sent from, in a bounded map. The
// TCP and unconnected UDP hooks are attached to the root of the cgroup (v2) hierarchy, so they see
// every process; the hook on the sends of connected UDP sockets to netfilter's output path of the
// network namespace of the thread that loads them, ahead of every other hook there. They only look: no connect or send
// is changed or refused. The network filter looks a queued packet up there with one system call instead of asking the
// kernel's socket tables for the socket and walking /proc for the process that holds it; and it gets the process that
// sent, and the file it ran, even when the socket is passed on or gone, or the process runs another program, by the
// time the packet is decided. A UDP socket's record names the process that sent on it last (whichever process holds it:
// the one that connected it, or a child that inherited it), and a socket that keeps sending keeps its record.
//
// Flows to a loopback address (127.0.0.0/8, ::1) are not recorded: the filter never queues them.
// The records are kept in shares of CG_RECORD_OWNER_SHARE (KernelFlowOriginsRecords.h), one for
// each user (a user's processes in the user namespaces it made, its containers, count apart from
// its own): past its share, a user's newest record takes the place of its own oldest, and the map
// holds every share whole, so a user that floods it pushes out only its own records. Root has two
// (its own processes' and its user namespaces'), the users named by keepSharesFor (the console
// user) two each, and the others take one of a pool on their first record: once the pool is taken,
// a new user takes the share of the user that sent least recently, only when that was more than
// CG_SHARE_RECLAIM_SECONDS ago; otherwise its sends are not recorded, and it pushes out no other
// user's records.
//
// Loading needs root (CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN), a kernel with BTF (Linux 6.1 and
// later are what it is tried on) and a mounted cgroup v2 hierarchy. Two hooks are newer than that
// and loaded only where the kernel has them (KernelFlowOriginHooks), each missing one costing only
// what it gives: netfilter's eBPF links (Linux 6.4), without which a UDP socket connected to its
// peer is recorded at its connect() instead of at each send; and the exec hooks with the process
// query (Linux 6.10), without which processUnchangedSinceLoad answers nothing. Where it cannot load, the caller keeps
// to /proc (SocketOwner.hpp, SocketProcessFinder.hpp). A flow has no record when it is inbound (or to a loopback
// address), when its user's own later records pushed it out, when its user had no share as it sent, or when it was sent
// before the programs were attached: for TCP, the packets the kernel sends itself for a socket that connected before
// then (a SYN sent again, a connection older than the filter); processUnchangedSinceLoad tells which holders of such a
// socket still run the image they ran when the programs were attached.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/content-filter/NetworkFilter.hpp"
#include "platform/network/SocketOwner.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {

// The process that opened a flow, as the kernel saw it then.
struct KernelFlowOrigin {
    ProcessAuditToken token;
    // The image it ran then. Its exec generation is raised by every exec (and the same in a child
    // that has not exec'd since its fork), so with the token's pid and pid version it names the
    // program image that opened the flow; its executable is the file that image ran.
    NetworkFilterSourceImage image;

    friend bool operator==(const KernelFlowOrigin&, const KernelFlowOrigin&) = default;
};

// What stat reports for a recorded executable, where its file system's stat reports what the inode
// holds (ext2/3/4, XFS, tmpfs): the device and inode a node's code-directory hash is made of. Absent
// on other file systems (btrfs, overlayfs, network file systems report a device of their own).
std::optional<ProcExecutableFile> statOfRecordedExecutable(const NetworkFilterExecutableFile& recorded);

// Whether `seen`, what stat reports of a process's executable (readExecutableFile), is the file the
// kernel recorded: the same device and inode where stat reports what the inode holds; elsewhere the
// same inode, reached through the same mount, and on btrfs in the same subvolume (none is the file
// where the kernel did not say which).
bool isRecordedExecutable(const NetworkFilterExecutableFile& recorded, const ProcExecutableFile& seen);

// The hooks of the kernel programs that not every kernel they load on has.
struct KernelFlowOriginHooks {
    // Netfilter programs (Linux 6.4): every send of a UDP socket connected to its peer is recorded,
    // as its sender.
    bool connectedUdpSends = false;
    // Without those, a hook on the kernel's connect of a UDP socket (function tracing): such a
    // socket is recorded as it connects, as the connecting process. Without either, its flows have
    // no record.
    bool connectedUdpConnects = false;
    // The hooks before and after an exec and the query of a process by its pid (Linux 6.10):
    // processUnchangedSinceLoad.
    bool execs = false;

    friend bool operator==(const KernelFlowOriginHooks&, const KernelFlowOriginHooks&) = default;
};

class KernelFlowOrigins {
public:
    struct Options {
        // How many shares the users other than root and the kept ones take their records in
        // (at most CG_POOL_SHARES_MAX, KernelFlowOriginsRecords.h).
        std::size_t poolShares = maximumPoolShares;
    };
    static const std::size_t maximumPoolShares;
    // The users (uids) whose records keep shares of their own, at most this many.
    static const std::size_t maximumKeptUsers;

    // Loads and attaches the programs in the calling thread's network namespace; nothing when they
    // cannot be, and `failure` says why.
    static std::unique_ptr<KernelFlowOrigins> load(std::string& failure);
    static std::unique_ptr<KernelFlowOrigins> loadWith(const Options& options, std::string& failure);

    KernelFlowOrigins(const KernelFlowOrigins&) = delete;
    KernelFlowOrigins& operator=(const KernelFlowOrigins&) = delete;
    // Detaches the programs; the records go with them.
    ~KernelFlowOrigins();

    // The process that last connected or sent from `local` to `remote` in the network namespace
    // with the cookie `networkNamespace` (networkNamespaceCookie()), on a socket of `socketOwner`
    // (the user netfilter's queue reports for the packet: the one the socket's file was opened as):
    // its audit token made as ProcessAuditToken.hpp makes it from /proc (with the ids the process
    // had when it connected or sent) and the image it ran then; nothing without a record. A send
    // from a socket bound to any address counts for the port on every address; another socket's on
    // the same port and another address, or another user's socket on the very same addresses, never
    // stands for this one's, however long after that socket is gone.
    std::optional<KernelFlowOrigin> originOf(std::uint64_t networkNamespace, SocketProtocol protocol,
                                             std::uint32_t socketOwner, const InetSocketAddress& local,
                                             const InetSocketAddress& remote) const;

    // The process with this pid as the kernel describes it now, as originOf gives a record, when it
    // runs the image it ran when the programs were attached: it started before them, and has not
    // exec'd since (an exec is noted before it replaces the process's executable, so whatever the
    // process runs by the time this answers was not taken later; the note goes with the process,
    // so no number of them fills a table). Nothing otherwise, and where the kernel cannot tell: its
    // exec hooks are missing (before Linux 6.10), or the kernel gave an exec's note no room at all
    // (no memory for it, and the table kept aside for such misses full). Its image names no file
    // where the process pointed its executable at a file it never ran.
    std::optional<KernelFlowOrigin> processUnchangedSinceLoad(pid_t pid) const;

    // Gives each of `users` (the first maximumKeptUsers of them; root has a share of its own anyway)
    // two shares of its own, for its processes and for those in user namespaces it made, which no
    // other user's sends take, in place of the users kept before. A kept user's pool share is given
    // back. Safe to call while the programs record.
    void keepSharesFor(const std::vector<uid_t>& users);

    // The hooks the programs run with: those of hooksOfRunningKernel.
    KernelFlowOriginHooks hooks() const;
    // Which of the hooks the running kernel has, from its type information (none without it); the
    // connects of UDP sockets are known only once loaded.
    static KernelFlowOriginHooks hooksOfRunningKernel();
    // What a kernel without some of `hooks` costs the records, naming the running kernel, for the
    // log; empty when it has them all.
    static std::string whatMissingHooksCost(const KernelFlowOriginHooks& hooks);

    // The cookie of the calling thread's network namespace; nothing when the kernel does not say.
    static std::optional<std::uint64_t> networkNamespaceCookie();

private:
    struct Impl;
    explicit KernelFlowOrigins(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How a host gets its kernel flow origins; the default is KernelFlowOrigins::load. Tests make loading
// fail with a loader of their own.
using KernelFlowOriginsLoader = std::function<std::unique_ptr<KernelFlowOrigins>(std::string& failure)>;

}  // namespace corvagate::platform
