// The kernel half of KernelProcessEvents.hpp: at every fork, exec and exit of a process, while the
// kernel still holds the task, writes who it is (ids, audit ids, start, terminal, parent) to a ring
// buffer, so that the observer needs no /proc read for any of it. Thread creation, the ends of
// threads that are not the process's end, and kernel threads are left out here, in the kernel.
//
// Raw tracepoints: they attach by name (no tracing file system needed) and hand over the tasks
// themselves, which the tracepoints' own records do not carry.

#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "platform/process/KernelProcessEventsRecords.h"
#include "platform/process/KernelTaskTypes.bpf.h"

#define CG_PF_KTHREAD 0x00200000u

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, CG_PROCESS_EVENT_RING_BYTES);
} process_events SEC(".maps");

// A walked path's room: its capacity, and one name's worth more, so that a name is copied at any
// offset below the capacity.
#define CG_PATH_ROOM (CG_PROCESS_PATH_CAPACITY + 256)

// An exec's record is built here (too large for the program's stack), then sent with only the
// bytes it uses; its executable's path and working directory beside it.
struct exec_scratch_value {
    struct cg_process_exec_record record;
    __u8 executablePath[CG_PATH_ROOM];
    __u8 workingDirectory[CG_PATH_ROOM];
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct exec_scratch_value);
} exec_scratch SEC(".maps");

// Events the full ring buffer could not take; read by user space through the mapped .bss.
__u64 lostEvents = 0;
// How the reader waits (CG_READER_*); user space writes it through the mapped .bss.
__u32 readerWaits = CG_READER_AWAKE;
// The reader's mount namespace (the inode number of its /proc/self/ns/mnt), set by user space
// through the mapped .bss; paths are walked only for processes in it. 0: none is walked.
__u32 readerMountNamespace = 0;

char LICENSE[] SEC("license") = "GPL";

