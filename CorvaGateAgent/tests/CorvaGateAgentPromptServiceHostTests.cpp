/*
 * Takes the prompt service host through start, status changes and shutdown, checking what it
 * leaves on disk and what the coordinator is told. A status change updates the host's record, is
 * posted to the main executor for the coordinator, and queues a write of the status file; many
 * tests compare these three places. The queues and the clock are moved by hand, so a test can stop
 * between a change and its effects. The harness fields that choose fakes and queues have to be set
 * before makeHost() or started() builds the host.
 */
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "CorvaGateAgent/tests/ServiceHostTestSupport.hpp"
#include "platform/base/FileLock.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/ManualClock.hpp"
#include "testing/StaleTemporaries.hpp"

namespace corvagate {
namespace {

using Host = CorvaGateAgentPromptServiceHost;
using Access = CorvaGateAgentPromptServiceHostTestAccess;
using testing::Environment;
using testing::makeBareRequest;
using testing::makeRequest;
using testing::ServiceHostHarness;
using testing::uuidNumber;

// The harness's main executor, except that the first task queued after holdNextPost() waits until
// release(): a publisher delayed between its status change and its post to the main executor.
class HeldPostExecutor final : public platform::Executor {
public:
    // Keeps a reference, so the wrapped executor must outlive this one.
    explicit HeldPostExecutor(platform::Executor& inner) : inner_(inner) {}

    // Arms a single hold; the next async() uses it up, and posts after that one pass straight
    // through.
    void holdNextPost() {
        std::lock_guard guard(mutex_);
        holdNext_ = true;
    }
    // Call this before release(). If release() came first, the poster would set holding_
    // afterwards and wait for a release that has already happened.
    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

    void async(platform::Task task) override {
        {
            std::unique_lock lock(mutex_);
            // Testing and clearing the flag under the lock lets just one poster claim the hold,
            // even when several post at once.
            if (std::exchange(holdNext_, false)) {
                holding_ = true;
                changed_.notify_all();
                // The wait gives up the mutex, so other threads can still post while this one is
                // held.
                changed_.wait(lock, [&] { return !holding_; });
            }
        }
        // Outside the locked block, so the inner executor is not entered with the mutex held.
        inner_.async(std::move(task));
    }
    // Delayed, synchronous and repeating work is passed on unchanged; holdNextPost() affects
    // async() alone.
    void asyncAfter(platform::Duration delay, platform::Task task) override {
        inner_.asyncAfter(delay, std::move(task));
    }
    void sync(platform::Task task) override { inner_.sync(std::move(task)); }
    platform::RepeatingTimer scheduleRepeating(platform::Duration firstFire, platform::Duration interval,
                                               platform::Task task) override {
        return inner_.scheduleRepeating(firstFire, interval, std::move(task));
    }
    bool isCurrent() const override { return inner_.isCurrent(); }

private:
    platform::Executor& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false;
    bool holding_ = false;
};

TEST(CorvaGateAgentPromptServiceHost, StartPublishesTheSessionAndShutdownLeavesNothing) {
    ServiceHostHarness harness;
    auto& host = harness.makeHost();
    EXPECT_TRUE(ServiceHostHarness::filesBelow(harness.directory.path()).empty()) << "creation writes nothing";

    harness.started();
    const std::string session = host.sessionIdentifier();
    EXPECT_EQ(ServiceHostHarness::filesBelow(harness.container()),
              (std::vector<std::string>{"CorvaGatePromptAgent.endpoint", "PromptAgentStatus.json"}));
    for (const auto& directory : {harness.sessionsPath() / session, harness.requests(), harness.responses()}) {
        // Requests and responses pass through these directories, so their mode admits the owner
        // and nobody else; the two files below are likewise owner-only.
        EXPECT_EQ(harness.modeOf(directory), 0700u) << directory;
    }
    EXPECT_EQ(harness.modeOf(harness.manifestPath()), 0600u);
    EXPECT_EQ(harness.modeOf(harness.statusPath()), 0600u);

    const auto manifest = harness.readJson<CorvaGatePromptListenerRecord>(harness.manifestPath());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->transport, CorvaGatePromptBridgeTransportKind::fileRequestResponse);
    EXPECT_FALSE(manifest->machServiceName);
    // Both paths run through a directory named after the session, so two launches do not share
    // their request files.
    EXPECT_EQ(manifest->requestsDirectoryPath->str(), (harness.sessionsPath() / session / "Requests").string());
    EXPECT_EQ(manifest->responsesDirectoryPath->str(), (harness.sessionsPath() / session / "Responses").string());
    EXPECT_EQ(manifest->sessionIdentifier->str(), session);

