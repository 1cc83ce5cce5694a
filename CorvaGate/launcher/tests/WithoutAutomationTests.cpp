// The launcher and the automation aids as a build without automation support has them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "CorvaGate/automation/AutomationFlowFilterSnapshotExporter.hpp"
#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"
#include "CorvaGate/launcher/CorvaGatePromptAgentLauncher.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeAgentLaunchServices.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// Calls the launcher twice with automation variables set, and expects both calls to return the
// same text while each notice about ignored variables is logged once, not once per call.
TEST(AgentLauncherWithoutAutomation, IgnoresTheAutomationVariablesAndSaysSoOnce) {
    platform::TemporaryDirectory directory{"without-automation"};
    const fs::path host = directory.path() / "CorvaGate.app";
    const fs::path installed = directory.path() / "Installed.app";
    // Both bundles get the same helper folder, so the opened path shows which bundle was chosen
    // and a missing folder cannot explain the result.
    for (const auto& bundle : {host, installed}) {
        fs::create_directories(bundle / "Contents/Library/LoginItems/CorvaGateAgent.app/Contents/MacOS");
    }
    platform::FakeLoginItemService loginItems;
    platform::FakeRunningApplications running;
    platform::FakeApplicationOpener opener;
    platform::FakeProcessLauncher processes;
    platform::ManualClock clock;
    auto log = std::make_shared<platform::CapturingLogSink>();
    CorvaGatePromptAgentLauncher::Arguments arguments;
    arguments.environment = std::map<std::string, std::string>{
        {"CORVAGATE_AUTOMATION_BRIDGE", "1"},
        {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"},
        {"CORVAGATE_E2E_INSTALLED_APP_PATH", installed.string()},
    };
    // Fixes the endpoint's visibility at false, so the outcome does not depend on an agent that
    // happens to run on the test machine.
    arguments.promptEndpointVisibleOverride = [] { return false; };
    CorvaGatePromptAgentLauncher launcher(arguments,
                                          {&loginItems, &running, &opener, &processes, &clock, {}, host, log});

    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(launcher.registerIfAppropriate(),
                  "Registered the CorvaGateAgent login item helper. Started the embedded CorvaGateAgent helper in the "
                  "current session.");
    }
    EXPECT_TRUE(loginItems.unregistrations.empty());
    EXPECT_TRUE(processes.requests.empty()) << "no direct launch";
    // ASSERT rather than EXPECT: a wrong count ends the test here, before opened[0] reads from a
    // list that may be empty.
    ASSERT_EQ(opener.opened.size(), 2u);
    EXPECT_EQ(opener.opened[0], host / "Contents/Library/LoginItems/CorvaGateAgent.app")
        << "the installed app is ignored";

    int ignoredDirect = 0;
    int ignoredPath = 0;
    for (const auto& record : log->records()) {
        // find() == 0 holds just for messages that begin with the text, and the resulting bool
        // adds 0 or 1 to the count.
        ignoredDirect += record.message.find("Ignoring the automation variables") == 0;
        ignoredPath += record.message.find("Ignoring CORVAGATE_E2E_INSTALLED_APP_PATH") == 0;
    }
    EXPECT_EQ(ignoredDirect, 1);
    EXPECT_EQ(ignoredPath, 1);
}

TEST(AgentLauncherWithoutAutomation, MakesNoImporterAndNoExporter) {
    platform::TemporaryDirectory directory{"without-automation-aids"};
    const fs::path source = directory.path() / "graph.json";
    // The unnamed stream is destroyed at the end of the statement, so the file is closed and
    // complete before the factory could look at it.
    std::ofstream(source) << "{}";
    auto log = std::make_shared<platform::CapturingLogSink>();
    // make() receives no sink here, so its message has to be captured through the process-wide
    // default.
    platform::setDefaultLogSink(log);
    platform::FakeProcessInformation processInformation{
        {{"CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH", source.string()}}, {}, 1, directory.path().string()};
    EXPECT_EQ(AutomationProcessGraphSnapshotImporter::make(processInformation), nullptr);
    // The second call is there for the record count below: two refusals and the exporter's must
    // leave one message in total.
    EXPECT_EQ(AutomationProcessGraphSnapshotImporter::make(processInformation), nullptr);
    EXPECT_EQ(AutomationFlowFilterSnapshotExporter::make(), nullptr);
    // Reset before the ASSERT, which may leave the test early and would otherwise keep this sink
    // installed for later tests.
    platform::setDefaultLogSink(nullptr);
    ASSERT_EQ(log->records().size(), 1u);
    EXPECT_EQ(log->records()[0].message,
              "Ignoring CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH: this build of CorvaGate has no automation "
              "support.");
    EXPECT_FALSE(fs::exists(directory.path() / "Library")) << "nothing written";
}

}  // namespace
}  // namespace corvagate
