// The real CorvaGateAgent under a virtual X display (xvfb-run), with a home of its own: it
// publishes its manifest and status, shows the decision window for a preview prompt (photographed
// into the build tree for review), and takes everything down again on SIGTERM, exiting 0.
// Nothing here waits on time: every wait is for a file or a process, with a generous upper bound.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace corvagate {
namespace {

namespace fs = std::filesystem;

constexpr auto generousWait = std::chrono::seconds(90);

std::optional<fs::path> findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const fs::path candidate = fs::path(directory) / name;
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// A child in a process group of its own, output into `log`; the group is killed if the test ends
// while it still runs.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, const fs::path& log) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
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
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status once the child ended (without waiting); -1 for a child ended by a signal.
    std::optional<int> exitStatus() {
        if (!status_ && pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `condition` until it holds, the child ends or the generous bound passes.
bool waitFor(const std::function<bool()>& condition, Child& child) {
    const auto deadline = std::chrono::steady_clock::now() + generousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        if (child.exitStatus()) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

std::optional<nlohmann::json> readJson(const fs::path& path) {
    const nlohmann::json parsed = nlohmann::json::parse(readWhole(path), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// The value of one variable in a running process's environment.
std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
    const std::string contents = readWhole(fs::path("/proc") / std::to_string(pid) / "environ");
    std::stringstream entries(contents);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

TEST(CorvaGateAgentProgram, RunsOnADisplayShowsThePreviewPromptAndCleansUpOnSigterm) {
    const auto xvfbRun = findOnPath("xvfb-run");
    if (!xvfbRun) GTEST_SKIP() << "xvfb-run is not installed (scripts/bootstrap.sh installs xvfb)";

    platform::TemporaryDirectory scratch{"agent-program"};
    const fs::path home = scratch.path() / "home";
    const fs::path runtime = scratch.path() / "run";
    fs::create_directory(home);
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path log = scratch.path() / "agent.log";
    const fs::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    const fs::path manifest = container / "CorvaGatePromptAgent.endpoint";
    const fs::path status = container / "PromptAgentStatus.json";
    const fs::path lock = container / "CorvaGatePromptBridge" / "CorvaGateAgent.lock";

    std::vector<std::string> environment{
        "PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "LANG=C.UTF-8",
        "QT_QPA_PLATFORM=xcb",
        // Third-party libraries of the desktop (D-Bus, fontconfig) keep some memory for the life of
        // the process; only those are excused.
        "LSAN_OPTIONS=suppressions=" CORVAGATE_SOURCE_DIR "/tests/desktop-libraries.lsan.supp",
        "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROMPT=1",
        "CORVAGATE_AGENT_AUTOMATION_PREVIEW_QUEUE_COUNT=1",
        // Tests never listen on the agent's fixed port.
        "CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER=1",
    };
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(inherited)) environment.push_back(std::string(inherited) + "=" + value);
    }
    Child agent({xvfbRun->string(), "-a", "-f", (scratch.path() / "Xauthority").string(), "-s",
                 "-screen 0 1280x1024x24", CORVAGATE_AGENT_PROGRAM},
                environment, log);
    ASSERT_TRUE(agent.started());

    // Up: the manifest and the status document, which reports the preview prompt on screen.
    const bool shown = waitFor(
        [&] {
            if (!fs::exists(manifest) || !fs::exists(lock)) return false;
            const auto document = fs::exists(status) ? readJson(status) : std::nullopt;
            return document && document->value("promptWindowVisible", false) &&
                   document->value("activePromptCount", 0) == 1;
        },
        agent);
    ASSERT_TRUE(shown) << "the agent did not come up; its output:\n" << readWhole(log);

    const pid_t pid = static_cast<pid_t>(std::stol(readWhole(lock)));
    ASSERT_GT(pid, 0);
    ASSERT_NE(readWhole(fs::path("/proc") / std::to_string(pid) / "cmdline").find("CorvaGateAgent"), std::string::npos);

    // The window where the presenter put it, as its log says.
    std::smatch frame;
    const std::string output = readWhole(log);
    const std::regex framePattern(
        R"(orderFrontRegardless\(\) returned .* frame=\{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})");
    ASSERT_TRUE(std::regex_search(output, frame, framePattern)) << output;
    EXPECT_EQ(frame[3].str() + "x" + frame[4].str(), "700x780");
    const fs::path artefacts(CORVAGATE_ARTEFACT_DIR);
    fs::create_directories(artefacts);
    std::vector<std::string> grabEnvironment{
        "PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "QT_QPA_PLATFORM=xcb",
        "DISPLAY=" + environmentOf(pid, "DISPLAY").value_or(""),
        "XAUTHORITY=" + environmentOf(pid, "XAUTHORITY").value_or(""),
        "LSAN_OPTIONS=suppressions=" CORVAGATE_SOURCE_DIR "/tests/desktop-libraries.lsan.supp",
    };
    const fs::path grabLog = scratch.path() / "grab.log";
    Child grab({CORVAGATE_SCREEN_GRAB, (artefacts / "agent-program-prompt-window.png").string(), frame[1].str(),
                frame[2].str(), frame[3].str(), frame[4].str()},
               grabEnvironment, grabLog);
    ASSERT_TRUE(grab.started());
    waitFor([&] { return grab.exitStatus().has_value(); }, grab);
    EXPECT_EQ(grab.exitStatus(), 0) << readWhole(grabLog);

    // Down: SIGTERM takes the manifest and status away, and the agent exits 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool ended = waitFor([&] { return agent.exitStatus().has_value(); }, agent);
    ASSERT_TRUE(ended) << readWhole(log);
    EXPECT_EQ(agent.exitStatus(), 0) << readWhole(log);
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_FALSE(fs::exists(status));
    EXPECT_NE(readWhole(log).find("Shutting down the CorvaGate agent."), std::string::npos);
}

}  // namespace
}  // namespace corvagate
