// The kernel half of KernelFlowOrigins.hpp: on the TCP connect path and the UDP connect and send
// paths, while the process that opens a flow is the one running, records who it is and which file
// it runs under the flow's addresses (a connected UDP socket's under its cookie), so that the filter
// finds the process of a queued packet with a map lookup instead of a walk over /proc.
//
// The programs are a socket-operations program (its connect callback runs inside connect(), once
// the local port is chosen and before the first packet leaves) and the UDP connect and send hooks of
// cgroup socket-address programs (the send hooks run inside sendmsg() after an unbound socket got
// its port; the connect hooks before it gets one), all attached to the root of the cgroup
// hierarchy, so they see every process. They only record: every connect and send goes on as it
// would without them.
//
// CO-RE: the kernel types (KernelTaskTypes.bpf.h) hold only the fields read, and libbpf moves every
// access to where the running kernel keeps that field, so the object loads on any kernel with BTF.

#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "platform/netfilter/KernelFlowOriginsRecords.h"
#include "platform/process/KernelTaskTypes.bpf.h"

#define CG_AF_INET 2
#define CG_AF_INET6 10
#define CG_IPPROTO_TCP 6
#define CG_IPPROTO_UDP 17
#define CG_SOCK_DGRAM 2
#define CG_FMODE_EXEC 0x20u /* in f_flags of a file exec opened; no open() can ask for it */
#define CG_BTRFS_SUPER_MAGIC 0x9123683eu

/* A btrfs inode, around the VFS inode, and the subvolume it lies in, whose device stat reports. */
struct btrfs_root {
    __u32 anon_dev;
} __attribute__((preserve_access_index));
struct btrfs_inode {
    struct btrfs_root* root;
    struct inode vfs_inode;
} __attribute__((preserve_access_index));

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, CG_FLOW_ORIGIN_CAPACITY);
    __type(key, struct cg_flow_key);
    __type(value, struct cg_flow_origin);
} flow_origins SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, CG_FLOW_ORIGIN_CAPACITY);
    __type(key, struct cg_connected_key);
    __type(value, struct cg_flow_origin);
} connected_origins SEC(".maps");

char LICENSE[] SEC("license") = "GPL";

static __always_inline void mapIpv4(__u8 bytes[16], __be32 address) {
    __builtin_memset(bytes, 0, 10);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    __builtin_memcpy(&bytes[12], &address, 4);
}

// Context fields are read one by one (the verifier takes no pointer into a context).
static __always_inline void copyIpv6(__u8 bytes[16], __u32 word0, __u32 word1, __u32 word2, __u32 word3) {
    __builtin_memcpy(&bytes[0], &word0, 4);
    __builtin_memcpy(&bytes[4], &word1, 4);
    __builtin_memcpy(&bytes[8], &word2, 4);
    __builtin_memcpy(&bytes[12], &word3, 4);
}

// The process that runs now, as /proc/<tgid> shows it: the thread group leader's ids and start.
static __always_inline void describeCurrent(struct cg_flow_origin* origin) {
    const struct task_struct* task = (const struct task_struct*)bpf_get_current_task();
    const struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    const struct cred* cred = BPF_CORE_READ(leader, real_cred);
    origin->tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    origin->startBoottime = BPF_CORE_READ(leader, start_boottime);
    origin->realUserID = BPF_CORE_READ(cred, uid.val);
    origin->realGroupID = BPF_CORE_READ(cred, gid.val);
    origin->effectiveUserID = BPF_CORE_READ(cred, euid.val);
    origin->effectiveGroupID = BPF_CORE_READ(cred, egid.val);
    origin->auditUserID = 0xffffffffu;
    origin->auditSessionID = 0xffffffffu;
    if (bpf_core_field_exists(leader->loginuid)) origin->auditUserID = BPF_CORE_READ(leader, loginuid.val);
    if (bpf_core_field_exists(leader->sessionid)) origin->auditSessionID = BPF_CORE_READ(leader, sessionid);
    // Every exec bumps it (an exec by another thread makes that thread the leader first), so the
    // filter can tell the images a process ran apart and read each one's path once.
    if (bpf_core_field_size(leader->self_exec_id) == sizeof(__u64)) {
        origin->execGeneration = BPF_CORE_READ(leader, self_exec_id);
    } else {
        __u32 narrow = 0;
        bpf_core_read(&narrow, sizeof narrow, &leader->self_exec_id);
        origin->execGeneration = narrow;
    }
    // The file it runs now, which the process may leave for another at once (an exec right after
    // the send): the filter takes an image it reads later only when it is this file. The threads
    // share the memory map, and so its executable (a leader that ended before its threads has none).
    const struct mm_struct* memory = BPF_CORE_READ(task, mm);
    const struct file* executable = memory != 0 ? BPF_CORE_READ(memory, exe_file) : 0;
    const struct inode* inode = executable != 0 ? BPF_CORE_READ(executable, f_inode) : 0;
    if (inode == 0) return;
    // A process may point its executable at a file it only opened (PR_SET_MM_MAP in a user
    // namespace of its own) and never ran: such a file names no image of it, and none is recorded.
    if ((BPF_CORE_READ(executable, f_flags) & CG_FMODE_EXEC) == 0) return;
    // As stat reports it: the major number in the top 12 bits, the minor in the low 20.
    const __u32 device = BPF_CORE_READ(inode, i_sb, s_dev);
    origin->executableDeviceMajor = device >> 20;
    origin->executableDeviceMinor = device & 0xfffffu;
    origin->executableInode = BPF_CORE_READ(inode, i_ino);
    origin->executableFileSystemMagic = BPF_CORE_READ(inode, i_sb, s_magic);
    // Any user may make a btrfs subvolume and count its inodes up to a number another's file has,
    // under the same superblock and mount: only the subvolume tells the two apart. Where these
    // programs found no btrfs types (a module loaded after them), the record names no subvolume,
    // and so no file.
    if (origin->executableFileSystemMagic == CG_BTRFS_SUPER_MAGIC &&
        bpf_core_field_exists(struct btrfs_inode, vfs_inode) && bpf_core_field_exists(struct btrfs_root, anon_dev)) {
        const struct btrfs_inode* own =
            (const struct btrfs_inode*)((const __u8*)inode - bpf_core_field_offset(struct btrfs_inode, vfs_inode));
        const __u32 subvolume = BPF_CORE_READ(own, root, anon_dev);
        origin->executableSubvolumeDeviceMajor = subvolume >> 20;
        origin->executableSubvolumeDeviceMinor = subvolume & 0xfffffu;
        origin->flags |= CG_FLOW_SUBVOLUME_KNOWN;
    }
    const struct vfsmount* reached = BPF_CORE_READ(executable, f_path.mnt);
    const struct mount* mount = (const struct mount*)((const __u8*)reached - bpf_core_field_offset(struct mount, mnt));
    if (bpf_core_field_exists(mount->mnt_id_unique)) {
        origin->executableMountID = BPF_CORE_READ(mount, mnt_id_unique);
        origin->flags |= CG_FLOW_MOUNT_ID_UNIQUE;
    } else {
        origin->executableMountID = (__u32)BPF_CORE_READ(mount, mnt_id);
    }
    origin->flags |= CG_FLOW_EXECUTABLE_KNOWN;
}

