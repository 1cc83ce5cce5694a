#pragma once

// Process lifecycle notifications: a client is created with a message handler, subscribes to the
// event types it wants (fork, exec, exit) and receives one message per event, one at a time, in
// order, on a thread of the client's own. Teardown is unsubscribeAll() and then deleteClient().
//
// Messages carry a version; fields marked "from version n" hold meaningful values only in messages
// of that version or later, and a reader must not use them in older ones (a fake may fill them to
// show that a reader honours the version).
//
// LinuxEndpointSecurity reads the records of a kernel program on the scheduler's tracepoints
// (KernelProcessEvents.hpp), or, where it cannot load, listens to the kernel's process-event
// connector and fills each record from /proc; FakeEndpointSecurity plays back what a test scripts.

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/LogSink.hpp"
#include "platform/process/KernelProcessEvents.hpp"

namespace corvagate::platform {

class PathLookups;

// Result of creating a client. Values other than the listed ones may come back and are errors too.
enum class EndpointSecurityNewClientResult : int {
    success = 0,
    invalidArgument = 1,
    internal = 2,
    notEntitled = 3,
    notPermitted = 4,   // refused by the user's approval
    notPrivileged = 5,  // the process lacks root's privilege
    tooManyClients = 6,
};

// "invalid argument", "internal communication failure", "missing Endpoint Security entitlement",
// "missing Full Disk Access approval", "process is not running as root", "too many concurrent
// Endpoint Security clients", else "unknown error <n>". Not meaningful for success.
std::string reasonText(EndpointSecurityNewClientResult result);

// Result of subscribe, unsubscribeAll and deleteClient.
enum class EndpointSecurityReturn : int {
    success = 0,
    error = 1,
};

enum class EndpointSecurityEventType : std::uint32_t {
    exec = 9,
    fork = 11,
    exit = 15,
};

using EndpointSecurityAuditToken = std::array<std::uint8_t, 32>;
using EndpointSecurityCodeDirectoryHash = std::array<std::uint8_t, 20>;

// A text as the platform hands it over: bytes that need not be UTF-8, or no data at all.
struct EndpointSecurityStringToken {
    std::optional<std::string> data{};

    friend bool operator==(const EndpointSecurityStringToken&, const EndpointSecurityStringToken&) = default;
};

struct EndpointSecurityFile {
    EndpointSecurityStringToken path{};

    friend bool operator==(const EndpointSecurityFile&, const EndpointSecurityFile&) = default;
};

struct EndpointSecurityTimeSpec {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend bool operator==(const EndpointSecurityTimeSpec&, const EndpointSecurityTimeSpec&) = default;
};

struct EndpointSecurityTimeValue {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;

    friend bool operator==(const EndpointSecurityTimeValue&, const EndpointSecurityTimeValue&) = default;
};

// One process image.
//
// On Linux: the audit token as platform/process/ProcessAuditToken.hpp lays it out; the parent token is the
// parent process's; Linux tracks no responsible process, so the responsible token is the parent's
// as well. Signing and team identifiers are empty (no data): Linux executables carry no signature.
// The code-directory hash stands in for one by naming the executable file's version: bytes 0-3 the
// file system's device number (the kernel's 32-bit encoding), 4-11 the inode number, 12-19 the
// change time in nanoseconds since 1970, each little-endian. It is no content hash: it changes when
// the file is replaced, modified or its attributes change, and is the same for every process of one
// file. The change time, unlike the modification time, is set by the kernel alone, so that no user
// can give a file of its own, made on an inode another file freed, that file's stand-in.
struct EndpointSecurityProcess {
    EndpointSecurityAuditToken auditToken{};
    EndpointSecurityAuditToken parentAuditToken{};       // from version 4
    EndpointSecurityAuditToken responsibleAuditToken{};  // from version 4
    std::optional<EndpointSecurityFile> executable{};    // absent when unknown
    EndpointSecurityStringToken signingID{};
    EndpointSecurityStringToken teamID{};
    EndpointSecurityCodeDirectoryHash cdHash{};
    std::optional<EndpointSecurityFile> tty{};  // from version 2; absent without a terminal
    EndpointSecurityTimeValue startTime{};      // from version 3; since 1970

