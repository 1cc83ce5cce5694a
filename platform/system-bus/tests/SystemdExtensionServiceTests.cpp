/*
 * Drives SystemdExtensionService from submit to ending: a test sends an activation or properties
 * request, runs the Qt event loop until the delegate has recorded a finish or a failure, and
 * compares the recorded calls with the expected list. Most tests use a private bus whose mock is
 * scripted before the request with unit states, approval answers and job results. The mock also
 * lists the privileged calls it received, which shows what was attempted besides what was
 * reported. Scripted state stays from one run to the next within a test, so the order of mock
 * calls and runs matters. The last fixture works against the machine's own systemd instead.
 */
#include "platform/system-bus/SystemdExtensionService.hpp"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusArgument>

#include "platform/base/CommandRunner.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "testing/PrivateSystemdBus.hpp"
#include "testing/QtEventLoop.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

// Serves as the embedded bundle's identifier and, with ".service" added, as the unit name below;
// the two must stay in step.
constexpr const char* extensionID = "com.tovrel.CorvaGate.FlowFilterExtension";
const QString unit = QStringLiteral("com.tovrel.CorvaGate.FlowFilterExtension.service");

// What the service told its delegate, one line per call.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
public:
    // Has to be set before the request is submitted; the first fixture's run copies its own answer
    // here.
    SystemExtensionReplacementAction answer = SystemExtensionReplacementAction::replace;
    std::vector<std::string> events;
    std::vector<SystemExtensionProperties> found;
    // Filled only by requestDidFail, so it is empty after a request that finished.
    std::optional<SystemExtensionError> error;

    SystemExtensionReplacementAction actionForReplacingExtension(
        SystemExtensionRequestID, const SystemExtensionProperties& existing,
        const SystemExtensionProperties& replacement) override {
        // Build 41 replaced by version 1.0 build 42 is recorded as "replace 41 with 1.0/42": the
        // existing side shows its build alone.
        events.push_back("replace " + existing.bundleVersion + " with " + replacement.bundleShortVersion + "/" +
                         replacement.bundleVersion);
        return answer;
    }
    void requestNeedsUserApproval(SystemExtensionRequestID) override { events.push_back("approval"); }
    void requestFoundProperties(SystemExtensionRequestID, const std::vector<SystemExtensionProperties>& p) override {
        events.push_back("found");
        found = p;
    }
    void requestDidFinish(SystemExtensionRequestID, SystemExtensionRequestResult result) override {
        // Recorded as the enumerator's number, so the expected "finish 0" depends on the values in
        // SystemExtensionRequestResult.
        events.push_back("finish " + std::to_string(static_cast<int>(result)));
    }
    void requestDidFail(SystemExtensionRequestID, const SystemExtensionError& failure) override {
        // The event holds the domain alone; code and description are checked through error.
        events.push_back("fail " + failure.domain);
        error = failure;
    }
    // Looks at the last event only. "approval" and "found" are not endings, so a wait on this goes
    // on past them until a finish or failure follows.
    bool ended() const {
        return !events.empty() && (events.back().starts_with("finish") || events.back().starts_with("fail"));
    }
};

// <app>/Contents/Library/SystemExtensions/<identifier>.systemextension, version 1.0 and the build.
void embedExtension(const std::filesystem::path& app, const std::string& identifier, const char* build) {
    const auto contents =
        app / "Contents" / "Library" / "SystemExtensions" / (identifier + ".systemextension") / "Contents";
    // The stream below does not create folders, so the whole chain has to exist first.
    std::filesystem::create_directories(contents);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a request reads it. Only the build varies: "42" here corresponds to "1.0/42" in the scripted
    // units.
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier
        << "</string><key>CFBundleShortVersionString</key><string>1.0</string>"
           "<key>CFBundleVersion</key><string>"
        << build << "</string></dict></plist>\n";
}

