#pragma once

// Starting a program as a child that the caller neither waits for nor keeps: posix_spawn with an
// argument vector (never a shell), the environment given, a working directory, its own session and
// standard input from /dev/null; standard output and error are inherited. Every child is reaped
// as soon as it ends by one worker thread that waits on the children's pidfds, so a child
// that nobody waits for never stays a zombie.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace corvagate::platform {

struct ProcessLaunchRequest {
    std::filesystem::path executable;
    // After argv[0], which is the executable's path.
    std::vector<std::string> arguments;
    // The child's whole environment.
    std::map<std::string, std::string> environment;
    // Nothing: the caller's own.
    std::optional<std::filesystem::path> workingDirectory;
};

// The child could not be started; what() is the reason as the system words it ("No such file or
// directory").
class ProcessLaunchError : public std::runtime_error {
public:
    explicit ProcessLaunchError(std::error_code code);
    const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // The child's process identifier once it runs the executable; throws ProcessLaunchError when it
    // cannot be started (a missing or non-executable file, a missing working directory).
    virtual pid_t launch(const ProcessLaunchRequest& request) = 0;
};

class PosixSpawnProcessLauncher final : public ProcessLauncher {
public:
    // The process's launcher, never destroyed.
    static PosixSpawnProcessLauncher& shared();

    PosixSpawnProcessLauncher();
    // Stops the reaper; children still running are no longer reaped by it.
    ~PosixSpawnProcessLauncher() override;
    PosixSpawnProcessLauncher(const PosixSpawnProcessLauncher&) = delete;
    PosixSpawnProcessLauncher& operator=(const PosixSpawnProcessLauncher&) = delete;

    pid_t launch(const ProcessLaunchRequest& request) override;

    // Children started here that have not been reaped yet.
    std::size_t unreapedChildCount() const;

private:
    struct Reaper;
    std::unique_ptr<Reaper> reaper_;
};

}  // namespace corvagate::platform
