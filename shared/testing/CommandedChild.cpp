/*
 * Forks a child that runs the caller's function and talks to it over two pipes, one for each
 * direction; the destructor kills and reaps the child before closing the parent's ends.
 */
#include "testing/CommandedChild.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvagate::platform {

CommandedChild::CommandedChild(const std::function<int(int commands, int answers)>& body, bool ownProcessGroup)
    : ownProcessGroup_(ownProcessGroup) {
    int commands[2], answers[2];
    // On failure pid_ stays -1, so ask() and answer() return 0 and the destructor signals nobody.
    if (::pipe2(commands, O_CLOEXEC) != 0) return;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(commands[1]);
        ::close(answers[0]);
        // The group id becomes the child's pid, which is why the destructor can signal the group
        // as -pid_.
        if (ownProcessGroup) ::setpgid(0, 0);
        ::_exit(body(commands[0], answers[1]));
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
}

CommandedChild::~CommandedChild() {
    if (pid_ > 0) {
        if (ownProcessGroup_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
}

char CommandedChild::ask(std::string_view command) {
    if (pid_ <= 0 || ::write(commands_, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        return 0;
    return answer();
}

char CommandedChild::answer() {
    char byte = 0;
    // A zero byte from the child looks the same as no answer, so a child has to answer with
    // something else.
    return pid_ > 0 && ::read(answers_, &byte, 1) == 1 ? byte : 0;
}

}  // namespace corvagate::platform
