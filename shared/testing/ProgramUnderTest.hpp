#pragma once

// Helpers for tests that run a real program of ours, for instance under xvfb-run: the child in a
// process group of its own, waits bounded by a generous limit (never by a guess at how long
// something takes), and a look at a running process's environment.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/GenerousWait.hpp"

namespace corvagate::platform {

// The program at `built`, a path in this build tree; where CORVAGATE_PROGRAMS_BUILD_DIRECTORY names
// another build tree, the same program there. The tests that start our programs run once more that
// way against the development build, the one users run: its optimised code can fail where the
// sanitized build's does not.
std::filesystem::path builtProgram(const std::filesystem::path& built);

// The executable of that name on $PATH.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

// $PATH of this process, or a plain default.
std::string inheritedPath();

// A child in a process group of its own, its output appended to `log`; the group is killed if the
// test ends while it still runs.
class ChildProgram {
public:
    ChildProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::filesystem::path& log);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status once the child ended (without waiting); -1 for a child ended by a signal.
    std::optional<int> exitStatus();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `condition` every 50 ms until it holds, the child ends or `generousWait` passes.
bool waitFor(const std::function<bool()>& condition, ChildProgram& child);

// The value of one variable in a running process's environment.
std::optional<std::string> environmentOf(pid_t pid, const std::string& name);

// The processes of this user whose environment has `name`=`value`.
std::vector<pid_t> processesWithEnvironment(const std::string& name, const std::string& value);

// A desktop of a test's own for a windowed program under xvfb-run: a home and a runtime directory
// in a scratch directory, and the environment the program gets there.
class VirtualDesktop {
public:
    explicit VirtualDesktop(const std::string& name);

    const std::filesystem::path& scratch() const { return scratch_; }
    const std::filesystem::path& home() const { return home_; }

    // PATH, HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, LANG, QT_QPA_PLATFORM=xcb, the leak checker's
    // suppressions of the desktop's libraries and the inherited sanitizer options, then `extra`.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    // xvfb-run with a screen of that size ("1280x1024" unless given), around the program.
    std::vector<std::string> underXvfb(const std::filesystem::path& xvfbRun, const std::string& program,
                                       const std::string& screen = "1280x1024") const;
    // Photographs the rectangle of the display the process `onDisplay` draws on into `png`, with the
    // screen-grab tool. Nothing when it was saved, else what the tool said.
    std::optional<std::string> photograph(const std::string& grabTool, const std::filesystem::path& png,
                                          pid_t onDisplay, const std::vector<std::string>& rectangle) const;

private:
    std::filesystem::path scratch_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::shared_ptr<void> scratchOwner_;
};

}  // namespace corvagate::platform
