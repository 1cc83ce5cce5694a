// The real CorvaGate from its bundle under a virtual X display (xvfb-run), with a home of its own:
// it comes up with its main window (photographed into the build tree for review), caches the mode
// it loaded in its defaults, and ends with exit status 0 on SIGTERM. Nothing here waits on time:
// every wait is for a file or a process, with a generous upper bound.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/ProgramUnderTest.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using platform::ChildProgram;
using platform::readWholeFile;
using platform::waitFor;

std::optional<nlohmann::json> readJsonFile(const fs::path& path) {
    const nlohmann::json parsed = nlohmann::json::parse(readWholeFile(path), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

TEST(CorvaGateAppProgram, ShowsTheMainWindowCachesTheLoadedModeAndExitsCleanlyOnSigterm) {
    const auto xvfbRun = platform::findOnPath("xvfb-run");
    if (!xvfbRun) GTEST_SKIP() << "xvfb-run is not installed (scripts/bootstrap.sh installs xvfb)";
    const fs::path program(CORVAGATE_MAIN_PROGRAM);
    ASSERT_EQ(program.parent_path().filename(), "MacOS");
    ASSERT_TRUE(fs::exists(program.parent_path().parent_path() / "Info.plist")) << "the program runs from its bundle";

    const platform::VirtualDesktop desktop("main-program");
    const fs::path home = desktop.home();
    const fs::path log = desktop.scratch() / "main.log";
    const fs::path defaults = home / ".config" / "corvagate" / "CorvaGate.json";
    // The agent it starts inherits its environment; tests never listen on the agent's fixed port.
    ChildProgram app(desktop.underXvfb(*xvfbRun, program.string()),
                     desktop.environment({"CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER=1"}), log);
    ASSERT_TRUE(app.started());

    // Up: the window is shown and the start-up load has cached the mode it found (nothing stored:
    // alerting).
    const std::regex framePattern(
        R"(Showing the CorvaGate main window\. frame=\{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})");
    std::smatch frame;
    std::string output;
    const bool up = waitFor(
        [&] {
            output = readWholeFile(log);
            if (!std::regex_search(output, frame, framePattern)) return false;
            const auto document = fs::exists(defaults) ? readJsonFile(defaults) : std::nullopt;
            return document && document->value("CorvaGate.SelectedUnknownTrafficMode", "") == "alerting";
        },
        app);
    ASSERT_TRUE(up) << "CorvaGate did not come up; its output:\n" << readWholeFile(log);
    EXPECT_GE(std::stoi(frame[3].str()), 980);
    EXPECT_GE(std::stoi(frame[4].str()), 680);
    // It registered its agent as a login item of this desktop while it started.
    EXPECT_NE(output.find("Registered the CorvaGateAgent login item helper."), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(home / ".config/autostart/com.tovrel.CorvaGate.Agent.desktop"));

    const auto pids = platform::processesWithEnvironment("HOME", home.string());
    std::optional<pid_t> pid;
    for (const pid_t candidate : pids) {
        if (readWholeFile(fs::path("/proc") / std::to_string(candidate) / "cmdline").rfind(program.string(), 0) == 0)
            pid = candidate;
    }
    ASSERT_TRUE(pid) << "no CorvaGate process with the test's home";

    const auto grabFailure =
        desktop.photograph(CORVAGATE_SCREEN_GRAB, fs::path(CORVAGATE_ARTEFACT_DIR) / "program-start.png", *pid,
                           {frame[1].str(), frame[2].str(), frame[3].str(), frame[4].str()});
    EXPECT_EQ(grabFailure, std::nullopt);

    // Down: SIGTERM ends it with status 0.
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    const bool ended = waitFor([&] { return app.exitStatus().has_value(); }, app);
    ASSERT_TRUE(ended) << readWholeFile(log);
    EXPECT_EQ(app.exitStatus(), 0) << readWholeFile(log);
    EXPECT_NE(readWholeFile(log).find("Shutting down CorvaGate."), std::string::npos);

    // An agent the launcher started for this home is a login item that outlives the application;
    // the test stops it.
    for (const pid_t other : platform::processesWithEnvironment("HOME", home.string())) {
        if (readWholeFile(fs::path("/proc") / std::to_string(other) / "cmdline").find("CorvaGateAgent") !=
            std::string::npos) {
            ::kill(other, SIGTERM);
        }
    }
}

}  // namespace
}  // namespace corvagate
