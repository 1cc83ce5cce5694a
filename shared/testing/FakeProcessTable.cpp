/*
 * Plays a process table from entries a test sets per pid. Handles from open() look their entry up
 * again on each read, while describe() builds a whole exec event from it; both take the table's
 * mutex. A scripted replacement, replacedAfterPathReadBy, lets a pid pass to another process in
 * the middle of a read: the executable comes from before the change, the start time from after it.
 */
#include "testing/FakeProcessTable.hpp"

#include <utility>

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {

namespace {

// A file set explicitly wins over the one derived from the path; with neither, the process has no
// known executable.
std::optional<ProcExecutableFile> executableFileOf(const FakeProcessTable::Process& process) {
    if (process.executableFile) return process.executableFile;
    if (process.executablePath) return FakeProcessTable::fileAt(*process.executablePath);
    return std::nullopt;
}

// The process's path where it names the process's very file, as the real table keeps it.
std::string pathOf(const FakeProcessTable::Process& process, const ProcExecutableFile& file) {
    if (!process.executablePath) return {};
    const ProcExecutableFile named = FakeProcessTable::fileAt(*process.executablePath);
    // Only the device numbers and the inode count. A process whose explicit file differs from
    // fileAt() of its path therefore gets an empty path, as if the path now named another file.
    const bool same =
        named.deviceMajor == file.deviceMajor && named.deviceMinor == file.deviceMinor && named.inode == file.inode;
    return same ? *process.executablePath : std::string();
}

}  // namespace

// Keeps a reference to the table, which must outlive it, and no copy of the entry: after
// removeProcess() the reads return nothing, and after setProcess() they show the new entry.
class FakeProcessTable::Handle final : public ProcessHandle {
public:
    Handle(const FakeProcessTable& table, pid_t pid) : table_(table), pid_(pid) {}

    std::optional<std::uint64_t> startTimeTicks() const override {
        std::lock_guard guard(table_.mutex_);
        const auto found = table_.processes_.find(pid_);
        if (found == table_.processes_.end()) return std::nullopt;
        return found->second.startTimeTicks;
    }

    std::optional<ProcExecutableFile> executableFile() const override {
        // Must be called without the table's mutex, because image() takes it. Going through
        // image() also means that this read uses up a scripted replacement.
        auto read = image();
        if (!read) return std::nullopt;
        return read->file;
    }

    std::optional<ProcessImage> image() const override {
        std::lock_guard guard(table_.mutex_);
        const auto found = table_.processes_.find(pid_);
        if (found == table_.processes_.end()) return std::nullopt;
        Process& process = found->second;
        std::optional<ProcessImage> read;
        if (const auto file = executableFileOf(process)) read = ProcessImage{pathOf(process, *file), *file};
        // The replacement comes after the path and file are taken and happens once. With start
        // time 100 and a replacement of 200, this call returns the old image and the next
        // startTimeTicks() gives 200, so a caller comparing start times around the read sees the
        // change.
        if (process.replacedAfterPathReadBy) {
            process.startTimeTicks = *process.replacedAfterPathReadBy;
            process.replacedAfterPathReadBy.reset();
        }
        return read;
    }

private:
    const FakeProcessTable& table_;
    pid_t pid_;
};

ProcExecutableFile FakeProcessTable::fileAt(const std::string& path) {
    // FNV-1a: the same inode for a path in every run.
    std::uint64_t inode = 14695981039346656037ull;
    // The cast keeps bytes above 127 from being sign-extended, which would make the result depend
    // on whether char is signed. The multiplication wraps modulo 2^64.
    for (const char c : path) inode = (inode ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return ProcExecutableFile{8, 1, inode, 1'700'000'000, 0};
}

void FakeProcessTable::setProcess(pid_t pid, Process process) {
    std::lock_guard guard(mutex_);
    processes_[pid] = std::move(process);
}

void FakeProcessTable::removeProcess(pid_t pid) {
    std::lock_guard guard(mutex_);
    // The description count for the pid stays, so a test can still read it after the process is
    // gone.
    processes_.erase(pid);
}

std::size_t FakeProcessTable::descriptionCount(pid_t pid) const {
    std::lock_guard guard(mutex_);
    const auto found = descriptions_.find(pid);
    return found == descriptions_.end() ? 0 : found->second;
}

void FakeProcessTable::setDescriptionHook(std::function<void(pid_t)> hook) {
    std::lock_guard guard(mutex_);
    descriptionHook_ = std::move(hook);
}

std::optional<EndpointSecurityExecEvent> FakeProcessTable::describe(pid_t pid) const {
    std::function<void(pid_t)> hook;
    {
        std::lock_guard guard(mutex_);
        hook = descriptionHook_;
    }
    // The hook runs on a copy and outside the lock, so it may call setProcess() or
    // removeProcess(). It also runs before the lookup: if it removes the pid, the result is empty
    // and the description is not counted.
    if (hook) hook(pid);
    std::lock_guard guard(mutex_);
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return std::nullopt;
    ++descriptions_[pid];
    Process& process = found->second;
    const auto tokenOf = [](pid_t of, const Process& running) {
        ProcessAuditToken token;
        token.effectiveUserID = running.effectiveUserID;
        token.pid = static_cast<std::uint32_t>(of);
        // The version follows from the start time, so replacing a process under the same pid
        // changes its token.
        token.pidVersion = pidVersionOfStartTime(running.startTimeTicks);
        return token.bytes();
    };
    const auto fileOf = [](const std::string& path) { return EndpointSecurityFile{{path}}; };

    EndpointSecurityExecEvent event;
    if (const auto file = executableFileOf(process)) {
        if (auto path = pathOf(process, *file); !path.empty()) event.target.executable = fileOf(path);
        event.target.cdHash = codeDirectoryHashStandIn(*file);
    }
    // Placed between the executable and the token on purpose: with start time 100 and a
    // replacement of 200, the event has the old process's file but a token and start time made
    // from 200.
    if (process.replacedAfterPathReadBy) {
        process.startTimeTicks = *process.replacedAfterPathReadBy;
        process.replacedAfterPathReadBy.reset();
    }
    event.target.auditToken = tokenOf(pid, process);
    // A parent that is not in the table leaves the parent token at its default, and the
    // responsible token below copies whichever results.
    if (const auto parent = processes_.find(process.parentPid); parent != processes_.end())
        event.target.parentAuditToken = tokenOf(parent->first, parent->second);
    event.target.responsibleAuditToken = event.target.parentAuditToken;
    if (process.terminal) event.target.tty = fileOf(*process.terminal);
    event.target.startTime = {static_cast<std::int64_t>(process.startTimeTicks), 0};
    for (const std::string& argument : process.arguments) event.arguments.push_back({argument});
    if (process.workingDirectory) event.cwd = fileOf(*process.workingDirectory);
    return event;
}

std::unique_ptr<ProcessHandle> FakeProcessTable::open(pid_t pid) const {
    std::lock_guard guard(mutex_);
    // The pid is checked only at this moment; the handle does not keep the entry in the table.
    if (processes_.find(pid) == processes_.end()) return nullptr;
    return std::make_unique<Handle>(*this, pid);
}

}  // namespace corvagate::platform
