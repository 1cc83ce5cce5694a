#pragma once

// One of our root programs run by a test in a mount namespace of its own, so that it leaves the
// machine's files alone: /etc is a private overlay (files the test writes there, such as the filter's
// configuration, vanish with the namespace), /run a private tmpfs (locks, the root-owned copies,
// no seat0 and so no console user). It stays in the calling thread's network namespace. Its standard
// error goes to a log the test reads. Needs root; the child's exit status 90 to 97 says which step
// of making the namespace failed, where a test should skip rather than fail.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvagate::platform {

class PrivateMountProgram {
public:
    // `scratch` holds the overlay's own directories and the log; `etcFiles` are written below the
    // private /etc (a path relative to it, and the text) before the program starts.
    PrivateMountProgram(const std::filesystem::path& program, const std::filesystem::path& scratch,
                        std::vector<std::pair<std::string, std::string>> etcFiles = {});
    PrivateMountProgram(const PrivateMountProgram&) = delete;
    PrivateMountProgram& operator=(const PrivateMountProgram&) = delete;
    // Kills a program still running.
    ~PrivateMountProgram();

    // Everything the child does before exec is a plain system call.
    void start();

    pid_t pid() const { return pid_; }
    const std::string& program() const { return program_; }
    std::string log() const;

    // Waits (bounded by a generous limit, as a guard against a hang) until the log holds `text` or the
    // program ended; its exit status when it ended, -1 when the limit passed.
    std::optional<int> waitForLog(const std::string& text);
    // SIGTERM, then its exit status (128 + the signal when a signal ended it).
    int terminate();
    // SIGKILL, as a crash or `kill -9` ends it (nothing it set up is taken down), then its status.
    int kill();

    // Whether an exit status says the namespace could not be made here.
    static bool couldNotMakeNamespace(int exitStatus) { return exitStatus >= 90 && exitStatus <= 97; }

private:
    std::optional<int> reap(int options);

    std::string program_, scratch_, upper_, work_, overlayOptions_, log_;
    std::vector<std::pair<std::string, std::string>> etcFiles_;
    pid_t pid_ = -1;
};

// /etc/passwd as it is, but with root's home directory at `home`: a root program run in a private
// mount namespace without a console user keeps its shared container there.
std::string passwdWithRootHome(const std::filesystem::path& home);

}  // namespace corvagate::platform
