// LinuxEndpointSecurity: the kernel program's records (KernelProcessEvents.hpp), or the kernel's
// process-event connector with records filled from /proc.

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/process/EndpointSecurity.hpp"
#include "platform/process/KernelProcessEvents.hpp"
#include "platform/process/KernelProcessEventsRecords.h"
#include "platform/process/PathLookups.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {

namespace {

std::int64_t clockNanoseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The wall-clock time of boot, measured once per process: every reader in it then gives a process
// the same start time. Two readings of the two clocks differ by however long the thread was
// preempted between them (milliseconds on a busy machine), so the pair read closest together is kept.
std::int64_t bootTimeNanoseconds() {
    static const std::int64_t value = [] {
        std::int64_t best = 0;
        std::int64_t narrowest = std::numeric_limits<std::int64_t>::max();
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::int64_t before = clockNanoseconds(CLOCK_BOOTTIME);
            const std::int64_t wall = clockNanoseconds(CLOCK_REALTIME);
            const std::int64_t after = clockNanoseconds(CLOCK_BOOTTIME);
            if (after - before < narrowest) {
                narrowest = after - before;
                best = wall - (before + (after - before) / 2);
            }
        }
        return best;
    }();
    return value;
}

EndpointSecurityTimeSpec timeSpecOf(std::int64_t nanoseconds) {
    std::int64_t seconds = nanoseconds / 1'000'000'000;
    std::int64_t rest = nanoseconds % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return {seconds, rest};
}

void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t byteCount) {
    for (std::size_t byte = 0; byte < byteCount; ++byte) out[byte] = static_cast<std::uint8_t>(value >> (8 * byte));
}

// An exec's executable as the kernel program read it from the inode, where that is what stat gives.
std::optional<ProcExecutableFile> executableFileOf(const KernelProcessRecord* exec) {
    if (exec == nullptr || !exec->executable || !cg_stat_reports_inode(exec->executable->fileSystemMagic))
        return std::nullopt;
    const auto& file = *exec->executable;
    return ProcExecutableFile{file.deviceMajor, file.deviceMinor, file.inode, file.changeSeconds,
                              file.changeNanoseconds};
}

EndpointSecurityFile fileOf(std::string path) {
    return EndpointSecurityFile{EndpointSecurityStringToken{std::move(path)}};
}

// What the kernel program told of a process: who it is and, when known, who its parent is; for an
// exec also the file name and arguments. /proc is read only for what this cannot carry.
struct KernelView {
    const KernelProcessIdentity* process = nullptr;
    const KernelProcessIdentity* parent = nullptr;
    const KernelProcessRecord* exec = nullptr;
};

// An exec's arguments read later through the process's directory, opened when the event was read.
class ProcArgumentArea final : public EndpointSecurityArgumentArea {
public:
    explicit ProcArgumentArea(ProcProcess process) : process_(std::move(process)) {}
    std::optional<std::string> read(std::size_t sizeCap) const override { return process_.commandLine(sizeCap); }

private:
    ProcProcess process_;
};

// Turns kernel events into messages. Lives on the receiving thread only.
class EventDescriber {
public:
    // `leavesArgumentReads`: see LinuxEndpointSecurity::Options::leavesArgumentReadsToHandler.
    explicit EventDescriber(std::filesystem::path procRoot, bool leavesArgumentReads = false,
                            const PathLookups* pathLookups = nullptr)
        : procRoot_(std::move(procRoot)),
          leavesArgumentReads_(leavesArgumentReads),
          pathLookups_(pathLookups ? *pathLookups : PathLookups::shared()),
          ticksPerSecond_(std::max<long>(::sysconf(_SC_CLK_TCK), 1)),
          bootTimeNanoseconds_(bootTimeNanoseconds()) {}

    // `startBootNanoseconds`: when the kernel reported the fork, on the boot clock; it stands in
    // for the child's start time when the child is gone before it can be read.
    EndpointSecurityMessage fork(pid_t parent, pid_t child, std::int64_t startBootNanoseconds,
                                 const KernelProcessRecord* kernel = nullptr) {
        const KernelView parentView{kernel ? &kernel->parent : nullptr, nullptr, nullptr};
        const KernelView childView{kernel ? &kernel->process : nullptr, kernel ? &kernel->parent : nullptr, nullptr};
        auto parentRecord = current(parent, kernel ? &parentView : nullptr);
        // A forked child runs its parent's image until it execs, and that exec is an event of its own.
        const bool parentImageKnown = parentRecord != nullptr && parentRecord->record.executable.has_value();
        auto childRecord =
            read(child, nullptr, parentImageKnown ? &parentRecord->record : nullptr, kernel ? &childView : nullptr);
        EndpointSecurityMessage message;
        message.eventType = EndpointSecurityEventType::fork;
        if (!childRecord) {
            // Gone already: it had its parent's identity, and the kernel's message names both.
            ++misses_;
            const auto parentToken = parentRecord ? parentRecord->record.auditToken : tokenOf(parent);
            childRecord = vanished(child, parentToken, startBootNanoseconds, true);
        }
        message.process = parentRecord ? parentRecord->record : childRecord->record;
        message.event = EndpointSecurityForkEvent{childRecord->record};
        cache_[child] = std::move(*childRecord);
        return message;
    }

