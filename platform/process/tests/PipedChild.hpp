#pragma once

// A child a test reads while it runs: its standard input and output are pipes to the test, it says
// "ready" on its output once it is what the test wants to read, and it runs until its input is
// closed (end(), or the destructor), then is reaped.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace corvagate::platform {

class PipedChild {
public:
    // `program` is what is executed (a path, relative to `directory` where one is given, in which the
    // child starts), `arguments` its argument vector.
    PipedChild(const std::string& program, std::vector<std::string> arguments,
               const std::optional<std::filesystem::path>& directory = std::nullopt) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (directory) posix_spawn_file_actions_addchdir_np(&actions, directory->c_str());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~PipedChild() { end(); }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Whether the child said "ready\n", in one write.
    bool saidReady() {
        char ready[6] = {};
        const bool said = output_ >= 0 && ::read(output_, ready, sizeof ready) == 6;
        closeDescriptor(output_);
        return said;
    }

    // Writes `text` to its input, whole.
    bool write(const std::string& text) {
        return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Closes its input and reaps it.
    void end() {
        closeDescriptor(output_);
        closeDescriptor(input_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }

private:
    static void closeDescriptor(int& descriptor) {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
};

}  // namespace corvagate::platform
