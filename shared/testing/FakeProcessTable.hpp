#pragma once

// Processes a test sets up by pid. A process can be scripted to be replaced by another one with the
// same pid (a new start time) right after its executable path is read, as a reused pid would be.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ProcessTable.hpp"

namespace corvagate::platform {

class FakeProcessTable final : public ProcessTable {
public:
    struct Process {
        std::optional<std::string> executablePath;
        std::uint64_t startTimeTicks = 0;
        // Once the path has been read, the pid belongs to a process started at this time.
        std::optional<std::uint64_t> replacedAfterPathReadBy{};
        pid_t parentPid = 0;
    };

    void setProcess(pid_t pid, Process process);
    void removeProcess(pid_t pid);

    std::unique_ptr<ProcessHandle> open(pid_t pid) const override;

private:
    class Handle;

    mutable std::mutex mutex_;
    mutable std::map<pid_t, Process> processes_;  // reading a path may replace the process
};

}  // namespace corvagate::platform
