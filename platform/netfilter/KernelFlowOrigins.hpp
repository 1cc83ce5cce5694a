#pragma once

// The process of a flow, from the kernel: small eBPF programs (KernelFlowOrigins.bpf.c) on the
// kernel's TCP connect path and on every UDP send record, while the process that opens a flow or
// sends is the one running, who it is (its thread group, start time and ids) and the image it runs
// (its exec generation and executable file) under the flow's network namespace, protocol, local port
// and remote address and port, in a bounded map. The TCP and unconnected UDP hooks are attached to
// the root of the cgroup (v2) hierarchy, so they see every process; the hook on the sends of
// connected UDP sockets to netfilter's output path of the network namespace of the thread that loads
// them, ahead of every other hook there. They only look: no connect or send is changed or refused. The network filter
// looks a queued packet up there with one system call instead of asking the kernel's socket tables for the socket and
// walking /proc for the process that holds it; and it gets the process that sent, and the file it ran, even when the
// socket is passed on or gone, or the process runs another program, by the time the packet is
// decided. A UDP socket's record names the process that sent on it last (whichever process holds
// it: the one that connected it, or a child that inherited it), and a socket that keeps sending
// keeps its record.
//
// Flows to a loopback address (127.0.0.0/8, ::1) are not recorded: the filter never queues them.
// The records of one user take at most its share of the maps (CG_RECORD_OWNER_SHARE,
// KernelFlowOriginsRecords.h): past it, its newest take the place of its own oldest. A user that
// floods the maps so pushes out only its own records; the maps drop another user's record only
// once newer records fill them, which no one user's sends do. Root has a share, each user's
// processes in the user namespaces it made (its containers) one apart from its own, and the others
// one each in the order they first record, until 30 are given; later ones share the last.
//
// Loading needs root (CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN), a kernel with BTF and a mounted cgroup
// v2 hierarchy. Where it cannot load, the caller keeps to /proc (SocketOwner.hpp,
// SocketProcessFinder.hpp). A flow has no record when its socket connected before the programs
// were attached, when its user's own later records pushed it out, or when it is inbound (or to a
// loopback address); for the first two, processUnchangedSinceLoad tells which holders of its socket
// still run the image they ran when the flow's packet was sent.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

class KernelFlowOrigins {
public:
    // Loads and attaches the programs; nothing when they cannot be, and `failure` says why.
    static std::unique_ptr<KernelFlowOrigins> load(std::string& failure);

    KernelFlowOrigins(const KernelFlowOrigins&) = delete;
    KernelFlowOrigins& operator=(const KernelFlowOrigins&) = delete;
    // Detaches the programs; the records go with them.
    ~KernelFlowOrigins();

    // The process that last connected or sent from `localPort` to `remote` in the network namespace
    // with the cookie `networkNamespace` (networkNamespaceCookie()): its audit token made as
    // ProcessAuditToken.hpp makes it from /proc (with the ids the process had when it connected or
    // sent) and the image it ran then; nothing without a record.
    std::optional<KernelFlowOrigin> originOf(std::uint64_t networkNamespace, SocketProtocol protocol,
                                             std::uint16_t localPort, const InetSocketAddress& remote) const;

    // The process with this pid as the kernel describes it now, as originOf gives a record, when it
    // runs the image it ran when the programs were attached: it started before them, and has not
    // exec'd since (an exec is noted before it replaces the process's executable, so whatever the
    // process runs by the time this answers was not taken later; the note goes with the process,
    // so no number of them fills a table). Nothing otherwise, and where the kernel cannot tell: its
    // exec hooks are missing (before Linux 6.10), or the kernel gave an exec's note no room at all
    // (no memory for it, and the table kept aside for such misses full). Its image names no file
    // where the process pointed its executable at a file it never ran.
    std::optional<KernelFlowOrigin> processUnchangedSinceLoad(pid_t pid) const;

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