    friend bool operator==(const EndpointSecurityProcess&, const EndpointSecurityProcess&) = default;
};

struct EndpointSecurityForkEvent {
    EndpointSecurityProcess child{};

    friend bool operator==(const EndpointSecurityForkEvent&, const EndpointSecurityForkEvent&) = default;
};

// What a reader takes of a process's argument area from /proc: this many bytes, each argument
// counted with its NUL, and one more to tell that the area goes on. The process decides how large
// its area is (and can make reading it slow), so no more is read than a process node keeps.
inline constexpr std::size_t execArgumentByteLimit = 64 * 1024;

// An exec's argument area still to be read from the running process. Reading it takes the
// process's memory map's lock, which the process can keep taken as long as it likes (a thread of its
// own waiting on a page from a file system that never answers), so whoever reads it must be able to
// stop waiting for it. Thread-safe.
class EndpointSecurityArgumentArea {
public:
    virtual ~EndpointSecurityArgumentArea() = default;
    // The area's first `sizeCap` bytes, each argument followed by its NUL; absent when it cannot be
    // read (the process is gone). May not return for as long as the process likes.
    virtual std::optional<std::string> read(std::size_t sizeCap) const = 0;
};

struct EndpointSecurityExecEvent {
    EndpointSecurityProcess target{};  // the new image
    std::vector<EndpointSecurityStringToken> arguments{};
    std::optional<EndpointSecurityFile> script{};  // from version 2
    std::optional<EndpointSecurityFile> cwd{};     // from version 3
    // Set when `arguments` are the beginning of a longer argument area (read from /proc up to
    // execArgumentByteLimit): the size of the whole area, each argument with its NUL. With
    // `unreadArguments`, the size of the area where it is known.
    std::optional<std::uint64_t> argumentAreaBytes{};
    // Set, with no `arguments`, when they are left for the handler to read (LinuxEndpointSecurity's
    // leavesArgumentReadsToHandler).
    std::shared_ptr<const EndpointSecurityArgumentArea> unreadArguments{};

    friend bool operator==(const EndpointSecurityExecEvent&, const EndpointSecurityExecEvent&) = default;
};

struct EndpointSecurityExitEvent {
    std::int32_t status = 0;  // raw wait status

    friend bool operator==(const EndpointSecurityExitEvent&, const EndpointSecurityExitEvent&) = default;
};

struct EndpointSecurityMessage {
    std::uint32_t version = 1;
    EndpointSecurityTimeSpec time{};         // when the event happened, since 1970
    std::uint64_t sequenceNumber = 0;        // from version 2: per client and event type
    std::uint64_t globalSequenceNumber = 0;  // from version 4: per client, across event types
    EndpointSecurityProcess process{};       // the process that caused the event (the exiting one)
    // Any value may arrive; the payload matches it for fork, exec and exit.
    EndpointSecurityEventType eventType = EndpointSecurityEventType::exec;
    std::variant<std::monostate, EndpointSecurityForkEvent, EndpointSecurityExecEvent, EndpointSecurityExitEvent>
        event{};