    const auto status = harness.statusFile();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, host.currentStatus()) << "the file holds the latest record";
    // listenerReady goes with the published manifest, that is, with the file bridge. The loopback
    // listener has a flag of its own, false here because the harness was given no network.
    EXPECT_TRUE(status->listenerReady && status->manifestPublished);
    EXPECT_FALSE(status->loopbackListenerReady);
    EXPECT_EQ(status->statusText.str(), Host::manifestPublishedListenerPendingStatus);
    EXPECT_EQ(harness.onMain([&] { return harness.get().listenerStatus().value(); }),
              Host::manifestPublishedListenerPendingStatus);

    // A second start adds no timer, subscription or publication.
    const auto pending = harness.bridge.pendingCount();
    const auto subscribers = harness.onMain([&] { return harness.get().activePrompts().subscriberCount(); });
    const auto updatedAt = host.currentStatus().updatedAt;
    // The clock moves first: a second publication would carry a later time and show in updatedAt.
    harness.clock.advance(std::chrono::seconds(1));
    harness.onMain([&] { host.start(); });
    EXPECT_EQ(harness.bridge.pendingCount(), pending);
    EXPECT_EQ(harness.onMain([&] { return harness.get().activePrompts().subscriberCount(); }), subscribers);
    EXPECT_EQ(host.currentStatus().updatedAt, updatedAt);

    harness.onMain([&] { host.shutdown(); });
    // Lets the bridge queue work off what shutdown left on it before the disk is examined.
    harness.tick();
    EXPECT_TRUE(ServiceHostHarness::filesBelow(harness.container()).empty());
    EXPECT_FALSE(std::filesystem::exists(harness.sessionsPath() / session));
    // A repeating timer that had not been cancelled would still be counted as pending.
    EXPECT_EQ(harness.bridge.pendingCount(), 0u) << "the poll stopped";
}

TEST(CorvaGateAgentPromptServiceHost, StartRemovesTheStaleTemporariesOfItsDocuments) {
    ServiceHostHarness harness;
    // Planted before the host exists, since the sweep belongs to its start. Besides the leftovers
    // there is the temporary of a write under way, which has to survive.
    const platform::StaleTemporaries temporaries(harness.container(), {"RuleSnapshot.json", "PromptAgentStatus.json"});
    harness.makeHost();
    harness.started();
    EXPECT_EQ(temporaries.left(), std::vector<std::filesystem::path>{});
    EXPECT_TRUE(temporaries.writeUnderWayKept());
}

