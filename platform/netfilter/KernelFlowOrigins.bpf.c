// The kernel half of KernelFlowOrigins.hpp: on the TCP connect path and at every UDP (and UDP-Lite)
// send, while the process that opens a flow or sends is the one running, records who it is and
// which file it runs under the flow's addresses, so that the filter finds the process of a queued
// packet with a map lookup instead of a walk over /proc.
//
// The programs are a socket-operations program (its connect callback runs inside connect(), once
// the local port is chosen and before the first packet leaves) and the UDP send hooks of cgroup
// socket-address programs (inside sendmsg() after an unbound socket got its port, for a send that
// names its destination), attached to the root of the cgroup hierarchy, so they see every process;
// and, for the sends of UDP sockets connected to their peer, which pass no cgroup hook, a netfilter
// program first on the output path of the network namespace they are loaded in (the filter's, the
// only one whose packets it decides). They only record: every connect and send goes on as it would
// without them. A flow to a loopback address is not recorded: it never leaves the machine, and the
// filter never asks about it.
//
// The records of every user share one map, which holds every user's share of them whole: past its
// share, a user's next record takes the place of its own oldest, so that a user that floods the map
// pushes out only its own records (KernelFlowOriginsRecords.h says who gets a share).
//
// Beside them, exec hooks note on its task each process that started before the programs were
// attached and exec'd since, and a query (describeProcess, run by the filter) describes a process by
// its pid as a record would and says whether it runs the image it ran when they were attached: the
// filter's account of a flow whose record is gone.
//
// CO-RE: the kernel types (KernelTaskTypes.bpf.h) hold only the fields read, and libbpf moves every
// access to where the running kernel keeps that field, so the object loads on any kernel with BTF
// that has netfilter programs (Linux 6.4; the exec hooks and the query only where the kernel has
// them: Linux 6.10).

#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "platform/netfilter/KernelFlowOriginsRecords.h"
#include "platform/process/KernelTaskTypes.bpf.h"

_Static_assert((CG_SHARE_COUNT_MAX & (CG_SHARE_COUNT_MAX - 1)) == 0, "a share's index is bounded by a mask");

#define CG_AF_INET 2
#define CG_AF_INET6 10
#define CG_IPPROTO_TCP 6
#define CG_IPPROTO_UDP 17
#define CG_IPPROTO_UDPLITE 136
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

/* Every share's records. A plain map, sized by the filter to hold every share whole (and the few
 * records under way on each CPU): only the shares' own turns push a record out. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, CG_SHARE_COUNT_MAX* CG_RECORD_OWNER_SHARE);
    __type(key, struct cg_flow_key);
    __type(value, struct cg_flow_origin);
} flow_origins SEC(".maps");

/* Where each share keeps its records, CG_RECORD_OWNER_SHARE places a share, in the order they came. */
struct cg_record_slot_locked {
    struct bpf_spin_lock lock;
    __u32 reserved;
    struct cg_record_slot slot;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, CG_SHARE_COUNT_MAX* CG_RECORD_OWNER_SHARE);
    __type(key, __u32);
    __type(value, struct cg_record_slot_locked);
} record_slots SEC(".maps");

/* The pool share each user took, by recordOwnerKey: only a hint, which the share's owner word
 * confirms. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, CG_RECORD_OWNER_KEYS);
    __type(key, __u64);
    __type(value, __u32);
} record_owners SEC(".maps");

/* The processes that started before the programs were attached and exec'd since: a note on the
 * task itself, which goes with it, so that no number of processes runs out of room for them. */
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, __u64);
} exec_notes SEC(".maps");

/* Such a process whose task took no note (the kernel gives none while another program on the same
 * CPU is in the middle of its own task storage, or when it has no memory): its start, by its tgid.
 * Only those rare misses come here. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, CG_EXEC_NOTES_ASIDE);
    __type(key, __u32);
    __type(value, __u64);
} exec_notes_aside SEC(".maps");

/* Set by the filter once the exec hooks are attached: boot-clock nanoseconds, as a task's start. */
__u64 attached_at = 0;
/* An exec of a process that started before that could be noted nowhere: no process is known
 * unchanged. */