    friend bool operator==(const EndpointSecurityMessage&, const EndpointSecurityMessage&) = default;
};

struct ProcExecutableFile;
// The code-directory hash's stand-in (EndpointSecurityProcess) for an executable file.
EndpointSecurityCodeDirectoryHash codeDirectoryHashStandIn(const ProcExecutableFile& file);

// The number of arguments of an exec event and the argument at an index below it.
std::size_t execArgumentCount(const EndpointSecurityExecEvent& event) noexcept;
const EndpointSecurityStringToken& execArgument(const EndpointSecurityExecEvent& event, std::size_t index);

// The version of LinuxEndpointSecurity's messages.
inline constexpr std::uint32_t linuxEndpointSecurityMessageVersion = 4;

// A running process as LinuxEndpointSecurity's reader describes an exec of it from /proc alone (as
// it does with the connector): the target record, its parent's token as /proc shows the parent now,
// with the arguments and working directory, and no script (that comes only from the kernel's record
// of an exec); fields of a message of its version. Every read goes through the process's directory,
// opened first, so all of it, the token's start time included, describes the process that had the
// pid then. Of the process's memory only its argument area ("cmdline") is read. The executable's
// path and the working directory are there only where they name the very file and directory in the
// reader's mount namespace (PathLookups.hpp: `pathLookups`, unset: PathLookups::shared()); a process
// whose own namespace shows other ones (a container, a sandbox) has neither. Absent when there is no
// such process, for a kernel thread and once its stat and status are gone; a process that has exited
// has no executable.
std::optional<EndpointSecurityExecEvent> describeRunningProcess(pid_t pid,
                                                                const std::filesystem::path& procRoot = "/proc",
                                                                const PathLookups* pathLookups = nullptr);

// Called on the client's delivery thread. The message is valid only during the call.
using EndpointSecurityHandler = std::function<void(const EndpointSecurityMessage&)>;

class EndpointSecurityClient {
public:
    // Deletes the client when that has not been done.
    virtual ~EndpointSecurityClient() = default;

