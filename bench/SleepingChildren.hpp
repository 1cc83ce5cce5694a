#pragma once

// Children of the benchmark program that only wait to be killed: processes for the filter to find
// among others, or to read as new ones.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace corvagate::bench {

struct SleepingChildren {
    explicit SleepingChildren(int count) {
        for (int index = 0; index < count; ++index) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                ::_exit(0);
            }
            if (child > 0) pids.push_back(child);
        }
    }
    ~SleepingChildren() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
    SleepingChildren(const SleepingChildren&) = delete;
    SleepingChildren& operator=(const SleepingChildren&) = delete;

    std::vector<pid_t> pids;
};

}  // namespace corvagate::bench