TEST(CorvaGateAgentPromptServiceHost, StatusTextFollowsManifestAndListenerState) {
    // What the loopback network does when the host asks it for a listener.
    enum class Listener { noNetwork, ready, portInUse };
    struct Case {
        Environment environment;
        // False leaves the group container unresolvable: no manifest can be published and nothing
        // may be written.
        bool container;
        Listener listener;
        std::string_view text;
        bool manifestPublished;
        bool listenerReady;
        // The start of the one listener message this case must log; the loop at the end checks
        // that the other three are absent.
        std::string_view logged;
    };
    // The switch takes exactly "1". The rows with " 1" and "true" end up listening.
    const Environment disabled{{"CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER", "1"}};
    constexpr std::string_view cannotMake = "Failed to initialize the loopback prompt listener: ";
    constexpr std::string_view listening = "Listening for loopback prompt requests on 127.0.0.1:";
    constexpr std::string_view failed = "Failed to start the loopback prompt listener: Address already in use";
    constexpr std::string_view skipped = "Skipping the loopback prompt listener";
    // The status says why too: the main application cannot read the log.
    const std::string why =
        "It cannot listen on 127.0.0.1:0: " + std::make_error_code(std::errc::address_in_use).message() +
        ". It tries again every 5 seconds.";
    // A failed listener adds its reason to the fixed text, and the fixed text depends on the
    // manifest: with a container it is manifestListenerFailedStatus, without one degradedStatus.
    const std::string failedWithManifest = std::string(Host::manifestListenerFailedStatus) + " " + why;
    const std::string failedWithoutManifest = std::string(Host::degradedStatus) + " " + why;
    // The text follows from two facts, whether the manifest was published and what became of the
    // listener. Without a container but with an open listener, for example, the result is
    // listenerOnlyStatus, manifestPublished false and listenerReady true.
    const Case cases[] = {
        {{}, true, Listener::noNetwork, Host::manifestPublishedListenerPendingStatus, true, false, cannotMake},
        {disabled, true, Listener::ready, Host::manifestPublishedListenerDisabledStatus, true, false, skipped},
        {{{"CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER", " 1"}},
         true,
         Listener::ready,
         Host::readyStatus,
         true,
         true,
         listening},
        {{{"CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER", "true"}},
         true,
         Listener::ready,
         Host::readyStatus,
         true,
         true,
         listening},
        {{}, false, Listener::noNetwork, Host::manifestUnavailableStatus, false, false, cannotMake},
        {{}, true, Listener::ready, Host::readyStatus, true, true, listening},
        {{}, false, Listener::ready, Host::listenerOnlyStatus, false, true, listening},
        {{}, true, Listener::portInUse, failedWithManifest, true, false, failed},
        {{}, false, Listener::portInUse, failedWithoutManifest, false, false, failed},
    };
    for (const auto& c : cases) {
        ServiceHostHarness harness(c.environment);
        if (!c.container) harness.groupContainer = platform::FakeGroupContainer{};
        // The disabled rows get a working network as well, so it is the environment that keeps
        // them from listening and not a lack of sockets.
        if (c.listener != Listener::noNetwork) harness.loopbackNetwork = &harness.network;
        if (c.listener == Listener::portInUse) {
            harness.network.failListening(platform::InetSocketAddress::ipv4({127, 0, 0, 1}, 0),
                                          std::make_error_code(std::errc::address_in_use));
        }
        auto& host = harness.makeHost();
        // Building the host sets the starting text; the table's text applies once it has started.
        EXPECT_EQ(host.currentStatus().statusText.str(), Host::startingStatus);
        harness.started();

        const auto status = host.currentStatus();
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.logged));
        EXPECT_EQ(status.statusText.str(), c.text);
        EXPECT_EQ(status.manifestPublished, c.manifestPublished);
        // Compared with manifestPublished on purpose: in these rows the flag follows the manifest,
        // even where the loopback listener failed.
        EXPECT_EQ(status.listenerReady, c.manifestPublished);
        EXPECT_EQ(status.loopbackListenerReady, c.listenerReady);
        EXPECT_EQ(host.loopbackListenerAddress().has_value(), c.listenerReady);
        EXPECT_EQ(harness.onMain([&] { return harness.get().listenerStatus().value(); }), c.text);
        EXPECT_EQ(harness.countMessages(c.logged), 1u);
        for (const auto other : {cannotMake, listening, failed, skipped}) {
            if (other != c.logged) {
                EXPECT_EQ(harness.countMessages(other), 0u) << other;
            }
        }
        if (!c.container) {
            EXPECT_EQ(harness.countMessages("Failed to resolve the CorvaGate prompt bridge directories."), 1u);
            // With no manifest there is no request directory to poll, so the queue holds at most
            // one entry, the retry after a port in use.
            EXPECT_EQ(harness.bridge.pendingCount(), c.listener == Listener::portInUse ? 1u : 0u)
                << "no poll without a manifest, only the listener's next try";
            EXPECT_TRUE(ServiceHostHarness::filesBelow(harness.directory.path()).empty());
        }
    }
}

TEST(CorvaGateAgentPromptServiceHost, FailedStatusWriteStillReachesTheCoordinatorAndIsRetriedByTheNextChange) {
    ServiceHostHarness harness;
    // Fails the atomic write of this one path. The manifest is still published, as the status text
    // below shows.
    harness.fileSystem.injectError(platform::FileOperation::writeAtomically, harness.statusPath(), EACCES);
    auto& host = harness.started();
    EXPECT_FALSE(harness.statusFile());
    // At least once, because how many status writes a start attempts is not fixed here.
    EXPECT_GE(harness.countMessages("Failed to persist the prompt-agent status snapshot: "), 1u);
    // The coordinator gets the text through the main executor, not from the file, so a failed
    // write does not hold it back.
    EXPECT_EQ(harness.onMain([&] { return harness.get().listenerStatus().value(); }),
              Host::manifestPublishedListenerPendingStatus);

    harness.fileSystem.clearInjectedErrors();
    // Any status change queues a write of the whole current record, so this one also makes up for
    // what the failed write should have stored.
    Access::publishLoopbackListenerReady(host);
    harness.settle();
    ASSERT_TRUE(harness.statusFile());
    EXPECT_EQ(harness.statusFile()->statusText.str(), Host::readyStatus);
}