    EndpointSecurityMessage exec(pid_t pid, const KernelProcessRecord* kernel = nullptr) {
        EndpointSecurityExecEvent event;
        const KernelView view{kernel ? &kernel->process : nullptr, kernel ? &kernel->parent : nullptr, kernel};
        auto target = read(pid, &event, nullptr, kernel ? &view : nullptr);
        const auto previous = cache_.find(pid);
        if (!target) {
            // Already reaped: the exec still happened to the process its fork showed (or, unseen
            // before, to the pid the kernel names), but what it ran is unknown.
            ++misses_;
            if (previous != cache_.end()) {
                target = previous->second;
                target->record.executable.reset();
            } else {
                target = vanished(pid, {}, 0, false);
            }
            event = {};
        }
        if (target) {
            const Entry* before = previous != cache_.end() ? &previous->second : nullptr;
            if (!event.script && before && before->throughEnv && before->startTimeTicks == target->startTimeTicks)
                event.script = scriptEnvHandsOn(*before->throughEnv, kernel, event);
            target->throughEnv = envRunFor(kernel, event);
        }
        EndpointSecurityMessage message;
        message.eventType = EndpointSecurityEventType::exec;
        message.process = previous != cache_.end() ? previous->second.record : target->record;
        event.target = target->record;
        message.event = std::move(event);
        cache_[pid] = std::move(*target);
        return message;
    }

    EndpointSecurityMessage exit(pid_t pid, pid_t parent, std::int32_t status,
                                 const KernelProcessRecord* kernel = nullptr) {
        std::optional<Entry> entry;
        if (const auto cached = cache_.find(pid); cached != cache_.end()) {
            entry = std::move(cached->second);
            cache_.erase(cached);
        } else if (kernel != nullptr) {
            // An exiting process has no image left to read: what /proc would show, the kernel told.
            static const EndpointSecurityProcess noImage{};
            const KernelView view{&kernel->process, &kernel->parent, nullptr};
            entry = read(pid, nullptr, &noImage, &view);
        } else {
            entry = read(pid);  // an exiting process is a zombie: stat and status are still there
            if (!entry) {
                ++misses_;
                entry = vanished(pid, tokenOf(parent), 0, false);
            }
        }
        EndpointSecurityMessage message;
        message.eventType = EndpointSecurityEventType::exit;
        message.process = std::move(entry->record);
        message.event = EndpointSecurityExitEvent{status};
        return message;
    }

    // An exec of `pid` as /proc alone shows it now, for a reader that follows no events.
    std::optional<EndpointSecurityExecEvent> execFromProc(pid_t pid) {
        EndpointSecurityExecEvent event;
        auto target = read(pid, &event);
        if (!target) return std::nullopt;
        event.target = std::move(target->record);
        return event;
    }

    // Events whose process was gone from /proc before it could be read, since the last call.
    std::size_t takeMisses() noexcept { return std::exchange(misses_, 0); }

private:
    // `env` started by the kernel for a script whose "#!" line names it: the interpreter it was
    // handed, and the script as the kernel named it (the file name given to execve, and its path).
    struct ThroughEnv {
        std::string interpreter;
        std::string fileName;
        EndpointSecurityFile script;
    };

    struct Entry {
        EndpointSecurityProcess record;
        std::uint64_t startTimeTicks = 0;
        std::optional<ThroughEnv> throughEnv{};  // set while the process runs that `env`
    };

    // Where the kernel's record of this exec named a script (`event`'s) and the kernel ran `env` for
    // it handed just "interpreter script" ("#!/usr/bin/env python3": env, python3, the script, then
    // the script's own arguments): what its next exec must be to run that script. Told by the
    // interpreter the kernel took from the "#!" line and put first in the record's arguments, not by
    // the executable's path, which a process that exec'd again by the time /proc is read no longer
    // shows. A "#!" line that gives env options or assignments, which the kernel hands on as one
    // argument, is not followed.
    static std::optional<ThroughEnv> envRunFor(const KernelProcessRecord* kernel,
                                               const EndpointSecurityExecEvent& event) {
        if (kernel == nullptr || !kernel->fileName || !event.script || event.arguments.size() < 3) return std::nullopt;
        const std::optional<std::string>& lineInterpreter = event.arguments[0].data;
        if (!lineInterpreter || std::filesystem::path(*lineInterpreter).filename() != "env" ||
            event.arguments[2].data != kernel->fileName)
            return std::nullopt;
        const std::optional<std::string>& interpreter = event.arguments[1].data;
        if (!interpreter || interpreter->empty() || interpreter->front() == '-' ||
            interpreter->find_first_of(" \t=") != std::string::npos)
            return std::nullopt;
        return ThroughEnv{*interpreter, *kernel->fileName, *event.script};
    }

