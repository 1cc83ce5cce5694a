/*
 * Checks what the launcher decides and says, first against fakes for login items, running
 * applications, opening, process start and time, then against real processes and locks. The base
 * fixture builds an application bundle in a temporary directory and gives the launcher pointers to
 * its fakes; a test sets the fakes' answers, calls the launcher, and reads back what the fakes and
 * the log recorded. A derived fixture leaves out the endpoint override, so that the launcher reads
 * a manifest and a lock file below a temporary home. Near the end, copies of flock(1) play the
 * agents of two homes, and a shell script is really spawned as the agent. Messages are mostly
 * compared whole, so a change of wording in the launcher must be repeated here.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvaGate/launcher/CorvaGatePromptAgentLauncher.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/system/BundleInformation.hpp"
#include "platform/system/RunningApplications.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeAgentLaunchServices.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/LockHeldByChild.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ProcessGroupUnderTest.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using Launcher = CorvaGatePromptAgentLauncher;
using Environment = std::map<std::string, std::string>;
using platform::LogLevel;

// An application bundle with the agent embedded in it, in a temporary directory.
fs::path makeHostBundle(const fs::path& directory, const std::string& name, bool withAgent = true,
                        const std::string& agentProgram = "#!/bin/sh\nexit 0\n") {
    const fs::path host = directory / (name + ".app");
    fs::create_directories(host / "Contents" / "MacOS");
    // Without the agent not even the LoginItems directory is made, so the path agentOf() gives
    // does not exist.
    if (withAgent) {
        const fs::path macOS = host / "Contents/Library/LoginItems/CorvaGateAgent.app/Contents/MacOS";
        fs::create_directories(macOS);
        // The unnamed stream closes at the end of this statement. That matters for the spawn test,
        // because Linux refuses to execute a file that is still open for writing.
        std::ofstream(macOS / "CorvaGateAgent") << agentProgram;
        // A newly written file has no execute bit, and the launcher refuses an agent program that
        // is not executable.
        fs::permissions(macOS / "CorvaGateAgent", fs::perms::owner_all);
    }
    return host;
}

fs::path agentOf(const fs::path& host) { return host / "Contents/Library/LoginItems/CorvaGateAgent.app"; }
fs::path agentProgramOf(const fs::path& host) { return agentOf(host) / "Contents/MacOS/CorvaGateAgent"; }

// Holds everything a launcher points to. The launcher keeps raw pointers to the fakes and a
// callback into the fixture, so it must not outlive the test body that makes it.
class AgentLauncherTest : public ::testing::Test {
protected:
    // Must stay declared before `host`, whose initialiser already creates files below this path.
    platform::TemporaryDirectory directory{"agent-launcher"};
    fs::path host = makeHostBundle(directory.path(), "CorvaGate");
    platform::FakeLoginItemService loginItems;
    platform::FakeRunningApplications running;
    platform::FakeApplicationOpener opener;
    platform::FakeProcessLauncher processes;
    // No main-loop function is supplied, so termination waits sleep on this clock: its time moves
    // on by the length of the wait, and a test can measure a 2.0 s wait exactly.
    platform::ManualClock clock;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    // Read at each lookup and not when the launcher is made, so a test can change it between two
    // calls on the same launcher.
    bool endpointVisible = false;
    int endpointLookups = 0;

    Launcher::Collaborators collaborators() {
        // Positional, so the order must follow the fields of the collaborators struct; the empty
        // braces are the main-loop function.
        return {&loginItems, &running, &opener, &processes, &clock, {}, host, log};
    }
    Launcher make(Environment environment, bool overrideEndpoint = true) {
        Launcher::Arguments arguments;
        // Always set, even when empty: with no environment given the launcher would read the one
        // of the test process, and the result would depend on who runs the tests.
        arguments.environment = std::move(environment);
        if (overrideEndpoint) {
            arguments.promptEndpointVisibleOverride = [this] {
                ++endpointLookups;
                return endpointVisible;
            };
        }
        return Launcher(std::move(arguments), collaborators());
    }
    std::vector<platform::LogRecord> records() const { return log->records(); }
};

// Each constant is one whole sentence without a trailing space, because the launcher joins its
// sentences with a single space and the tests build their expectations the same way.
constexpr const char* kRegistered = "Registered the CorvaGateAgent login item helper.";
constexpr const char* kStartedInSession = "Started the embedded CorvaGateAgent helper in the current session.";
constexpr const char* kUnregistered =
    "Unregistered the managed CorvaGateAgent login item for automation so only the direct helper instance remains "
    "active.";
constexpr const char* kSkippedDirect =
    "Skipped CorvaGateAgent login-item registration during automation and used the embedded helper directly.";
constexpr const char* kSkippedVisible =
    "Skipped CorvaGateAgent login-item registration because the prompt endpoint is already visible.";

// Runs the start-up decision once per table row and compares both the returned text and the number
// of calls that reached each platform service.
TEST_F(AgentLauncherTest, DecidesAtStartUpAsTheEnvironmentAndThePlatformSay) {
    const fs::path program = agentProgramOf(host);
    const std::string started = "Started the embedded CorvaGateAgent helper for automation directly from " +
                                program.string() + " with PID 4321.";
    // The defaults describe a start that does nothing and reports nothing, so a row names only
    // what differs. Designated initialisers must follow the declaration order, so moving a field
    // here can stop the rows from compiling.
    struct Case {
        const char* name;
        Environment environment;
        bool endpointVisible = false;
        std::optional<std::string> registerError{};
        std::optional<std::string> unregisterError{};
        std::optional<std::string> openError{};
        bool openCompletes = true;
        // An errno value. The launcher's message ends with the system's text for it, so EACCES
        // becomes "Permission denied".
        std::optional<int> launchErrno{};
        // Nothing means that the launcher must return no message at all, which is different from
        // an empty one.
        std::optional<std::string> expected{};
        std::size_t registrations = 0;
        std::size_t unregistrations = 0;
        // Counts attempts and not successes: the rows whose open fails or never completes still
        // expect 1.
        std::size_t opens = 0;
        std::size_t launches = 0;
    };
    // Only "1" turns the bridge on here; "true" under the test runner still does nothing, and "0"
    // leaves an ordinary start. With the bridge on, a direct launch needs one launch key with a
    // non-empty value: a rule host of a single blank is enough, while an empty port is dropped
    // before the keys are examined, so that row goes on to the endpoint check.
    const Case cases[] = {
        {.name = "test runner, no bridge", .environment = {{"XCTestConfigurationFilePath", ""}}},
        {.name = "test runner, bridge \"true\"",
         .environment = {{"XCTestConfigurationFilePath", "/x"}, {"CORVAGATE_AUTOMATION_BRIDGE", "true"}}},
        {.name = "bridge on with a response preset, endpoint visible: direct launch",
         .environment = {{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"}},
         .endpointVisible = true,
         .expected = std::string(kUnregistered) + " " + kSkippedDirect + " " + started,
         .unregistrations = 1,
         .launches = 1},
        {.name = "bridge on under the test runner with a rule host: direct launch",
         .environment = {{"XCTestConfigurationFilePath", "/x"},
                         {"CORVAGATE_AUTOMATION_BRIDGE", "1"},
                         {"CORVAGATE_AUTOMATION_RULE_HOST", " "}},
         .expected = std::string(kUnregistered) + " " + kSkippedDirect + " " + started,
         .unregistrations = 1,
         .launches = 1},
        {.name = "unregistration fails: the launch still follows",
         .environment = {{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AUTOMATION_RULE_PROFILE", "p"}},
         .unregisterError = "no such item",
         .expected = "Failed to unregister the managed CorvaGateAgent login item for automation: no such item " +
                     std::string(kSkippedDirect) + " " + started,
         .unregistrations = 1,
         .launches = 1},
        {.name = "direct launch fails",
         .environment = {{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AGENT_X", "1"}},
         .launchErrno = EACCES,
         .expected = std::string(kUnregistered) + " " + kSkippedDirect +
                     " Failed to launch the embedded CorvaGateAgent helper for automation directly from " +
                     program.string() + ": Permission denied",
         .unregistrations = 1,
         .launches = 1},
        {.name = "bridge on, an empty port only, endpoint visible: skipped",
         .environment = {{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AUTOMATION_RULE_PORT", ""}},
         .endpointVisible = true,
         .expected = kSkippedVisible},
        {.name = "bridge off, endpoint visible: registered anyway",
         .environment = {{"CORVAGATE_AUTOMATION_BRIDGE", "0"}},
         .endpointVisible = true,
         .expected = kRegistered,
         .registrations = 1},
        {.name = "ordinary start: registered and opened",
         .environment = {},
         .expected = std::string(kRegistered) + " " + kStartedInSession,
         .registrations = 1,
         .opens = 1},
        {.name = "registration fails",
         .environment = {},
         .registerError = "disk full",
         .expected = "Failed to register the CorvaGateAgent login item helper: disk full",
         .registrations = 1},
        {.name = "the open fails",
         .environment = {},
         .openError = "no display",
         .expected = std::string(kRegistered) +
                     " Failed to start the embedded CorvaGateAgent helper in the current session: no display",
         .registrations = 1,
         .opens = 1},
        {.name = "the open never completes",
         .environment = {},
         .openCompletes = false,
         .expected = std::string(kRegistered) +
                     " Timed out after 10 s waiting for the embedded CorvaGateAgent helper to start in the current "
                     "session.",
         .registrations = 1,
         .opens = 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Assigning a fresh fake clears the calls recorded by the previous row; without it the
        // counts below would add up over the table. The log is not cleared, and this test does not
        // read it.
        loginItems = {};
        loginItems.registerError = testCase.registerError;
        loginItems.unregisterError = testCase.unregisterError;
        opener = {};
        opener.error = testCase.openError;
        opener.completeAtOnce = testCase.openCompletes;
        processes = {};
        if (testCase.launchErrno) processes.error = std::error_code(*testCase.launchErrno, std::system_category());
        endpointVisible = testCase.endpointVisible;
        endpointLookups = 0;

        auto launcher = make(testCase.environment);
        EXPECT_EQ(launcher.registerIfAppropriate(), testCase.expected);
        EXPECT_EQ(loginItems.registrations.size(), testCase.registrations);
        EXPECT_EQ(loginItems.unregistrations.size(), testCase.unregistrations);
        EXPECT_EQ(opener.opened.size(), testCase.opens);
        EXPECT_EQ(processes.requests.size(), testCase.launches);
        // The first direct-launch row has a visible endpoint and launches all the same, so the
        // decision for a direct launch has to come before the lookup.
        if (testCase.launches > 0) {
            EXPECT_EQ(endpointLookups, 0) << "a direct launch does not consult the endpoint";
        }
    }
}

// The two steps of a start use different bundles here: the login item keeps pointing at the
// running application's agent, while the agent opened now is the installed application's.
TEST_F(AgentLauncherTest, RegistersTheOwnAgentAndOpensTheAgentOfTheInstalledApplication) {
    const fs::path installed = makeHostBundle(directory.path(), "Installed");
    // The value has a leading blank, a "/./" and a trailing newline. It must be trimmed and
    // normalised before it equals the plain path of Installed.app.
    auto launcher = make({{"CORVAGATE_E2E_INSTALLED_APP_PATH", " " + installed.string() + "/./\n"}});
    EXPECT_EQ(launcher.helperBundleURL(), agentOf(installed));

    EXPECT_EQ(launcher.registerIfAppropriate(), std::string(kRegistered) + " " + kStartedInSession);
    ASSERT_EQ(loginItems.registrations.size(), 1u);
    EXPECT_EQ(loginItems.registrations[0].identifier, "com.tovrel.CorvaGate.Agent");
    EXPECT_EQ(loginItems.registrations[0].executable, agentProgramOf(host));
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], agentOf(installed));
    EXPECT_FALSE(opener.configurations[0].activates);
    // Without a new instance, an agent already running from the same bundle, such as one serving
    // another home, could be taken as the answer to the open.
    EXPECT_TRUE(opener.configurations[0].createsNewApplicationInstance);

    // Blanks name no application: the running one's agent is used.
    auto blank = make({{"CORVAGATE_E2E_INSTALLED_APP_PATH", " \t\n"}});
    // A value that is empty after trimming counts as absent, so the path falls back to the main
    // bundle instead of becoming a relative one.
    EXPECT_EQ(blank.preferredAutomationHostAppBundleURL(), std::nullopt);
    EXPECT_EQ(blank.helperBundleURL(), agentOf(host));

    // An installed application without the agent: registered, and the missing bundle named.
    const fs::path empty = makeHostBundle(directory.path(), "Empty", /*withAgent=*/false);
    // Forgets the open recorded above, so that the final check for no opens speaks of this
    // launcher alone.
    opener = {};
    auto missing = make({{"CORVAGATE_E2E_INSTALLED_APP_PATH", empty.string()}});
    // Registration still succeeds because it concerns the running application's agent, which
    // exists; only the second step looks into the empty bundle.
    EXPECT_EQ(missing.registerIfAppropriate(), std::string(kRegistered) +
                                                   " Unable to launch the embedded CorvaGateAgent helper because " +
                                                   agentOf(empty).string() + " is missing.");
    EXPECT_TRUE(opener.opened.empty());
}

