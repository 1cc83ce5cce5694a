/* The records KernelFlowOrigins.bpf.c keeps in its map and KernelFlowOrigins.cpp reads: one
 * layout for both sides, with no padding of the compiler's choosing. */
#pragma once

#include <linux/types.h>

/* The records are kept in shares, each of a user's (the ids of the user namespaces a user made
 * count as a user of their own, apart from the user's own processes): past its share, a user's next
 * record takes the place of its own oldest, so that no user's sends push another's records out. The
 * map holds every share whole, and so drops no record but those the shares' own turns push out.
 *
 * Shares 0 and 1 are root's (its own processes' and its user namespaces', which services of the
 * system run in). The next CG_KEPT_SHARES are kept for the users the filter names (two each, alike).
 * The rest, the pool, go to the other users on their first record: once each is taken, a new user
 * takes the share whose user has sent least recently, and only when that was more than
 * CG_SHARE_RECLAIM_SECONDS ago; otherwise its sends are not recorded. The share is a power of two. */
#define CG_RECORD_OWNER_SHARE 2048
#define CG_FIRST_KEPT_SHARE 2
#define CG_KEPT_SHARES 4
#define CG_KEPT_USERS (CG_KEPT_SHARES / 2)
#define CG_FIRST_POOL_SHARE (CG_FIRST_KEPT_SHARE + CG_KEPT_SHARES)
#define CG_POOL_SHARES_MAX 26
#define CG_SHARE_COUNT_MAX (CG_FIRST_POOL_SHARE + CG_POOL_SHARES_MAX)
/* Longer than any queued packet waits for its record to be read. */
#define CG_SHARE_RECLAIM_SECONDS 60
/* Users remembered for the pool share they took: a hint, checked against the share's own owner. */
#define CG_RECORD_OWNER_KEYS 4096

/* A share's owner word: the owner's key plus one in its upper bits (0: no owner), and in its lower
 * bits the second (of the kernel's monotonic clock) its user last sent in, so that one atomic
 * exchange both takes a share and checks that its user has not sent since it was found idle. */
#define CG_SHARE_SECOND_BITS 30
#define CG_SHARE_SECOND_MASK ((1ull << CG_SHARE_SECOND_BITS) - 1)
#define CG_SHARE_OWNER(key) (((__u64)(key) + 1) << CG_SHARE_SECOND_BITS)

/* A share: its owner word and how many records it has kept so far. */
struct cg_share {
    __u64 owner;
    __u64 recorded;
};

/* Processes that started before the programs were attached and exec'd since whose own task took no
 * note (a rare miss of the kernel's), at most. */
#define CG_EXEC_NOTES_ASIDE 16384

/* A flow as its first packet shows it: the network namespace (its cookie), TCP, UDP or UDP-Lite, the local
 * port and the remote address (IPv4 as ::ffff:a.b.c.d) and port, ports in host order, and the local
 * address; and the owner of the socket it was sent from. The local address is all zeros where the
 * send had none yet (a socket bound to any address, whose source the route chooses after the hook):
 * another socket may hold the same port on another address of the machine, and its sends must not
 * stand for this one's. The owner is the user the socket's file was opened as, which netfilter's
 * queue reports with each packet and its owner match compares: another user's socket may send on the
 * very same addresses (a port shared with SO_REUSEADDR, a source named with IP_PKTINFO), and its
 * sends must not stand for this one's either. */
struct cg_flow_key {
    __u64 netns;
    __u16 localPort;
    __u8 protocol;
    __u8 reserved;
    __u8 remote[16];
    __u16 remotePort;
    __u16 reserved2;
    __u8 local[16];
    __u32 owner;
    __u32 reserved3;
};

/* cg_flow_origin.flags */
#define CG_FLOW_EXECUTABLE_KNOWN 1u /* the process runs a file (a kernel thread runs none) */
#define CG_FLOW_MOUNT_ID_UNIQUE 2u  /* executableMountID is the mount's id unique for the kernel's life */
#define CG_FLOW_SUBVOLUME_KNOWN 4u  /* executableSubvolumeDevice* hold the file's btrfs subvolume */

/* The process that opened it, with what its audit token is made of, and the file it ran then. */
struct cg_flow_origin {
    __u32 tgid;
    __u32 auditUserID;
    __u32 effectiveUserID;
    __u32 effectiveGroupID;
    __u32 realUserID;
    __u32 realGroupID;
    __u32 auditSessionID;
    __u32 flags;
    __u64 startBoottime;  /* nanoseconds since boot, as the thread group leader's start */
    __u64 execGeneration; /* the leader's self_exec_id: raised by every exec, kept across fork */
    /* The file /proc/<tgid>/exe names: its superblock's device, split as the kernel splits a dev_t,
     * its inode, the file system's magic number and the mount the process reached it through. */
    __u32 executableDeviceMajor;
    __u32 executableDeviceMinor;
    __u64 executableInode;
    __u64 executableFileSystemMagic;
    __u64 executableMountID;
    /* On btrfs, whose subvolumes each count their inodes from 256 under one superblock and one
     * mount: the device of the file's subvolume, split as above, which is what stat reports. */
    __u32 executableSubvolumeDeviceMajor;
    __u32 executableSubvolumeDeviceMinor;
    /* The share it is kept in and its place there (1 for the share's first record): the kernel
     * program's own bookkeeping. */
    __u32 ownerIndex;
    __u32 reserved;
    __u64 ownerSequence;
    /* When it was recorded, or its process last sent under it (the kernel's monotonic clock, in
     * nanoseconds): of a record under the packet's local address and one under none, both of the
     * packet's socket's owner, the newer sent it (the other's socket may be gone). */
    __u64 recordedAt;
};

/* Where a share keeps one of its records: its key, and the record's place in the share; 0 for a
 * place not used yet. */
struct cg_record_slot {
    __u64 sequence;
    __u8 key[56];
};

/* cg_process_query.flags */
#define CG_PROCESS_UNCHANGED 1u /* it started before the programs were attached and has not exec'd since */

/* What the kernel programs' process query (describeProcess) is given, the pid, and gives: the
 * process as a record describes it, and whether it runs the image it ran when they were attached. */
struct cg_process_query {
    __u32 pid;
    __u32 flags;
    struct cg_flow_origin origin;
};