__u32 exec_notes_lost = 0;
__u64 ordering = 0; /* only added to: a full barrier */
/* The shares (KernelFlowOriginsRecords.h); the filter writes the owners of the kept ones. */
struct cg_share shares[CG_SHARE_COUNT_MAX] = {};
/* How many pool shares there are, set by the filter as it loads the programs. */
const volatile __u32 pool_shares = CG_POOL_SHARES_MAX;

/* Weak: a kernel before 6.2 has neither, and the libbpf of an older system resolves every extern of
 * the object, also those of a program that is not loaded. */
struct task_struct* bpf_task_from_pid(__s32 pid) __ksym __weak;
void bpf_task_release(struct task_struct* task) __ksym __weak;

/* The user namespace a process's credentials belong to, and the one it was made in. */
struct user_namespace {
    struct user_namespace* parent;
    int level;
    kuid_t owner;
} __attribute__((preserve_access_index));
struct cred___namespaced {
    struct user_namespace* user_ns;
} __attribute__((preserve_access_index));

/* A packet on its way out, its socket, and the process's view of that socket: its network
 * namespace, family, state, local port and peer. */
struct net {
    __u64 net_cookie; /* what bpf_get_netns_cookie() and SO_NETNS_COOKIE give */
} __attribute__((preserve_access_index));
typedef struct {
    struct net* net;
} possible_net_t;
struct in6_addr {
    __u8 bytes[16];
};
struct sock_common {
    __be32 skc_daddr;
    __be32 skc_rcv_saddr;
    __be16 skc_dport;
    __u16 skc_num; /* the local port, in host order */
    unsigned short skc_family;
    unsigned char skc_state;
    possible_net_t skc_net;
    struct in6_addr skc_v6_daddr;
    struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));
struct socket {
    struct file* file; /* none for the kernel's own sockets */
} __attribute__((preserve_access_index));
/* The credentials a socket's file was opened with: its owner, as netfilter's owner match and queue
 * tell it (the file system user, in the kernel's own numbering, which is the first user namespace's). */
struct cred___opener {
    kuid_t fsuid;
} __attribute__((preserve_access_index));
struct file___opened {
    const struct cred___opener* f_cred;
} __attribute__((preserve_access_index));
struct sock {
    struct sock_common __sk_common;
    __u16 sk_protocol;
    struct socket* sk_socket;
} __attribute__((preserve_access_index));
struct sk_buff {
    struct sock* sk;
    unsigned char* head;
    __u16 network_header;
} __attribute__((preserve_access_index));
/* A netfilter program's context, as the kernel lays it out (struct bpf_nf_ctx). */
struct cg_netfilter_context {
    const void* state;
    const struct sk_buff* skb;
};

#define CG_TCP_ESTABLISHED 1      /* a UDP socket connected to its peer */
#define CG_PF_KTHREAD 0x00200000u /* task_struct.flags of a kernel thread */
#define CG_NF_ACCEPT 1

char LICENSE[] SEC("license") = "GPL";

static __always_inline void mapIpv4(__u8 bytes[16], __be32 address) {
    __builtin_memset(bytes, 0, 10);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    __builtin_memcpy(&bytes[12], &address, 4);
}

// Context fields are read one by one (the verifier takes no pointer into a context); a volatile
// read is kept where it stands.
#define CG_CONTEXT(field) (*(volatile __u32*)&(field))

static __always_inline void copyIpv6(__u8 bytes[16], __u32 word0, __u32 word1, __u32 word2, __u32 word3) {
    __builtin_memcpy(&bytes[0], &word0, 4);
    __builtin_memcpy(&bytes[4], &word1, 4);
    __builtin_memcpy(&bytes[8], &word2, 4);
    __builtin_memcpy(&bytes[12], &word3, 4);
}