    // The script `env` ran for, kept by the exec that follows it in the same process when that exec
    // is of the interpreter env was handed, found as env finds it (by that name in a directory of
    // its search path, or by the name itself where it holds a "/"), and handed just that script
    // first, as env hands it on: the kernel's record of both execs names the script, never the
    // arguments alone.
    static std::optional<EndpointSecurityFile> scriptEnvHandsOn(const ThroughEnv& env,
                                                                const KernelProcessRecord* kernel,
                                                                const EndpointSecurityExecEvent& event) {
        if (kernel == nullptr || !kernel->fileName || !kernel->arguments) return std::nullopt;
        const std::string& fileName = *kernel->fileName;
        const bool searched = env.interpreter.find('/') == std::string::npos;
        const bool found = searched ? fileName.size() > env.interpreter.size() && fileName.ends_with(env.interpreter) &&
                                          fileName[fileName.size() - env.interpreter.size() - 1] == '/'
                                    : fileName == env.interpreter;
        if (!found || event.arguments.size() < 2 || event.arguments[0].data != env.interpreter ||
            event.arguments[1].data != env.fileName)
            return std::nullopt;
        return env.script;
    }

    // A fresh record; for an exec also its arguments, working directory and script. With `image`,
    // the executable and its stand-in hash are taken from that record instead of /proc. With
    // `kernel`, who the process is comes from the kernel program, and so does an exec's whole
    // record where the program could give it exactly as /proc would; /proc is read only for what
    // it could not: the image of a fork's unseen parent, an exec's paths where the program's walk
    // could differ from readlink (deleted, another mount namespace, too long), the stand-in hash
    // where the file system's stat does not report its inode's own numbers, and arguments too long
    // for the record. The script comes from the record alone: an exec whose file name or arguments
    // the record could not carry, and any exec read from /proc alone, has none. A path read from
    // /proc is kept only where it names the very file or directory here (PathLookups): a process
    // in another mount namespace then has none.
    // Without `kernel`: absent for a kernel thread and for a process whose stat and status are gone.
    std::optional<Entry> read(pid_t pid, EndpointSecurityExecEvent* exec = nullptr,
                              const EndpointSecurityProcess* image = nullptr, const KernelView* kernel = nullptr) {
        const KernelProcessRecord* told = kernel != nullptr ? kernel->exec : nullptr;
        // An exec the kernel program told whole needs nothing from /proc.
        const bool toldWhole = told != nullptr && told->executablePath && told->workingDirectory && told->arguments &&
                               told->fileName && executableFileOf(told);
        std::optional<ProcProcess> process;
        if (!toldWhole && (kernel == nullptr || image == nullptr || exec != nullptr)) {
            process = ProcProcess::open(pid, procRoot_);
            if (!process) {
                if (kernel == nullptr) return std::nullopt;
                ++misses_;
            }
        }
        // What lives in the process's memory and file table goes first: it is gone the moment the
        // process exits, while stat and status stay until it is reaped.
        std::optional<std::string> path;
        std::optional<ProcExecutableFile> executableFile;
        // A walk the cache cannot finish is charged to the process's real user, read only then.
        const auto realUser = [&]() -> uid_t {
            if (kernel != nullptr) return kernel->process->realUserID;
            const auto ids = process ? process->ids() : std::nullopt;
            return ids ? ids->realUserID : static_cast<uid_t>(-1);
        };
        const auto namesHere = [&](const std::string& shown, const std::optional<ProcExecutableFile>& file) {
            return file && pathLookups_.namesFile(shown, *file, realUser);
        };
        if (toldWhole) {
            path = told->executablePath;
            executableFile = executableFileOf(told);
        } else if (image == nullptr && process) {
            path = process->executablePath();
            executableFile = executableFileOf(told);
            if (!executableFile) executableFile = process->executableFile();
            if (path && !namesHere(*path, executableFile)) path.reset();
        }
        // Set when /proc held more arguments than were read: how many bytes were.
        std::optional<std::uint64_t> argumentsReadInPart;
        bool argumentsLeft = false;  // to the handler, through the process's directory
        if (exec != nullptr) {
            std::optional<std::vector<std::string>> arguments;
            if (told != nullptr && told->arguments) {
                arguments = parseProcCommandLine(*told->arguments);
            } else if (process && leavesArgumentReads_) {
                argumentsLeft = true;
            } else if (process) {
                if (const auto line = process->commandLine(execArgumentByteLimit + 1)) {
                    arguments = parseProcCommandLine(*line);
                    if (line->size() > execArgumentByteLimit) argumentsReadInPart = line->size();
                }
            }
            std::optional<std::string> directory;
            if (toldWhole) {
                directory = told->workingDirectory;
            } else if (process) {
                directory = process->workingDirectory();
                const auto directoryFile = directory ? process->workingDirectoryFile() : std::nullopt;
                if (directory && !namesHere(*directory, directoryFile)) directory.reset();
            }
            if (arguments) {
                // Only from the kernel program's record, taken before the new image ran: the name
                // and arguments in the process's memory are its own to rewrite, and a read of its
                // memory can be made to wait for ever.
                if (told != nullptr && told->fileName && told->arguments && (process || toldWhole)) {
                    if (auto script = scriptOfExecutedFile(told->fileName, *arguments, path, directory))
                        exec->script = fileOf(std::move(*script));
                }
                for (auto& argument : *arguments)
                    exec->arguments.push_back(EndpointSecurityStringToken{std::move(argument)});
            }
            if (directory) exec->cwd = fileOf(std::move(*directory));
        }
        std::optional<ProcProcessStat> stat;
        std::optional<ProcProcessIds> ids;
        std::optional<std::uint32_t> auditUserID;
        std::optional<std::uint32_t> auditSessionID;
        if (kernel != nullptr) {
            stat = statOf(*kernel->process);
            ids = idsOf(*kernel->process);
            auditUserID = kernel->process->auditUserID;
            auditSessionID = kernel->process->auditSessionID;
        } else {
            stat = process->stat();
            ids = process->ids();
            if (stat && ids) {
                auditUserID = process->auditUserID();
                auditSessionID = process->auditSessionID();
            }
        }
        if (!stat || !ids || stat->isKernelThread()) return std::nullopt;
        if (argumentsReadInPart || argumentsLeft) {
            // The kernel keeps where the area ends; without that, it is at least what was read.
            std::optional<std::uint64_t> area = stat->argumentAreaBytes;
            if (!area && kernel != nullptr && process) {
                if (const auto own = process->stat()) area = own->argumentAreaBytes;
            }
            if (argumentsLeft) {
                exec->argumentAreaBytes = area;
                exec->unreadArguments = std::make_shared<ProcArgumentArea>(std::move(*process));
            } else {
                exec->argumentAreaBytes = std::max(area.value_or(0), *argumentsReadInPart);
            }
        }

        Entry entry;
        entry.startTimeTicks = stat->startTimeTicks;
        EndpointSecurityProcess& record = entry.record;
        record.auditToken = makeProcessAuditToken(*stat, *ids, auditUserID, auditSessionID).bytes();
        record.parentAuditToken = tokenOf(stat->parentPid, kernel != nullptr ? kernel->parent : nullptr);
        record.responsibleAuditToken = record.parentAuditToken;
        if (image != nullptr) {
            record.executable = image->executable;
            record.cdHash = image->cdHash;
        }
        if (path) record.executable = fileOf(std::move(*path));
        if (executableFile) record.cdHash = codeDirectoryHashStandIn(*executableFile);
        if (auto tty = terminalPath(stat->ttyNumber)) record.tty = fileOf(std::move(*tty));
        const std::int64_t startNanoseconds =
            bootTimeNanoseconds_ + static_cast<std::int64_t>(stat->startTimeTicks * 1'000'000'000ull /
                                                             static_cast<std::uint64_t>(ticksPerSecond_));
        const auto start = timeSpecOf(startNanoseconds);
        record.startTime = {start.seconds, start.nanoseconds / 1000};
        return entry;
    }