// Gives each test its own bus, executor and application bundle with build 42. Tests script the
// mock, set the members below if needed, and then call run once or several times.
class SystemdExtensionServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so the null bus and main are
        // not used.
        if (auto reason = PrivateSystemdBus::unavailableReason()) GTEST_SKIP() << *reason;
        // Qt's D-Bus connection and event delivery need the application object, so it comes before
        // the bus and the executor.
        ensureCoreApplication();
        bus = std::make_unique<PrivateSystemdBus>();
        main = std::make_unique<QtMainExecutor>();
        embedExtension(bundle.path(), extensionID, "42");
    }

    // Carries one request from submit to its end. The service is local, so each run starts with a
    // new one while the mock keeps its units and settings; the delegate is shared with the caller
    // and outlives the service for the checks.
    std::shared_ptr<RecordingDelegate> run(bool activation, SystemdExtensionService::Options options = {}) {
        SystemdExtensionService service(bus->connection(), *main, bundle.path(),
                                        InfoPropertyListBundleInformation::shared(), options);
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->answer = answer;
        if (activation)
            service.submitActivationRequest(extensionID, delegate);
        else
            service.submitPropertiesRequest(extensionID, delegate);
        // The event loop has not run since submit, so a recorded event here would mean the
        // delegate was called from within the submit call.
        EXPECT_TRUE(delegate->events.empty()) << "nothing is called inside submit";
        // With pausesAtApproval the wait also stops at the first event of whatever kind; the check
        // below then insists that it was the approval.
        EXPECT_TRUE(
            runEventsUntil([&] { return delegate->ended() || (pausesAtApproval && !delegate->events.empty()); }));
        if (pausesAtApproval && !delegate->ended()) {
            EXPECT_EQ(delegate->events, std::vector<std::string>{"approval"});
            // Changes the mock's answer while the request is still waiting, then lets the loop run
            // on to the ending.
            bus->mock("SetApproval", {approvalAfterPause});
            EXPECT_TRUE(runEventsUntil([&] { return delegate->ended(); }));
        }
        return delegate;
    }

    // The privileged calls the manager received: name, and "+" when interactive authorization was allowed.
    std::vector<std::string> privilegedCalls() {
        // The first argument of the reply is an array of structures, each a string and a boolean.
        // The begin, read and end calls must follow that layout exactly.
        const QDBusArgument calls = bus->mock("GetCalls").arguments().value(0).value<QDBusArgument>();
        std::vector<std::string> names;
        calls.beginArray();
        while (!calls.atEnd()) {
            QString name;
            bool interactive = false;
            calls.beginStructure();
            calls >> name >> interactive;
            calls.endStructure();
            // A StartUnit call that allowed interactive authorization becomes "StartUnit+", one
            // that did not becomes "StartUnit".
            names.push_back(name.toStdString() + (interactive ? "+" : ""));
        }
        calls.endArray();
        return names;
    }

    // Declared before bus and main, so the folder is removed only after both are gone.
    TemporaryDirectory bundle{"corvagate-systemd"};
    std::unique_ptr<PrivateSystemdBus> bus;
    std::unique_ptr<QtMainExecutor> main;
    SystemExtensionReplacementAction answer = SystemExtensionReplacementAction::replace;
    // Makes run stop at the approval event, script approvalAfterPause and continue. Left false,
    // run waits for the ending alone.
    bool pausesAtApproval = false;
    QString approvalAfterPause;
};

// The rows show how two systemd states become three flags. An enabled unit counts as enabled only
// while active or reloading, otherwise as enabled but not running. A disabled or masked unit that
// is still active or activating counts as uninstalling, and a static unit sets no flag even when
// active.
TEST_F(SystemdExtensionServiceTest, PropertiesFollowTheLoadedUnit) {
    struct Case {
        const char* unitFileState;
        const char* activeState;
        bool enabled;
        bool uninstalling;
        bool enabledButNotRunning;
    };
    const Case cases[] = {
        {"enabled", "active", true, false, false},     {"enabled", "reloading", true, false, false},
        {"enabled", "inactive", false, false, true},   {"enabled", "activating", false, false, true},
        {"enabled", "failed", false, false, true},     {"enabled-runtime", "inactive", false, false, true},
        {"disabled", "active", false, true, false},    {"masked", "activating", false, true, false},
        {"disabled", "inactive", false, false, false}, {"static", "active", false, false, false},
        {"static", "inactive", false, false, false},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, such as "enabled failed", since all rows share the
        // checks below.
        SCOPED_TRACE(std::string(c.unitFileState) + " " + c.activeState);
        // Adds the same unit name on each pass with the row's states; the size check below expects
        // a single entry all the same.
        bus->mock("AddExtensionUnit", {unit, QStringLiteral("1.0/42"), QString::fromUtf8(c.unitFileState),
                                       QString::fromUtf8(c.activeState)});
        const auto delegate = run(false);
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"found", "finish 0"}));
        // An ASSERT, because found[0] must not be read from an empty list.
        ASSERT_EQ(delegate->found.size(), 1u);
        // The literal false between enabled and uninstalling is a flag that no row varies.
        EXPECT_EQ(delegate->found[0], (SystemExtensionProperties{extensionID, "1.0", "42", c.enabled, false,
                                                                 c.uninstalling, c.enabledButNotRunning}));
    }
}

// Without a unit a properties request still succeeds, but with no "found" event. An activation
// fails before it makes a privileged call, and its message has to name the install script.
TEST_F(SystemdExtensionServiceTest, AMissingUnitHasNoPropertiesAndCannotBeActivated) {
    EXPECT_EQ(run(false)->events, std::vector<std::string>{"finish 0"});

    const auto delegate = run(true);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"fail com.tovrel.CorvaGate.SystemExtensionError"});
    EXPECT_EQ(delegate->error->code, SystemdExtensionService::unitNotInstalled);
    EXPECT_NE(delegate->error->localizedDescription.find("scripts/install.sh"), std::string::npos);
    EXPECT_TRUE(privilegedCalls().empty());
}