// The address of the socket a socket-address or socket-operations program is given. The
// verifier allows no arithmetic on such a pointer, which reading its fields through the kernel's own
// types needs: copied out as bytes, it is a plain address, which the reads of the kernel's memory
// below take (they check every address they read).
static __always_inline const struct sock* kernelSocketOf(const void* socket) {
    __u64 address = 0;
    bpf_probe_read_kernel(&address, sizeof address, &socket);
    return (const struct sock*)address;
}

// The owner of a process's socket, in `owner`; 0 for one of the kernel's own sockets, which has no
// file and no owner to compare with.
static __always_inline int socketOwnerOf(const struct sock* socket, __u32* owner) {
    const struct file___opened* file = (const struct file___opened*)BPF_CORE_READ(socket, sk_socket, file);
    if (file == 0) return 0;
    *owner = BPF_CORE_READ(file, f_cred, fsuid.val);
    return 1;
}

// The process of `task`, as /proc/<tgid> shows it: the thread group leader's ids and start.
static __always_inline void describeProcessOf(struct cg_flow_origin* origin, const struct task_struct* task) {
    const struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    const struct cred* cred = BPF_CORE_READ(leader, real_cred);
    origin->tgid = (__u32)BPF_CORE_READ(task, tgid);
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

// A local address as a key holds it: none (all zeros) for any address, IPv4's or IPv6's.
static __always_inline void keepLocal(__u8 local[16], const __u8 address[16]) {
    __u32 words[4];
    __builtin_memcpy(words, address, sizeof words);
    const int any = words[0] == 0 && words[1] == 0 && (words[2] == 0 || words[2] == bpf_htonl(0xffff)) && words[3] == 0;
    if (!any) __builtin_memcpy(local, address, 16);
}

static __always_inline int sameAddress(const __u8 one[16], const __u8 other[16]) {
    __u64 a[2], b[2];
    __builtin_memcpy(a, one, sizeof a);
    __builtin_memcpy(b, other, sizeof b);
    return a[0] == b[0] && a[1] == b[1];
}

// ::1, or an address of IPv4's 127.0.0.0/8 (as ::ffff:127.x.y.z).
static __always_inline int isLoopback(const __u8 remote[16]) {
    __u32 words[4];
    __builtin_memcpy(words, remote, sizeof words);
    if (words[0] != 0 || words[1] != 0) return 0;
    if (words[2] == 0) return words[3] == bpf_htonl(1);
    return words[2] == bpf_htonl(0xffff) && remote[12] == 127;
}

// The user whose share a process's records take: its real user; in a user namespace, whatever ids
// are mapped there, the user that made the outermost one (so that the ids of a user's containers
// count as one, apart from the user's own processes).
static __always_inline __u64 recordOwnerKey(const struct task_struct* task) {
    const struct cred* cred = BPF_CORE_READ(task, real_cred);
    const struct cred___namespaced* namespaced = (const struct cred___namespaced*)cred;
    const struct user_namespace* space = BPF_CORE_READ(namespaced, user_ns);
    int level = BPF_CORE_READ(space, level);
    if (level <= 0) return BPF_CORE_READ(cred, uid.val);
    for (int step = 0; step < 32 && level > 1; ++step, --level) space = BPF_CORE_READ(space, parent);
    return (1ull << 32) | BPF_CORE_READ(space, owner.val);
}

static __always_inline __u64 secondsNow(void) { return (bpf_ktime_get_ns() / 1000000000ull) & CG_SHARE_SECOND_MASK; }

// Marks the pool share `index` (its owner word `word`) as sent in now, at most once a second: an
// owner that keeps sending is never found idle.
static __always_inline void noteSend(__u32 index, __u64 word, __u64 now) {
    if (index >= CG_SHARE_COUNT_MAX || (word & CG_SHARE_SECOND_MASK) == now) return;
    (void)__sync_val_compare_and_swap(&shares[index].owner, word, (word & ~CG_SHARE_SECOND_MASK) | now);
}

// Takes the pool share `index` from the owner word `word` it was found with: it fails when another
// CPU took it meanwhile, or its user sent since.
static __always_inline int takeShare(__u64 key, __u32 index, __u64 word, __u64 now) {
    if (index >= CG_SHARE_COUNT_MAX) return 0;
    if (__sync_val_compare_and_swap(&shares[index].owner, word, CG_SHARE_OWNER(key) | now) != word) return 0;
    (void)bpf_map_update_elem(&record_owners, &key, &index, BPF_ANY);
    return 1;
}

// A look over the pool for the share of `owner`, else a free one, else the one whose user sent
// least recently.
struct cg_pool_scan {
    __u64 owner;
    int found, free, idle;
    __u64 foundWord, idleWord, idleSecond;
};

static long scanPoolShare(__u64 offset, void* context) {
    struct cg_pool_scan* scan = context;
    const __u32 index = CG_FIRST_POOL_SHARE + (__u32)offset;
    if (index >= CG_SHARE_COUNT_MAX) return 1;
    const __u64 word = shares[index].owner;
    if ((word & ~CG_SHARE_SECOND_MASK) == scan->owner) {
        scan->found = (int)index;
        scan->foundWord = word;
        return 1;
    }
    if (word == 0) {
        if (scan->free < 0) scan->free = (int)index;
    } else if ((word & CG_SHARE_SECOND_MASK) < scan->idleSecond) {
        scan->idle = (int)index;
        scan->idleWord = word;
        scan->idleSecond = word & CG_SHARE_SECOND_MASK;
    }
    return 0;
}

// The share of the user `key` names: one of root's, a kept one, or its pool share, which it takes when
// it has none yet: a free one, else the one whose user sent least recently, when that was longer
// ago than the reclaim age. -1 when it has none: its sends are not recorded. A function of its own,
// which the kernel verifies once for every program.
__attribute__((noinline)) int shareOf(__u64 key) {
    if (key == 0) return 0;
    if (key == 1ull << 32) return 1;  // root's user namespaces
    const __u64 owner = CG_SHARE_OWNER(key);
    for (__u32 index = CG_FIRST_KEPT_SHARE; index < CG_FIRST_POOL_SHARE; ++index) {
        if (shares[index].owner == owner) return index;
    }
    const __u64 now = secondsNow();
    const __u32 pool = pool_shares;
    const __u32* hint = bpf_map_lookup_elem(&record_owners, &key);
    if (hint != 0) {
        const __u32 index = *hint;
        if (index >= CG_FIRST_POOL_SHARE && index < CG_FIRST_POOL_SHARE + pool && index < CG_SHARE_COUNT_MAX) {
            const __u64 word = shares[index].owner;
            if ((word & ~CG_SHARE_SECOND_MASK) == owner) {
                noteSend(index, word, now);
                return index;
            }
        }
    }
    if (pool == 0) return -1;
    // Another CPU may take the share this one chose first: then once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct cg_pool_scan scan = {.owner = owner, .found = -1, .free = -1, .idle = -1, .idleSecond = now};
        bpf_loop(pool, scanPoolShare, &scan, 0);
        if (scan.found >= 0) {
            (void)bpf_map_update_elem(&record_owners, &key, &scan.found, BPF_ANY);
            noteSend(scan.found, scan.foundWord, now);
            return scan.found;
        }
        if (scan.free >= 0) {
            if (takeShare(key, scan.free, 0, now)) return scan.free;
        } else if (scan.idle >= 0 && now - scan.idleSecond > CG_SHARE_RECLAIM_SECONDS) {
            if (takeShare(key, scan.idle, scan.idleWord, now)) return scan.idle;
        } else {
            return -1;
        }
    }
    return -1;
}