TEST(CorvaGateAgentPromptServiceHost, StatusWritesCoalesceAndTheLatestRecordLandsLast) {
    ServiceHostHarness harness;
    auto& host = harness.started();
    // The starting count includes entries such as the poll, so just the increase is compared.
    const auto queued = harness.bridge.pendingCount();
    Access::publishLoopbackListenerFailed(host);
    Access::publishLoopbackListenerReady(host);
    // Two changes in a row add one entry, and the file then holds the second, so the single write
    // must carry the latest record and not the one that caused it.
    EXPECT_EQ(harness.bridge.pendingCount(), queued + 1) << "one write for the burst";
    harness.bridge.runReady();
    EXPECT_EQ(harness.statusFile(), host.currentStatus());
    EXPECT_EQ(harness.statusFile()->statusText.str(), Host::readyStatus);
}

TEST(CorvaGateAgentPromptServiceHost, TheCoordinatorShowsTheLatestStatusTextWhenAnEarlierPostArrivesLast) {
    ServiceHostHarness harness;
    // The host has to be given this wrapper before started() creates it, or its posts would go
    // straight to the harness's executor.
    HeldPostExecutor main(harness.main);
    harness.hostMain = &main;
    auto& host = harness.started();

    main.holdNextPost();
    // Needs its own thread: the held post blocks inside async(), and on the test thread nothing
    // would be left to release it.
    std::thread earlier([&] { Access::publishLoopbackListenerReady(host); });
    main.waitUntilHeld();
    // Status changes in the order ready, failed, but the posts arrive as failed, ready. If a post
    // carried its own text, the coordinator would end on ready; it has to fetch the current text
    // when it runs.
    Access::publishLoopbackListenerFailed(host);
    main.release();
    // Joined before settling, so the late post is already in the inner executor when the queues
    // run.
    earlier.join();
    harness.settle();

    EXPECT_EQ(host.currentStatus().statusText.str(), Host::manifestListenerFailedStatus);
    EXPECT_EQ(harness.statusFile()->statusText.str(), Host::manifestListenerFailedStatus);
    EXPECT_EQ(harness.onMain([&] { return harness.get().listenerStatus().value(); }),
              Host::manifestListenerFailedStatus);
    // `main` was declared after the harness and is destroyed before it, while the host inside the
    // harness still refers to it; so the host is shut down and destroyed here.
    harness.onMain([&] { host.shutdown(); });
    harness.host.reset();  // before the executor it was given
}

TEST(CorvaGateAgentPromptServiceHost, StatusWritesRunOnTheStatusQueueAndNoneLandsAfterShutdown) {
    ServiceHostHarness harness;
    // Gives the status writes a queue of their own, which the test runs separately from the bridge
    // queue.
    harness.statusQueue = &harness.statusWrites;
    auto& host = harness.started();
    EXPECT_FALSE(harness.statusFile()) << "nothing is written on the bridge queue";
    harness.statusWrites.runReady();
    EXPECT_EQ(harness.statusFile(), host.currentStatus());

    // Queues a write that is still waiting when shutdown removes the file; the queue runs
    // afterwards, and the late write must notice that the host has ended.
    Access::publishLoopbackListenerReady(host);
    harness.onMain([&] { host.shutdown(); });
    harness.settle();
    harness.statusWrites.runReady();
    EXPECT_FALSE(harness.statusFile()) << "the write queued before shutdown does not bring the file back";
}

