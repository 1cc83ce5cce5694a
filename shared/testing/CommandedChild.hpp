#pragma once

// A forked child that does what its test tells it: each command is bytes the test writes to a
// pipe, each answer a byte the child writes back once done. Tests use it where a process of its
// own (another user's, one that execs or hands its sockets on) has to act at given steps.

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace corvagate::platform {

class CommandedChild {
public:
    // `body` runs in the child, given the descriptor it reads commands from and the one it writes
    // answers to; the child ends with the status it returns. With `ownProcessGroup`, the child
    // leads a process group of its own, which the end takes down with it.
    explicit CommandedChild(const std::function<int(int commands, int answers)>& body, bool ownProcessGroup = false);
    // Kills the child (and its process group when it leads one) and waits for it.
    ~CommandedChild();
    CommandedChild(const CommandedChild&) = delete;
    CommandedChild& operator=(const CommandedChild&) = delete;

    pid_t pid() const { return pid_; }
    // Writes `command`, then waits for the child's answer; 0 when none came.
    char ask(std::string_view command);
    // Waits for an answer the child gives of its own accord; 0 when none came.
    char answer();

private:
    pid_t pid_ = -1;
    bool ownProcessGroup_ = false;
    int commands_ = -1;
    int answers_ = -1;
};

}  // namespace corvagate::platform