// Enabling and starting are each tried without interactive authorization first and repeated with
// it, which gives the four calls below. Both steps need authorization, yet the delegate hears
// "approval" once.
TEST_F(SystemdExtensionServiceTest, ActivationAsksApprovalOnceAndFinishesWhenTheUnitRunsTheBundlesBuild) {
    bus->mock("AddExtensionUnit",
              {unit, QStringLiteral("1.0/42"), QStringLiteral("disabled"), QStringLiteral("inactive")});
    // Holds the request at its approval event, so that run can pause there and switch the mock to
    // "required".
    bus->mock("SetApproval", {QStringLiteral("pending")});
    pausesAtApproval = true;
    approvalAfterPause = QStringLiteral("required");
    const auto delegate = run(true);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(privilegedCalls(),
              (std::vector<std::string>{"EnableUnitFiles", "EnableUnitFiles+", "StartUnit", "StartUnit+"}));

    // Approved already (polkit keeps it): nothing to report.
    bus->mock("SetApproval", {QStringLiteral("none")});
    pausesAtApproval = false;
    // The unit added above is still known to the mock, so this run needs no new one.
    EXPECT_EQ(run(true)->events, std::vector<std::string>{"finish 0"});
}

// Tells two sources of failure apart: a refused authorization keeps the D-Bus error name as its
// domain, while a job that fails or takes too long has the service's own domain or code.
TEST_F(SystemdExtensionServiceTest, DenialAndFailedJobsFailTheRequest) {
    bus->mock("AddExtensionUnit",
              {unit, QStringLiteral("1.0/42"), QStringLiteral("enabled"), QStringLiteral("inactive")});
    bus->mock("SetApproval", {QStringLiteral("denied")});
    auto delegate = run(true);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"approval", "fail org.freedesktop.DBus.Error.AccessDenied"}));

    // Takes authorization out of the way, so that only the job's result can fail the next request.
    bus->mock("SetApproval", {QStringLiteral("none")});
    bus->mock("ScriptJobResults", {unit, QStringList{QStringLiteral("failed")}});
    delegate = run(true);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"fail com.tovrel.CorvaGate.SystemExtensionError"});
    EXPECT_EQ(delegate->error->code, SystemdExtensionService::jobFailed);

    // A job that never ends still ends the request, at its deadline.
    bus->mock("ScriptJobResults", {unit, QStringList{QStringLiteral("never")}});
    SystemdExtensionService::Options options;
    // A deadline of zero is due at once, which spares the test the default waiting time.
    options.jobTimeout = std::chrono::milliseconds(0);
    delegate = run(true, options);
    EXPECT_EQ(delegate->error->code, SystemdExtensionService::jobTimedOut);
}

// The loaded unit runs build 41 and the bundle holds 42, so the delegate is asked first. The
// manager is then reloaded to pick up the installed 1.0/42, and the unit is restarted rather than
// started because it is already active.
TEST_F(SystemdExtensionServiceTest, AnotherRunningBuildIsReplacedAfterReloadingTheInstalledUnit) {
    bus->mock("AddExtensionUnit",
              {unit, QStringLiteral("1.0/41"), QStringLiteral("enabled"), QStringLiteral("active")});
    bus->mock("InstallVersion", {unit, QStringLiteral("1.0/42")});
    const auto delegate = run(true);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"replace 41 with 1.0/42", "finish 0"}));
    EXPECT_EQ(privilegedCalls(), (std::vector<std::string>{"Reload", "EnableUnitFiles", "RestartUnit"}));
}

// No InstallVersion is scripted here, so the unit still has build 41 after the restart. That
// differs from the bundle's 42 and ends in buildMismatch.
TEST_F(SystemdExtensionServiceTest, AReplacementThatStillRunsTheOldBuildOrIsCanceledFails) {
    bus->mock("AddExtensionUnit",
              {unit, QStringLiteral("1.0/41"), QStringLiteral("enabled"), QStringLiteral("active")});
    auto delegate = run(true);
    EXPECT_EQ(delegate->events.front(), "replace 41 with 1.0/42");
    EXPECT_EQ(delegate->error->code, SystemdExtensionService::buildMismatch);
    EXPECT_NE(delegate->error->localizedDescription.find("scripts/install.sh"), std::string::npos);

    answer = SystemExtensionReplacementAction::cancel;
    // The mock's list still holds the first run's calls, so the test compares counts instead of
    // expecting an empty list.
    const auto before = privilegedCalls().size();
    delegate = run(true);
    EXPECT_EQ(delegate->error->code, SystemdExtensionService::replacementCanceled);
    EXPECT_EQ(privilegedCalls().size(), before) << "a canceled replacement changes nothing";
}

