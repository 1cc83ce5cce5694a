/*
 * Finds and starts programs for tests, watches them through waitpid and /proc, and sets up a
 * scratch home and runtime folder for desktop programs. A child is started in its own process
 * group with its output in a log; its exit status is collected once and kept, and waitFor() uses
 * it to stop early when the child ends. The desktop part builds on these: its screen grab is
 * itself such a child, pointed at the display of another process by that process's environment.
 */
#include "testing/ProgramUnderTest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {

std::optional<std::filesystem::path> findOnPath(const std::string& name) {
    std::stringstream directories(inheritedPath());
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(directory) / name;
        // An empty entry, as in "/bin::/usr/bin", is skipped rather than taken as the current
        // directory.
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::filesystem::path builtProgram(const std::filesystem::path& built) {
    const char* otherTree = std::getenv("CORVAGATE_PROGRAMS_BUILD_DIRECTORY");
    if (otherTree == nullptr || *otherTree == '\0') return built;
    // Purely textual, with no look at the disk. With this tree at /b and the other at /o,
    // /b/app/tool gives app/tool and so /o/app/tool, while /c/tool gives ../c/tool and is returned
    // unchanged.
    const std::filesystem::path inTree = built.lexically_relative(CORVAGATE_TESTING_BUILD_DIRECTORY);
    // A path outside this tree names no program of ours.
    if (inTree.empty() || *inTree.begin() == "..") return built;
    return std::filesystem::path(otherTree) / inTree;
}

std::string inheritedPath() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
}

ChildProgram::ChildProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const std::filesystem::path& log) {
    std::vector<char*> argv;
    // posix_spawn asks for non-const pointers but does not change the strings. They belong to the
    // caller's vectors, which outlive the call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Actions run in the order they are added, so standard error is duplicated from the log and
    // not from the inherited output. Appending keeps what an earlier child wrote to the same log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

ChildProgram::~ChildProgram() {
    // Once the status is known the child has been reaped and its pid may be in use again, so
    // nothing is signalled. Otherwise the whole group is killed, and the child itself is reaped.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Never blocks. waitpid reports an ended child just once, so the status is stored for later calls.
// An end by a signal counts as -1, and a program that never started gives no status.
std::optional<int> ChildProgram::exitStatus() {
    if (!status_ && pid_ > 0) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return status_;
}

bool waitFor(const std::function<bool()>& condition, ChildProgram& child) {
    const auto deadline = std::chrono::steady_clock::now() + generousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        // The condition may have come true between the test above and the child's end, so it is
        // tested once more.
        if (child.exitStatus()) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Entries in /proc are separated by NUL bytes and show the environment the process was started
// with. Matching the name together with "=" keeps HOME from finding HOMEPAGE.
std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
    const std::string contents = readWholeFile(std::filesystem::path("/proc") / std::to_string(pid) / "environ");
    std::stringstream entries(contents);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::vector<pid_t> processesWithEnvironment(const std::string& name, const std::string& value) {
    std::vector<pid_t> found;
    std::error_code error;
    // With the error code, a /proc that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string file = entry.path().filename().string();
        if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(file));
        // A process without the variable gives an empty optional, which equals no value, not even
        // an empty one.
        if (pid != ::getpid() && environmentOf(pid, name) == value) found.push_back(pid);
    }
    return found;
}

VirtualDesktop::VirtualDesktop(const std::string& name) {
    auto directory = std::make_shared<TemporaryDirectory>(name);
    scratch_ = directory->path();
    scratchOwner_ = directory;
    home_ = scratch_ / "home";
    runtime_ = scratch_ / "run";
    std::filesystem::create_directory(home_);
    std::filesystem::create_directory(runtime_);
    // The XDG specification wants the runtime folder open to its owner alone, so the permissions
    // are replaced, not added to.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

std::vector<std::string> VirtualDesktop::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> environment{
        "PATH=" + inheritedPath(),
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_RUNTIME_DIR=" + runtime_.string(),
        "LANG=C.UTF-8",
        "QT_QPA_PLATFORM=xcb",
        // Third-party libraries of the desktop (D-Bus, fontconfig) keep some memory for the life of
        // the process; only those are excused.
        "LSAN_OPTIONS=suppressions=" CORVAGATE_TESTING_SOURCE_DIR "/desktop-libraries.lsan.supp",
    };
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(inherited)) environment.push_back(std::string(inherited) + "=" + value);
    }
    // Meant for new names: for one already listed, getenv would find the earlier entry.
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::vector<std::string> VirtualDesktop::underXvfb(const std::filesystem::path& xvfbRun, const std::string& program,
                                                   const std::string& screen) const {
    // "-a" lets xvfb-run pick a free display number, so tests can run side by side. A screen of
    // "1280x800" becomes "-screen 0 1280x800x24", with 24 bits of colour.
    return {xvfbRun.string(), "-a", "-f", (scratch_ / "Xauthority").string(), "-s", "-screen 0 " + screen + "x24",
            program};
}

std::optional<std::string> VirtualDesktop::photograph(const std::string& grabTool, const std::filesystem::path& png,
                                                      pid_t onDisplay,
                                                      const std::vector<std::string>& rectangle) const {
    std::filesystem::create_directories(png.parent_path());
    std::vector<std::string> arguments{grabTool, png.string()};
    arguments.insert(arguments.end(), rectangle.begin(), rectangle.end());
    const std::filesystem::path log = scratch_ / "grab.log";
    // The display number and authority file are known only once xvfb-run has chosen them, so they
    // are read from a process already running on that display.
    ChildProgram grab(arguments,
                      environment({"DISPLAY=" + environmentOf(onDisplay, "DISPLAY").value_or(""),
                                   "XAUTHORITY=" + environmentOf(onDisplay, "XAUTHORITY").value_or("")}),
                      log);
    if (!grab.started()) return "the screen-grab tool did not start";
    waitFor([&] { return grab.exitStatus().has_value(); }, grab);
    // A grab that fails or outlasts the wait returns its log, and one still running is killed when
    // it goes out of scope.
    if (grab.exitStatus() == 0) return std::nullopt;
    return readWholeFile(log);
}

}  // namespace corvagate::platform