// Removes the record a share's place kept under `key` as its record `sequence`, when it still is
// that one (another process may have recorded under its key since).
static __always_inline void forgetRecord(const void* key, __u32 ownerIndex, __u64 sequence) {
    const struct cg_flow_origin* kept = bpf_map_lookup_elem(&flow_origins, key);
    if (kept == 0 || kept->ownerIndex != ownerIndex || kept->ownerSequence != sequence) return;
    bpf_map_delete_elem(&flow_origins, key);
}

static __always_inline int sameProcess(const struct cg_flow_origin* known, const struct cg_flow_origin* origin) {
    return known->tgid == origin->tgid && known->startBoottime == origin->startBoottime &&
           known->effectiveUserID == origin->effectiveUserID && known->execGeneration == origin->execGeneration &&
           known->executableInode == origin->executableInode && known->executableMountID == origin->executableMountID &&
           known->executableSubvolumeDeviceMajor == origin->executableSubvolumeDeviceMajor &&
           known->executableSubvolumeDeviceMinor == origin->executableSubvolumeDeviceMinor;
}

// Records the process that runs now under `key`, in its user's share.
static __always_inline void record(const struct cg_flow_key* key) {
    const struct task_struct* task = (const struct task_struct*)bpf_get_current_task();
    struct cg_flow_origin origin = {};
    describeProcessOf(&origin, task);
    origin.recordedAt = bpf_ktime_get_ns();
    const int share = shareOf(recordOwnerKey(task));
    const struct cg_flow_origin* known = bpf_map_lookup_elem(&flow_origins, key);
    if (share < 0 || share >= CG_SHARE_COUNT_MAX) {
        // A user without a share records nothing, and pushes out no one's records; but a record
        // of another process under this flow (its socket's port given again) no longer names who
        // sends now.
        if (known != 0 && !sameProcess(known, &origin)) bpf_map_delete_elem(&flow_origins, key);
        return;
    }
    // The check above is not always where the verifier of an older kernel can see it (6.1's lost
    // it): the index is bounded again, in a way the compiler keeps.
    __u32 ownerIndex = (__u32)share;
    barrier_var(ownerIndex);
    ownerIndex &= CG_SHARE_COUNT_MAX - 1;
    // A socket that sends again and again is recorded again only once its record has fallen half a
    // share behind its user's newest: so it stays, whatever else its user sends, while it sends.
    if (known != 0 && sameProcess(known, &origin) && known->ownerIndex == ownerIndex &&
        shares[ownerIndex].recorded - known->ownerSequence <= CG_RECORD_OWNER_SHARE / 2) {
        // Still the newer of its socket's record and another's that the same packet could match.
        ((struct cg_flow_origin*)known)->recordedAt = origin.recordedAt;
        return;
    }
    const __u64 sequence = __sync_fetch_and_add(&shares[ownerIndex].recorded, 1) + 1;
    const __u32 place = ownerIndex * CG_RECORD_OWNER_SHARE + (__u32)(sequence & (CG_RECORD_OWNER_SHARE - 1));
    struct cg_record_slot_locked* slot = bpf_map_lookup_elem(&record_slots, &place);
    if (slot == 0) return;
    // The place is taken under its lock, with the record it held: a newer record of the share may
    // have overtaken this one there (a CPU stopped a whole turn of the share long), and then this
    // one is left out.
    struct cg_record_slot previous;
    bpf_spin_lock(&slot->lock);
    previous = slot->slot;
    const int overtaken = previous.sequence >= sequence;
    if (!overtaken) {
        slot->slot.sequence = sequence;
        __builtin_memcpy(slot->slot.key, key, sizeof slot->slot.key);
    }
    bpf_spin_unlock(&slot->lock);
    if (overtaken) return;
    // The share is full: its oldest record goes.
    __sync_fetch_and_add(&ordering, 1);
    if (previous.sequence != 0) forgetRecord(previous.key, ownerIndex, previous.sequence);
    origin.ownerIndex = ownerIndex;
    origin.ownerSequence = sequence;
    if (bpf_map_update_elem(&flow_origins, key, &origin, BPF_ANY) != 0) return;
    // A newer record that took the place meanwhile may have looked for this one before it was in
    // the map: then this one takes itself out, so that no record outlives its place.
    __sync_fetch_and_add(&ordering, 1);
    if (slot->slot.sequence != sequence) forgetRecord(key, ownerIndex, sequence);
}

