/*
 * Sends simulated prompts from the view model to a fake agent and checks the request that is
 * built, the preview and events each outcome leaves, how many previews are kept and where an
 * answer is applied. The prompt client runs on a queue, clock and workers of its own, apart from
 * the harness. After simulatePrompt() a test therefore takes two steps: runExchanges() brings the
 * exchange to its end, and harness.settle() applies the result to the model. Between the two the
 * model still shows its old state, which several tests check.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "testing/FakePromptAgent.hpp"
#include "testing/ManualLoopbackClientSockets.hpp"
#include "testing/ManualWorkerThreads.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// A view model whose prompt client runs its exchanges on a manual queue of their own, with a fake
// agent that answers only when the test says so.
class SimulatedPromptTest : public ::testing::Test {
protected:
    // Set before a test calls make(), so that the bridge is on from the start and the model
    // records the events that the tests read.
    SimulatedPromptTest() { harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1"); }

    std::shared_ptr<AppShellViewModel> make() {
        AppShellViewModel::Services services = harness.services();
        // Clock and runner are handed over as plain pointers to members of the fixture. The view
        // model must not outlive the fixture; in these tests it is a local of the test body and
        // goes first.
        services.promptAgentClientServices.clock = &exchangeClock;
        services.promptAgentClientServices.runner = &runner;
        auto model = AppShellViewModel::make(std::move(services));
        // The start-up load and refresh hold the view model until they end.
        for (bool progressed = true; progressed;) {
            // Each round settles and then completes whatever load or refresh is waiting.
            // Completing one may lead to more work, so the loop ends only after a round that found
            // neither.
            harness.settle();
            progressed = harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
            // The call stands to the left of || on purpose: with progressed first, a completed
            // load would short-circuit the expression and the refresh would be passed over in that
            // round.
            progressed = harness.coordinator->completeRefresh() || progressed;
        }
        return model;
    }

    fs::path container() const {
        // The fake agent serves its files here, so the path has to be the one where the view
        // model's prompt client looks for an agent below the harness's home directory.
        return harness.home.path() / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    }

    // Runs the exchanges to their end, moving their clock from one due time to the next.
    void runExchanges() {
        // Time moves only when nothing is left to do at the present moment. It ends when the queue
        // has no further due time, so an exchange that waits on timers is carried through to its
        // answer or its failure without real waiting.
        while (true) {
            exchangeQueue.runReady();
            // A worker may have posted new tasks to the queue. These have to run before the clock
            // moves, so the loop starts over.
            if (workers.runPending() > 0) continue;
            const auto next = exchangeQueue.nextDueTime();
            if (!next) return;
            // The agent answers just before the clock moves on, so its answer is in place when the
            // next timed task looks for it. Without an agent the clock still advances, and the
            // exchange runs into its own end.
            if (agent) agent->answerPendingRequestFiles();
            exchangeClock.advanceTo(*next);
        }
    }

    std::vector<std::string> eventTitles(const AppShellViewModel& model) const {
        std::vector<std::string> titles;
        for (const auto& event : model.automationEvents().value()) titles.push_back(event.title);
        return titles;
    }

    ViewModelHarness harness;
    // The members from here to the runner are declared in the order in which they need one
    // another, since each is built from references to earlier ones. The runner comes after the
    // parts it uses and is destroyed before them.
    platform::ManualClock exchangeClock;
    platform::ManualExecutor exchangeQueue{exchangeClock};
    platform::FakeLoopbackNetwork network{exchangeQueue, exchangeClock};
    platform::ManualWorkerThreads workers;
    platform::ManualLoopbackClientSockets sockets{network, exchangeQueue, exchangeClock};
    CorvaGatePromptExchangeRunner runner{exchangeQueue, exchangeClock, workers, sockets};
    // Empty means that no agent is there at all, which is the case without an endpoint.
    std::optional<FakePromptAgent> agent;
};

// With a name the answer carries a rule that has nothing but that name set; without one it carries
// no rule. The preview's text tells the two apart: "with suggested rule R" or "with no persisted
// rule".
FlowPromptResponse allowForSession(std::optional<std::string> suggestedRuleName) {
    FlowPromptResponse response;
    response.action = RuleAction::allow;
    response.scope = RuleScope::session;
    if (suggestedRuleName) {
        Rule rule;
        rule.name = Text(*suggestedRuleName);
        response.suggestedRule = rule;
    }
    return response;
}

TEST_F(SimulatedPromptTest, RequestDescribesJavaUnderAShellInWarpReachingTheRepository) {
    const auto model = make();
    const FlowPromptRequest request = model->makeSimulatedPromptRequest();
    const FlowPromptRequest again = model->makeSimulatedPromptRequest();
    // Read after both requests were made and still equal to their timestamps, because the
    // harness's clock does not advance by itself. It is not the exchange clock, which belongs to
    // the prompt client.
    const Timestamp now = harness.clock.now();

    // Two requests in a row must not share an id. The request and the flow inside it have separate
    // ids, and both have to be new.
    EXPECT_NE(request.id, again.id);
    EXPECT_NE(request.context.flow.extensionGeneratedID, again.context.flow.extensionGeneratedID);
    EXPECT_FALSE(request.suggestedRule);

    const FlowIdentity& flow = request.context.flow;
    // The id differs on every run, so only its length is checked: the text form of a UUID has 32
    // hexadecimal digits and 4 hyphens.
    EXPECT_EQ(flow.extensionGeneratedID.str().size(), 36u);
    EXPECT_FALSE(flow.sourceAppAuditToken);
    // The same token as that of the java process in the table below. This is what ties the flow to
    // the process node it is matched with.
    EXPECT_EQ(flow.sourceProcessAuditToken, AuditToken{0x42});
    EXPECT_EQ(flow.direction, FlowDirection::outbound);
    EXPECT_EQ(flow.transportProtocol, TransportProtocol::tcp);
    EXPECT_FALSE(flow.localEndpoint);
    EXPECT_EQ(flow.remoteEndpoint, (NetworkEndpoint{Text("repo1.maven.org"), 443}));
    EXPECT_EQ(flow.hostText, Text("repo1.maven.org"));
    EXPECT_EQ(flow.port, 443);
    EXPECT_EQ(flow.timestamp, now);
    EXPECT_EQ(request.context.matchedHostname, Text("repo1.maven.org"));
    EXPECT_EQ(request.context.dnsConfidence, DNSConfidence::exact);
    EXPECT_EQ(request.context.networkProfile, NetworkProfile::default_);

    struct Expected {
        std::int32_t pid;
        std::uint8_t token;
        const char* executable;
        std::optional<Text> bundleID;
        const char* signingID;
        const char* teamID;
        std::optional<Text> cwd;
        std::vector<Text> argv;
        ProcessTag tag;
    };
    const std::optional<Text> project = Text("/home/dev/src/app");
    // Listed from the process that opened the connection up to its oldest ancestor: pid 902, its
    // parent 901, then 900. The ancestor chain has the nearest ancestor first, so one index runs
    // through this table and the nodes alike.
    const std::vector<Expected> expected{
        {902,
         0x42,
         "/usr/bin/java",
         std::nullopt,
         "com.apple.java",
         "APPLE",
         project,
         {Text("java"), Text("-jar"), Text("gradle-launcher.jar")},
         ProcessTag::javaGradle},
        {901, 0x41, "/bin/zsh", std::nullopt, "com.apple.zsh", "APPLE", project, {}, ProcessTag::shell},
        {900,
         0x40,
         "/Applications/Warp.app/Contents/MacOS/Warp",
         Text("dev.warp.Warp"),
         "dev.warp.Warp",
         "WARPTEAM",
         std::nullopt,
         {},
         ProcessTag::warp},
    };
    // Both ASSERTs guard the lines that follow, which dereference the matched node and read two
    // entries of the chain.
    ASSERT_TRUE(request.context.matchedProcessNode);
    ASSERT_EQ(request.context.ancestorChain.size(), 2u);
    const std::vector<const ProcessNode*> nodes{&request.context.matchedProcessNode->get(),
                                                &request.context.ancestorChain[0].get(),
                                                &request.context.ancestorChain[1].get()};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(expected[i].executable);
        // A complete node is built and compared as a whole. Fields that are not set here have to
        // hold their defaults in the request too, so a value added to the simulated processes
        // shows up as a difference.
        ProcessNode node;
        node.identity.pid = expected[i].pid;
        node.identity.auditToken = AuditToken{expected[i].token};
        node.identity.executablePath = Text(expected[i].executable);
        node.identity.bundleID = expected[i].bundleID;
        node.identity.signingID = Text(expected[i].signingID);
        node.identity.teamID = Text(expected[i].teamID);
        node.identity.cwd = expected[i].cwd;
        node.identity.argv = expected[i].argv;
        node.identity.launchTime = now;
        node.tags = {expected[i].tag};
        EXPECT_EQ(*nodes[i], node);
    }
}

// Every outcome of one simulated prompt: what the list, the events and the launcher show.
TEST_F(SimulatedPromptTest, OutcomesBecomePreviewsAndEvents) {
    struct Case {
        const char* name;
        // noEndpoint starts no agent, answered serves one that replies, and brokenBridge serves
        // one whose request directory is then taken away.
        enum { noEndpoint, answered, brokenBridge } agentState;
        // What the launcher reports when it is asked to bring up the agent. If set, it becomes an
        // event of its own, recorded before the one about the inserted preview and therefore
        // listed after it.
        std::optional<std::string> launcherMessage;
        std::optional<std::string> suggestedRule;
        // nullopt expects the list of prompts to stay exactly as it was, as after a transport
        // failure.
        std::optional<PromptPreview> preview;  // id aside
        std::vector<std::string> events;       // newest first, before the start-up event
        bool registrationAttempted;
    };
    const std::string injectedDetail =
        "Created by the debug automation bridge to exercise shell-state UI while the embedded login-item helper "
        "is unavailable.";
    const std::vector<Case> cases{
        {"no endpoint, launcher silent",
         Case::noEndpoint,
         std::nullopt,
         std::nullopt,
         PromptPreview{{}, "Simulated prompt for local test server", injectedDetail, "Injected"},
         {"Prompt agent not running; inserted a local prompt preview instead."},
         false},
        {"no endpoint, launcher says",
         Case::noEndpoint,
         "Prompt endpoint missing. Registered.",
         std::nullopt,
         PromptPreview{{}, "Simulated prompt for local test server", injectedDetail, "Injected"},
         {"Prompt agent not running; inserted a local prompt preview instead.", "Prompt endpoint missing. Registered."},
         true},
        {"answered with a suggested rule",
         Case::answered,
         std::nullopt,
         "R",
         PromptPreview{{},
                       "Agent prompt resolved for repo1.maven.org",
                       "Decision allow session with suggested rule R.",
                       "Resolved"},
         {"Round-tripped a simulated prompt through the agent prompt bridge."},
         false},
        {"answered without a rule",
         Case::answered,
         std::nullopt,
         std::nullopt,
         PromptPreview{{},
                       "Agent prompt resolved for repo1.maven.org",
                       "Decision allow session with no persisted rule.",
                       "Resolved"},
         {"Round-tripped a simulated prompt through the agent prompt bridge."},
         false},
        {"transport failure", Case::brokenBridge, std::nullopt, std::nullopt, std::nullopt, {}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The cases share one fixture. A bridge directory or an agent left by the case before
        // would give a noEndpoint case something to talk to.
        fs::remove_all(container());
        agent.reset();
        const auto model = make();
        // Set after make(), which leaves the launcher with a call count of 0. The check after
        // simulatePrompt() depends on that in each case, though a case before it may have ended
        // with a count of 1.
        harness.launcher->ensureMessage = testCase.launcherMessage;
        if (testCase.agentState != Case::noEndpoint) {
            agent.emplace(FakePromptAgent::answering(allowForSession(testCase.suggestedRule)));
            agent->serveFileBridge(container(), false);
            // Removed after the agent has started serving, so the endpoint is still found but the
            // request cannot be delivered. This must count as a failed request and not as a
            // missing agent, so the launcher is not called.
            if (testCase.agentState == Case::brokenBridge) fs::remove_all(agent->requestsDirectory());
        }
        // A copy, not a reference, since the model's list changes below. It holds the two
        // placeholders that a new view model starts with.
        const auto placeholders = model->recentPrompts().value();
        const auto eventsBefore = eventTitles(*model);

        model->simulatePrompt();
        // Nothing changes inside the call, whichever way the client completes.
        EXPECT_EQ(model->recentPrompts().value(), placeholders);
        EXPECT_EQ(harness.launcher->ensureCalls, 0);
        runExchanges();
        harness.settle();

        const auto& prompts = model->recentPrompts().value();
        if (testCase.preview) {
            ASSERT_EQ(prompts.size(), 3u);
            PromptPreview expected = *testCase.preview;
            // The id is not known beforehand, so it is taken from the result and the comparison
            // covers the other fields. Where an agent answered, the id is checked separately
            // against the request that the agent received.
            expected.id = prompts[0].id;
            EXPECT_EQ(prompts[0], expected);
            EXPECT_EQ(prompts[1], placeholders[0]);
            EXPECT_EQ(prompts[2], placeholders[1]);
            if (agent) {
                ASSERT_EQ(agent->requests().size(), 1u);
                EXPECT_EQ(prompts[0].id, agent->requests()[0].id);
            }
        } else {
            EXPECT_EQ(prompts, placeholders);
        }
        std::vector<std::string> events = eventTitles(*model);
        // Guards the subtraction on the next line: the sizes are unsigned, and fewer titles than
        // before would wrap round to a huge number.
        ASSERT_GE(events.size(), eventsBefore.size());
        // The newest titles come first, so cutting as many from the end as there were before
        // leaves the new ones. With 1 title before and 3 after, the first 2 remain.
        events.resize(events.size() - eventsBefore.size());
        if (testCase.agentState == Case::brokenBridge) {
            ASSERT_EQ(events.size(), 1u);
            // rfind with position 0 looks for the text at the very start alone, so this tests for
            // a prefix. The reason behind it comes from the transport; the next line just requires
            // that there is one.
            EXPECT_EQ(events[0].rfind("Prompt bridge request failed: ", 0), 0u) << events[0];
            EXPECT_GT(events[0].size(), std::string("Prompt bridge request failed: ").size());
        } else {
            EXPECT_EQ(events, testCase.events);
        }
        EXPECT_EQ(harness.launcher->ensureCalls, testCase.agentState == Case::noEndpoint ? 1 : 0);
    }
}

TEST_F(SimulatedPromptTest, FiveAnswersKeepTheFourNewest) {
    const auto model = make();
    agent.emplace(FakePromptAgent::answering(allowForSession(std::nullopt)));
    agent->serveFileBridge(container(), false);
    // Each prompt is answered and applied before the next one is sent, so the previews arrive in
    // the order of the requests.
    for (int i = 0; i < 5; ++i) {
        model->simulatePrompt();
        runExchanges();
        harness.settle();
    }
    const auto requests = agent->requests();
    ASSERT_EQ(requests.size(), 5u);
    const auto& prompts = model->recentPrompts().value();
    ASSERT_EQ(prompts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The agent lists its requests oldest first and the model its previews newest first.
        // prompts[0] thus belongs to requests[4] and prompts[3] to requests[1]; the first answer
        // and both placeholders have dropped out of the four places.
        EXPECT_EQ(prompts[i].id, requests[4 - i].id);
        EXPECT_EQ(prompts[i].status, "Resolved");
    }
}

TEST_F(SimulatedPromptTest, AnswerOnAnotherThreadIsAppliedOnTheMainExecutor) {
    auto model = make();
    agent.emplace(FakePromptAgent::answering(allowForSession(std::nullopt)));
    agent->serveFileBridge(container(), false);
    const auto placeholders = model->recentPrompts().value();

    model->simulatePrompt();
    // Joined at once, so the two threads do not run side by side. What counts is that the exchange
    // ends on a thread other than the one that asked for it.
    std::thread exchanges([this] { runExchanges(); });
    exchanges.join();
    // The answer has arrived but the list is unchanged: it was posted to the main executor, and
    // the settle below is what applies it.
    EXPECT_EQ(model->recentPrompts().value(), placeholders);
    harness.settle();
    EXPECT_EQ(model->recentPrompts().value().front().status, "Resolved");

    // Gone before its answer is applied: the answer is dropped.
    model->simulatePrompt();
    std::thread late([this] { runExchanges(); });
    late.join();
    // Taken before the reset, to see afterwards whether anything still holds the view model.
    std::weak_ptr<AppShellViewModel> weak = model;
    // Releases the model while its answer is still waiting in the main queue. The settle then runs
    // that work without a model, and the weak pointer shows that the work did not keep it alive.
    model.reset();
    harness.settle();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace corvagate