// Follows the recovery path through its three outcomes: nothing to add after the first sentence, a
// full registration after it, and no message at all.
TEST_F(AgentLauncherTest, ReportsAMissingEndpointBeforeWhatRegistrationSays) {
    auto underTestRunner = make({{"XCTestConfigurationFilePath", "/x"}});
    // Under the test runner registerIfAppropriate() returns nothing, so the first sentence must
    // stand alone with no blank after it.
    EXPECT_EQ(underTestRunner.ensureRegisteredIfPromptEndpointMissing(), "Prompt endpoint missing.");
    EXPECT_TRUE(loginItems.registrations.empty());

    auto ordinary = make({});
    EXPECT_EQ(ordinary.ensureRegisteredIfPromptEndpointMissing(),
              std::string("Prompt endpoint missing. ") + kRegistered + " " + kStartedInSession);
    // The same launcher now gives a different answer, which shows that it asks for the endpoint on
    // every call and keeps no earlier result.
    endpointVisible = true;
    EXPECT_EQ(ordinary.ensureRegisteredIfPromptEndpointMissing(), std::nullopt);
}

// Two environments are in play: the filtered one decides on the direct launch and fills the log
// line, and the complete one goes to the child.
TEST_F(AgentLauncherTest, HandsTheChildTheWholeEnvironmentAndTheBundlesContents) {
    // Of these five entries the filter keeps three: the empty port goes because of its value and
    // PATH because of its prefix. The value of two blanks stays, since emptiness is judged without
    // trimming.
    const Environment environment{{"CORVAGATE_AUTOMATION_BRIDGE", "1"},
                                  {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", " allow-once "},
                                  {"CORVAGATE_AUTOMATION_RULE_PORT", ""},
                                  {"CORVAGATE_VERBOSE_LOGGING", "  "},
                                  {"PATH", "/usr/bin"}};
    auto launcher = make(environment);
    EXPECT_EQ(launcher.automationHelperEnvironment(),
              (Environment{{"CORVAGATE_AUTOMATION_BRIDGE", "1"},
                           {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", " allow-once "},
                           {"CORVAGATE_VERBOSE_LOGGING", "  "}}))
        << "values are not trimmed; empty ones are left out";
    (void)launcher.registerIfAppropriate();
    ASSERT_EQ(processes.requests.size(), 1u);
    const auto& request = processes.requests[0];
    EXPECT_EQ(request.executable, agentProgramOf(host));
    EXPECT_TRUE(request.arguments.empty());
    // All five entries arrive, including PATH and the empty port that the filter dropped.
    EXPECT_EQ(request.environment, environment);
    EXPECT_EQ(request.workingDirectory, agentOf(host) / "Contents");

    bool logged = false;
    for (const auto& record : records()) {
        // The two blanks after "allow-once" are one from the untrimmed value and one that
        // separates the fields. The port shows as <nil> although it was set, because the filter
        // had removed its empty value.
        logged = logged || record.message ==
                               "Launching the embedded CorvaGateAgent helper for automation with response= allow-once  "
                               "host=<nil> port=<nil>.";
    }
    EXPECT_TRUE(logged);
}

// Covers the checks made before a direct launch. They read the disk on each call, so one launcher
// reports a different reason as the bundle changes under it.
TEST_F(AgentLauncherTest, RefusesAnAgentThatIsMissingOrNotExecutable) {
    const Environment environment{{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AGENT_X", "1"}};
    // Removes every execute bit; if one were left, the check could still pass when the tests run
    // as root.
    fs::permissions(agentProgramOf(host), fs::perms::owner_read | fs::perms::owner_write);
    auto launcher = make(environment);
    EXPECT_EQ(launcher.launchAutomationHelper(launcher.automationHelperEnvironment()),
              "Unable to launch the embedded CorvaGateAgent helper for automation because " +
                  agentProgramOf(host).string() + " is not executable.");
    fs::remove_all(agentOf(host));
    EXPECT_EQ(launcher.launchAutomationHelper(launcher.automationHelperEnvironment()),
              "Unable to launch the embedded CorvaGateAgent helper for automation because " + agentOf(host).string() +
                  " is missing.");
    // The bundle is still missing here, yet nothing is reported: without a launch key the method
    // returns before it looks at the disk.
    EXPECT_EQ(launcher.launchAutomationHelper({}), std::nullopt);
    EXPECT_TRUE(processes.requests.empty());
}

// Sets up one agent for each way an ending can go, and three applications that differ from the
// target in a single respect and must not be touched.
TEST_F(AgentLauncherTest, EndsStaleAgentsOfTheSameBundleOnly) {
    const fs::path agent = agentOf(host);
    // Names the same directory by a detour through Contents, so it matches only if the bundle
    // paths are normalised before they are compared.
    auto stale = running.add("com.tovrel.CorvaGate.Agent", 100, agent / "Contents" / "..");
    auto stubborn = running.add("com.tovrel.CorvaGate.Agent", 101, agent);
    // Refuses both requests, so it never ends. It is the one listed as still running, and the one
    // that makes the wait run to its limit.
    stubborn->acceptsTerminate = false;
    stubborn->acceptsForceTerminate = false;
    auto forced = running.add("com.tovrel.CorvaGate.Agent", 102, agent);
    // Refuses the polite request only. The forced one succeeds, so 102 joins 100 in the list of
    // ended agents.
    forced->acceptsTerminate = false;
    auto elsewhere = running.add("com.tovrel.CorvaGate.Agent", 103, directory.path() / "Other.app");
    auto noBundle = running.add("com.tovrel.CorvaGate.Agent", 104, std::nullopt);
    auto otherIdentifier = running.add("com.example.Other", 105, agent);

    auto launcher = make({});
    const auto before = clock.monotonicNow();
    EXPECT_EQ(launcher.terminateExistingAutomationHelpers(agent),
              "Terminated stale CorvaGateAgent automation helper instance(s) with PID 100, 102. Some helper "
              "instance(s) remained running: 101.");
    // Agent 101 never reports its end, so all 40 slices of 50 ms are used, which makes 2000 ms.
    EXPECT_EQ(clock.monotonicNow() - before, std::chrono::milliseconds(2000)) << "waited the 2.0 s in slices";
    EXPECT_TRUE(stale->terminated);
    EXPECT_EQ(forced->forceTerminateCalls, 1);
    // Force is used only after a refusal; an agent that accepted the first request is not sent the
    // second.
    EXPECT_EQ(stale->forceTerminateCalls, 0);
    for (const auto& untouched : {elsewhere, noBundle, otherIdentifier}) EXPECT_EQ(untouched->terminateCalls, 0);

    // Only one that refuses everything: no identifier before the full stop.
    platform::FakeRunningApplications alone;
    auto refuses = alone.add("com.tovrel.CorvaGate.Agent", 7, agent);
    refuses->acceptsTerminate = refuses->acceptsForceTerminate = false;
    Launcher::Arguments arguments;
    arguments.environment = Environment{};
    // `this->` is needed: the new variable already hides the member function of the same name
    // within its own initialiser.
    auto collaborators = this->collaborators();
    collaborators.runningApplications = &alone;
    Launcher lonely(arguments, collaborators);
    EXPECT_EQ(lonely.terminateExistingAutomationHelpers(agent),
              "Terminated stale CorvaGateAgent automation helper instance(s) with PID . Some helper instance(s) "
              "remained running: 7.");
}

// A direct launch first ends older agents of the bundle, which is why this environment carries a
// response preset.
TEST_F(AgentLauncherTest, StopsAQuickStaleAgentWithoutWaitingTheFullTime) {
    auto stale = running.add("com.tovrel.CorvaGate.Agent", 100, agentOf(host));
    auto launcher = make({{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"}});
    const auto before = clock.monotonicNow();
    (void)launcher.registerIfAppropriate();
    // The fake reports its end as soon as it accepts the request, so the wait must look before its
    // first slice; sleeping first would move the clock by 50 ms.
    EXPECT_EQ(clock.monotonicNow(), before);
    bool logged = false;
    for (const auto& record : records()) {
        logged =
            logged || (record.level == LogLevel::defaultLevel &&
                       record.message == "Terminated stale CorvaGateAgent automation helper instance(s) with PID 100.");
    }
    EXPECT_TRUE(logged) << "logged, not returned";
}

// Three launchers write to one log, so the records appear in the order of the calls below.
TEST_F(AgentLauncherTest, LogsEachMessageAtItsLevel) {
    loginItems.registerError = "denied";
    // An empty port does not lead to a direct launch and the endpoint is not visible, so this
    // automation run takes the registration path and fails there.
    auto failing = make({{"CORVAGATE_AUTOMATION_BRIDGE", "1"}, {"CORVAGATE_AUTOMATION_RULE_PORT", ""}});
    (void)failing.registerIfAppropriate();
    loginItems.registerError.reset();
    endpointVisible = true;
    // Its message is returned but must not be logged: the expected list below holds no record of
    // it.
    auto skipping = make({{"CORVAGATE_AUTOMATION_BRIDGE", "1"}});
    (void)skipping.registerIfAppropriate();
    // Must be hidden again, since a visible endpoint would keep the last launcher from opening the
    // agent and so from timing out.
    endpointVisible = false;
    opener.completeAtOnce = false;
    auto timedOut = make({});
    (void)timedOut.registerIfAppropriate();

    std::vector<std::pair<LogLevel, std::string>> logged;
    for (const auto& record : records()) {
        EXPECT_EQ(record.category, "ipc");
        logged.emplace_back(record.level, record.message);
    }
    // Comparing the whole list also fixes the number of records, so an additional log line at any
    // level fails the test.
    EXPECT_EQ(logged, (std::vector<std::pair<LogLevel, std::string>>{
                          {LogLevel::error, "Failed to register the CorvaGateAgent login item helper: denied"},
                          {LogLevel::defaultLevel, kRegistered},
                          {LogLevel::error,
                           "Timed out after 10 s waiting for the embedded CorvaGateAgent helper to start in the "
                           "current session."},
                      }));
}

// The completion can arrive after the launcher has given up waiting. Whatever it writes to must
// therefore outlive the call; a reference to a local variable of that call would be dangling by
// then.
TEST_F(AgentLauncherTest, ALateOpenCompletionChangesNothing) {
    opener.completeAtOnce = false;
    auto launcher = make({});
    EXPECT_EQ(launcher.launchCurrentSessionHelperIfNeeded(),
              "Timed out after 10 s waiting for the embedded CorvaGateAgent helper to start in the current session.");
    ASSERT_EQ(opener.pending.size(), 1u);
    // Called from another thread, as the real opener does. There is nothing to compare afterwards:
    // the test passes if the call and the join return normally.
    std::thread late([&] { opener.pending[0]("too late"); });
    late.join();
}

// The endpoint as the agent publishes it: a manifest, and the single-instance lock beside it that a
// running agent holds.
class AgentLauncherLivenessTest : public AgentLauncherTest {
protected:
    // Places the home inside the temporary directory, so that the launcher's own lookup and
    // container() below arrive at the same files and not at those of the person running the tests.
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    // Points to the three fakes above, which therefore have to be declared first.
    SharedContainerFileManager fileManager{&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer,
                                           &consoleUser};

    fs::path container() const {
        return directory.path() / "home/Library/Group Containers/group.com.tovrel.CorvaGate.shared";
    }
    // One directory below the manifest, which lies directly in the container. The launcher derives
    // this place from the manifest's path, so the two must keep their relative position.
    fs::path lockFile() const { return container() / "CorvaGatePromptBridge" / "CorvaGateAgent.lock"; }
    // Writes no lock file, leaving each test to choose its state. The directories named in the
    // manifest are not created, so visibility must not depend on them.
    void publishManifest() {
        fs::create_directories(container() / "CorvaGatePromptBridge");
        std::ofstream(container() / "CorvaGatePromptAgent.endpoint")
            << R"({"transport":"fileRequestResponse","requestsDirectoryPath":"/b/Requests",)"
               R"("responsesDirectoryPath":"/b/Responses"})";
    }
    // Sets no endpoint override, so promptEndpointVisible() really reads the manifest and tests
    // the lock.
    Launcher makeReal() {
        Launcher::Arguments arguments;
        arguments.environment = Environment{};
        arguments.fileManager = fileManager;
        return Launcher(std::move(arguments), collaborators());
    }
};

// Takes one manifest through the states of its lock: no file, a file nobody holds, held, and
// released again.
TEST_F(AgentLauncherLivenessTest, AManifestCountsOnlyWithALiveAgentHoldingItsLock) {
    auto launcher = makeReal();
    EXPECT_FALSE(launcher.promptEndpointVisible()) << "no manifest";

    publishManifest();
    // With no lock file to open, the question of a live agent cannot be answered, and the launcher
    // then trusts the manifest.
    EXPECT_TRUE(launcher.promptEndpointVisible()) << "no lock file: the manifest decides";

    // Neither the existence of the file nor its text counts, only whether a process holds a lock
    // on it.
    std::ofstream(lockFile()) << "1\n";
    EXPECT_FALSE(launcher.promptEndpointVisible()) << "a lock nobody holds: the agent is gone";

    {
        platform::LockHeldByChild agent(lockFile());  // as a running agent holds it
        // If the child had failed to take the lock, the checks below would fail for a reason that
        // has nothing to do with the launcher.
        ASSERT_TRUE(agent.locked());
        EXPECT_TRUE(launcher.promptEndpointVisible());
        EXPECT_EQ(launcher.ensureRegisteredIfPromptEndpointMissing(), std::nullopt);
    }
    // The manifest and the lock file are both still there; only the lock went away with the child.
    EXPECT_FALSE(launcher.promptEndpointVisible()) << "the agent ended";
}

TEST_F(AgentLauncherLivenessTest, AnUnreadableManifestIsLoggedAndCountsAsMissing) {
    fs::create_directories(container());
    // An object that is opened and never closed, so parsing fails although the file itself can be
    // read.
    std::ofstream(container() / "CorvaGatePromptAgent.endpoint") << "{";
    auto launcher = makeReal();
    EXPECT_FALSE(launcher.promptEndpointVisible());
    const auto logged = records();
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().level, LogLevel::error);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the error detail that follows is left open.
    EXPECT_EQ(
        logged.back().message.rfind("Failed to inspect the CorvaGate prompt endpoint before attempting recovery: ", 0),
        0u);
}

// Starting the agent of one home ends the agent that holds that home's lock, leaves the agent of
// another home, run from the same bundle, alone, and starts this home's agent beside it.
TEST_F(AgentLauncherLivenessTest, EndsOnlyTheAgentHoldingThisHomesLockAndStartsItsOwnBesideAnothersAgent) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock (util-linux) stands in for the agent";
    // A real binary is needed: for a script, /proc would show the shell as the running program and
    // not a file in this bundle. The copy replaces the script that makeHostBundle() wrote.
    fs::copy_file("/usr/bin/flock", agentProgramOf(host), fs::copy_options::overwrite_existing);
    // makeHostBundle() writes no property list, and the lookups below ask for agents by this
    // identifier.
    std::ofstream(agentOf(host) / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.tovrel.CorvaGate.Agent</string></dict></plist>\n";
    const fs::path otherHome = directory.path() / "other-home";
    const fs::path otherLock = otherHome / "Library/Group Containers/group.com.tovrel.CorvaGate.shared" /
                               "CorvaGatePromptBridge" / "CorvaGateAgent.lock";
    // flock creates a missing lock file but not the directories above it.
    fs::create_directories(lockFile().parent_path());
    fs::create_directories(otherLock.parent_path());

    platform::ProcRunningApplications applications;
    // Each home's agent as the kernel sees it: run from the embedded agent's bundle, whose program is
    // a copy of flock(1) here, holding that home's lock (its sleeping child does not).
    const auto agentHolding = [&](const fs::path& lock) {
        // With -o the lock is closed in the sleeping child, so it is released as soon as flock
        // ends, even if the sleep goes on. The 60 s must outlast the whole test.
        return std::vector<std::string>{agentProgramOf(host).string(), "-o", lock.string(), "/bin/sleep", "60"};
    };
    const platform::ProcessGroupUnderTest ours(agentHolding(lockFile())), theirs(agentHolding(otherLock));
    std::shared_ptr<platform::RunningApplication> ourAgent, theirAgent;
    // Both processes need a moment to start and take their locks, so the lookup is repeated until
    // each lock has a holder.
    ASSERT_TRUE(platform::eventually([&] {
        ourAgent = applications.applicationHoldingLock(Launcher::helperBundleIdentifier, lockFile());
        theirAgent = applications.applicationHoldingLock(Launcher::helperBundleIdentifier, otherLock);
        return ourAgent && theirAgent;
    }));
    // Both are agents of the bundle to the launcher's eyes; whatever else of it runs on the machine
    // (a person's own agent, another test's) is not this test's to count.
    std::vector<pid_t> listed;
    for (const auto& application : applications.runningApplications(Launcher::helperBundleIdentifier))
        listed.push_back(application->processIdentifier());
    EXPECT_THAT(listed, ::testing::IsSupersetOf({ours.pid(), theirs.pid()}));

    Launcher::Arguments arguments;
    arguments.environment = Environment{};
    arguments.fileManager = fileManager;
    auto collaborators = this->collaborators();
    collaborators.runningApplications = &applications;
    // The real opener, which asks the running applications before it starts anything; the start
    // itself is recorded.
    platform::FakeProcessInformation launcherProcess{{{"HOME", (directory.path() / "home").string()}}};
    platform::OnDemandWorkerThreads workers;
    // The opener works with the objects passed here, so they are declared before it and destroyed
    // after it. Process starts go to the recording fake, so no third agent runs.
    platform::SpawningApplicationOpener realOpener(processes, platform::InfoPropertyListBundleInformation::shared(),
                                                   applications, launcherProcess, workers);
    collaborators.applicationOpener = &realOpener;
    // The launcher waits, really, until what it ended has ended.
    collaborators.clock = &platform::SystemClock::shared();
    Launcher launcher(std::move(arguments), collaborators);
    // No manifest was published, so the endpoint counts as missing although the lock is held. The
    // launcher then finds the holder of this home's lock, ends it, and opens a new agent.
    EXPECT_EQ(launcher.launchCurrentSessionHelperIfNeeded(), kStartedInSession);
    ASSERT_EQ(processes.requests.size(), 1u) << "this home's agent is started although another home's runs";
    EXPECT_EQ(processes.requests[0].executable, agentProgramOf(host));
    // The new agent gets the environment with this home's HOME, which is what ties it to this home
    // and not to the other one.
    EXPECT_EQ(processes.requests[0].environment, launcherProcess.environment());
    EXPECT_TRUE(ourAgent->isTerminated()) << "this home's agent ended";
    EXPECT_FALSE(theirAgent->isTerminated()) << "the other home's agent runs on";
    // Being alive is not enough: the other agent must still hold its lock, and it must be the same
    // process as before.
    const auto stillHolding = applications.applicationHoldingLock(Launcher::helperBundleIdentifier, otherLock);
    ASSERT_NE(stillHolding, nullptr);
    EXPECT_EQ(stillHolding->processIdentifier(), theirAgent->processIdentifier());
}

// The agent's program really started, from a bundle laid out as installed.
TEST(AgentLauncherSpawn, StartsTheAgentProgramInItsBundleAndLeavesNoZombie) {
    platform::TemporaryDirectory directory{"agent-spawn"};
    const fs::path out = directory.path() / "out";
    // The stub writes one file per fact and its process identifier last. Field 6 of
    // /proc/<pid>/stat is the session; splitting at blanks works because the program's name
    // contains none.
    const fs::path host = makeHostBundle(directory.path(), "CorvaGate", true,
                                         "#!/bin/sh\n"
                                         "pwd > \"$STUB_OUT.cwd\"\n"
                                         "printf '%s' \"$CORVAGATE_AGENT_AUTOMATION_RESPONSE\" > \"$STUB_OUT.env\"\n"
                                         "readlink /proc/$$/fd/0 > \"$STUB_OUT.stdin\"\n"
                                         "cut -d' ' -f6 /proc/$$/stat > \"$STUB_OUT.sid\"\n"
                                         "echo $$ > \"$STUB_OUT.pid\"\n");
    platform::FakeLoginItemService loginItems;
    platform::FakeRunningApplications running;
    platform::FakeApplicationOpener opener;
    platform::PosixSpawnProcessLauncher processes;
    Launcher::Arguments arguments;
    // STUB_OUT lacks the CORVAGATE_ prefix and reaches the stub only because the child gets the
    // whole environment. PATH is there for readlink and cut.
    arguments.environment = Environment{{"CORVAGATE_AUTOMATION_BRIDGE", "1"},
                                        {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-session"},
                                        {"STUB_OUT", out.string()},
                                        {"PATH", "/usr/bin:/bin"}};
    Launcher launcher(arguments, {&loginItems,
                                  &running,
                                  &opener,
                                  &processes,
                                  &platform::SystemClock::shared(),
                                  {},
                                  host,
                                  std::make_shared<platform::CapturingLogSink>()});
    const auto message = launcher.registerIfAppropriate();
    // Stops the test before the message is dereferenced.
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("with PID "), std::string::npos) << *message;

    // The stub ends at once; the reaper collects it.
    const auto deadline = std::chrono::steady_clock::now() + platform::generousWait;
    // Both conditions are needed: the shell creates the .pid file before echo fills it, so only a
    // child that has ended and been collected guarantees its content.
    while ((processes.unreapedChildCount() > 0 || !fs::exists(fs::path(out.string() + ".pid"))) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(processes.unreapedChildCount(), 0u);
    const auto read = [&](const char* suffix) {
        std::string text = platform::readWholeFile(out.string() + suffix);
        // Removes the one newline that pwd, readlink, cut and echo add; the printf output has none
        // and stays as it is.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    // The shell gets no PWD and so reports the physical path; canonical() resolves links in the
    // temporary directory's path to match it.
    EXPECT_EQ(fs::path(read(".cwd")), fs::canonical(agentOf(host) / "Contents"));
    EXPECT_EQ(read(".env"), "allow-session");
    // The child must not share the standard input of the program that started it.
    EXPECT_EQ(read(".stdin"), "/dev/null");
    // A session carries the identifier of its leader, so the two numbers are equal only if the
    // child started its own session.
    EXPECT_EQ(read(".sid"), read(".pid")) << "the child leads a session of its own";
    const pid_t pid = std::stoi(read(".pid"));
    // A zombie would make this return the identifier, and a running child 0. With ECHILD the
    // kernel no longer knows such a child, so its status has already been collected.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace corvagate