// The connection name was never opened, so the call fails without a bus. This needs no private
// systemd bus and therefore stands outside the fixture; the error still arrives through the
// delegate, not from submit.
TEST(SystemdExtensionService, ABusErrorFailsTheRequestWithTheErrorsName) {
    ensureCoreApplication();
    QtMainExecutor main;
    SystemdExtensionService service(QDBusConnection(QStringLiteral("corvagate-not-connected")), main, "/nonexistent");
    auto delegate = std::make_shared<RecordingDelegate>();
    service.submitPropertiesRequest(extensionID, delegate);
    EXPECT_TRUE(runEventsUntil([&] { return delegate->ended(); }));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"fail org.freedesktop.DBus.Error.Disconnected"});
}

// The real thing: a throwaway unit (a sleeping program, nothing of CorvaGate's) in systemd's runtime
// folder, activated through the machine's own systemd and removed again. Only as root on a machine
// that systemd booted; skipped elsewhere (CI runs as root, but systemd is not its init system).
class SystemdExtensionServiceOnTheMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // Each skip returns before installed is set, so TearDown then leaves systemd alone.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: it installs and starts a unit";
        if (!std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd is not the init system";
        ensureCoreApplication();
        if (!QDBusConnection::systemBus().isConnected()) GTEST_SKIP() << "no system bus";
        main = std::make_unique<QtMainExecutor>();
        embedExtension(bundle.path(), identifier, "7");
        // The version in Environment must match the embedded build 7, or the activation would see
        // another build. The Install section is what allows the unit to be enabled.
        std::ofstream(unitFile) << "[Unit]\nDescription=CorvaGate activation check (removed by the test)\n\n"
                                   "[Service]\nType=exec\nExecStart=/bin/sleep infinity\n"
                                   "Environment=CORVAGATE_EXTENSION_VERSION=1.0/7\n\n"
                                   "[Install]\nWantedBy=multi-user.target\n";
        // Set before the reload, so that TearDown removes the file even when systemctl reports a
        // failure.
        installed = true;
        systemctl({"daemon-reload"});
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp.
        if (!installed) return;
        // The unit is stopped and disabled while systemd still has its file; after the file is
        // removed, the second reload makes systemd forget it.
        systemctl({"disable", "--now", unitName});
        std::filesystem::remove(unitFile);
        systemctl({"daemon-reload"});
    }
    static void systemctl(std::vector<std::string> arguments) {
        const CommandResult result = runCommand("/usr/bin/systemctl", arguments);
        // Records the failure without leaving the caller, so the remaining cleanup steps still
        // run.
        if (result.exitStatus != 0) ADD_FAILURE() << "systemctl " << arguments[0] << ": " << result.errorText;
    }
    // Takes the service from the caller, unlike the other fixture's run, so that both requests of
    // the test go through the same one.
    std::shared_ptr<RecordingDelegate> run(SystemdExtensionService& service, bool activation) {
        auto delegate = std::make_shared<RecordingDelegate>();
        if (activation)
            service.submitActivationRequest(identifier, delegate);
        else
            service.submitPropertiesRequest(identifier, delegate);
        EXPECT_TRUE(runEventsUntil([&] { return delegate->ended(); }));
        return delegate;
    }

    // The process number keeps test processes running side by side from sharing a unit. unitName
    // and unitFile are built from this member and must stay declared after it.
    std::string identifier = "com.tovrel.CorvaGate.ActivationCheck" + std::to_string(::getpid());
    std::string unitName = identifier + ".service";
    std::filesystem::path unitFile = std::filesystem::path("/run/systemd/system") / unitName;
    bool installed = false;
    TemporaryDirectory bundle{"corvagate-systemd-real"};
    std::unique_ptr<QtMainExecutor> main;
};

// The test runs as root, so it expects no "approval" event. The second request checks that the
// state systemd reports afterwards agrees with the finished activation.
TEST_F(SystemdExtensionServiceOnTheMachine, EnablesAndStartsAUnitAndThenReportsItEnabled) {
    SystemdExtensionService service(QDBusConnection::systemBus(), *main, bundle.path());
    const auto activation = run(service, true);
    EXPECT_EQ(activation->events, std::vector<std::string>{"finish 0"})
        << (activation->error ? activation->error->localizedDescription : "");
    const auto properties = run(service, false);
    ASSERT_EQ(properties->found.size(), 1u);
    EXPECT_EQ(properties->found[0], (SystemExtensionProperties{identifier, "1.0", "7", true, false, false}));
}

}  // namespace
}  // namespace corvagate::platform
