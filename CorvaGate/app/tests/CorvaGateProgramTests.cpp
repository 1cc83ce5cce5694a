// The real CorvaGate from its bundle under a virtual X display (xvfb-run), with a home of its own,
// run twice: a fresh home opens on the onboarding screen; an automation run that skips it and asks
// for the Rules page opens there over 10,000 stored rules. Each run comes up with its main window
// (photographed into the build tree for review), ends its start-up load of the mode (the mode cached
// in its defaults, or, with no preferences helper to answer, the failure logged), and ends with
// exit status 0 on SIGTERM. The program names what its window shows in its log. Nothing
// here waits on time: every wait is for a file or a process, with a generous upper bound.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "testing/ProgramUnderTest.hpp"
#include "testing/StoredRuleMix.hpp"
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

// What one run showed and said.
struct ProgramRun {
    std::string output;
    // What the window opened on: "onboarding" (in place of the shell) or the selected page's object
    // name.
    std::string content;
};

// Starts CorvaGate in `desktop` with `extra` variables, waits until its window is up and the
// start-up load has ended (cached the mode it found, nothing stored: alerting; or said that it
// could not read it), photographs the window into `png`, runs `whileUp` with the command that
// starts it and its log, then ends it with SIGTERM and expects exit status 0.
using WhileUp = std::function<void(const std::vector<std::string>& command, const fs::path& log)>;
void runShowAndTerminate(const platform::VirtualDesktop& desktop, std::vector<std::string> extra,
                         const std::string& png, ProgramRun& run, const WhileUp& whileUp = {}) {
    const auto xvfbRun = platform::findOnPath("xvfb-run");
    if (!xvfbRun) GTEST_SKIP() << "xvfb-run is not installed (scripts/bootstrap.sh installs xvfb)";
    const fs::path program = platform::builtProgram(CORVAGATE_MAIN_PROGRAM);
    ASSERT_EQ(program.parent_path().filename(), "MacOS");
    ASSERT_TRUE(fs::exists(program.parent_path().parent_path() / "Info.plist")) << "the program runs from its bundle";

    const fs::path home = desktop.home();
    const fs::path log = desktop.scratch() / "main.log";
    const fs::path defaults = home / ".config" / "corvagate" / "CorvaGate.json";
    // The agent it starts inherits its environment; tests never listen on the agent's fixed port.
    extra.push_back("CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER=1");
    const std::vector<std::string> command = desktop.underXvfb(*xvfbRun, program.string());
    ChildProgram app(command, desktop.environment(extra), log);
    ASSERT_TRUE(app.started());

    const std::regex shownPattern(
        R"(Showing the CorvaGate main window\. frame=\{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\} content=(\S*))");
    std::smatch shown;
    const bool up = waitFor(
        [&] {
            run.output = readWholeFile(log);
            if (!std::regex_search(run.output, shown, shownPattern)) return false;
            if (run.output.find("Failed to load the current unknown traffic mode: ") != std::string::npos) return true;
            const auto document = fs::exists(defaults) ? readJsonFile(defaults) : std::nullopt;
            return document && document->value("CorvaGate.SelectedUnknownTrafficMode", "") == "alerting";
        },
        app);
    ASSERT_TRUE(up) << "CorvaGate did not come up; its output:\n" << readWholeFile(log);
    EXPECT_GE(std::stoi(shown[3].str()), 980);
    EXPECT_GE(std::stoi(shown[4].str()), 680);
    run.content = shown[5].str();

    std::optional<pid_t> pid;
    for (const pid_t candidate : platform::processesWithEnvironment("HOME", home.string())) {
        if (readWholeFile(fs::path("/proc") / std::to_string(candidate) / "cmdline").rfind(program.string(), 0) == 0)
            pid = candidate;
    }
    ASSERT_TRUE(pid) << "no CorvaGate process with the test's home";
    const auto grabFailure = desktop.photograph(CORVAGATE_SCREEN_GRAB, fs::path(CORVAGATE_ARTEFACT_DIR) / png, *pid,
                                                {shown[1].str(), shown[2].str(), shown[3].str(), shown[4].str()});
    EXPECT_EQ(grabFailure, std::nullopt);
    if (whileUp) whileUp(command, log);

    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    const bool ended = waitFor([&] { return app.exitStatus().has_value(); }, app);
    ASSERT_TRUE(ended) << readWholeFile(log);
    EXPECT_EQ(app.exitStatus(), 0) << readWholeFile(log);
    run.output = readWholeFile(log);
    EXPECT_NE(run.output.find("Shutting down CorvaGate."), std::string::npos);

    // An agent the launcher started for this home outlives the application; the test stops it.
    for (const pid_t other : platform::processesWithEnvironment("HOME", home.string())) {
        if (readWholeFile(fs::path("/proc") / std::to_string(other) / "cmdline").find("CorvaGateAgent") !=
            std::string::npos) {
            ::kill(other, SIGTERM);
        }
    }
}