TEST(CorvaGateAgentPromptServiceHost, StatusDescribesTheQueueInOrder) {
    ServiceHostHarness harness;
    auto& host = harness.started();
    EXPECT_FALSE(host.currentStatus().activePrompt);
    EXPECT_EQ(host.currentStatus().activePromptCount, 0);

    FlowPromptRequest noProcess = makeBareRequest(3);  // no host, no port, no process
    FlowPromptRequest emptyBundle = makeRequest(2, "cdn.vendor.test", 8443, "");
    ProcessNode emptyBundleNode = *emptyBundle.context.matchedNode();
    // The bundle identifier is present but empty, which must count as none: the title checked
    // below is "curl" and not a blank.
    emptyBundleNode.identity.bundleID = Text("");
    emptyBundle.context.matchedProcessNode = emptyBundleNode;
    std::vector<testing::ReplyRecord> replies;
    harness.receive(makeRequest(1), replies);
    harness.receive(emptyBundle, replies);
    harness.receive(noProcess, replies);
    harness.settle();

    auto status = host.currentStatus();
    EXPECT_EQ(status.activePromptCount, 3);
    ASSERT_EQ(status.queuedPrompts.size(), 3u);
    ASSERT_TRUE(status.activePrompt);
    // Counts the active prompt too: one shown and two behind it make 3.
    EXPECT_EQ(status.activePrompt->queueCount, 3);
    const auto& first = status.queuedPrompts[0];
    // The active prompt is the head of the queue with a count added, so its shared fields must
    // equal those of the first queued entry.
    EXPECT_EQ((PromptAgentQueuedPromptSnapshot{status.activePrompt->promptID, status.activePrompt->host,
                                               status.activePrompt->port, status.activePrompt->processDisplayTitle,
                                               status.activePrompt->previewText}),
              first);
    EXPECT_EQ(first.host.str(), "api.vendor.test");
    EXPECT_EQ(first.port, 443);
    EXPECT_EQ(status.queuedPrompts[1].processDisplayTitle.str(), "curl");
    // The bare request has neither host nor process, so the snapshot fills in fixed words, while
    // the port simply stays empty.
    EXPECT_EQ(status.queuedPrompts[2].host.str(), "unknown-host");
    EXPECT_FALSE(status.queuedPrompts[2].port);
    EXPECT_EQ(status.queuedPrompts[2].processDisplayTitle.str(), "Unknown Process");
    EXPECT_EQ(harness.statusFile(), status);

    // The previews: the suggested rule when one can be built, else the preset's temporary action.
    const auto sessions = harness.onMain([&] { return harness.get().activePrompts().value(); });
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // The expected text is built from the same suggestion the session offers: action, scope
        // and rule name, separated by spaces.
        const auto rule = sessions[i].suggestedRule();
        const std::string expected = rule ? std::string(rawValue(rule->action)) + " " +
                                                std::string(rawValue(rule->scope)) + " " + rule->name.str()
                                          : "Temporary allow decision";
        EXPECT_EQ(status.queuedPrompts[i].previewText.str(), expected) << i;
    }
    harness.onMain([&] {
        // value() is copied from, so changing the session alone has no effect;
        // updatePromptSession() puts the altered copy back and triggers the new status.
        auto session = harness.get().activePrompts().value()[2];
        session.selectedPreset = AgentPromptDecisionPreset::blockOnce;
        harness.get().updatePromptSession(session);
    });
    harness.settle();
    // The preset shows through where no rule can be suggested, and there blockOnce reads as a
    // drop.
    if (!sessions[2].suggestedRule()) {
        EXPECT_EQ(host.currentStatus().queuedPrompts[2].previewText.str(), "Temporary drop decision");
    }

    harness.onMain([&] { harness.get().resolvePrompt(uuidNumber(1), AgentPromptDecisionPreset::allowOnce); });
    harness.settle();
    status = host.currentStatus();
    ASSERT_TRUE(status.activePrompt);
    // Resolving the head moves the next prompt up: prompt 2 is now active, and 3 - 1 leaves a
    // count of 2.
    EXPECT_EQ(status.activePrompt->promptID, uuidNumber(2));
    EXPECT_EQ(status.activePrompt->queueCount, 2);

    harness.onMain([&] { harness.get().setPromptWindowVisible(true); });
    harness.settle();
    EXPECT_TRUE(host.currentStatus().promptWindowVisible);
}