    // What the kernel's message alone tells of a process that /proc no longer shows: its pid and
    // its parent's token; a forked child also its parent's user, group and session (it had them at
    // fork) and, from the time of the fork, its start time. Everything else stays empty.
    Entry vanished(pid_t pid, const EndpointSecurityAuditToken& parentToken, std::int64_t startBootNanoseconds,
                   bool inheritsParent) const {
        ProcessAuditToken token;
        if (inheritsParent) {
            if (const auto parent = ProcessAuditToken::fromBytes(parentToken)) token = *parent;
        }
        Entry entry;
        if (startBootNanoseconds > 0) {
            entry.startTimeTicks = static_cast<std::uint64_t>(startBootNanoseconds) /
                                   (1'000'000'000ull / static_cast<std::uint64_t>(ticksPerSecond_));
            const auto start = timeSpecOf(bootTimeNanoseconds_ + startBootNanoseconds);
            entry.record.startTime = {start.seconds, start.nanoseconds / 1000};
        }
        token.pid = static_cast<std::uint32_t>(pid);
        token.pidVersion = static_cast<std::uint32_t>(entry.startTimeTicks & 0xffffffffu);
        entry.record.auditToken = token.bytes();
        entry.record.parentAuditToken = parentToken;
        entry.record.responsibleAuditToken = parentToken;
        return entry;
    }

    // The fields of /proc/<pid>/stat and status that the kernel program's identity stands in for.
    ProcProcessStat statOf(const KernelProcessIdentity& identity) const {
        ProcProcessStat stat;
        stat.pid = static_cast<pid_t>(identity.tgid);
        stat.parentPid = static_cast<pid_t>(identity.parentTgid);
        stat.ttyNumber = identity.ttyNumber;
        // As the kernel turns the start into clock ticks for field 22.
        stat.startTimeTicks = identity.startBoottime / (1'000'000'000ull / static_cast<std::uint64_t>(ticksPerSecond_));
        return stat;
    }
    static ProcProcessIds idsOf(const KernelProcessIdentity& identity) {
        return ProcProcessIds{identity.realUserID, identity.effectiveUserID, identity.realGroupID,
                              identity.effectiveGroupID};
    }

    // The cached entry, else a fresh one, which is cached. A cached entry describes its pid until
    // that pid's exit, since a pid is reused only after an exit and the next fork with it replaces
    // the entry; when events were lost, forget() drops what may be stale.
    const Entry* current(pid_t pid, const KernelView* kernel = nullptr) {
        if (const auto cached = cache_.find(pid); cached != cache_.end()) return &cached->second;
        auto fresh = read(pid, nullptr, nullptr, kernel);
        if (!fresh) return nullptr;
        auto& slot = cache_[pid];
        slot = std::move(*fresh);
        return &slot;
    }

    // The parent's token as its own records carry it, so that parent and child link in the graph;
    // else as the kernel program told it (`identity`), else as /proc shows it.
    EndpointSecurityAuditToken tokenOf(pid_t pid, const KernelProcessIdentity* identity = nullptr) {
        if (pid <= 0) return {};
        if (const auto cached = cache_.find(pid); cached != cache_.end()) return cached->second.record.auditToken;
        if (identity != nullptr && identity->tgid == static_cast<std::uint32_t>(pid))
            return makeProcessAuditToken(statOf(*identity), idsOf(*identity), identity->auditUserID,
                                         identity->auditSessionID)
                .bytes();
        if (const auto token = readProcessAuditToken(pid, procRoot_)) return token->bytes();
        return {};
    }

public:
    // After lost events: an exit or fork may be among them, so no cached entry is trusted.
    void forget() { cache_.clear(); }

private:
    std::filesystem::path procRoot_;
    bool leavesArgumentReads_;
    const PathLookups& pathLookups_;
    long ticksPerSecond_;
    std::int64_t bootTimeNanoseconds_;  // wall-clock time of boot, for start times
    // Every process seen by fork or exec and not yet by exit. A pid is reused only after its
    // process was reaped, and the next fork with it replaces the entry, so this is bounded by the
    // number of pids.
    std::unordered_map<pid_t, Entry> cache_;
    std::size_t misses_ = 0;
};

std::uint32_t bitOf(EndpointSecurityEventType type) {
    switch (type) {
        case EndpointSecurityEventType::fork:
            return 1u;
        case EndpointSecurityEventType::exec:
            return 2u;
        case EndpointSecurityEventType::exit:
            return 4u;
    }
    return 0u;
}

// Reads the kernel program's ring buffer when `kernel` is given, else the connector's `socket`.
class ProcessEventClient final : public EndpointSecurityClient {
public:
    ProcessEventClient(int socket, std::unique_ptr<KernelProcessEvents> kernel, int wakeup,
                       EndpointSecurityHandler handler, LinuxEndpointSecurity::Options options)
        : socket_(socket),
          kernel_(std::move(kernel)),
          wakeup_(wakeup),
          handler_(std::move(handler)),
          options_(std::move(options)),
          describer_(options_.procRoot, options_.leavesArgumentReadsToHandler, options_.pathLookups) {
        receiver_ = std::thread([this] { receive(); });
        if (!options_.deliverOnReceivingThread) deliverer_ = std::thread([this] { deliver(); });
    }

    ~ProcessEventClient() override {
        if (!deleted_) deleteClient();
    }

    EndpointSecurityReturn subscribe(const std::vector<EndpointSecurityEventType>& eventTypes) override {
        if (deleted_) return EndpointSecurityReturn::error;
        std::uint32_t bits = 0;
        for (const auto type : eventTypes) {
            const std::uint32_t bit = bitOf(type);
            if (bit == 0) return EndpointSecurityReturn::error;
            bits |= bit;
        }
        subscribed_.fetch_or(bits);
        return EndpointSecurityReturn::success;
    }

    EndpointSecurityReturn unsubscribeAll() override {
        if (deleted_) return EndpointSecurityReturn::error;
        subscribed_ = 0;
        std::lock_guard guard(mutex_);
        queue_.clear();
        return EndpointSecurityReturn::success;
    }

    EndpointSecurityReturn deleteClient() override {
        const auto caller = std::this_thread::get_id();
        if (caller == deliverer_.get_id() || caller == receiver_.get_id() || deleted_.exchange(true))
            return EndpointSecurityReturn::error;
        subscribed_ = 0;
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeup_, &one, sizeof one);
        available_.notify_all();
        receiver_.join();
        if (deliverer_.joinable()) deliverer_.join();
        if (kernel_) {
            kernel_.reset();
        } else {
            sendControl(socket_, PROC_CN_MCAST_IGNORE);
            ::close(socket_);
        }
        ::close(wakeup_);
        return EndpointSecurityReturn::success;
    }

    static bool sendControl(int socket, proc_cn_mcast_op operation) {
        constexpr std::size_t payloadLength = sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
        alignas(NLMSG_ALIGNTO) unsigned char request[NLMSG_SPACE(payloadLength)]{};
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(payloadLength);
        header.nlmsg_type = NLMSG_DONE;
        cn_msg message{};
        message.id.idx = CN_IDX_PROC;
        message.id.val = CN_VAL_PROC;
        message.len = sizeof(proc_cn_mcast_op);
        // The connector reads the operation right after the cn_msg header.
        std::memcpy(request, &header, sizeof header);
        std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
        std::memcpy(request + NLMSG_HDRLEN + sizeof message, &operation, sizeof operation);
        ssize_t sent;
        do {
            sent = ::send(socket, request, header.nlmsg_len, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(header.nlmsg_len);
    }

private:
    void report(LogLevel level, std::string_view message) noexcept {
        try {
            if (options_.diagnostics) options_.diagnostics(level, message);
        } catch (...) {
        }
    }

    static std::int64_t bootOffsetNanoseconds() {
        return clockNanoseconds(CLOCK_BOOTTIME) - clockNanoseconds(CLOCK_MONOTONIC);
    }

    // At most one line a second; what is left over waits for the next second, however quiet.
    void reportMisses(bool force) noexcept {
        unreportedMisses_ += describer_.takeMisses();
        if (unreportedMisses_ == 0) return;
        const std::int64_t now = clockNanoseconds(CLOCK_MONOTONIC);
        if (!force && now - lastMissReport_ < 1'000'000'000) return;
        lastMissReport_ = now;
        report(LogLevel::error, std::to_string(std::exchange(unreportedMisses_, 0)) +
                                    " process events came after their process had left /proc; they carry only "
                                    "the pids and what the kernel reported.");
    }

    int pollTimeoutMilliseconds() const {
        if (unreportedMisses_ == 0) return -1;
        const std::int64_t left = lastMissReport_ + 1'000'000'000 - clockNanoseconds(CLOCK_MONOTONIC);
        return static_cast<int>(std::clamp<std::int64_t>(left / 1'000'000 + 1, 0, 1000));
    }

    void receive() noexcept {
        alignas(8) char buffer[8192];
        pollfd descriptors[2] = {{kernel_ ? kernel_->descriptor() : socket_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
        // Kernel program only: the last round took records, so more may be sent without a wake-up.
        bool recordsMayWait = false;
        while (true) {
            reportMisses(false);
            int timeout = pollTimeoutMilliseconds();
            if (kernel_) {
                if (recordsMayWait) {
                    const int deadline = static_cast<int>(LinuxEndpointSecurity::kernelRecordDeadline.count());
                    timeout = timeout < 0 ? deadline : std::min(timeout, deadline);
                }
                kernel_->announceWait(recordsMayWait ? KernelProcessEvents::ReaderWait::withDeadline
                                                     : KernelProcessEvents::ReaderWait::untilWoken);
            }
            const int ready = options_.poll(descriptors, 2, timeout);
            if (kernel_) kernel_->announceWait(KernelProcessEvents::ReaderWait::none);
            if (ready < 0) {
                if (errno == EINTR) continue;
                report(LogLevel::error, "Process events stopped: poll failed: " + std::string(std::strerror(errno)));
                return;
            }
            if (ready > 0 && descriptors[1].revents != 0) {
                reportMisses(true);
                return;
            }
            if (kernel_) {
                // On a wake-up and at the deadline alike: what did not wake the reader is taken too.
                const auto taken = takeKernelRecords();
                if (!taken) return;
                recordsMayWait = *taken > 0;
                continue;
            }
            if (ready == 0 || (descriptors[0].revents & POLLIN) == 0) continue;

            sockaddr_nl sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t length = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                if (errno == ENOBUFS) {
                    describer_.forget();
                    report(LogLevel::error,
                           "The kernel dropped process events because the receive buffer overflowed; "
                           "processes started meanwhile may be missing from the process graph.");
                    continue;
                }
                report(LogLevel::error, "Process events stopped: receive failed: " + std::string(std::strerror(errno)));
                return;
            }
            if (sender.nl_pid != 0) continue;  // only the kernel speaks for the connector
            try {
                handleDatagram(buffer, static_cast<std::size_t>(length));
            } catch (const std::exception& error) {
                report(LogLevel::error, "A process event could not be read: " + std::string(error.what()));
            } catch (...) {
                report(LogLevel::error, "A process event could not be read.");
            }
        }
    }

    // Every record waiting in the ring buffer, oldest first: how many. Nothing when it can no
    // longer be read.
    std::optional<std::size_t> takeKernelRecords() {
        const auto taken = kernel_->consume([this](std::span<const std::uint8_t> bytes) {
            try {
                handleRecord(bytes);
            } catch (const std::exception& error) {
                report(LogLevel::error, "A process event could not be read: " + std::string(error.what()));
            } catch (...) {
                report(LogLevel::error, "A process event could not be read.");
            }
        });
        if (!taken) {
            report(LogLevel::error, "Process events stopped: the kernel program's records could not be read: " +
                                        std::string(std::strerror(errno)));
            return std::nullopt;
        }
        if (const auto lost = kernel_->lostEvents(); lost != lostEvents_) {
            describer_.forget();
            report(LogLevel::error, "The kernel dropped " + std::to_string(lost - lostEvents_) +
                                        " process events because its buffer was full; processes started meanwhile "
                                        "may be missing from the process graph.");
            lostEvents_ = lost;
        }
        return taken;
    }

    void handleRecord(std::span<const std::uint8_t> bytes) {
        const auto record = decodeKernelProcessRecord(bytes);
        if (!record) {
            report(LogLevel::error, "A process event from the kernel program could not be read.");
            return;
        }
        const std::uint32_t wanted = subscribed_.load();
        const auto pid = static_cast<pid_t>(record->process.tgid);
        const auto parent = static_cast<pid_t>(record->parent.tgid);
        std::optional<EndpointSecurityMessage> message;
        switch (record->kind) {
            case KernelProcessRecord::Kind::fork:
                if ((wanted & bitOf(EndpointSecurityEventType::fork)) == 0) return;
                message = describer_.fork(parent, pid, 0, &*record);
                break;
            case KernelProcessRecord::Kind::exec:
                if ((wanted & bitOf(EndpointSecurityEventType::exec)) == 0) return;
                message = describer_.exec(pid, &*record);
                break;
            case KernelProcessRecord::Kind::exit:
                if ((wanted & bitOf(EndpointSecurityEventType::exit)) == 0 || !firstExitOf(record->process)) return;
                message = describer_.exit(pid, parent, record->exitStatus, &*record);
                break;
        }
        finish(std::move(*message), record->timestamp);
    }

    // The kernel program takes a thread's end for its process's when no thread of the process is
    // left running; threads that end together (exit_group) may each find that, so one process's
    // end can come more than once, close together. Only the first is reported.
    bool firstExitOf(const KernelProcessIdentity& process) {
        const std::pair key{process.tgid, process.startBoottime};
        if (std::find(recentExits_.begin(), recentExits_.end(), key) != recentExits_.end()) return false;
        recentExits_[nextExit_++ % recentExits_.size()] = key;
        return true;
    }

    void handleDatagram(const char* data, std::size_t length) {
        // The walk of NLMSG_OK / NLMSG_NEXT, in unsigned arithmetic and without the macros' C casts.
        constexpr std::size_t headerLength = NLMSG_ALIGN(sizeof(nlmsghdr));
        std::size_t offset = 0;
        while (length - offset >= sizeof(nlmsghdr)) {
            nlmsghdr header{};
            std::memcpy(&header, data + offset, sizeof header);
            if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) break;
            const char* payload = data + offset + headerLength;
            const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
            if (header.nlmsg_type != NLMSG_ERROR && header.nlmsg_type != NLMSG_NOOP &&
                header.nlmsg_len >= headerLength + sizeof(cn_msg)) {
                cn_msg message{};
                std::memcpy(&message, payload, sizeof message);
                if (message.id.idx == CN_IDX_PROC && message.id.val == CN_VAL_PROC) {
                    const std::size_t available = header.nlmsg_len - headerLength - sizeof(cn_msg);
                    proc_event event{};
                    std::memcpy(&event, payload + sizeof(cn_msg),
                                std::min<std::size_t>({available, message.len, sizeof event}));
                    handleEvent(event);
                }
            }
            if (next >= length - offset) break;
            offset += next;
        }
    }

    void handleEvent(const proc_event& event) {
        const std::uint32_t wanted = subscribed_.load();
        std::optional<EndpointSecurityMessage> message;
        switch (event.what) {
            case proc_event::PROC_EVENT_FORK: {
                const auto& fork = event.event_data.fork;
                if (fork.child_pid != fork.child_tgid) return;  // a new thread, not a process
                if ((wanted & bitOf(EndpointSecurityEventType::fork)) == 0) return;
                message = describer_.fork(fork.parent_tgid, fork.child_tgid,
                                          static_cast<std::int64_t>(event.timestamp_ns) + bootOffsetNanoseconds());
                break;
            }
            case proc_event::PROC_EVENT_EXEC: {
                if ((wanted & bitOf(EndpointSecurityEventType::exec)) == 0) return;
                message = describer_.exec(event.event_data.exec.process_tgid);
                break;
            }
            case proc_event::PROC_EVENT_EXIT: {
                const auto& exit = event.event_data.exit;
                if (exit.process_pid != exit.process_tgid) return;  // a thread ending
                if ((wanted & bitOf(EndpointSecurityEventType::exit)) == 0) return;
                message =
                    describer_.exit(exit.process_tgid, exit.parent_tgid, static_cast<std::int32_t>(exit.exit_code));
                break;
            }
            case proc_event::PROC_EVENT_NONE:
                if (event.event_data.ack.err != 0)
                    report(LogLevel::error, "The process-event connector refused to listen: " +
                                                std::string(std::strerror(static_cast<int>(event.event_data.ack.err))));
                return;
            default:
                return;
        }
        if (!message) return;
        finish(std::move(*message), event.timestamp_ns);
    }

    // `timestamp`: when the kernel saw the event, on the monotonic clock.
    void finish(EndpointSecurityMessage message, std::uint64_t timestamp) {
        message.version = linuxEndpointSecurityMessageVersion;
        const std::int64_t realtimeOffset = clockNanoseconds(CLOCK_REALTIME) - clockNanoseconds(CLOCK_MONOTONIC);
        message.time = timeSpecOf(static_cast<std::int64_t>(timestamp) + realtimeOffset);
        message.sequenceNumber = sequenceByType_[message.eventType]++;
        message.globalSequenceNumber = globalSequence_++;
        enqueue(std::move(message));
    }

    void enqueue(EndpointSecurityMessage message) {
        if (options_.deliverOnReceivingThread) return call(message);
        std::size_t dropped = 0;
        {
            std::lock_guard guard(mutex_);
            if (queue_.size() >= options_.deliveryQueueCapacity) {
                ++dropped_;
                return;
            }
            queue_.push_back(std::move(message));
            dropped = std::exchange(dropped_, 0);
        }
        available_.notify_one();
        if (dropped > 0)
            report(LogLevel::error,
                   "Dropped " + std::to_string(dropped) + " process events because the delivery queue was full.");
    }

    void deliver() noexcept {
        while (true) {
            EndpointSecurityMessage message;
            {
                std::unique_lock lock(mutex_);
                available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                message = std::move(queue_.front());
                queue_.pop_front();
            }
            call(message);
        }
    }

    void call(const EndpointSecurityMessage& message) noexcept {
        try {
            handler_(message);
        } catch (const std::exception& error) {
            report(LogLevel::error, "The process event handler failed: " + std::string(error.what()));
        } catch (...) {
            report(LogLevel::error, "The process event handler failed.");
        }
    }

    int socket_;
    std::unique_ptr<KernelProcessEvents> kernel_;
    int wakeup_;
    EndpointSecurityHandler handler_;
    LinuxEndpointSecurity::Options options_;
    EventDescriber describer_;                                                     // receiving thread only
    std::unordered_map<EndpointSecurityEventType, std::uint64_t> sequenceByType_;  // receiving thread only
    std::uint64_t globalSequence_ = 0;                                             // receiving thread only
    std::uint64_t lostEvents_ = 0;                                                 // receiving thread only
    std::array<std::pair<std::uint32_t, std::uint64_t>, 64> recentExits_{};        // receiving thread only
    std::size_t nextExit_ = 0;                                                     // receiving thread only
    std::size_t unreportedMisses_ = 0;                                             // receiving thread only
    std::int64_t lastMissReport_ = std::numeric_limits<std::int64_t>::min() / 2;   // receiving thread only
    std::atomic<std::uint32_t> subscribed_{0};
    std::atomic<bool> deleted_{false};

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<EndpointSecurityMessage> queue_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;

    std::thread receiver_;
    std::thread deliverer_;
};

EndpointSecurityNewClientResult resultOfErrno(int error) {
    return error == EPERM || error == EACCES ? EndpointSecurityNewClientResult::notPrivileged
                                             : EndpointSecurityNewClientResult::internal;
}

}  // namespace

EndpointSecurityCodeDirectoryHash codeDirectoryHashStandIn(const ProcExecutableFile& file) {
    EndpointSecurityCodeDirectoryHash hash{};
    const std::uint64_t major = file.deviceMajor;
    const std::uint64_t minor = file.deviceMinor;
    const std::uint64_t device = (minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & ~0xffull) << 12);
    const std::int64_t changed = file.changeSeconds * 1'000'000'000 + file.changeNanoseconds;
    putLittleEndian(hash.data(), device, 4);
    putLittleEndian(hash.data() + 4, file.inode, 8);
    putLittleEndian(hash.data() + 12, static_cast<std::uint64_t>(changed), 8);
    return hash;
}

std::optional<EndpointSecurityExecEvent> describeRunningProcess(pid_t pid, const std::filesystem::path& procRoot,
                                                                const PathLookups* pathLookups) {
    return EventDescriber(procRoot, false, pathLookups).execFromProc(pid);
}

LinuxEndpointSecurity::LinuxEndpointSecurity() : LinuxEndpointSecurity(Options{}) {}

LinuxEndpointSecurity::LinuxEndpointSecurity(Options options) : options_(std::move(options)) {
    if (!options_.diagnostics) {
        options_.diagnostics = [](LogLevel level, std::string_view message) {
            log(level, "com.tovrel.CorvaGate", "processObserver", message);
        };
    }
    if (!options_.poll) options_.poll = ::poll;
}

EndpointSecurityNewClientOutcome LinuxEndpointSecurity::newClient(EndpointSecurityHandler handler) {
    EndpointSecurityNewClientOutcome outcome;
    if (!handler) {
        outcome.result = EndpointSecurityNewClientResult::invalidArgument;
        return outcome;
    }
    // The kernel program and the connector serve only root; asking first gives the clear answer.
    if (::geteuid() != 0) {
        outcome.result = EndpointSecurityNewClientResult::notPrivileged;
        return outcome;
    }

    if (options_.loadKernelProcessEvents) {
        std::string failure;
        auto kernel = options_.loadKernelProcessEvents(failure);
        if (kernel) {
            const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeup < 0) {
                outcome.result = resultOfErrno(errno);
                return outcome;
            }
            options_.diagnostics(LogLevel::defaultLevel,
                                 "Process events come from the kernel's fork, exec and exit tracepoints.");
            outcome.result = EndpointSecurityNewClientResult::success;
            outcome.client =
                std::make_unique<ProcessEventClient>(-1, std::move(kernel), wakeup, std::move(handler), options_);
            return outcome;
        }
        options_.diagnostics(LogLevel::defaultLevel,
                             "Process events come from the process-event connector, with /proc read for each: the "
                             "kernel program is not available (" +
                                 failure + ").");
    }

    const int socket = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (socket < 0) {
        outcome.result = resultOfErrno(errno);
        return outcome;
    }
    const auto fail = [&outcome, socket](int error) {
        outcome.result = resultOfErrno(error);
        ::close(socket);
        return std::move(outcome);
    };

    // A large buffer rides out bursts of process starts; without the privilege to force it, the
    // ordinary limit applies.
    const int bufferSize = 8 * 1024 * 1024;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;  // the kernel picks a unique port
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(errno);
    if (!ProcessEventClient::sendControl(socket, PROC_CN_MCAST_LISTEN)) return fail(errno);

    const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup < 0) {
        const int error = errno;
        ProcessEventClient::sendControl(socket, PROC_CN_MCAST_IGNORE);
        return fail(error);
    }
    outcome.result = EndpointSecurityNewClientResult::success;
    outcome.client = std::make_unique<ProcessEventClient>(socket, nullptr, wakeup, std::move(handler), options_);
    return outcome;
}

}  // namespace corvagate::platform
