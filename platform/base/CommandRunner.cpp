/*
 * Launches a program with fork and execve and gathers its exit status and output over four pipes:
 * input, output, error and a launch report. The child redirects its streams and executes, sending
 * an errno down the report pipe if that fails. The parent waits for that verdict first, then
 * writes the input, polls both output pipes until they end or the deadline passes, and finally
 * reaps the child. The shorter overload fills in a request for a system tool and goes through the
 * same path.
 */
#include "platform/base/CommandRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

extern char** environ;

namespace corvagate::platform {

namespace {

// The parent writes the whole input before it starts to read, so this has to stay below a pipe's
// capacity. A larger input could leave parent and child each blocked on a full pipe.
constexpr std::size_t inputCap = 16 * 1024;

// Negative entries are skipped, so a pipe that was never opened or is already closed can stay in
// the list as -1.
void closeAll(std::initializer_list<int> descriptors) {
    for (const int descriptor : descriptors) {
        if (descriptor >= 0) ::close(descriptor);
    }
}

// The child's half: only async-signal-safe calls. A failure before the program runs is reported
// through `report` (closed on exec) as the errno that caused it.
[[noreturn]] void becomeProgram(const char* program, char* const* argv, char* const* envp, int namespaceDescriptor,
                                int input, int output, int error, int report) {
    int failure = 0;
    if (namespaceDescriptor >= 0 && ::setns(namespaceDescriptor, CLONE_NEWNET) != 0) {
        failure = errno;
    } else if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
               ::dup2(error, STDERR_FILENO) < 0) {
        failure = errno;
    } else {
        ::execve(program, argv, envp);
        failure = errno;
    }
    // errno was copied into `failure` beforehand because this write may change it. The exit status
    // that follows only ends the child; the parent learns the cause from the pipe.
    [[maybe_unused]] const ssize_t written = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// The errno the child reported, or 0 once its program runs (the pipe closed on exec).
int readLaunchFailure(int report) {
    int failure = 0;
    for (;;) {
        // Blocks until the child writes or its end closes at exec. The parent must have closed its
        // own copy of the write end first, or the end of file would never come.
        const ssize_t n = ::read(report, &failure, sizeof failure);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof failure) ? failure : 0;
    }
}

}  // namespace

CommandResult runCommand(const CommandRequest& request) {
    CommandResult result;
    if (request.input.size() > inputCap) {
        result.launchError = std::make_error_code(std::errc::argument_list_too_long);
        return result;
    }
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    const std::string programText = request.program.string();
    // The program's path doubles as argv[0]: "/sbin/ip" with the argument "link" gives
    // {"/sbin/ip", "link", nullptr}.
    std::vector<std::string> argumentTexts{programText};
    argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    // The pointers refer into the strings' own storage, so `argumentTexts` must not grow or change
    // from here until the fork.
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = request.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    // An environment that is present but empty gives the child no variables at all; only an absent
    // one passes on the caller's.
    char* const* environment = request.environment ? envp.data() : environ;

    // Starting at -1 lets closePipes run after any of the pipe2 calls fails, when the later pairs
    // were never opened.
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    auto closePipes = [&] {
        closeAll({inputPipe[0], inputPipe[1], outputPipe[0], outputPipe[1], errorPipe[0], errorPipe[1], reportPipe[0],
                  reportPipe[1]});
    };
    if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errorPipe, O_CLOEXEC) != 0 || ::pipe2(reportPipe, O_CLOEXEC) != 0) {
        // errno is taken before closePipes, whose close calls could overwrite it.
        result.launchError = std::error_code(errno, std::generic_category());
        closePipes();
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        result.launchError = std::error_code(errno, std::generic_category());
        closePipes();
        return result;
    }
    if (child == 0) {
        becomeProgram(programText.c_str(), argv.data(), environment, request.namespaceDescriptor, inputPipe[0],
                      outputPipe[1], errorPipe[1], reportPipe[1]);
    }
    // The child holds its own copies of these ends. Were the parent's left open, neither the
    // report pipe nor the output pipes would ever reach end of file.
    closeAll({inputPipe[0], outputPipe[1], errorPipe[1], reportPipe[1]});
    // Marked closed so that closePipes does not later close a number the process has reused for
    // something else.
    inputPipe[0] = outputPipe[1] = errorPipe[1] = reportPipe[1] = -1;
    auto reap = [&] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        // After a launch failure the status is just the child's 127, and after a timeout it says
        // nothing useful, so exitStatus then stays -1.
        if (WIFEXITED(status) && !result.launchError && !result.timedOut) result.exitStatus = WEXITSTATUS(status);
    };
    if (const int failure = readLaunchFailure(reportPipe[0]); failure != 0) {
        result.launchError = std::error_code(failure, std::generic_category());
        closePipes();
        reap();
        return result;
    }

    // The input is small: it fits the pipe and is written whole before reading.
    for (std::size_t written = 0; written < request.input.size();) {
        const ssize_t n = ::write(inputPipe[1], request.input.data() + written, request.input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(inputPipe[1]);
    // The close above is the program's end of input; -1 keeps closePipes from repeating it.
    inputPipe[1] = -1;

    // Both pipes are read as they fill, so a child that writes much to one never blocks on it.
    pollfd pipes[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&result.outputText, &result.errorText};
    const std::size_t caps[2] = {request.outputCap, request.errorCap};
    // `open` counts the pipes that have not ended; the deadline is worked out anew on every round,
    // so EINTR or partial output does not extend it.
    for (int open = 2; open > 0;) {
        int timeout = -1;
        if (request.deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *request.deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(child, SIGKILL);
                result.timedOut = true;
                break;
            }
            // The cast to milliseconds rounds down, so one is added: with 250.7 ms left, poll
            // waits up to 251 and does not wake just short of the deadline.
            timeout = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        }
        const int ready = ::poll(pipes, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(pipes[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll ignores negative descriptors, so this retires the pipe from the loop; the
                // descriptor itself is closed by closePipes.
                pipes[i].fd = -1;
                --open;
                continue;
            }
            // Bytes past the cap are read and dropped so the child can go on writing. With a cap
            // of 4096, 4000 bytes kept and 200 read, room is 96 and 104 are lost. The inner min
            // keeps the subtraction from wrapping.
            const std::size_t room = caps[i] - std::min(caps[i], texts[i]->size());
            texts[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    closePipes();
    reap();
    return result;
}

CommandResult SystemCommandRunner::run(const CommandRequest& request) { return runCommand(request); }

CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         int namespaceDescriptor, std::string_view input) {
    CommandRequest request;
    request.program = program;
    request.arguments = arguments;
    request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.input = std::string(input);
    request.namespaceDescriptor = namespaceDescriptor;
    CommandResult result = runCommand(request);
    // Text made up only of blanks and newlines ends up empty; the standard output is left as it
    // was written.
    while (!result.errorText.empty() && (result.errorText.back() == '\n' || result.errorText.back() == ' ')) {
        result.errorText.pop_back();
    }
    return result;
}

}  // namespace corvagate::platform