TEST(CorvaGateAgentPromptServiceHost, ShutdownRemovesOnlyItsOwnManifestAndStartPrunesOnlyDeadSessions) {
    ServiceHostHarness harness;
    const auto dead = harness.sessionsPath() / "DEAD";
    const auto live = harness.sessionsPath() / "LIVE";
    for (const auto& session : {dead, live}) {
        ASSERT_FALSE(harness.fileSystem.createDirectories(session / "Requests"));
    }
    std::error_code error;
    const platform::Directory liveDirectory = harness.fileSystem.openDirectory(live, error);
    // A lock on the session directory is what marks a session as running. This one is held until
    // the test ends, so LIVE counts as in use, while nobody holds DEAD.
    auto liveLock = platform::FileLock::tryLockDescriptor(liveDirectory.descriptor(), error);
    ASSERT_TRUE(liveLock) << error.message();

    // An agent that starts in the dead session's directory while it is being removed finds it
    // locked: the lock that proved it dead is still held.
    std::vector<std::error_code> lateLocks;
    harness.hostFileSystem.beforeTreeRemoval = [&](const std::filesystem::path& path) {
        // The hook fires for other trees too; the probe concerns the dead session alone.
        if (path.filename() != "DEAD") return;
        std::error_code openError;
        const platform::Directory directory = harness.fileSystem.openDirectory(path, openError);
        ASSERT_FALSE(openError) << openError.message();
        std::error_code lockError;
        const auto late = platform::FileLock::tryLockDescriptor(directory.descriptor(), lockError);
        lateLocks.push_back(lockError);
    };

    auto& host = harness.started();
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live / "Requests"));
    // One entry shows that the hook ran once for DEAD, and its error that the lock was refused
    // because another holder had it.
    EXPECT_EQ(lateLocks, std::vector<std::error_code>{std::error_code(EWOULDBLOCK, std::system_category())});
    // The hook refers to lateLocks, a local that is destroyed before the harness, so it is taken
    // out once it has served.
    harness.hostFileSystem.beforeTreeRemoval = nullptr;

    // A later launch published its own manifest meanwhile: it stays.
    const auto other = CorvaGatePromptListenerRecord::fileRequestResponseRecord(
        Text((live / "Requests").string()), Text((live / "Responses").string()), Text("LIVE"));
    harness.writeText(harness.manifestPath(), encodeJsonCompact(other));
    harness.onMain([&] { host.shutdown(); });
    EXPECT_EQ(harness.readJson<CorvaGatePromptListenerRecord>(harness.manifestPath()), other);
    // The session directory does belong to this host and goes, even though the manifest stays.
    EXPECT_FALSE(std::filesystem::exists(harness.sessionsPath() / host.sessionIdentifier()));
}

TEST(CorvaGateAgentPromptServiceHost, StartEndsTheSessionRulesOfAnEarlierLoginSession) {
    ServiceHostHarness harness;
    auto rule = [](int n, RuleScope scope, RuleOrigin origin) {
        Rule made;
        made.id = uuidNumber(n);
        made.name = Text("rule " + std::to_string(n));
        made.scope = scope;
        made.origin = origin;
        return made;
    };
    // The three rules differ in one respect each: rule 1 is session-scoped and came from a prompt,
    // rule 2 is persistent, rule 3 is session-scoped but made by hand. Both conditions must hold
    // for removal, so rule 1 alone goes.
    const RuleSnapshotEnvelope stored{
        platform::ManualClock::defaultStart,
        {rule(1, RuleScope::session, RuleOrigin::promptResolved),
         rule(2, RuleScope::persistent, RuleOrigin::promptResolved), rule(3, RuleScope::session, RuleOrigin::manual)}};
    // The host normally has not run yet at this point, so the container directory must be made
    // before a snapshot can be placed in it.
    ASSERT_FALSE(harness.fileSystem.createDirectories(harness.container()));
    harness.writeText(harness.containerRuleSnapshotPath(), encodeJsonPretty(stored));
    harness.started();
    const auto after = harness.readJson<RuleSnapshotEnvelope>(harness.containerRuleSnapshotPath());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->rules.size(), 2u);
    // The remaining rules keep their order: 2, then 3.
    EXPECT_EQ(after->rules[0].id, uuidNumber(2));
    EXPECT_EQ(after->rules[1].id, uuidNumber(3));
}

TEST(CorvaGateAgentPromptServiceHost, StartWarnsWhenAnAutomationAnswerIsActive) {
    ServiceHostHarness plain;
    plain.started();
    // The same wording must be absent without the variable, so that the warning in the log always
    // means an automation answer.
    EXPECT_EQ(plain.countMessages("Automation answer "), 0u);

    ServiceHostHarness automated(Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"}});
    automated.started();
    EXPECT_EQ(
        automated.countMessages("Automation answer block-once from CORVAGATE_AGENT_AUTOMATION_RESPONSE is active"), 1u);
}

}  // namespace
}  // namespace corvagate
