/*
 * Spawns a program as the leader of a new process group, so that one signal to the group also
 * reaches the children it leaves there, and offers a polling wait for conditions.
 */
#include "testing/ProcessGroupUnderTest.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include "testing/GenerousWait.hpp"

extern char** environ;

namespace corvagate::platform {

ProcessGroupUnderTest::ProcessGroupUnderTest(std::vector<std::string> arguments) {
    if (arguments.empty()) return;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid, which is why one field serves
    // as both.
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawn(&group_, argv[0], nullptr, &attributes, argv.data(), environ) != 0) group_ = 0;
    posix_spawnattr_destroy(&attributes);
}

ProcessGroupUnderTest::~ProcessGroupUnderTest() {
    if (group_ <= 0) return;
    ::kill(-group_, SIGKILL);
    // Reaps this process's own children in the group, until waitpid reports none left.
    while (::waitpid(-group_, nullptr, 0) > 0) {
    }
}

// The condition is tested before the first sleep, so one that already holds returns at once.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + generousWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace corvagate::platform