// Records the process that runs now under `key` in `origins`.
static __always_inline void record(void* origins, const void* key) {
    struct cg_flow_origin origin = {};
    describeCurrent(&origin);
    // A socket that sends again and again is recorded once.
    const struct cg_flow_origin* known = bpf_map_lookup_elem(origins, key);
    if (known != 0 && known->tgid == origin.tgid && known->startBoottime == origin.startBoottime &&
        known->effectiveUserID == origin.effectiveUserID && known->execGeneration == origin.execGeneration &&
        known->executableInode == origin.executableInode && known->executableMountID == origin.executableMountID &&
        known->executableSubvolumeDeviceMajor == origin.executableSubvolumeDeviceMajor &&
        known->executableSubvolumeDeviceMinor == origin.executableSubvolumeDeviceMinor) {
        return;
    }
    bpf_map_update_elem(origins, key, &origin, BPF_ANY);
}

// Inside connect(), after the local port was chosen.
SEC("sockops")
int onSocketOperation(struct bpf_sock_ops* operation) {
    if (operation->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    struct cg_flow_key key = {};
    key.netns = bpf_get_netns_cookie(operation);
    key.protocol = CG_IPPROTO_TCP;
    key.localPort = (__u16)operation->local_port;
    key.remotePort = (__u16)bpf_ntohl(operation->remote_port);  // the port in its upper half
    if (operation->family == CG_AF_INET6) {
        copyIpv6(key.remote, operation->remote_ip6[0], operation->remote_ip6[1], operation->remote_ip6[2],
                 operation->remote_ip6[3]);
    } else {
        mapIpv4(key.remote, operation->remote_ip4);
    }
    record(&flow_origins, &key);
    return 1;
}

// The destination a send or connect names: the flow's remote address and port.
static __always_inline void destinationOf(const struct bpf_sock_addr* address, int ipv6, __u8 remote[16],
                                          __u16* remotePort) {
    *remotePort = bpf_ntohs((__u16)address->user_port);
    if (ipv6) {
        copyIpv6(remote, address->user_ip6[0], address->user_ip6[1], address->user_ip6[2], address->user_ip6[3]);
    } else {
        mapIpv4(remote, address->user_ip4);
    }
}

// Inside sendmsg() on a socket without a peer of its own, with the destination of this send.
static __always_inline void onUdpSend(struct bpf_sock_addr* send, int ipv6) {
    const struct bpf_sock* socket = send->sk;
    if (socket == 0) return;
    struct cg_flow_key key = {};
    key.netns = bpf_get_netns_cookie(send);
    key.protocol = CG_IPPROTO_UDP;
    key.localPort = (__u16)socket->src_port;
    destinationOf(send, ipv6, key.remote, &key.remotePort);
    record(&flow_origins, &key);
}

// Both must allow the send (1): they only look.
SEC("cgroup/sendmsg4")
int onUdp4Send(struct bpf_sock_addr* send) {
    onUdpSend(send, 0);
    return 1;
}

SEC("cgroup/sendmsg6")
int onUdp6Send(struct bpf_sock_addr* send) {
    onUdpSend(send, 1);
    return 1;
}

// Inside connect() of a UDP socket, before the kernel chooses its local port: its sends pass no
// hook of their own, and whichever process sends on it later (a child that inherited it, a program
// the connecting process exec'd), the flow is the one the connecting process opened.
static __always_inline void onUdpConnect(struct bpf_sock_addr* connect, int ipv6) {
    if (connect->type != CG_SOCK_DGRAM || connect->protocol != CG_IPPROTO_UDP) return;
    struct cg_connected_key key = {};
    key.socketCookie = bpf_get_socket_cookie(connect);
    destinationOf(connect, ipv6, key.remote, &key.remotePort);
    record(&connected_origins, &key);
}

// Both must allow the connect (1): they only look.
SEC("cgroup/connect4")
int onUdp4Connect(struct bpf_sock_addr* connect) {
    onUdpConnect(connect, 0);
    return 1;
}

SEC("cgroup/connect6")
int onUdp6Connect(struct bpf_sock_addr* connect) {
    onUdpConnect(connect, 1);
    return 1;
}
