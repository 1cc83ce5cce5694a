#pragma once

// A program started with its arguments in a process group of its own, as another program of the
// user runs beside a test; the whole group (the program's children too) is killed and reaped when
// this goes. And the wait for what such a program brings about.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvagate::platform {

class ProcessGroupUnderTest {
public:
    // `arguments` starts with the program's path; the environment is this process's.
    explicit ProcessGroupUnderTest(std::vector<std::string> arguments);
    ~ProcessGroupUnderTest();
    ProcessGroupUnderTest(const ProcessGroupUnderTest&) = delete;
    ProcessGroupUnderTest& operator=(const ProcessGroupUnderTest&) = delete;

    // The program's process identifier, which is also its group's; 0 when it could not be started.
    pid_t pid() const { return group_; }

private:
    pid_t group_ = 0;
};

// Whether the condition holds within a generous bound (30 s), looked at every 5 ms.
bool eventually(const std::function<bool()>& condition);

}  // namespace corvagate::platform