// As the kernel encodes a device number in /proc/<pid>/stat (new_encode_dev).
static __always_inline __u32 terminalNumber(const struct task_struct* leader) {
    const struct tty_struct* tty = BPF_CORE_READ(leader, signal, tty);
    if (tty == 0) return 0;
    const __u32 major = (__u32)BPF_CORE_READ(tty, driver, major);
    const __u32 minor = (__u32)BPF_CORE_READ(tty, driver, minor_start) + (__u32)BPF_CORE_READ(tty, index);
    return (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
}

// The process `task` belongs to, as /proc/<tgid> shows it: the thread group leader's.
static __always_inline void describe(const struct task_struct* task, struct cg_process_identity* identity) {
    const struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    const struct cred* cred = BPF_CORE_READ(leader, real_cred);
    identity->tgid = (__u32)BPF_CORE_READ(task, tgid);
    identity->parentTgid = (__u32)BPF_CORE_READ(leader, real_parent, tgid);
    identity->realUserID = BPF_CORE_READ(cred, uid.val);
    identity->effectiveUserID = BPF_CORE_READ(cred, euid.val);
    identity->realGroupID = BPF_CORE_READ(cred, gid.val);
    identity->effectiveGroupID = BPF_CORE_READ(cred, egid.val);
    identity->auditUserID = 0xffffffffu;
    identity->auditSessionID = 0xffffffffu;
    if (bpf_core_field_exists(leader->loginuid)) identity->auditUserID = BPF_CORE_READ(leader, loginuid.val);
    if (bpf_core_field_exists(leader->sessionid)) identity->auditSessionID = BPF_CORE_READ(leader, sessionid);
    identity->ttyNumber = terminalNumber(leader);
    identity->reserved = 0;
    identity->startBoottime = BPF_CORE_READ(leader, start_boottime);
}

static __always_inline void describeWithParent(const struct task_struct* task, struct cg_process_event* event) {
    describe(task, &event->process);
    const struct task_struct* parent = BPF_CORE_READ(task, group_leader, real_parent);
    describe(parent, &event->parent);
}

// The wake-up flags for a record already reserved. The atomic read is a full barrier between the
// reservation (which moved the producer position) and the read of the reader's state, as the
// reader has one between telling its state and polling the buffer: either its poll finds the
// record, or this finds it asleep and wakes it. So no record is left unseen by a sleeping reader.
static __always_inline __u64 wakeupFlags(int readSoon) {
    const __u32 readerState = __sync_fetch_and_or(&readerWaits, 0);
    return cg_process_event_wakeup(readSoon, readerState, bpf_ringbuf_query(&process_events, BPF_RB_AVAIL_DATA));
}

static __always_inline void sendSmall(const struct task_struct* task, __u32 kind, __s32 exitStatus) {
    struct cg_process_event* event = bpf_ringbuf_reserve(&process_events, sizeof(*event), 0);
    if (event == 0) {
        __sync_fetch_and_add(&lostEvents, 1);
        return;
    }
    __builtin_memset(event, 0, sizeof(*event));
    event->kind = kind;
    event->timestamp = bpf_ktime_get_ns();
    describeWithParent(task, event);
    event->exitStatus = exitStatus;
    bpf_ringbuf_submit(event, wakeupFlags(0));
}

// In the parent, once the child exists and before it first runs.
SEC("raw_tp/sched_process_fork")
int onFork(struct bpf_raw_tracepoint_args* arguments) {
    const struct task_struct* child = (const struct task_struct*)arguments->args[1];
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;  // a new thread
    if (BPF_CORE_READ(child, flags) & CG_PF_KTHREAD) return 0;
    sendSmall(child, CG_PROCESS_EVENT_FORK, 0);
    return 0;
}

// In the process that ends, once per thread; the process ends with its last thread.
SEC("raw_tp/sched_process_exit")
int onExit(struct bpf_raw_tracepoint_args* arguments) {
    const struct task_struct* task = (const struct task_struct*)arguments->args[0];
    if (BPF_CORE_READ(task, flags) & CG_PF_KTHREAD) return 0;
    if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;  // other threads still run
    sendSmall(task, CG_PROCESS_EVENT_EXIT, BPF_CORE_READ(task, exit_code));
    return 0;
}

// The file the new image runs (for a script, its interpreter: the file /proc/<pid>/exe names), as
// its inode holds it, so that the reader needs no stat of it.
static __always_inline void describeExecutable(const struct linux_binprm* binary,
                                               struct cg_process_exec_record* record) {
    struct cg_process_executable* executable = &record->executable;
    __builtin_memset(executable, 0, sizeof(*executable));
    const struct inode* inode = BPF_CORE_READ(binary, file, f_inode);
    if (inode == 0) {
        record->event.flags |= CG_PROCESS_EXECUTABLE_MISSING;
        return;
    }
    const __u32 device = BPF_CORE_READ(inode, i_sb, s_dev);
    executable->deviceMajor = device >> 20;
    executable->deviceMinor = device & 0xfffffu;
    executable->inode = BPF_CORE_READ(inode, i_ino);
    executable->fileSystemMagic = BPF_CORE_READ(inode, i_sb, s_magic);
    // The change time, which no user can set (a user sets the modification time at will).
    if (bpf_core_field_exists(((struct inode___split_ctime*)0)->i_ctime_sec)) {
        const struct inode___split_ctime* split = (const struct inode___split_ctime*)inode;
        executable->changeSeconds = BPF_CORE_READ(split, i_ctime_sec);
        // Nanoseconds stay below 2^30; the top bit marks a change time stat has handed out.
        executable->changeNanoseconds = BPF_CORE_READ(split, i_ctime_nsec) & 0x3fffffffu;
    } else if (bpf_core_field_exists(((struct inode___hidden_ctime*)0)->__i_ctime)) {
        const struct inode___hidden_ctime* hidden = (const struct inode___hidden_ctime*)inode;
        executable->changeSeconds = BPF_CORE_READ(hidden, __i_ctime.tv_sec);
        executable->changeNanoseconds = (__u32)BPF_CORE_READ(hidden, __i_ctime.tv_nsec);
    } else if (bpf_core_field_exists(((struct inode___ctime*)0)->i_ctime)) {
        const struct inode___ctime* older = (const struct inode___ctime*)inode;
        executable->changeSeconds = BPF_CORE_READ(older, i_ctime.tv_sec);
        executable->changeNanoseconds = (__u32)BPF_CORE_READ(older, i_ctime.tv_nsec);
    } else {
        record->event.flags |= CG_PROCESS_EXECUTABLE_MISSING;
    }
}

// One walk of a path, from the file up to the root of a mount namespace (walkPath).
struct path_walk {
    const struct dentry* dentry;
    const struct mount* mount;
    const struct mount* root;  // the namespace's
    __u32 target;              // 0: the executable's path, 1: the working directory (exec_scratch)
    __u32 used;
    long length;  // the result: -1 until the walk ends well
};

// One step: up one directory entry (its name written), or from a mount's root to where it is mounted.
static long walkStep(__u32 index, struct path_walk* walk) {
    const __u32 zero = 0;
    struct exec_scratch_value* scratch = bpf_map_lookup_elem(&exec_scratch, &zero);
    if (scratch == 0) return 1;
    __u8* out = walk->target == 0 ? scratch->executablePath : scratch->workingDirectory;
    const struct dentry* dentry = walk->dentry;
    const struct mount* mount = walk->mount;
    if (dentry == BPF_CORE_READ(mount, mnt.mnt_root)) {
        const struct mount* parent = BPF_CORE_READ(mount, mnt_parent);
        if (parent == mount) {
            if (mount == walk->root) walk->length = walk->used;
            return 1;
        }
        walk->dentry = BPF_CORE_READ(mount, mnt_mountpoint);
        walk->mount = parent;
        return 0;
    }
    const struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (parent == dentry || parent == 0) return 1;
    if (BPF_CORE_READ(dentry, d_hash.pprev) == 0) return 1;
    const __u32 length = BPF_CORE_READ(dentry, d_name.len);
    const __u32 used = walk->used;
    if (length == 0 || length > 255 || used + length + 1 > CG_PROCESS_PATH_CAPACITY) return 1;
    if (bpf_probe_read_kernel(&out[used & (CG_PROCESS_PATH_CAPACITY - 1)], length & 255,
                              BPF_CORE_READ(dentry, d_name.name)) != 0)
        return 1;
    out[(used + length) & (CG_PROCESS_PATH_CAPACITY - 1)] = 0;
    walk->used = used + length + 1;
    walk->dentry = parent;
    return 0;
}

// The path from `dentry` on `vfsmount` as readlink of /proc/<pid>/exe or cwd gives it to the reader,
// at the root of its mount namespace, for a process in the mount namespace `namespace`: its names
// from the file up to that root, each with its NUL, in the scratch's `target` path; its length. 0
// with `missing` set in the event's flags wherever that text could differ: a process in another
// namespace, a deleted file (readlink adds " (deleted)"), a file outside the namespace's tree (a
// detached mount, a pipe or memfd, a file system root that is not mounted there), a path too long
// or too deep.
static __always_inline __u32 walkPath(const struct dentry* dentry, const struct vfsmount* vfsmount,
                                      const struct mnt_namespace* namespace, __u32 target, __u32 missing,
                                      struct cg_process_event* event) {
    if (dentry == 0 || vfsmount == 0 || namespace == 0 || readerMountNamespace == 0 ||
        BPF_CORE_READ(namespace, ns.inum) != readerMountNamespace) {
        event->flags |= missing;
        return 0;
    }
    struct path_walk walk = {
        .dentry = dentry,
        .mount = (const struct mount*)((const __u8*)vfsmount - bpf_core_field_offset(struct mount, mnt)),
        .root = BPF_CORE_READ(namespace, root),
        .target = target,
        .used = 0,
        .length = -1,
    };
    bpf_loop(CG_PROCESS_PATH_STEPS, walkStep, &walk, 0);
    if (walk.length < 0) {
        event->flags |= missing;
        return 0;
    }
    return (__u32)walk.length;
}

// In the process, once its new image is in place: its executable, the file name as given to execve
// (the one an interpreter is handed for a script) and the argument area from the new image's memory.
SEC("raw_tp/sched_process_exec")
int onExec(struct bpf_raw_tracepoint_args* arguments) {
    const struct task_struct* task = (const struct task_struct*)arguments->args[0];
    const struct linux_binprm* binary = (const struct linux_binprm*)arguments->args[2];
    const __u32 zero = 0;
    struct exec_scratch_value* scratch = bpf_map_lookup_elem(&exec_scratch, &zero);
    if (scratch == 0) return 0;
    struct cg_process_exec_record* record = &scratch->record;
    struct cg_process_event* event = &record->event;
    __builtin_memset(event, 0, sizeof(*event));
    event->kind = CG_PROCESS_EVENT_EXEC;
    event->timestamp = bpf_ktime_get_ns();
    describeWithParent(task, event);
    describeExecutable(binary, record);

    __u32 nameLength = 0;
    const long copied =
        bpf_probe_read_kernel_str(record->data, CG_PROCESS_FILE_NAME_CAPACITY, BPF_CORE_READ(binary, filename));
    // A name that fills the buffer may have lost its end.
    if (copied > 0 && copied < CG_PROCESS_FILE_NAME_CAPACITY) {
        nameLength = (__u32)copied - 1;
    } else {
        event->flags |= CG_PROCESS_FILE_NAME_MISSING;
    }
    event->fileNameLength = (__u16)nameLength;

    const struct mm_struct* memory = BPF_CORE_READ(task, mm);
    const unsigned long start = BPF_CORE_READ(memory, arg_start);
    const unsigned long end = BPF_CORE_READ(memory, arg_end);
    __u32 argumentsLength = 0;
    if (end > start && end - start <= CG_PROCESS_ARGUMENTS_CAPACITY) {
        argumentsLength = (__u32)(end - start);
        // Both are in bounds already, but the compiler drops bounds it can prove and an older
        // kernel's verifier (6.1's, 6.12's) cannot follow that proof: they are bounded again here,
        // after barriers the compiler cannot see through.
        barrier_var(nameLength);
        nameLength &= CG_PROCESS_FILE_NAME_CAPACITY - 1;
        barrier_var(argumentsLength);
        argumentsLength &= 2 * CG_PROCESS_ARGUMENTS_CAPACITY - 1;
        if (argumentsLength > CG_PROCESS_ARGUMENTS_CAPACITY) argumentsLength = CG_PROCESS_ARGUMENTS_CAPACITY;
        if (bpf_probe_read_user(&record->data[nameLength], argumentsLength, (const void*)start) != 0) {
            argumentsLength = 0;
            event->flags |= CG_PROCESS_ARGUMENTS_MISSING;
        }
    } else if (end != start) {
        event->flags |= CG_PROCESS_ARGUMENTS_MISSING;
    }
    event->argumentsLength = argumentsLength;

    // The paths as the reader would read them from /proc, where the walk gives just that.
    const struct mnt_namespace* namespace = BPF_CORE_READ(task, nsproxy, mnt_ns);
    __u32 pathLength = walkPath(BPF_CORE_READ(binary, file, f_path.dentry), BPF_CORE_READ(binary, file, f_path.mnt),
                                namespace, 0, CG_PROCESS_EXECUTABLE_PATH_MISSING, event);
    __u32 directoryLength = walkPath(BPF_CORE_READ(task, fs, pwd.dentry), BPF_CORE_READ(task, fs, pwd.mnt), namespace,
                                     1, CG_PROCESS_WORKING_DIRECTORY_MISSING, event);
    // Bounded again for the verifier as above, past the compiler's proof that they are.
    barrier_var(pathLength);
    if (pathLength > CG_PROCESS_PATH_CAPACITY) pathLength = CG_PROCESS_PATH_CAPACITY;
    barrier_var(directoryLength);
    if (directoryLength > CG_PROCESS_PATH_CAPACITY) directoryLength = CG_PROCESS_PATH_CAPACITY;
    record->executable.pathLength = (__u16)pathLength;
    record->executable.workingDirectoryLength = (__u16)directoryLength;

    __u64 size = sizeof(*event) + sizeof(record->executable) +
                 (__u64)(nameLength & (CG_PROCESS_FILE_NAME_CAPACITY - 1)) + argumentsLength;
    barrier_var(size);
    if (size > sizeof(*record)) size = sizeof(*record);
    // Reserved first, then filled, so that the wake-up is decided after the reservation.
    struct bpf_dynptr sent;
    if (bpf_ringbuf_reserve_dynptr(&process_events, (__u32)(size + pathLength + directoryLength), 0, &sent) != 0 ||
        bpf_dynptr_write(&sent, 0, record, (__u32)size, 0) != 0 ||
        bpf_dynptr_write(&sent, (__u32)size, scratch->executablePath, pathLength, 0) != 0 ||
        bpf_dynptr_write(&sent, (__u32)(size + pathLength), scratch->workingDirectory, directoryLength, 0) != 0) {
        bpf_ringbuf_discard_dynptr(&sent, 0);
        __sync_fetch_and_add(&lostEvents, 1);
        return 0;
    }
    // Told whole, the exec waits for the reader like a fork or an exit; else /proc must be read soon.
    const int readSoon =
        (event->flags & CG_PROCESS_LEFT_TO_PROC) != 0 || !cg_stat_reports_inode(record->executable.fileSystemMagic);
    bpf_ringbuf_submit_dynptr(&sent, wakeupFlags(readSoon));
    return 0;
}