// Inside connect(), after the local port was chosen.
SEC("sockops")
int onSocketOperation(struct bpf_sock_ops* operation) {
    if (operation->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    const struct bpf_sock* connecting = operation->sk;
    if (connecting == 0) return 1;
    const struct sock* socket = kernelSocketOf(connecting);
    struct cg_flow_key key = {};
    if (!socketOwnerOf(socket, &key.owner)) return 1;
    key.netns = bpf_get_netns_cookie(operation);
    key.protocol = CG_IPPROTO_TCP;
    key.localPort = (__u16)operation->local_port;
    key.remotePort = (__u16)bpf_ntohl(operation->remote_port);  // the port in its upper half
    // The local address of either family is read ahead of the branch on the family: read on the
    // branches, the compiler made one read of them through a context pointer of its own.
    __u8 local[16], localIpv4[16];
    copyIpv6(local, CG_CONTEXT(operation->local_ip6[0]), CG_CONTEXT(operation->local_ip6[1]),
             CG_CONTEXT(operation->local_ip6[2]), CG_CONTEXT(operation->local_ip6[3]));
    mapIpv4(localIpv4, CG_CONTEXT(operation->local_ip4));
    if (operation->family == CG_AF_INET6) {
        copyIpv6(key.remote, operation->remote_ip6[0], operation->remote_ip6[1], operation->remote_ip6[2],
                 operation->remote_ip6[3]);
    } else {
        mapIpv4(key.remote, operation->remote_ip4);
        __builtin_memcpy(local, localIpv4, sizeof local);
    }
    keepLocal(key.local, local);
    if (isLoopback(key.remote)) return 1;
    record(&key);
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

// Inside sendmsg() with the destination this send names (on a socket connected to its peer too).
static __always_inline void onUdpSend(struct bpf_sock_addr* send, int ipv6) {
    const struct bpf_sock* socket = send->sk;
    const __u32 protocol = send->protocol;
    if (socket == 0 || (protocol != CG_IPPROTO_UDP && protocol != CG_IPPROTO_UDPLITE)) return;
    const struct sock* sending = kernelSocketOf(socket);
    struct cg_flow_key key = {};
    if (!socketOwnerOf(sending, &key.owner)) return;
    key.netns = bpf_get_netns_cookie(send);
    key.protocol = (__u8)protocol;
    key.localPort = (__u16)socket->src_port;
    destinationOf(send, ipv6, key.remote, &key.remotePort);
    if (isLoopback(key.remote)) return;
    // The source this send names (IP_PKTINFO), else the address the socket is bound to; none where
    // the route chooses it later.
    __u8 local[16];
    if (ipv6) {
        copyIpv6(local, CG_CONTEXT(send->msg_src_ip6[0]), CG_CONTEXT(send->msg_src_ip6[1]),
                 CG_CONTEXT(send->msg_src_ip6[2]), CG_CONTEXT(send->msg_src_ip6[3]));
        keepLocal(key.local, local);
        copyIpv6(local, CG_CONTEXT(socket->src_ip6[0]), CG_CONTEXT(socket->src_ip6[1]), CG_CONTEXT(socket->src_ip6[2]),
                 CG_CONTEXT(socket->src_ip6[3]));
    } else {
        mapIpv4(local, CG_CONTEXT(send->msg_src_ip4));
        keepLocal(key.local, local);
        mapIpv4(local, CG_CONTEXT(socket->src_ip4));
    }
    __u8 none[16] = {};
    if (sameAddress(key.local, none)) keepLocal(key.local, local);
    record(&key);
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

// The flow of `socket`, of `protocol`, to the peer it is connected to, in `key`; 0 for one of the
// kernel's own sockets.
static __always_inline int peerFlowOf(const struct sock* socket, __u16 protocol, struct cg_flow_key* key) {
    if (!socketOwnerOf(socket, &key->owner)) return 0;
    key->netns = BPF_CORE_READ(socket, __sk_common.skc_net.net, net_cookie);
    key->protocol = (__u8)protocol;
    key->localPort = BPF_CORE_READ(socket, __sk_common.skc_num);
    key->remotePort = bpf_ntohs(BPF_CORE_READ(socket, __sk_common.skc_dport));
    __u8 local[16];
    if (BPF_CORE_READ(socket, __sk_common.skc_family) == CG_AF_INET6) {
        bpf_core_read(key->remote, sizeof key->remote, &socket->__sk_common.skc_v6_daddr);
        bpf_core_read(local, sizeof local, &socket->__sk_common.skc_v6_rcv_saddr);
    } else {
        mapIpv4(key->remote, BPF_CORE_READ(socket, __sk_common.skc_daddr));
        mapIpv4(local, BPF_CORE_READ(socket, __sk_common.skc_rcv_saddr));
    }
    keepLocal(key->local, local);
    return 1;
}

// The flow of a UDP socket connected to its peer, of a process's own (the kernel's sockets, and
// kernel threads, record nothing): in `key`; 0 for any other socket.
static __always_inline int connectedUdpFlowOf(const struct sock* socket, struct cg_flow_key* key) {
    if (socket == 0 || BPF_CORE_READ(socket, __sk_common.skc_state) != CG_TCP_ESTABLISHED) return 0;
    const __u16 protocol = BPF_CORE_READ(socket, sk_protocol);
    if (protocol != CG_IPPROTO_UDP && protocol != CG_IPPROTO_UDPLITE) return 0;
    const struct task_struct* task = (const struct task_struct*)bpf_get_current_task();
    if ((BPF_CORE_READ(task, flags) & CG_PF_KTHREAD) != 0) return 0;
    return peerFlowOf(socket, protocol, key) && !isLoopback(key->remote);
}

// A datagram of a UDP socket connected to its peer, as it enters netfilter's output path: such a
// socket's sends that name no destination of their own pass no cgroup hook, and this runs ahead of
// every other hook of the path, in the sending process's own system call (or its io_uring worker's),
// before the filter's queue can take the packet. Whichever process sends (the one that connected, a
// child that inherited the socket, a program it exec'd), the record names the sender, as for any
// other send. Only a datagram the socket sends to its own peer counts: a packet that another layer
// made on the socket's behalf (IPsec's encapsulation of it) names another flow.
static __always_inline void onConnectedUdpSend(const struct sk_buff* packet) {
    struct cg_flow_key key = {};
    if (!connectedUdpFlowOf(BPF_CORE_READ(packet, sk), &key)) return;

    // The packet's own addresses: IPv4 (its peer an IPv4 address, whichever the socket's family)
    // or IPv6 without extension headers, then the UDP ports.
    const unsigned char* network = BPF_CORE_READ(packet, head) + BPF_CORE_READ(packet, network_header);
    __u8 header[40];
    if (bpf_probe_read_kernel(header, 20, network) != 0) return;
    __u8 destination[16];
    __u32 transport = 0;
    if ((header[0] >> 4) == 4) {
        if (header[9] != key.protocol) return;
        __be32 address;
        __builtin_memcpy(&address, &header[16], 4);
        mapIpv4(destination, address);
        transport = (header[0] & 0x0f) * 4u;
    } else {
        if (bpf_probe_read_kernel(header, sizeof header, network) != 0 || header[6] != key.protocol) return;
        __builtin_memcpy(destination, &header[24], 16);
        transport = 40;
    }
    __be16 ports[2];
    if (transport > 60 || bpf_probe_read_kernel(ports, sizeof ports, network + transport) != 0) return;
    if (bpf_ntohs(ports[0]) != key.localPort || bpf_ntohs(ports[1]) != key.remotePort ||
        !sameAddress(destination, key.remote))
        return;
    record(&key);
}

// Netfilter's output hooks of IPv4 and IPv6, first of all: it only looks, and lets every packet go.
SEC("netfilter")
int onLocalOut(void* context) {
    onConnectedUdpSend(((const struct cg_netfilter_context*)context)->skb);
    return CG_NF_ACCEPT;
}

// On a kernel without netfilter programs (before Linux 6.4), where the sends of a UDP socket
// connected to its peer pass no hook at all: its flow is recorded as it connects, once the kernel
// has chosen its local port, as the process that connects it. A child that inherits the socket, or
// a program the connecting process execs, sends as the connecting process then.
static __always_inline void onUdpConnected(const struct sock* socket, int result) {
    struct cg_flow_key key = {};
    if (result == 0 && connectedUdpFlowOf(socket, &key)) record(&key);
}

// The arguments of connect()'s datagram step (socket, address, length), then what it returned.
SEC("fexit/ip4_datagram_connect")
int onUdp4Connected(__u64* arguments) {
    onUdpConnected((const struct sock*)arguments[0], (int)arguments[3]);
    return 0;
}

SEC("fexit/ip6_datagram_connect")
int onUdp6Connected(__u64* arguments) {
    onUdpConnected((const struct sock*)arguments[0], (int)arguments[3]);
    return 0;
}

// Notes a process that started before the programs were attached and execs now, on the exec'ing
// thread and on its group leader: the query finds the process by its pid, which names the leader
// until the exec makes the exec'ing thread the leader.
static __always_inline void noteExec(void) {
    struct task_struct* task = bpf_get_current_task_btf();
    struct task_struct* leader = task->group_leader;
    if (leader == 0) return;
    const __u64 started = leader->start_boottime;
    const __u64 attached = attached_at;
    if (attached != 0 && started >= attached) return;
    const int onTask = bpf_task_storage_get(&exec_notes, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE) != 0;
    const int onLeader = bpf_task_storage_get(&exec_notes, leader, 0, BPF_LOCAL_STORAGE_GET_F_CREATE) != 0;
    if (onTask && onLeader) return;
    const __u32 tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    if (bpf_map_update_elem(&exec_notes_aside, &tgid, &started, BPF_ANY) != 0) exec_notes_lost = 1;
}

// Inside execve(), before the process's executable and memory are replaced.
SEC("raw_tp/sched_prepare_exec")
int onExec(void* context) {
    noteExec();
    return 0;
}

// After an exec: one that began before the programs were attached is noted once it is done.
SEC("raw_tp/sched_process_exec")
int onExecDone(void* context) {
    noteExec();
    return 0;
}

// The filter's query (BPF_PROG_TEST_RUN): the process with `query->pid` as a record describes it
// now, and whether it runs the image it ran when the exec hooks were attached; nothing where it is
// gone.
SEC("syscall")
int describeProcess(struct cg_process_query* query) {
    struct cg_flow_origin origin = {};
    struct task_struct* task = bpf_task_from_pid((__s32)query->pid);
    if (task == 0) return 0;
    describeProcessOf(&origin, task);
    // A full barrier: an exec the hook noted before the image above was read is seen below.
    __sync_fetch_and_add(&ordering, 1);
    const int noted = bpf_task_storage_get(&exec_notes, task, 0, 0) != 0;
    bpf_task_release(task);
    const __u64 attached = attached_at;
    const __u64* aside = bpf_map_lookup_elem(&exec_notes_aside, &origin.tgid);
    __u32 flags = 0;
    if (attached != 0 && origin.startBoottime < attached && !noted && exec_notes_lost == 0 &&
        (aside == 0 || *aside != origin.startBoottime))
        flags |= CG_PROCESS_UNCHANGED;
    query->flags = flags;
    __builtin_memcpy(&query->origin, &origin, sizeof origin);
    return 0;
}
