/*
 * Tests the listing at three levels: the text of a single line, the command run in this process
 * and as the built program, and the activation coordinator reading the program's output. The tests
 * on the fixture share a layout of two mocked units on a private bus, one active and one inactive,
 * and `listing` is the exact text these must give. The last test joins both sides, so a change of
 * the line format that the coordinator cannot read shows up there.
 */
#include "corvagate-extctl/ExtensionControl.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "platform/base/CommandRunner.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeFilterPreferenceStore.hpp"
#include "testing/FakeSystemExtensionService.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/ProgramUnderTest.hpp"
#include "testing/QtEventLoop.hpp"
#include "testing/RunOn.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

TEST(ExtensionControl, ListingLineNamesVersionUnitAndState) {
    struct Case {
        platform::SystemExtensionProperties properties;
        const char* line;
    };
    // The first three cases differ in their flags alone: the first flag gives enabled, the last
    // gives uninstalling, none gives not running. The fourth has no version at all, so the tab
    // follows the identifier directly.
    const Case cases[] = {
        {{"a.b", "1.0", "42", true, false, false}, "a.b (1.0/42)\ta.b.service\t[activated enabled]"},
        {{"a.b", "1.0", "42", false, false, true}, "a.b (1.0/42)\ta.b.service\t[activated uninstalling]"},
        {{"a.b", "1.0", "42", false, false, false}, "a.b (1.0/42)\ta.b.service\t[installed not running]"},
        {{"a.b", "", "", true, false, false}, "a.b\ta.b.service\t[activated enabled]"},
    };
    for (const Case& c : cases) EXPECT_EQ(extensionListingLine(c.properties), c.line);
}

class ExtensionControlBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also keeps the test body from running, so no test dereferences the null bus.
        if (auto reason = platform::PrivateSystemdBus::unavailableReason()) GTEST_SKIP() << *reason;
        // runExtensionControl, called in this process, needs the application object on this
        // thread.
        platform::ensureCoreApplication();
        bus = std::make_unique<platform::PrivateSystemdBus>();
        bus->mock("AddExtensionUnit", {QStringLiteral("com.tovrel.CorvaGate.FlowFilterExtension.service"),
                                       QStringLiteral("1.0/42"), QStringLiteral("enabled"), QStringLiteral("active")});
        // Enabled but inactive: the listing must say "installed not running", which shows that an
        // enabled unit file alone does not count as activated.
        bus->mock("AddExtensionUnit", {QStringLiteral("com.tovrel.CorvaGate.ProcessObserverExtension.service"),
                                       QStringLiteral("1.0/7"), QStringLiteral("enabled"), QStringLiteral("inactive")});
    }
    std::unique_ptr<platform::PrivateSystemdBus> bus;
};

// Also compared with the program's standard output, so the tabs and the newline after the last
// line count.
constexpr const char* listing =
    "com.tovrel.CorvaGate.FlowFilterExtension (1.0/42)\tcom.tovrel.CorvaGate.FlowFilterExtension.service"
    "\t[activated enabled]\n"
    "com.tovrel.CorvaGate.ProcessObserverExtension (1.0/7)\tcom.tovrel.CorvaGate.ProcessObserverExtension.service"
    "\t[installed not running]\n";

TEST_F(ExtensionControlBus, ListsEachInstalledUnitInTableOrder) {
    std::ostringstream output, error;
    EXPECT_EQ(runExtensionControl({"list"}, bus->connection(), output, error), 0);
    EXPECT_EQ(output.str(), listing);
    EXPECT_EQ(error.str(), "");

    // The streams are used again; error was empty until now, so it must hold the usage line and
    // nothing else.
    EXPECT_EQ(runExtensionControl({"lsit"}, bus->connection(), output, error), 2);
    EXPECT_EQ(error.str(), "usage: corvagate-extctl list\n");
}

