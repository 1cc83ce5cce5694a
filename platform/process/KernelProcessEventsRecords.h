/* The records KernelProcessEvents.bpf.c writes to its ring buffer and KernelProcessEvents.cpp
 * reads: one layout for both sides, with no padding of the compiler's choosing. */
#pragma once

#include <linux/bpf.h>
#include <linux/types.h>

#define CG_PROCESS_EVENT_FORK 1
#define CG_PROCESS_EVENT_EXEC 2
#define CG_PROCESS_EVENT_EXIT 3

/* The ring buffer's size: a burst of this many bytes of records can wait for the reader. */
#define CG_PROCESS_EVENT_RING_BYTES (8 * 1024 * 1024)
/* An exec's file name as given to execve, with its NUL (PATH_MAX). */
#define CG_PROCESS_FILE_NAME_CAPACITY 4096
/* An exec's argument area; a longer one is not carried. */
#define CG_PROCESS_ARGUMENTS_CAPACITY 8192
/* An exec's executable path or working directory, as the program walks it (PATH_MAX). */
#define CG_PROCESS_PATH_CAPACITY 4096
/* Directory entries and mount crossings the walk of a path takes at most. */
#define CG_PROCESS_PATH_STEPS 64

/* How the reader waits, as it tells the program before each wait (the program's readerWaits). */
#define CG_READER_AWAKE 0u               /* taking records: it looks again before it sleeps */
#define CG_READER_WAITS_WITH_DEADLINE 1u /* asleep, and wakes by itself within its deadline */
#define CG_READER_WAITS 2u               /* asleep until a record wakes it */

/* Records waiting that wake a reader with a deadline at once, however they came. */
#define CG_PROCESS_EVENT_WAKE_BYTES (1024 * 1024)

/* The ring buffer's flags for a record while the reader is in `readerState` and `waitingBytes`
 * wait unread; `readSoon`: the reader must complete the record from /proc while the process still
 * runs (an exec the program could not describe whole; most programs run for milliseconds). Each
 * wake-up costs the process that sends the record a deferred interrupt (a self-IPI, costly in a
 * virtual machine) and the reader a round of sleeping and waking, so a record wakes a sleeping
 * reader only when it cannot wait for the reader's deadline: it must be read soon, a backlog could
 * fill the buffer, or the reader has no deadline. */
static inline __u64 cg_process_event_wakeup(int readSoon, __u32 readerState, __u64 waitingBytes) {
    if (readerState == CG_READER_AWAKE) return BPF_RB_NO_WAKEUP;
    if (readerState == CG_READER_WAITS_WITH_DEADLINE && !readSoon && waitingBytes < CG_PROCESS_EVENT_WAKE_BYTES)
        return BPF_RB_NO_WAKEUP;
    return BPF_RB_FORCE_WAKEUP;
}

/* File systems whose stat reports what the inode holds: the superblock's device, the inode's own
 * number and change time (ext2/3/4, XFS, tmpfs). Others (btrfs, overlayfs, network file
 * systems) report other numbers through stat. */
static inline int cg_stat_reports_inode(__u64 fileSystemMagic) {
    return fileSystemMagic == 0xef53 || fileSystemMagic == 0x58465342 || fileSystemMagic == 0x01021994;
}

/* cg_process_event.flags */
#define CG_PROCESS_FILE_NAME_MISSING 1u  /* longer than its capacity, or unreadable */
#define CG_PROCESS_ARGUMENTS_MISSING 2u  /* longer than their capacity, or unreadable */
#define CG_PROCESS_EXECUTABLE_MISSING 4u /* no change time where this kernel keeps it */
/* The walk could not give what readlink of /proc/<pid>/exe or cwd gives: too long or deep, a
 * deleted file, a file outside the reader's mount namespace or not reachable from its root. */
#define CG_PROCESS_EXECUTABLE_PATH_MISSING 8u
#define CG_PROCESS_WORKING_DIRECTORY_MISSING 16u
/* What the reader then reads from /proc. */
#define CG_PROCESS_LEFT_TO_PROC                                                                    \
    (CG_PROCESS_FILE_NAME_MISSING | CG_PROCESS_ARGUMENTS_MISSING | CG_PROCESS_EXECUTABLE_MISSING | \
     CG_PROCESS_EXECUTABLE_PATH_MISSING | CG_PROCESS_WORKING_DIRECTORY_MISSING)

/* A process as /proc/<tgid> shows it: its thread group leader's ids and start. */
struct cg_process_identity {
    __u32 tgid;
    __u32 parentTgid;
    __u32 realUserID;
    __u32 effectiveUserID;
    __u32 realGroupID;
    __u32 effectiveGroupID;
    __u32 auditUserID;    /* 4294967295 when unset or not kept */
    __u32 auditSessionID; /* the same */
    __u32 ttyNumber;      /* as field 7 of /proc/<pid>/stat; 0 without a terminal */
    __u32 reserved;
    __u64 startBoottime; /* nanoseconds since boot */
};

/* One event. An exec's record is followed by its executable (cg_process_executable), then
 * fileNameLength bytes of its file name (no NUL), argumentsLength bytes of its argument area (each
 * argument with its NUL), the executable's path and the working directory. A path is sent as its
 * components from the file up to the root, each with its NUL ("sh\0bin\0usr\0" for /usr/bin/sh;
 * nothing for /). */
struct cg_process_event {
    __u32 kind;
    __u32 flags;
    __u64 timestamp;                    /* the monotonic clock, in nanoseconds */
    struct cg_process_identity process; /* the child of a fork, the new image of an exec, the exiting one */
    struct cg_process_identity parent;  /* its parent */
    __s32 exitStatus;                   /* exit: the raw wait status */
    __u16 fileNameLength;
    __u16 reserved;
    __u32 argumentsLength;
    __u32 reserved2;
};

/* The file an exec runs (the one /proc/<pid>/exe names), as its inode holds it. */
struct cg_process_executable {
    __u32 deviceMajor; /* of its file system's superblock */
    __u32 deviceMinor;
    __u64 inode;
    __s64 changeSeconds;
    __u32 changeNanoseconds;
    __u16 pathLength;             /* of the executable's path, which follows the arguments */
    __u16 workingDirectoryLength; /* of the working directory, which follows that */
    __u64 fileSystemMagic;        /* the superblock's s_magic */
};

/* An exec's record: the event, its executable, then the file name and arguments. The program
 * builds it whole before it is sent with only the bytes used. */
struct cg_process_exec_record {
    struct cg_process_event event;
    struct cg_process_executable executable;
    __u8 data[CG_PROCESS_FILE_NAME_CAPACITY + CG_PROCESS_ARGUMENTS_CAPACITY];
};
