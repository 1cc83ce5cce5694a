#pragma once

// Runs a program to its end and collects what it wrote: an argument vector, never a shell; both
// output pipes drained as they fill, each kept up to a cap; an optional deadline after which the
// program is killed. A program that could not be started is told apart from one that ran and failed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvagate::platform {

struct CommandRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // "NAME=value" entries; absent, the program inherits the caller's environment.
    std::optional<std::vector<std::string>> environment;
    // Written to its standard input before anything is read; at most 16 KiB.
    std::string input;
    // The network namespace to run in; the caller's when negative.
    int namespaceDescriptor = -1;
    std::size_t outputCap = 1024 * 1024;
    std::size_t errorCap = 4096;
    // From the start; absent, the program may run as long as it likes.
    std::optional<std::chrono::milliseconds> deadline;
};

struct CommandResult {
    int exitStatus = -1;          // -1 when the program could not be run, was killed or did not exit normally
    std::string outputText;       // standard output, up to the request's cap
    std::string errorText;        // standard error, up to the request's cap, as written
    std::error_code launchError;  // why the program could not be started; clear when it was
    bool timedOut = false;        // killed at the deadline
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Blocks the calling thread until the program has ended (or been killed at the deadline).
    virtual CommandResult run(const CommandRequest& request) = 0;
};

class SystemCommandRunner final : public CommandRunner {
public:
    CommandResult run(const CommandRequest& request) override;
};

CommandResult runCommand(const CommandRequest& request);

// Runs a system tool with the arguments in the network namespace `namespaceDescriptor` refers to
// (the caller's when negative), with only the system directories on its PATH and `input` on its
// standard input; trailing blanks and newlines are cut from its error text.
CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         int namespaceDescriptor = -1, std::string_view input = {});

}  // namespace corvagate::platform