    // Adds the event types to the subscription.
    virtual EndpointSecurityReturn subscribe(const std::vector<EndpointSecurityEventType>& eventTypes) = 0;
    virtual EndpointSecurityReturn unsubscribeAll() = 0;
    // Stops delivery: when it returns, no handler call runs or will run. It fails when called from
    // the handler itself. A deleted client accepts nothing more.
    virtual EndpointSecurityReturn deleteClient() = 0;
};

struct EndpointSecurityNewClientOutcome {
    EndpointSecurityNewClientResult result = EndpointSecurityNewClientResult::internal;
    std::unique_ptr<EndpointSecurityClient> client{};  // may be missing even on success
};

class EndpointSecurity {
public:
    virtual ~EndpointSecurity() = default;
    virtual EndpointSecurityNewClientOutcome newClient(EndpointSecurityHandler handler) = 0;
};

// Events from a kernel program on the scheduler's fork, exec and exit tracepoints, read in batches
// from its ring buffer (KernelProcessEvents.hpp); where it cannot load or attach, from the kernel's
// process-event connector (netlink, CN_IDX_PROC), and the diagnostics callback says so once, with
// the reason. Thread events are left out, and so are kernel threads. A receiving thread reads each
// event and at once fills its records (the process may be gone a moment later); a delivery thread
// calls the handler (or, with deliverOnReceivingThread, the receiving thread does).
//
// Both sources give the same messages with the same fields. From the kernel program, who a process
// is (ids, audit ids, start, terminal, parent) and an exec's arguments and file name come as the
// kernel saw them at the event, and /proc is read only for an exec's image and working directory;
// a process ends when its last thread does. From the connector, everything is read from /proc when
// the event is read, and a process ends when its main thread does.
//
// The kernel program wakes the receiving thread for an exec it could not describe whole (whose
// image or working directory must then be read from /proc while the process runs) and for a large
// backlog; other records wait for the next wake-up or for the reader's own deadline,
// kernelRecordDeadline after it last took records, and so reach the handler at most that much
// later than the event. A reader that took nothing in its last round sleeps without a deadline,
// and then any record wakes it.
//
// A forked child's executable is its parent's, as its parent's record shows it, since it runs that
// image until its own exec. A pid-to-process cache keeps each process's record from its fork or
// exec, so that an exit still has one when /proc no longer does, and so that a process keeps its
// token for its whole life.
//
// What is read from /proc describes the process when the event is read: a process that has already
// exec'd again or exited by then gives what is left (an exited one: no executable; from the
// connector also no arguments; an exec'd one already reaped: its record from its fork, without an
// executable). An executable path or working directory read from /proc is kept only where it names
// that very file or directory in the observer's own mount namespace. Every event the kernel
// reports becomes a message: for a process already reaped, the
// record holds what the kernel told (from the connector: the pid in the token, the parent's token;
// for a fork also the parent's user, group and session words and a start time from the time of the
// fork) and nothing else; such misses are reported through the diagnostics callback at most once a
// second. Messages are version 4. From the connector, exec arguments come from "cmdline", which a
// process may rewrite. The script of an exec is the file named to execve when the kernel handed
// that name on to an interpreter, as the kernel program's record tells both: an exec whose file name
// or arguments are too long for the record, and every exec from the connector, has no script.
// Nothing but the kernel program's records and /proc is read, and file attributes only from the
// kernel's cache, so that no file system can stall the reader. Of a process's memory only its
// argument area is read ("cmdline", where the record lacks it), never pages a file system gives;
// that read still waits while the process keeps its own memory map locked, though never beyond a
// SIGKILL of the reader's program, unless Options::leavesArgumentReadsToHandler leaves it to the
// handler.
//
// Creating a client takes root (without it: notPrivileged); a kernel with neither the program nor
// the connector gives internal. Events the kernel drops (a full ring buffer, ENOBUFS) or that find
// the delivery queue full are reported through the diagnostics callback, and listening goes on.
class LinuxEndpointSecurity final : public EndpointSecurity {
public:
    struct Options {
        std::filesystem::path procRoot = "/proc";
        // Messages read but not yet delivered; beyond this, new events are dropped and reported.
        std::size_t deliveryQueueCapacity = 65536;
        // Lost events and other trouble that does not stop the client. Called on the receiving
        // thread; must not throw. Unset: written to the default log sink.
        std::function<void(LogLevel, std::string_view)> diagnostics{};
        // The handler runs on the receiving thread, right after its event was read, and there is
        // no delivery thread: an event costs no hand-off between threads, but /proc is not read
        // while the handler runs, and events the kernel cannot buffer meanwhile are lost (and
        // reported). For a handler that only hands each event on.
        bool deliverOnReceivingThread = false;
        // Loads the kernel program; unset, or when it fails, the connector is read instead.
        KernelProcessEventsLoader loadKernelProcessEvents = KernelProcessEvents::load;
        // An exec's arguments that must be read from /proc (from the connector, or too long for the
        // kernel program's record) are not read on the receiving thread: the message carries them
        // as `unreadArguments`, for a handler that reads them where a read that never ends holds
        // up no other event. Each such message holds the process's /proc directory open until it
        // and its area are let go.
        bool leavesArgumentReadsToHandler = false;
        // How the receiving thread waits for events (poll(2)'s arguments and result); tests take
        // the place of the clock with a wait of their own.
        std::function<int(pollfd* descriptors, nfds_t count, int timeoutMilliseconds)> poll = ::poll;
        // Where a path /proc shows is looked up when the cache cannot tell whether it names the
        // process's file (a file system that revalidates its entries); the receiving thread waits
        // for such a walk at most the lookups' longest wait. Unset: PathLookups::shared().
        const PathLookups* pathLookups = nullptr;
    };

    // The longest a kernel record sent without a wake-up waits for the receiving thread. The
    // observer writes the snapshot at most every 250 ms, so a change is on disk within that once it
    // reaches the observer; an event can come this much later (not an exec that must be completed
    // from /proc, which wakes the reader). Small against the writer's period, while the reader
    // wakes by itself at most 50 times a second, and only while processes start and end.
    static constexpr std::chrono::milliseconds kernelRecordDeadline{20};

    LinuxEndpointSecurity();
    explicit LinuxEndpointSecurity(Options options);

    EndpointSecurityNewClientOutcome newClient(EndpointSecurityHandler handler) override;

private:
    Options options_;
};

}  // namespace corvagate::platform
