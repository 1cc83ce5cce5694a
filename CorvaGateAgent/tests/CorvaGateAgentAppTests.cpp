/*
 * Builds the complete agent application in the test process, with fakes for the desktop, the user
 * and the process, and checks what it does from construction to shutdown. Each test takes a set of
 * services from the fixture, adjusts it if needed and hands it to the app, whose constructor
 * already starts the agent. The fixture keeps raw pointers to the fake window and tray item that
 * the app owns, so they may be used only while the app lives. Results are read from those fakes,
 * from the captured log and from the files in a temporary container directory.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include "AgentTestSupport.hpp"
#include "CorvaGateAgent/CorvaGateAgentApp.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "platform/main-thread/QtMainExecutor.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakePromptWindow.hpp"
#include "testing/FakeStatusItem.hpp"
#include "testing/FakeUserDefaults.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"

namespace corvagate {
namespace {

// Qt allows one application object per process, so the first test to get here creates it and it is
// never deleted. QApplication keeps references to argc and argv for its whole life, hence the
// statics. The platform must be set before construction, and the final 0 keeps a QT_QPA_PLATFORM
// the caller has already set.
void ensureApplication() {
    if (QApplication::instance() != nullptr) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "agent_app_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// The app is a local of each test body, so it is destroyed before the fixture members that its
// services point to. A new fake added here is safe to hand over by pointer for the same reason.
class AgentAppTest : public ::testing::Test {
protected:
    AgentAppTest() {
        ensureApplication();
        platform::setDefaultLogSink(log);
        groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", directory.path() / "container");
        // These pointers have to be set before services() runs, because it copies fileManager into
        // two places and later changes to this member would not reach the copies.
        fileManager.processInformation = &process;
        fileManager.groupContainer = &groupContainer;
        fileManager.consoleUser = &consoleUser;
    }
    // The default sink is shared by the whole process, so it is taken out again before the next
    // fixture installs its own.
    ~AgentAppTest() override { platform::setDefaultLogSink(nullptr); }

    CorvaGateAgentApp::Services services() {
        CorvaGateAgentApp::Services result;
        result.mainExecutor = &main;
        result.processInformation = &process;
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // a test that connects must ask the service host which port it got.
        result.loopbackPort = 0;
        result.fileManager = fileManager;
        result.coordinator.userDefaults = &defaults;
        result.coordinator.ruleSnapshotStore = RuleSnapshotStore(directory.path() / "RuleSnapshot.json");
        result.coordinator.fileManager = fileManager;
        // Runs only if the app really builds its window, so `window` stays null when startup stops
        // before that point. The raw pointer is noted before ownership passes to the caller.
        result.buildPromptWindow = [this](AgentPromptCoordinator&) {
            auto built = std::make_unique<platform::FakePromptWindow>();
            window = built.get();
            return built;
        };
        // Unlike the window, the item exists as soon as services() is called, so `statusItem` can
        // be queried even when the app starts nothing.
        auto item = std::make_unique<platform::FakeStatusItem>();
        statusItem = item.get();
        result.statusItem = std::move(item);
        result.openStatusView = [this](AgentPromptCoordinator&, const CorvaGateFeatureFlags&) { ++statusViewsOpened; };
        // Records the status instead of ending the process. The app's constructor therefore
        // returns to the test, which can then look at what was left unstarted.
        result.exitProcess = [this](int status) { exitStatus = status; };
        return result;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : log->records()) result.push_back(record.message);
        return result;
    }

    // Gives the index of the first message that begins with the prefix, or the number of messages
    // when there is none. With five messages and no match the result is 5, so "less than
    // messages().size()" means that the line was logged.
    std::size_t position(const std::string& prefix) const {
        const auto all = messages();
        const auto found = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
        return static_cast<std::size_t>(found - all.begin());
    }

    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    platform::QtMainExecutor main;
    platform::TemporaryDirectory directory{"agent-app"};
    platform::FakeUserDefaults defaults;
    platform::FakeProcessInformation process;
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    SharedContainerFileManager fileManager;
    platform::FakePromptWindow* window = nullptr;
    platform::FakeStatusItem* statusItem = nullptr;
    int statusViewsOpened = 0;
    // Empty means that the app never asked to exit, which differs from asking to exit with status
    // 0.
    std::optional<int> exitStatus;
};

TEST_F(AgentAppTest, StartsInOrderAndTheTrayFollowsTheQueue) {
    CorvaGateAgentApp app(services());
    EXPECT_FALSE(exitStatus.has_value());
    EXPECT_TRUE(app.isRunning());
    EXPECT_LT(position("Launching CorvaGate agent login-item helper. verboseLogging=false"),
              position("Starting the CorvaGate agent prompt window presenter."));
    ASSERT_NE(window, nullptr) << "the presenter builds the window at start";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->activationPolicy(), platform::ActivationPolicy::accessory);

    EXPECT_TRUE(statusItem->isShown());
    EXPECT_EQ(statusItem->title(), "CorvaGate Agent");
    EXPECT_EQ(statusItem->symbol(), "shield");
    // The request numbered 1 carries the identifier uuidNumber(1), which is how the cancellation
    // below finds it.
    app.coordinator().receivePrompt(testing::makeRequest(1), [](auto, auto) {});
    EXPECT_EQ(statusItem->symbol(), "shield.lefthalf.filled");
    statusItem->click();
    EXPECT_EQ(statusViewsOpened, 1);
    app.coordinator().cancelPrompt(testing::uuidNumber(1));
    EXPECT_EQ(statusItem->symbol(), "shield");

    // The service host published its session, and shutting down takes it away again.
    const auto container = directory.path() / "container";
    // The session directory is named after this run's identifier, so the path is worked out while
    // the host is still up.
    const auto session = container / "CorvaGatePromptBridge" / app.serviceHost().sessionIdentifier();
    EXPECT_TRUE(std::filesystem::exists(container / "CorvaGatePromptAgent.endpoint"));
    EXPECT_TRUE(std::filesystem::is_directory(session / "Requests"));
    app.shutdown();
    EXPECT_FALSE(std::filesystem::exists(container / "CorvaGatePromptAgent.endpoint"));
    EXPECT_FALSE(std::filesystem::exists(container / "PromptAgentStatus.json"));
    EXPECT_FALSE(std::filesystem::exists(session));
}

// At login the panel may start after the agent: the tray item shows once a tray appears, and
// works as one shown at start.
TEST_F(AgentAppTest, ShowsTheTrayItemOnceATrayAppears) {
    auto started = services();
    auto item = std::make_unique<platform::FakeStatusItem>(/*available=*/false);
    statusItem = item.get();
    // This assignment destroys the item that services() made, so `statusItem` was pointed at the
    // replacement first.
    started.statusItem = std::move(item);
    CorvaGateAgentApp app(std::move(started));
    EXPECT_FALSE(statusItem->isShown());
    EXPECT_LT(position("The desktop offers no tray; the CorvaGate agent runs without its tray item."),
              messages().size());

    // Queued while no tray exists: a tray item that only reacted to later queue changes would come
    // up with the plain shield.
    app.coordinator().receivePrompt(testing::makeRequest(1), [](auto, auto) {});
    statusItem->becomeAvailable();
    EXPECT_TRUE(statusItem->isShown());
    EXPECT_EQ(statusItem->title(), "CorvaGate Agent");
    EXPECT_EQ(statusItem->symbol(), "shield.lefthalf.filled") << "the queue as it is when the tray appears";
    statusItem->click();
    EXPECT_EQ(statusViewsOpened, 1);
    app.coordinator().cancelPrompt(testing::uuidNumber(1));
    EXPECT_EQ(statusItem->symbol(), "shield");
    app.shutdown();
}