TEST_F(ExtensionControlBus, TheProgramListsFromTheSystemBusAndFailsWithoutOne) {
    platform::CommandRequest request;
    request.program = platform::builtProgram(CORVAGATE_EXTCTL_PROGRAM);
    request.arguments = {"list"};
    // The child opens the system bus by itself, and this variable is what points it to the private
    // one; the program needs no option for it.
    request.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    request.deadline = std::chrono::seconds(60);
    platform::CommandResult result = platform::runCommand(request);
    EXPECT_EQ(result.exitStatus, 0) << result.errorText;
    EXPECT_EQ(result.outputText, listing);

    // No socket is behind this address, so the program must take its "not connected" path: status
    // 1, the reason on standard error and nothing on standard output.
    request.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/corvagate-bus"};
    result = platform::runCommand(request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.outputText, "");
    EXPECT_NE(result.errorText.find("cannot reach the system bus"), std::string::npos);
}

// The system's runner, on the private bus and without the coordinator's deadline.
struct PrivateBusCommandRunner final : platform::CommandRunner {
    // Must be set before the first run, as each child gets it for its system bus.
    std::string address;
    platform::CommandResult run(const platform::CommandRequest& request) override {
        // The request is const, so a copy is changed. Program and arguments stay as the
        // coordinator chose them, which keeps its real command line under test.
        platform::CommandRequest onBus = request;
        onBus.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address};
        onBus.deadline = std::chrono::seconds(60);
        return platform::runCommand(onBus);
    }
};

TEST_F(ExtensionControlBus, TheMainApplicationsBuildCheckReadsWhatTheProgramLists) {
    platform::TemporaryDirectory directory{"extctl-build-check"};
    const auto appBundle = directory.path() / "CorvaGate.app";
    for (const char* identifier :
         {"com.tovrel.CorvaGate.FlowFilterExtension", "com.tovrel.CorvaGate.ProcessObserverExtension"}) {
        // Both embedded bundles get build 42. The filter's unit carries 42 and is active, so it
        // matches; the observer's carries 7 and is inactive, so it differs in build and in state.
        const auto contents = appBundle / "Contents/Library/SystemExtensions" /
                              (std::string(identifier) + ".systemextension") / "Contents";
        std::filesystem::create_directories(contents);
        std::ofstream(contents / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << identifier
            << "</string><key>CFBundleVersion</key><string>42</string></dict></plist>";
    }
    platform::ManualClock clock;
    platform::ManualExecutor main{clock};
    platform::FakeSystemExtensionService systemExtensions{main};
    platform::FakeFilterPreferenceStore filterPreferences{main};
    PrivateBusCommandRunner runner;
    runner.address = bus->address();
    auto log = std::make_shared<platform::CapturingLogSink>();
    CorvaGateActivationCoordinator::Collaborators collaborators;
    collaborators.mainBundleURL = appBundle;
    collaborators.logSink = log;
    // A plain pointer: the runner has to outlive the coordinator, which it does because the
    // coordinator exists only inside the callback below.
    collaborators.commandRunner = &runner;
    collaborators.extensionControlToolURL = platform::builtProgram(CORVAGATE_EXTCTL_PROGRAM);

    // The coordinator is gone when the callback returns, while the fakes and the log live on in
    // the test, so what it submitted and logged can be read afterwards.
    platform::runOn(main, [&] {
        CorvaGateActivationCoordinator coordinator(main, systemExtensions, filterPreferences, {}, collaborators);
        coordinator.ensureExtensionsActive(CorvaGateActivationScope::all);
    });
    // The filter runs build 42, as embedded; the observer's unit is enabled but stopped.
    const auto submitted = systemExtensions.submissions(platform::FakeSystemExtensionService::Kind::activation);
    // An assertion that stops the test, because the next line indexes the first element.
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].bundleIdentifier, "com.tovrel.CorvaGate.ProcessObserverExtension");
    // One submission alone would not tell why the filter was left out. The message does: the
    // coordinator read build 42 from the listing and found it equal to the embedded one.
    bool skipped = false;
    for (const auto& record : log->records()) {
        skipped |= record.message ==
                   "Skipping activation for com.tovrel.CorvaGate.FlowFilterExtension because active build 42 already "
                   "matches the embedded build.";
    }
    EXPECT_TRUE(skipped);
}

}  // namespace
}  // namespace corvagate
