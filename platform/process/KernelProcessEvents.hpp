#pragma once

// Fork, exec and exit of every process, from the kernel: a small eBPF program
// (KernelProcessEvents.bpf.c) on the scheduler's fork, exec and exit tracepoints writes one record
// per event to a ring buffer while the kernel still holds the task: its ids, audit ids, start time,
// terminal and parent, and for an exec its executable's device, inode and change time, the
// file name given to execve and the argument area. Thread
// creation, the ends of threads other than a process's last, and kernel threads are left out in
// the kernel. The reader waits on descriptor() and takes every waiting record at once. Before each
// wait it tells the program how it waits (announceWait): a record wakes a reader that sleeps with a
// deadline of its own only when it cannot wait for it (an exec the program could not describe
// whole, which the reader completes from /proc, or a large backlog), so that records go to the
// reader in batches.
//
// Loading needs root (CAP_BPF, CAP_PERFMON) and a kernel with BTF. Where it cannot load, the
// process-event connector stands in (EndpointSecurity.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvagate::platform {

// A process as /proc/<tgid> shows it.
struct KernelProcessIdentity {
    std::uint32_t tgid = 0;
    std::uint32_t parentTgid = 0;
    std::uint32_t realUserID = 0;
    std::uint32_t effectiveUserID = 0;
    std::uint32_t realGroupID = 0;
    std::uint32_t effectiveGroupID = 0;
    std::uint32_t auditUserID = 4294967295u;
    std::uint32_t auditSessionID = 4294967295u;
    std::uint32_t ttyNumber = 0;      // as field 7 of /proc/<pid>/stat
    std::uint64_t startBoottime = 0;  // nanoseconds since boot

    friend bool operator==(const KernelProcessIdentity&, const KernelProcessIdentity&) = default;
};

// The file an exec runs (the one /proc/<pid>/exe names), as its inode holds it.
struct KernelExecutableFile {
    std::uint32_t deviceMajor = 0;  // of its file system's superblock
    std::uint32_t deviceMinor = 0;
    std::uint64_t inode = 0;
    std::int64_t changeSeconds = 0;
    std::uint32_t changeNanoseconds = 0;
    std::uint64_t fileSystemMagic = 0;  // the superblock's, as statfs reports it

    friend bool operator==(const KernelExecutableFile&, const KernelExecutableFile&) = default;
};

struct KernelProcessRecord {
    enum class Kind { fork, exec, exit };

    Kind kind = Kind::fork;
    std::uint64_t timestamp = 0;      // the monotonic clock, in nanoseconds
    KernelProcessIdentity process{};  // the child of a fork, the new image of an exec, the one that exits
    KernelProcessIdentity parent{};
    std::int32_t exitStatus = 0;  // exit: the raw wait status
    // Exec only: the file name as given to execve, and the argument area (each argument ends with
    // a NUL). Absent when the kernel could not carry them (too long, unreadable).
    std::optional<std::string> fileName{};
    std::optional<std::string> arguments{};
    // Exec only: absent when the kernel keeps the file's change time where the program does not
    // look.
    std::optional<KernelExecutableFile> executable{};
    // Exec only: the executable's path and the working directory, as readlink of /proc/<pid>/exe
    // and cwd gives them to this process; absent wherever that text could differ from the walk
    // (a deleted file, another mount namespace, a file not reachable from the root, too long).
    std::optional<std::string> executablePath{};
    std::optional<std::string> workingDirectory{};

    friend bool operator==(const KernelProcessRecord&, const KernelProcessRecord&) = default;
};

// One record from its bytes as the kernel program writes them; absent when they are too short for
// what they announce or name an event of no known kind.
std::optional<KernelProcessRecord> decodeKernelProcessRecord(std::span<const std::uint8_t> bytes);

class KernelProcessEvents {
public:
    // Loads and attaches the program; nothing when it cannot be, and `failure` says why.
    static std::unique_ptr<KernelProcessEvents> load(std::string& failure);

    KernelProcessEvents(const KernelProcessEvents&) = delete;
    KernelProcessEvents& operator=(const KernelProcessEvents&) = delete;
    // Detaches the program; records not yet taken go with it.
    ~KernelProcessEvents();

    // Readable (poll) while records wait, whether or not they woke the reader.
    int descriptor() const;
    // Hands every waiting record's bytes to `consumer`, oldest first, without waiting; how many,
    // or nothing when the ring buffer could not be read. `consumer` must not throw.
    std::optional<std::size_t> consume(const std::function<void(std::span<const std::uint8_t>)>& consumer);

    enum class ReaderWait : std::uint32_t {
        none = 0,          // taking records: the reader looks at descriptor() again before it sleeps
        withDeadline = 1,  // asleep, waking by itself within its deadline: only what cannot wait wakes it
        untilWoken = 2,    // asleep until a record wakes it: every record does
    };
    // Tells the program how the reader is about to wait: `withDeadline` or `untilWoken` right
    // before it polls descriptor(), `none` once the poll returns. A full barrier, paired with the
    // program's, so that a record sent meanwhile either shows in the poll or wakes the reader.
    void announceWait(ReaderWait wait);
    // How many events the kernel could not write so far because the ring buffer was full.
    std::uint64_t lostEvents() const;

private:
    struct Impl;
    explicit KernelProcessEvents(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How a client gets its kernel process events; tests make loading fail with a loader of their own.
using KernelProcessEventsLoader = std::function<std::unique_ptr<KernelProcessEvents>(std::string& failure)>;

}  // namespace corvagate::platform