TEST_F(AgentAppTest, ASecondAgentLogsItsLaunchAndExitsWithoutStartingAnything) {
    // Takes the instance lock in the same container that the app will use, and holds it until
    // after the app is gone.
    CorvaGateAgentSingleInstanceGuard running(fileManager, std::nullopt);
    ASSERT_TRUE(running.shouldActivateCurrentInstance());
    CorvaGateAgentApp app(services());
    EXPECT_EQ(exitStatus, 0);
    EXPECT_FALSE(app.isRunning());
    EXPECT_LT(position("Launching CorvaGate agent login-item helper."), messages().size());
    EXPECT_EQ(window, nullptr) << "no window built";
    EXPECT_FALSE(statusItem->isShown());
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "container" / "CorvaGatePromptAgent.endpoint"))
        << "the service host is not started";
}

// Waits on the main thread, running its events, until `done` holds; fails after a generous bound
// only so that a broken agent fails the test instead of hanging it.
bool runEventsUntil(const std::function<bool()>& done) {
    // Work handed to the main thread runs only while events are processed, so a plain sleep here
    // would wait for something that cannot happen. The condition is tested before the deadline, so
    // one that comes true late still counts.
    const auto giveUp = std::chrono::steady_clock::now() + platform::generousWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A logout with a prompt unanswered: the agent stops while a filter's connection waits on its
// listener for the user's answer. Run under the sanitizers, a reply or a socket that outlives the
// bridge queue it belongs to shows as a use after free.
TEST_F(AgentAppTest, StopsCleanlyWhileAPromptWaitsOnTheLoopbackListener) {
    // Held by pointer so that the agent can be destroyed in mid-test while the client's socket
    // stays open.
    auto app = std::make_unique<CorvaGateAgentApp>(services());
    std::optional<platform::InetSocketAddress> listening;
    ASSERT_TRUE(runEventsUntil([&] { return (listening = app->serviceHost().loopbackListenerAddress()).has_value(); }));

    platform::TestSocket client(platform::TestSocket::Role::tcpClient, "127.0.0.1");
    ASSERT_TRUE(client.connectTo("127.0.0.1", listening->port));
    const std::string frame = encodeLoopbackFrame(encodeJsonCompact(
        CorvaGatePromptBridgeRequestEnvelope{testing::makeRequest(1), Timestamp{std::chrono::seconds{0}}}));
    // With MSG_NOSIGNAL a connection closed by the agent shows up as a failed assertion instead of
    // a SIGPIPE that kills the test program.
    ASSERT_EQ(::send(client.descriptor(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    // Once the prompt is queued, the connection is known to be waiting for an answer, which is the
    // state the shutdown has to meet.
    ASSERT_TRUE(runEventsUntil([&] { return app->coordinator().activePrompts().value().size() == 1; }));

    app->shutdown();
    app.reset();
    std::string received;
    // Asks for a single byte, so even the start of a reply would fail the test.
    EXPECT_FALSE(platform::receiveExactly(client.descriptor(), received, 1)) << "the connection ends unanswered";
}

TEST_F(AgentAppTest, FindsTheSharedContainerInItsOwnHomeNotTheConsoleUsers) {
    const auto home = directory.path() / "home";
    std::filesystem::create_directory(home);
    process.setVariable("HOME", home.string());
    consoleUser.setHomeDirectory((directory.path() / "console").string());
    platform::FakeGroupContainer noGroupContainer;
    // The file manager was copied into both the app's and the coordinator's services, so both
    // copies must lose the group container; otherwise the two would look in different places.
    auto withoutGroupContainer = services();
    withoutGroupContainer.fileManager.groupContainer = &noGroupContainer;
    withoutGroupContainer.coordinator.fileManager.groupContainer = &noGroupContainer;

    CorvaGateAgentApp app(std::move(withoutGroupContainer));
    const auto container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    EXPECT_TRUE(std::filesystem::exists(container / "CorvaGatePromptAgent.endpoint"));
    EXPECT_TRUE(std::filesystem::exists(container / "CorvaGatePromptBridge" / "CorvaGateAgent.lock"));
    EXPECT_EQ(app.coordinator().endpointPath().value(), (container / "CorvaGatePromptAgent.endpoint").string());
    // The test never creates this directory, so its presence would mean that the agent had written
    // to the console user's home.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "console"));
    app.shutdown();
}

}  // namespace
}  // namespace corvagate
