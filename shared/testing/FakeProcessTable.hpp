#pragma once

// Processes a test sets up by pid. A process can be scripted to be replaced by another one with the
// same pid (a new start time) right after its executable path is read, as a reused pid would be.
//
// A description (describe) gives what the observer's reader would: the token from the effective
// user id, the pid and the start time (the rest of the ids and the audit ids unset, as tests make
// their tokens), the parent's token when the parent pid is set up, else none, the start time's
// ticks as seconds since 1970, and the terminal, arguments and working directory set, with the
// code-directory hash's stand-in of its executable file (all zero without a path); never a script,
// as the reader gives none.
//
// A process's executable file is, unless a test gives it one, the file at its path (fileAt): the
// same file for every process with that path, another for every other path. As the real table, the
// fake gives a process its path only where that path names the process's file.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ProcessTable.hpp"

namespace corvagate::platform {

class FakeProcessTable final : public ProcessTable {
public:
    struct Process {
        std::optional<std::string> executablePath;
        std::uint64_t startTimeTicks = 0;
        // Once the path has been read, the pid belongs to a process started at this time.
        std::optional<std::uint64_t> replacedAfterPathReadBy{};
        pid_t parentPid = 0;
        std::vector<std::string> arguments{};
        std::optional<std::string> workingDirectory{};
        std::optional<std::string> terminal{};
        std::uint32_t effectiveUserID = 501;
        // Its executable file; unset: fileAt(executablePath). A process gone from its path (its
        // file replaced or in another mount namespace) has a file of its own.
        std::optional<ProcExecutableFile> executableFile{};
    };

    // The file at a path in the table's world: a device and an inode of its own for every path.
    static ProcExecutableFile fileAt(const std::string& path);

    void setProcess(pid_t pid, Process process);
    void removeProcess(pid_t pid);
    // How often the pid has been described.
    std::size_t descriptionCount(pid_t pid) const;
    // Called with the pid at the start of every description, outside the table's lock: a test holds
    // a read there, as a process whose pages never come would.
    void setDescriptionHook(std::function<void(pid_t)> hook);

    std::unique_ptr<ProcessHandle> open(pid_t pid) const override;
    std::optional<EndpointSecurityExecEvent> describe(pid_t pid) const override;

private:
    class Handle;

    mutable std::mutex mutex_;
    mutable std::map<pid_t, Process> processes_;  // reading a path may replace the process
    mutable std::map<pid_t, std::size_t> descriptions_;
    std::function<void(pid_t)> descriptionHook_;  // guarded by mutex_
};

}  // namespace corvagate::platform
