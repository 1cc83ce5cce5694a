#include "platform/process/ProcessTable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process/ProcProcess.hpp"

namespace corvagate::platform {

namespace {

// A live lookup costs a system call per step on the filter's path, so the handle keeps only the
// process's "stat" open: like the directory, that descriptor fails to read once the process has
// been reaped, and a read from offset 0 makes the kernel write the file afresh. The executable is
// read by path; a start time read through the descriptor after it proves the path still named the
// same process, since a pid is given again only after its process has been reaped.
class ProcStatHandle final : public ProcessHandle {
public:
    ProcStatHandle(int stat, std::string executable, const PathLookups& pathLookups)
        : stat_(stat), executable_(std::move(executable)), pathLookups_(pathLookups) {}
    ProcStatHandle(const ProcStatHandle&) = delete;
    ProcStatHandle& operator=(const ProcStatHandle&) = delete;
    ~ProcStatHandle() override { ::close(stat_); }

    std::optional<std::uint64_t> startTimeTicks() const override {
        const auto stat = readStat();
        if (!stat) return std::nullopt;
        return stat->startTimeTicks;
    }

    std::optional<ProcExecutableFile> executableFile() const override {
        return readExecutableFile(AT_FDCWD, executable_.c_str());
    }

    std::optional<ProcessImage> image() const override {
        // The link followed once: the descriptor names the file itself, whatever the process execs next.
        const int file = ::open(executable_.c_str(), O_PATH | O_CLOEXEC);
        if (file < 0) return std::nullopt;
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
        std::optional<std::string> path = readSymbolicLink(AT_FDCWD, link);
        const std::optional<ProcExecutableFile> identity = readExecutableFile(file, "");
        ::close(file);
        if (!path || !identity) return std::nullopt;
        if (!pathLookups_.namesFile(*path, *identity, [this] { return realUser(); })) path->clear();
        return ProcessImage{std::move(*path), *identity};
    }

private:
    // Asked only for a walk the cache cannot finish: a pid given again meanwhile charges the walk to
    // another user, and the image is not kept for it (the caller checks the start time after).
    uid_t realUser() const {
        const std::string path = executable_.substr(0, executable_.size() - std::string_view("exe").size()) + "status";
        const int status = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (status < 0) return static_cast<uid_t>(-1);
        char buffer[4096];
        const ssize_t count = ::read(status, buffer, sizeof buffer);
        ::close(status);
        const auto ids =
            count > 0 ? parseProcStatusIds(std::string_view(buffer, static_cast<std::size_t>(count))) : std::nullopt;
        return ids ? ids->realUserID : static_cast<uid_t>(-1);
    }

    std::optional<ProcProcessStat> readStat() const {
        // The line is far shorter than the buffer (the command is at most 64 bytes, the numbers a
        // few hundred), and /proc writes it whole in one read.
        char buffer[4096];
        ssize_t count;
        do {
            count = ::pread(stat_, buffer, sizeof buffer, 0);
        } while (count < 0 && errno == EINTR);
        if (count <= 0 || static_cast<std::size_t>(count) == sizeof buffer) return std::nullopt;
        return parseProcStat(std::string_view(buffer, static_cast<std::size_t>(count)));
    }

    int stat_;
    std::string executable_;
    const PathLookups& pathLookups_;
};

}  // namespace

std::optional<ProcExecutableFile> ProcessTable::executableFile(pid_t pid) const {
    const auto process = open(pid);
    if (!process) return std::nullopt;
    return process->executableFile();
}

const ProcProcessTable& ProcProcessTable::shared() {
    // Never destroyed: a read of a process that outlasts its flow may still run while the program
    // exits and its static objects are torn down.
    static const auto* const table = new ProcProcessTable;
    return *table;
}

std::unique_ptr<ProcessHandle> ProcProcessTable::open(pid_t pid) const {
    if (pid <= 0) return nullptr;
    const std::string directory = (procRoot_ / std::to_string(pid)).string();
    const int stat = ::open((directory + "/stat").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (stat < 0) return nullptr;
    return std::make_unique<ProcStatHandle>(stat, directory + "/exe", pathLookups());
}

std::optional<EndpointSecurityExecEvent> ProcProcessTable::describe(pid_t pid) const {
    return describeRunningProcess(pid, procRoot_, &pathLookups());
}

std::optional<ProcExecutableFile> ProcProcessTable::executableFile(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    // "<root>/<pid>/exe" put together by hand: a path object parses its parts, and this runs on
    // every flow.
    thread_local std::string path;
    path.assign(procRoot_.native());
    path += '/';
    char digits[16];
    path.append(digits, std::to_chars(std::begin(digits), std::end(digits), pid).ptr);
    path += "/exe";
    return readExecutableFile(AT_FDCWD, path.c_str());
}

}  // namespace corvagate::platform
