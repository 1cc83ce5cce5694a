// The real CorvaGateAgent under a virtual X display (xvfb-run), with a home of its own: it
// publishes its manifest and status, shows the decision window for a preview prompt inside a
// laptop's screen (photographed into the build tree for review), and takes everything down again
// on SIGTERM, exiting 0.
// Nothing here waits on time: every wait is for a file or a process, with a generous upper bound.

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
using platform::waitFor;

std::string readWhole(const fs::path& path) { return platform::readWholeFile(path); }

std::optional<nlohmann::json> readJson(const fs::path& path) {
    const nlohmann::json parsed = nlohmann::json::parse(readWhole(path), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

TEST(CorvaGateAgentProgram, RunsOnADisplayShowsThePreviewPromptAndCleansUpOnSigterm) {
    const auto xvfbRun = platform::findOnPath("xvfb-run");
    if (!xvfbRun) GTEST_SKIP() << "xvfb-run is not installed (scripts/bootstrap.sh installs xvfb)";

    const platform::VirtualDesktop desktop("agent-program");
    const fs::path home = desktop.home();
    const fs::path log = desktop.scratch() / "agent.log";
    const fs::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    const fs::path manifest = container / "CorvaGatePromptAgent.endpoint";
    const fs::path status = container / "PromptAgentStatus.json";
    const fs::path lock = container / "CorvaGatePromptBridge" / "CorvaGateAgent.lock";

    // A laptop's screen: shorter than the window's 780 points.
    ChildProgram agent(
        desktop.underXvfb(*xvfbRun, platform::builtProgram(CORVAGATE_AGENT_PROGRAM).string(), "1366x768"),
        desktop.environment({
            "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROMPT=1",
            "CORVAGATE_AGENT_AUTOMATION_PREVIEW_QUEUE_COUNT=1",
            // Tests never listen on the agent's fixed port.
            "CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER=1",
        }),
        log);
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
    EXPECT_EQ(frame[3].str(), "700");
    EXPECT_GE(std::stoi(frame[2].str()), 0);
    EXPECT_LE(std::stoi(frame[2].str()) + std::stoi(frame[4].str()), 768) << "inside the screen";
    const auto grabFailure =
        desktop.photograph(CORVAGATE_SCREEN_GRAB, fs::path(CORVAGATE_ARTEFACT_DIR) / "agent-program-prompt-window.png",
                           pid, {frame[1].str(), frame[2].str(), frame[3].str(), frame[4].str()});
    EXPECT_EQ(grabFailure, std::nullopt);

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