TEST(CorvaGateAppProgram, AFreshHomeOpensOnTheOnboardingScreen) {
    const platform::VirtualDesktop desktop("main-program-fresh");
    ProgramRun run;
    runShowAndTerminate(desktop, {}, "program-onboarding.png", run);
    if (HasFatalFailure() || IsSkipped()) return;
    // In place of the shell, whichever form the onboarding screen has.
    EXPECT_EQ(run.content, "onboarding") << run.output;
    // It registered its agent as a login item of this desktop while it started.
    EXPECT_NE(run.output.find("Registered the CorvaGateAgent login item helper."), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(desktop.home() / ".config/autostart/com.tovrel.CorvaGate.Agent.desktop"));
}

// A second start in the same session shows no window of its own: it asks the running one to bring
// its windows forward, and ends with status 0 once that one answered.
TEST(CorvaGateAppProgram, ASecondStartBringsTheFirstsWindowsForwardAndEnds) {
    const platform::VirtualDesktop desktop("main-program-second");
    ProgramRun run;
    runShowAndTerminate(desktop, {}, "program-second-start.png", run,
                        [&desktop](const std::vector<std::string>& command, const fs::path& firstLog) {
                            const fs::path log = desktop.scratch() / "second.log";
                            ChildProgram second(command, desktop.environment(), log);
                            ASSERT_TRUE(second.started());
                            const bool ended = waitFor([&] { return second.exitStatus().has_value(); }, second);
                            ASSERT_TRUE(ended) << readWholeFile(log);
                            EXPECT_EQ(second.exitStatus(), 0) << readWholeFile(log);
                            EXPECT_NE(readWholeFile(log).find("Asked the running CorvaGate to bring its windows "
                                                              "forward; this start ends."),
                                      std::string::npos)
                                << readWholeFile(log);
                            EXPECT_EQ(readWholeFile(log).find("Showing the CorvaGate main window."), std::string::npos);
                            EXPECT_NE(readWholeFile(firstLog).find("Bringing the CorvaGate windows forward for "
                                                                   "another start."),
                                      std::string::npos);
                        });
}

TEST(CorvaGateAppProgram, AnAutomationRunSkipsTheOnboardingAndOpensTheRulesPage) {
    const platform::VirtualDesktop desktop("main-program-rules");
    RuleSnapshotStore(SharedContainerFileManager{}, desktop.home())
        .save(RuleSnapshotEnvelope{Timestamp{}, StoredRuleMix::rules(10000)});
    const auto file = CorvaGateSharedContainer::ruleSnapshotURL({}, desktop.home());
    ASSERT_TRUE(file && fs::exists(*file));
    const std::string before = readWholeFile(*file);

    ProgramRun run;
    runShowAndTerminate(desktop,
                        {"CORVAGATE_AUTOMATION_SKIP_ONBOARDING=1", "CORVAGATE_AUTOMATION_INITIAL_SECTION=rules"},
                        "program-rules.png", run);
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_EQ(run.content, "CorvaGateRulesView") << run.output;
    // Opening the page reads the rules; nothing rewrites them.
    EXPECT_EQ(readWholeFile(*file), before);
}

}  // namespace
}  // namespace corvagate
