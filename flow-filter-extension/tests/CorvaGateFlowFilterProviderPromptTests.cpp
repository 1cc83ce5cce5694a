/*
 * Drives the provider's two ways of settling a flow, asking a prompt agent and learning an allow
 * rule from an automatic allow, and checks the decision, the log lines and the rule snapshot files
 * left on disk. The fixture starts the provider inside a scripted host over fake machine services
 * and a temporary directory; tests set flags, vendor values and the agent's port before start(),
 * which hands them to the new provider. Exchanges with the agent run either on a real queue or on
 * manual executors under a manual clock that makes waits exact. Writes of learned rules sit in
 * answerWorkers until a test runs them, so a decision and its later write can be checked apart.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "platform/base/Executor.hpp"
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ClosedLoopbackPort.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeProcessTable.hpp"
#include "testing/FakePromptAgent.hpp"
#include "testing/FakeSocketOwner.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/ManualLoopbackClientSockets.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using ErrorKind = CorvaGatePromptAgentClientError::Kind;
using platform::LogLevel;
using platform::VendorConfiguration;

// The end of the log line when a prompt that waits gets no answer from a silent agent.
constexpr std::string_view timedOut = "Timed out waiting for the CorvaGate prompt agent response.";

// The flow's ID is built from host and port, so the defaults give flow-api.vendor.test-443, the
// text the log checks look for. With executable unset the context has neither a process node nor
// an audit token, which leaves permissive learning no process to make a rule for.
FlowContext flowContext(std::string host = "api.vendor.test", std::uint16_t port = 443,
                        std::optional<std::string> executable = "/usr/bin/curl") {
    FlowContext context;
    context.flow.extensionGeneratedID = Text("flow-" + host + "-" + std::to_string(port));
    context.flow.direction = FlowDirection::outbound;
    context.flow.transportProtocol = TransportProtocol::tcp;
    context.flow.hostText = Text(host);
    context.flow.port = port;
    context.matchedHostname = Text(host);
    if (executable) {
        ProcessNode node;
        node.identity.executablePath = Text(*executable);
        // This signing ID is what curlNewSigner carries in the test of answers' own rules, where
        // it takes the place of com.old.curl.
        node.identity.signingID = Text("com.example.curl");
        context.matchedProcessNode = node;
        context.flow.sourceProcessAuditToken = madeUpAuditToken(4242);  // the console user's process
    }
    return context;
}

// The decision handed to permissive learning. A flow that teaches nothing gets this reason code
// back, so default_permissive_allow in a result means that no rule was learned.
const FlowDecision permissiveAllow{FlowDecisionAction::allow, Text("default_permissive_allow"), std::nullopt,
                                   std::nullopt, 0};
// The reason code of an allow that learned a rule. It is given before the rule is written, so it
// says nothing about the file; a test that cares must run answerWorkers and read the file.
const std::string persisted = "permissive_auto_allow_persisted_rule";

// Takes a random ID on each call, so two rules with the same name and host still differ and can be
// looked up by ID. Subject, scope, origin and priority keep the defaults of Rule unless the caller
// sets them.
Rule manualRule(const std::string& name, const std::string& host) {
    Rule rule;
    rule.id = Uuid::random();
    rule.enabled = true;
    rule.name = Text(name);
    rule.action = RuleAction::allow;
    rule.destination = {RuleDestination::hostnameExact(Text(host))};
    return rule;
}

// persist follows from the scope: temporary clears it, the other scopes set it. Setting it is not
// enough to make a rule; a persistent answer with neither selection nor rule is one of the cases
// below and stores nothing.
FlowPromptResponse answer(RuleAction action, RuleScope scope, std::optional<FlowPromptRuleSelection> selection = {},
                          std::optional<Rule> rule = {}) {
    FlowPromptResponse response;
    response.action = action;
    response.scope = scope;
    response.persist = scope != RuleScope::temporary;
    response.ruleSelection = std::move(selection);
    response.suggestedRule = std::move(rule);
    return response;
}

// Narrows a rule to the flow's exact executable and exact host. From the default flow the provider
// builds subject /usr/bin/curl and destination api.vendor.test; the signing ID is left out
// although the flow has one.
FlowPromptRuleSelection processAndHost() {
    FlowPromptRuleSelection selection;
    selection.includeExactProcess = true;
    selection.hostMatchMode = FlowPromptHostMatchMode::exact;
    return selection;
}

// A prompt asked by the mode and not by a rule, hence no matched rule ID. Tests that must see the
// asking rule's ID preserved make their own askedByRule decision instead.
const FlowDecision askedByMode{FlowDecisionAction::prompt, Text("default_alerting_prompt"), std::nullopt, std::nullopt,
                               0};

// Members are built in the order of their declaration and destroyed in reverse, and several hold
// pointers or references to earlier ones, so the order is part of the design. The host comes last
// because its provider uses nearly everything above it. The disk outlives a restart: files written
// under one provider are still there for the next unless the test removes them.
class FlowFilterPromptTest : public ::testing::Test {
protected:
    // real uses a real queue, threads, sockets and the system clock for the exchange with the
    // agent; manual uses executors and a clock moved by the test. The provider's own clock is the
    // manual one in both.
    enum class Exchanges { real, manual };

    FlowFilterPromptTest() {
        socketOwner.setDefaultListener(platform::SocketIdentity{0, 1});  // root's listener is always accepted
        // Off here so that a prompt blocks until it is answered or times out. Tests of
        // observe-only prompts turn it on before start().
        featureFlags.shadowPromptDropEnabled = false;
    }
    ~FlowFilterPromptTest() override {
        // The provider goes first so that it posts nothing more. The empty job then waits its turn
        // on the real serial queue, so jobs posted earlier have finished before the members they
        // use are destroyed.
        host.reset();
        if (realQueue) realQueue->sync([] {});
    }

    // Keeps the values for later starts and also hands them to a host that already exists, so it
    // works before the first start() and between two of them.
    void configure(std::optional<VendorConfiguration> vendor) {
        vendorConfiguration = std::move(vendor);
        if (host) host->setFilterConfiguration(platform::NetworkFilterConfiguration{true, vendorConfiguration});
    }

    // Replaces the host and with it the provider of an earlier call, so references returned before
    // must not be used again. The port, feature flags and learning options are taken as they stand
    // now; changing those members afterwards has no effect until the next start().
    CorvaGateFlowFilterProvider& start(Exchanges exchanges = Exchanges::real) {
        host.emplace();
        host->setFilterConfiguration(platform::NetworkFilterConfiguration{true, vendorConfiguration});
        CorvaGatePromptAgentClientServices services;
        services.bridgeFileSystem = &fileSystem;
        services.socketOwner = &socketOwner;
        if (exchanges == Exchanges::real) {
            // Made on first use, so a test with manual exchanges creates no real queue. Later
            // starts in the same test share the queue and runner, which is why both are members
            // and not locals.
            if (!realQueue) {
                realQueue.emplace("prompt exchanges under test");
                realRunner.emplace(*realQueue, platform::SystemClock::shared(), realWorkers,
                                   platform::PosixLoopbackClientSockets::shared());
            }
            services.runner = &*realRunner;
            // The client's clock has to match its runner. The manual clock stands still unless it
            // is moved, so a real exchange measured on it would not reach its deadline.
            services.clock = &platform::SystemClock::shared();
        } else {
            services.runner = &manualRunner;
            services.clock = &clock;
        }
        const auto outcome = host->start([&](platform::NetworkFilterProviderServices& providerServices) {
            CorvaGateFlowFilterProvider::Environment environment;
            environment.fileManager = fileManager;
            environment.clock = &clock;
            environment.logSink = sink;
            environment.featureFlags = featureFlags;
            // No test here runs storeQueue, so work that the event store posts to it stays queued
            // and does not mix with the steps under test.
            environment.eventStoreOptions.queue = &storeQueue;
            environment.eventStoreOptions.clock = &clock;
            environment.promptClientServices = services;
            environment.promptLoopbackPort = loopbackPort;
            // Writes of learned rules are posted here. A test decides when they happen by calling
            // runPending(); destroying the provider also writes what is still waiting.
            environment.promptAnswerWorkers = &answerWorkers;
            environment.permissiveLearning = learningOptions;
            // None of the machine's: its observer's graph, its processes, its resolver.
            environment.processAttribution.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
            environment.processAttribution.processTable = &processes;
            environment.resolverConfiguration = directory.path() / "resolv.conf";
            environment.resolverServiceUser.reset();
            return std::make_unique<CorvaGateFlowFilterProvider>(providerServices, environment);
        });
        EXPECT_TRUE(outcome.completed);
        // The factory above makes no other type, so the static cast holds. The host owns the
        // provider; the reference is good until the next start() or host.reset().
        return *static_cast<CorvaGateFlowFilterProvider*>(host->provider());
    }

    // Runs the manual exchanges to their end, moving the clock from one due time to the next.
    // Late answers are then handled.
    void runManualExchanges() {
        // Ready work is drained before time moves. Worker jobs can post new work to the queue, so
        // the loop starts over after running some. Only when both are idle does the clock jump to
        // the next due time, and the loop ends once no timer is left. An exchange that nobody
        // answers thus runs to its own deadline.
        while (true) {
            manualQueue.runReady();
            if (manualWorkers.runPending() > 0) continue;
            const auto next = manualQueue.nextDueTime();
            if (!next) break;
            clock.advanceTo(*next);
        }
        answerWorkers.runPending();
    }

    // Past every exchange's own deadline at once, without a tick for every poll on the way.
    void expireManualExchanges() {
        clock.advance(std::chrono::seconds(601));
        runManualExchanges();
    }

    // Takes messages of exactly this level. A line logged one level higher or lower is missed, so
    // a test that uses it also fixes the level of the line.
    std::vector<std::string> messagesAt(LogLevel level) const {
        std::vector<std::string> result;
        for (const auto& record : sink->records()) {
            if (record.level == level) result.push_back(record.message);
        }
        return result;
    }
    // The whole message must match, with nothing before or after it. loggedContaining is for lines
    // whose end varies or whose number matters.
    bool logged(LogLevel level, const std::string& message) const {
        const auto messages = messagesAt(level);
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    // Counts messages and not occurrences, so one message that holds the part twice counts once.
    // Tests compare the result with an exact number to catch a line that is logged twice.
    std::size_t loggedContaining(LogLevel level, const std::string& part) const {
        const auto messages = messagesAt(level);
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& message) { return message.find(part) != std::string::npos; }));
    }

    // Reads through a store made for this call, so the result is what the disk holds and not what
    // the provider remembers. It is empty when there is no file, which the tests take as the sign
    // that nothing was written.
    std::optional<RuleSnapshotEnvelope> stored(const fs::path& file) const {
        return RuleSnapshotStore(file).loadIfPresent();
    }
    std::optional<RuleSnapshotEnvelope> stored() const { return stored(sharedSnapshot); }
    // Writes through a store of its own, as another program sharing the file would. Tests use it
    // to plant rules before a start or to change the file behind the provider's back.
    void store(const RuleSnapshotEnvelope& snapshot, const fs::path& file) const {
        RuleSnapshotStore(file).save(snapshot);
    }

    // An unset ID finds nothing, so a decision without a matched rule can be passed straight in.
    // The result points into the snapshot's own rules: when the snapshot is a temporary, as in
    // ruleWithID(*stored(), id), the pointer may only be tested within the same expression.
    static const Rule* ruleWithID(const RuleSnapshotEnvelope& snapshot, const std::optional<Uuid>& id) {
        for (const Rule& rule : snapshot.rules) {
            if (id && rule.id == *id) return &rule;
        }
        return nullptr;
    }

    // First, because the paths and fakes below are built from it, and therefore also the last to
    // be destroyed.
    platform::TemporaryDirectory directory{"flow-prompts"};
    fs::path consoleHome = directory.path() / "console";
    // The provider finds its snapshot and the agent's bridge here, below the console user's home,
    // as long as groupContainer has no directory. Once a test gives it one, the snapshot here
    // becomes a second copy beside the shared one.
    fs::path container = consoleHome / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    fs::path sharedSnapshot = container / "RuleSnapshot.json";

    platform::FakeFileSystem fileSystem{directory.path()};
    // The last argument is a directory apart from the console user's home. The test without any
    // snapshot location replaces this object with one that has none.
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "root").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{1000, consoleHome.string()};
    SharedContainerFileManager fileManager{&fileSystem, &processInformation, &groupContainer, &consoleUser};
    platform::FakeSocketOwner socketOwner;
    platform::FakeProcessTable processes;
    // A port nobody listens on. It is the default for loopbackPort, so an attempt over loopback
    // fails unless a test puts a serving agent's port there.
    platform::ClosedLoopbackPort closedPort;
    std::uint16_t loopbackPort = closedPort.port();

    // One clock for the provider, its event store and the manual exchanges. Waits on it move it
    // forward instead of taking real time, so tests can compare elapsed time for equality.
    platform::ManualClock clock;
    platform::ManualExecutor storeQueue{clock};
    platform::ManualExecutor manualQueue{clock};
    platform::FakeLoopbackNetwork manualNetwork{manualQueue, clock};
    platform::ManualWorkerThreads manualWorkers;
    platform::ManualLoopbackClientSockets manualSockets{manualNetwork, manualQueue, clock};
    // Takes the manual queue, clock, workers and sockets by reference or pointer and so has to be
    // declared after them. It belongs to the fixture and outlives a provider, which lets a test
    // deliver an answer after the provider is gone.
    CorvaGatePromptExchangeRunner manualRunner{manualQueue, clock, manualWorkers, manualSockets};
    platform::ManualWorkerThreads answerWorkers;
    std::optional<platform::AsioSerialQueue> realQueue;
    std::optional<CorvaGatePromptExchangeRunner> realRunner;
    platform::OnDemandWorkerThreads realWorkers;  // gone before the runner its jobs use

    // Shared with the provider, so the lines it logged, or did not log, can still be read after
    // host.reset().
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    CorvaGateFeatureFlags featureFlags{};
    // Left at the defaults except where a test needs the limit on unwritten rules within reach and
    // sets it to 2.
    PermissiveLearning::Options learningOptions{};
    std::optional<VendorConfiguration> vendorConfiguration;
    std::optional<platform::ScriptedNetworkFilterHost> host;
};

// ---- The round trip ---------------------------------------------------------------------------

TEST(FlowFilterPromptFailures, EachClientFailureHasItsReasonCode) {
    // The codes cannot be derived from the names of the kinds: missingEndpoint gives
    // prompt_agent_missing_fallback_drop, and the two encoding and decoding kinds lose their last
    // word. Spelling them out here makes a changed code fail even where no round trip can produce
    // that failure.
    const std::vector<std::pair<ErrorKind, std::string_view>> table{
        {ErrorKind::remoteFailure, "prompt_agent_remote_failure_fallback_drop"},
        {ErrorKind::transportFailure, "prompt_agent_transport_failure_fallback_drop"},
        {ErrorKind::missingEndpoint, "prompt_agent_missing_fallback_drop"},
        {ErrorKind::invalidEndpointData, "prompt_agent_invalid_endpoint_fallback_drop"},
        {ErrorKind::invalidRequestEncoding, "prompt_agent_invalid_request_fallback_drop"},
        {ErrorKind::invalidResponseDecoding, "prompt_agent_invalid_response_fallback_drop"},
        {ErrorKind::missingResponse, "prompt_agent_missing_response_fallback_drop"},
    };
    for (const auto& [kind, code] : table) {
        EXPECT_EQ(CorvaGateFlowFilterProvider::promptFailureReasonCode(kind), code);
    }
}

// Four failures over two transports make eight rounds. In each the flow is dropped, the decision
// still names the rule that asked, its promptID is the ID of the request the agent saw, the log
// tells the failure once, and no snapshot file appears.
TEST_F(FlowFilterPromptTest, FailedRoundTripsDropWithTheFailuresCode) {
    struct Case {
        const char* name;
        FakePromptAgent::Script script;  // unset: no agent at all
        std::string reasonCode;
        std::string logged;  // the failure's text in the log line
        // Where loopback tells the failure otherwise: a body that does not decode breaks the exchange.
        std::optional<std::pair<std::string, std::string>> overLoopback{};
    };
    const std::vector<Case> cases{
        {"agent reports an error",
         [](const FlowPromptRequest& request) { return FakePromptAgent::errorBody(request, "Prompt window failed."); },
         "prompt_agent_remote_failure_fallback_drop", "Prompt window failed."},
        {"answer that does not decode", [](const FlowPromptRequest&) { return std::string("{not json"); },
         "prompt_agent_invalid_response_fallback_drop", "Failed to decode the CorvaGate prompt response.",
         std::pair{std::string("prompt_agent_transport_failure_fallback_drop"), std::string()}},
        {"envelope without answer",
         [](const FlowPromptRequest& request) { return FakePromptAgent::emptyBody(request); },
         "prompt_agent_missing_response_fallback_drop", "The CorvaGate prompt agent did not return a response."},
        {"no agent", nullptr, "prompt_agent_transport_failure_fallback_drop",
         "Failed to connect to the CorvaGate prompt loopback listener"},
    };
    // Carries a rule ID so that the check below can tell a decision that keeps the asking rule
    // from one that clears it.
    const FlowDecision askedByRule{FlowDecisionAction::prompt, Text("matched_rule"), Uuid::random(), std::nullopt, 0};
    for (const bool loopback : {false, true}) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (loopback ? " over loopback" : " over the file bridge"));
            sink->clear();
            // Takes away what an earlier round's agent published. The round without an agent
            // depends on it: the client must find nothing there.
            fs::remove_all(container / "CorvaGatePromptBridge");
            // A loopback round leaves the port of an agent that is gone, so each round starts
            // again from the closed one.
            loopbackPort = closedPort.port();
            std::optional<FakePromptAgent> agent;
            if (testCase.script) {
                agent.emplace(testCase.script);
                if (loopback) {
                    loopbackPort = agent->serveLoopback();
                } else {
                    agent->serveFileBridge(container);
                }
            }
            // Only the answer that does not decode differs by transport. Over loopback its
            // expected text is empty, so the log check below then asks for no more than the fixed
            // beginning of the line.
            const auto [expectedCode, expectedText] = loopback && testCase.overLoopback
                                                          ? *testCase.overLoopback
                                                          : std::pair{testCase.reasonCode, testCase.logged};
            CorvaGateFlowFilterProvider& provider = start();
            const FlowDecision decision = provider.resolvePromptDecision(flowContext(), {clock.now(), {}}, askedByRule);
            EXPECT_EQ(decision.action, FlowDecisionAction::drop);
            EXPECT_EQ(decision.reasonCode.str(), expectedCode);
            EXPECT_EQ(decision.matchedRuleID, askedByRule.matchedRuleID);
            EXPECT_EQ(decision.latencyMs, 0);
            if (agent) {
                // One request means that a failed exchange is not answered by asking the agent a
                // second time.
                ASSERT_EQ(agent->requests().size(), 1U);
                EXPECT_EQ(decision.promptID, agent->requests()[0].id);
                EXPECT_FALSE(agent->requests()[0].suggestedRule);
                agent->unpublish();
            }
            EXPECT_EQ(
                loggedContaining(LogLevel::error,
                                 "Prompt bridge request failed for flow flow-api.vendor.test-443: " + expectedText),
                1U);
            EXPECT_FALSE(stored());
        }
    }
}

TEST_F(FlowFilterPromptTest, SilentAgentDropsTheFlowAfterFifteenSeconds) {
    FakePromptAgent agent(FakePromptAgent::silent());
    // The tests on the manual clock pass false and, where they want an answer, call
    // answerPendingRequestFiles() themselves, so that the moment of the answer is a step of the
    // test.
    agent.serveFileBridge(container, false);
    CorvaGateFlowFilterProvider& provider = start(Exchanges::manual);
    const auto before = clock.monotonicNow();

    const FlowDecision decision = provider.resolvePromptDecision(flowContext(), {clock.now(), {}}, askedByMode);

    // The blocked call moves the manual clock from within while it waits, so exactly 15 seconds
    // can be required without the test lasting that long.
    EXPECT_EQ(clock.monotonicNow() - before, std::chrono::seconds(15));
    EXPECT_EQ(decision.reasonCode.str(), "prompt_agent_transport_failure_fallback_drop");
    EXPECT_TRUE(logged(LogLevel::error,
                       "Prompt bridge request failed for flow flow-api.vendor.test-443: " + std::string(timedOut)));
}

// Settles which switch wins. The vendor's value overrides the environment in both directions, and
// an automation directive turns the observe-only prompt back into one that waits. The silent agent
// makes the difference measurable: an observe-only prompt allows with the clock unmoved, while one
// that waits uses 15 seconds and then drops.
TEST_F(FlowFilterPromptTest, ShadowSwitchWithoutDirectiveSendsAnObserveOnlyPrompt) {
    struct Case {
        const char* name;
        bool environmentShadow;
        VendorConfiguration vendor;
        bool observeOnly;
    };
    const std::vector<Case> cases{
        {"environment on", true, {}, true},
        {"vendor on, environment off", false, {{"shadowPromptDropEnabled", true}}, true},
        {"vendor off wins over the environment", true, {{"shadowPromptDropEnabled", false}}, false},
        {"automation directive present", true, {{"promptAutomationResponse", "allow-once"}}, false},
        {"shadow off", false, {}, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Starts the round without the bridge files of the one before, so the request count below
        // covers this round's prompt alone.
        fs::remove_all(container / "CorvaGatePromptBridge");
        FakePromptAgent agent(FakePromptAgent::silent());
        agent.serveFileBridge(container, false);
        featureFlags.shadowPromptDropEnabled = testCase.environmentShadow;
        configure(testCase.vendor);
        CorvaGateFlowFilterProvider& provider = start(Exchanges::manual);
        const auto before = clock.monotonicNow();

        const FlowDecision decision = provider.resolvePromptDecision(flowContext(), {clock.now(), {}}, askedByMode);

        if (testCase.observeOnly) {
            EXPECT_EQ(clock.monotonicNow(), before);  // nothing waited
            EXPECT_EQ(decision.action, FlowDecisionAction::allow);
            EXPECT_EQ(decision.reasonCode.str(), "prompt_shadow_allow_pending");
            // The allow was returned before the request went out. Running the queue sends it, and
            // only then is there a file for the agent to find, so these two steps cannot change
            // places.
            manualQueue.runReady();
            agent.answerPendingRequestFiles();
            ASSERT_EQ(agent.requests().size(), 1U);
            EXPECT_EQ(decision.promptID, agent.requests()[0].id);
        } else {
            EXPECT_EQ(clock.monotonicNow() - before, std::chrono::seconds(15));
            EXPECT_EQ(decision.reasonCode.str(), "prompt_agent_transport_failure_fallback_drop");
        }
        // Ends an exchange that is still in flight, so that it does not carry over into the next
        // round with its new agent and provider.
        expireManualExchanges();
        agent.unpublish();
    }
}

// ---- Answers ----------------------------------------------------------------------------------

TEST_F(FlowFilterPromptTest, AnswersResolveAndPersistOnBothTransports) {
    struct Case {
        const char* name;
        FlowPromptResponse response;
        FlowDecisionAction action;
        std::string reasonCode;
        // False for a temporary answer and for a persistent one that brings neither selection nor
        // rule. The reason code shows the same split: it ends in _decision when nothing is stored
        // and in _rule when a rule is made.
        bool makesRule;
    };
    using A = FlowDecisionAction;
    // An ask answer comes back as a prompt decision, and its rule is stored like an allow or drop
    // rule. The session scope also reaches the file; such rules are taken out again at the next
    // start, which the last test covers.
    const std::vector<Case> cases{
        {"allow once", answer(RuleAction::allow, RuleScope::temporary, processAndHost()), A::allow,
         "prompt_resolved_allow_temporary_decision", false},
        {"block permanently", answer(RuleAction::drop, RuleScope::persistent, processAndHost()), A::drop,
         "prompt_resolved_drop_persistent_rule", true},
        {"block for the session", answer(RuleAction::drop, RuleScope::session, processAndHost()), A::drop,
         "prompt_resolved_drop_session_rule", true},
        {"ask permanently", answer(RuleAction::ask, RuleScope::persistent, processAndHost()), A::prompt,
         "prompt_resolved_prompt_persistent_rule", true},
        {"no rule and no selection", answer(RuleAction::allow, RuleScope::persistent), A::allow,
         "prompt_resolved_allow_persistent_decision", false},
    };
    // Present both in the flow's snapshot and in the file the agent writes, so a merge that does
    // not recognize it by ID would store it twice.
    const Rule existing = manualRule("Existing", "example.test");
    const FlowDecision askedByRule{FlowDecisionAction::prompt, Text("matched_rule"), Uuid::random(), std::nullopt, 0};
    for (const bool loopback : {false, true}) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (loopback ? " over loopback" : " over the file bridge"));
            sink->clear();
            // The whole container goes, not just the bridge, because the rounds count the rules in
            // the snapshot and must not see those of the round before.
            fs::remove_all(container);
            const Rule savedByAgent = manualRule("Saved by the agent", "agent.test");
            // Like the real agent, this one saves into the shared file before it answers: the
            // filter's save must keep what it finds there.
            FakePromptAgent agent([&](const FlowPromptRequest& request) -> std::optional<std::string> {
                store({clock.now(), {existing, savedByAgent}}, sharedSnapshot);
                return FakePromptAgent::answerBody(request, testCase.response);
            });
            if (loopback) {
                loopbackPort = agent.serveLoopback();
            } else {
                agent.serveFileBridge(container);
            }
            CorvaGateFlowFilterProvider& provider = start();
            // A minute older than the file the agent writes during the call, and without
            // savedByAgent. A save that started from this snapshot instead of the file would lose
            // that rule.
            const RuleSnapshotEnvelope flowSnapshot{clock.now() - std::chrono::minutes(1), {existing}};

            const FlowDecision decision = provider.resolvePromptDecision(flowContext(), flowSnapshot, askedByRule);

            ASSERT_EQ(agent.requests().size(), 1U);
            const FlowPromptRequest sent = agent.requests()[0];
            EXPECT_EQ(decision.reasonCode.str(), testCase.reasonCode);
            EXPECT_EQ(decision.promptID, sent.id);
            EXPECT_EQ(decision.action, testCase.action);
            const auto file = stored();
            ASSERT_TRUE(file);
            if (!testCase.makesRule) {
                EXPECT_EQ(decision.matchedRuleID, askedByRule.matchedRuleID);
                EXPECT_EQ(file->rules.size(), 2U);  // only what the agent saved
                EXPECT_EQ(
                    loggedContaining(LogLevel::defaultLevel, "Resolved prompt " + sent.id.string() + " as " +
                                                                 std::string(rawValue(testCase.response.action)) + " " +
                                                                 std::string(rawValue(testCase.response.scope)) +
                                                                 " without persisting a rule."),
                    1U);
                continue;
            }
            // One rule known to the flow, one saved by the agent and one made from the answer. The
            // positions are checked as well: stored rules stay where they were and the new one is
            // added at the end.
            ASSERT_EQ(file->rules.size(), 3U);
            EXPECT_EQ(file->rules[0], existing);
            EXPECT_EQ(file->rules[1], savedByAgent);
            const Rule& made = file->rules[2];
            EXPECT_EQ(decision.matchedRuleID, made.id);
            EXPECT_EQ(made.origin, RuleOrigin::promptResolved);
            EXPECT_EQ(made.scope, testCase.response.scope);
            EXPECT_EQ(made.priority, 10000);
            // The executable alone, since processAndHost() does not ask for the signing ID.
            EXPECT_EQ(made.subject, std::vector<RuleSubject>{RuleSubject::exactExecutable(Text("/usr/bin/curl"))});
            EXPECT_EQ(loggedContaining(LogLevel::defaultLevel, "Resolved prompt " + sent.id.string() + " as " +
                                                                   std::string(rawValue(testCase.response.action)) +
                                                                   " " + std::string(rawValue(made.scope)) +
                                                                   ". persistedRule=" + made.name.str()),
                      1U);
            // The next flow sees the rule from memory even where the file is no longer read.
            fs::remove(sharedSnapshot);
            const FlowDecision next = provider.resolvePermissiveAutoAllowDecision(flowContext("other.test"),
                                                                                  {clock.now(), {}}, permissiveAllow);
            // With the file removed and an empty flow snapshot passed in, the answer's rule can
            // only come from the provider's memory. Finding it beside the learned rule in the new
            // file shows that it was kept there.
            answerWorkers.runPending();
            const auto afterNext = stored();
            ASSERT_TRUE(afterNext);
            EXPECT_TRUE(ruleWithID(*afterNext, made.id)) << "the answer's rule was lost from memory";
            EXPECT_TRUE(ruleWithID(*afterNext, next.matchedRuleID));
        }
    }
}

// An answer may bring a finished rule. It is used as it stands only if it fits this flow and stays
// within what the answer's selection allows; otherwise the selection decides. This keeps an answer
// from replacing a rule it has nothing to do with, or from storing one that reaches further than
// the choice made in the prompt.
TEST_F(FlowFilterPromptTest, AnAnswersOwnRuleIsKeptOnlyWhenItIsThisPromptsRule) {
    const Rule unrelated = manualRule("Unrelated", "unrelated.test");
    // Same program and host as the flow but with another signing ID. An answer may reuse this
    // rule's ID to replace it, unlike the ID of unrelated, because both rules are about the same
    // program and destination.
    Rule resigned = manualRule("Curl, old signer", "api.vendor.test");
    resigned.subject = {RuleSubject::exactExecutable(Text("/usr/bin/curl")),
                        RuleSubject::signingID(Text("com.old.curl"))};
    const RuleSnapshotEnvelope flowSnapshot{clock.now(), {unrelated, resigned}};

    // Without an ID the random one from manualRule stays, which makes it a new rule. An empty
    // destination clears the list, since manualRule would otherwise leave a rule for a host with
    // an empty name.
    const auto ruleFor = [](std::optional<Uuid> id, std::vector<RuleSubject> subjects, std::string destination) {
        Rule rule = manualRule("From the answer", destination);
        if (id) rule.id = *id;
        rule.subject = std::move(subjects);
        if (destination.empty()) rule.destination.clear();
        return rule;
    };
    const std::vector<RuleSubject> curl{RuleSubject::exactExecutable(Text("/usr/bin/curl"))};
    const std::vector<RuleSubject> curlNewSigner{RuleSubject::exactExecutable(Text("/usr/bin/curl")),
                                                 RuleSubject::signingID(Text("com.example.curl"))};
    // The rule as the agent saves it before answering.
    Rule savedByAgent = ruleFor(std::nullopt, curl, "api.vendor.test");
    savedByAgent.origin = RuleOrigin::promptResolved;
    savedByAgent.priority = 10000;
    // This rule and everyHost do have a selector, so refusing rules without one would not stop
    // them. They are turned down because they cover far more than one program and one host.
    Rule everyOutboundFlow = ruleFor(std::nullopt, {}, "");
    everyOutboundFlow.destination = {RuleDestination::direction(FlowDirection::outbound)};
    Rule everyHost = ruleFor(std::nullopt, {}, "");
    everyHost.destination = {RuleDestination::hostnameGlob(Text("*"))};
    Rule outranking = ruleFor(std::nullopt, curl, "api.vendor.test");
    // Right program and right host; the priority of 1,000,000,000 against the usual 10000 is the
    // sole reason to rebuild it. Kept, it would rank above rules it should stand level with.
    outranking.priority = 1'000'000'000;
    // Names a host but no process. No rule comes of it, and the answer's own rule does not help
    // although its host is the flow's.
    FlowPromptRuleSelection hostOnly;
    hostOnly.hostMatchMode = FlowPromptHostMatchMode::exact;

    // answersRule keeps the answer's ID and name, rebuilt makes a new rule from the selection and
    // logs that it did, and none leaves the stored rules alone while the decision itself still
    // follows the answer.
    enum class Made { answersRule, rebuilt, none };
    struct Case {
        const char* name;
        Rule rule;
        Made made;
        bool savedByAgent = false;
        FlowPromptRuleSelection selection = processAndHost();
    };
    const std::vector<Case> cases{
        {"its own rule", ruleFor(std::nullopt, curl, "api.vendor.test"), Made::answersRule},
        {"its own rule, already saved by the agent", savedByAgent, Made::answersRule, true},
        {"the re-signed rule it replaces", ruleFor(resigned.id, curlNewSigner, "api.vendor.test"), Made::answersRule},
        {"no selector at all", ruleFor(std::nullopt, {}, ""), Made::rebuilt},
        {"an unrelated rule's id", ruleFor(unrelated.id, curl, "api.vendor.test"), Made::rebuilt},
        {"another destination", ruleFor(std::nullopt, curl, "elsewhere.test"), Made::rebuilt},
        {"every outbound flow of every program", everyOutboundFlow, Made::rebuilt},
        {"every program to every host", everyHost, Made::rebuilt},
        {"outranking what its selection gives", outranking, Made::rebuilt},
        {"a selection that names no process", ruleFor(std::nullopt, {}, "api.vendor.test"), Made::none, false,
         hostOnly},
    };
    FakePromptAgent agent(FakePromptAgent::silent());
    agent.serveFileBridge(container);
    CorvaGateFlowFilterProvider& provider = start();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        sink->clear();
        RuleSnapshotEnvelope onDisk = flowSnapshot;
        // This rule is on disk before the answer arrives, as when the agent saves first. The count
        // of 3 at the end shows that the provider does not add it a second time.
        if (testCase.savedByAgent) onDisk.rules.push_back(testCase.rule);
        // Resets the file for this case while the provider stays the same. The counts below
        // therefore also require that rules made in earlier cases do not come back from its
        // memory.
        store(onDisk, sharedSnapshot);
        agent.setScript(FakePromptAgent::answering(
            answer(RuleAction::allow, RuleScope::persistent, testCase.selection, testCase.rule)));

        const FlowDecision decision = provider.resolvePromptDecision(flowContext(), flowSnapshot, askedByMode);

        const auto file = stored();
        ASSERT_TRUE(file);
        const Rule* unrelatedNow = ruleWithID(*file, unrelated.id);
        ASSERT_TRUE(unrelatedNow);
        EXPECT_EQ(*unrelatedNow, unrelated);
        // Turning down the answer's rule is logged once. The case that makes no rule must not log
        // it, because nothing is built from its selection.
        EXPECT_EQ(loggedContaining(LogLevel::defaultLevel, "the rule is built from the answer's selection instead"),
                  testCase.made == Made::rebuilt ? 1U : 0U);
        if (testCase.made == Made::none) {
            EXPECT_EQ(decision.reasonCode.str(), "prompt_resolved_allow_persistent_decision");
            // Compared with what was planted above: the answer allows this flow but changes no
            // stored rule.
            EXPECT_EQ(*file, onDisk);
            continue;
        }
        EXPECT_EQ(decision.reasonCode.str(), "prompt_resolved_allow_persistent_rule");
        const Rule* made = ruleWithID(*file, decision.matchedRuleID);
        ASSERT_TRUE(made);
        const bool kept = testCase.made == Made::answersRule;
        // Both directions are checked: a kept rule has the answer's ID, and a rebuilt one must
        // not. That second half is what protects unrelated when an answer borrows its ID.
        EXPECT_EQ(made->id == testCase.rule.id, kept);
        EXPECT_EQ(made->name == testCase.rule.name, kept);
        EXPECT_EQ(made->subject, testCase.rule.id == resigned.id ? curlNewSigner : curl);
        EXPECT_EQ(made->destination,
                  std::vector<RuleDestination>{RuleDestination::hostnameExact(Text("api.vendor.test"))});
        EXPECT_EQ(made->priority, 10000);
        // Two planted rules and a new one make 3. The re-signed rule takes the place of the
        // planted rule with its ID, so that case stays at 2.
        EXPECT_EQ(file->rules.size(), kept && testCase.rule.id == resigned.id ? 2U : 3U);
    }
}

// Two flows wait for their answers on threads of their own and then save to the same file. Each
// save must build on the other's, so the file ends with the existing rule and both new ones, 3 in
// all. The race need not show in a single try, hence five rounds.
TEST_F(FlowFilterPromptTest, TwoAnswersArrivingAtOnceLoseNeitherRule) {
    FakePromptAgent agent(
        FakePromptAgent::answering(answer(RuleAction::allow, RuleScope::persistent, processAndHost())));
    agent.serveFileBridge(container);
    CorvaGateFlowFilterProvider& provider = start();
    const Rule existing = manualRule("Existing", "example.test");
    const RuleSnapshotEnvelope flowSnapshot{clock.now(), {existing}};

    for (int round = 0; round < 5; ++round) {
        store(flowSnapshot, sharedSnapshot);
        // Sized before the threads start: each writes its own element, and the vector does not
        // move under them.
        std::vector<FlowDecision> decisions(2);
        std::vector<std::thread> flows;
        for (std::size_t index = 0; index < 2; ++index) {
            // index is captured by value because the loop goes on changing it while the thread
            // runs; the rest outlives the join below.
            flows.emplace_back([&, index] {
                decisions[index] = provider.resolvePromptDecision(flowContext("host" + std::to_string(index) + ".test"),
                                                                  flowSnapshot, askedByMode);
            });
        }
        for (auto& flow : flows) flow.join();
        const auto file = stored();
        ASSERT_TRUE(file);
        EXPECT_EQ(file->rules.size(), 3U);
        for (const auto& decision : decisions) {
            EXPECT_EQ(decision.reasonCode.str(), "prompt_resolved_allow_persistent_rule");
            EXPECT_TRUE(ruleWithID(*file, decision.matchedRuleID));
        }
    }
}

// Giving groupContainer a directory splits the snapshot in two: the shared file lies there, and
// the one below the console user's home is a separate copy. The answer's rule must reach both,
// merged into what each file holds by itself.
TEST_F(FlowFilterPromptTest, AnswerRulesAreMirroredIntoTheConsoleUsersCopyWhenItIsAnotherFile) {
    const fs::path groupDirectory = directory.path() / "group";
    groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", groupDirectory);
    configure(VendorConfiguration{{"consoleUserHomeDirectoryPath", consoleHome.string()}});
    FakePromptAgent agent(
        FakePromptAgent::answering(answer(RuleAction::allow, RuleScope::persistent, processAndHost())));
    loopbackPort = agent.serveLoopback();
    const Rule consoleOnly = manualRule("Only in the console user's copy", "console.test");
    store({clock.now(), {consoleOnly}}, sharedSnapshot);
    CorvaGateFlowFilterProvider& provider = start();

    const FlowDecision decision = provider.resolvePromptDecision(flowContext(), {clock.now(), {}}, askedByMode);

    const auto shared = stored(groupDirectory / "RuleSnapshot.json");
    const auto consoleCopy = stored(sharedSnapshot);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(consoleCopy);
    // The shared file did not exist before, so it holds the new rule alone. The rule that was only
    // in the console user's copy stays there and is not carried over.
    EXPECT_EQ(shared->rules.size(), 1U);
    EXPECT_TRUE(ruleWithID(*shared, decision.matchedRuleID));
    ASSERT_EQ(consoleCopy->rules.size(), 2U);
    EXPECT_EQ(consoleCopy->rules[0], consoleOnly);
    EXPECT_EQ(consoleCopy->rules[1].id, *decision.matchedRuleID);
}

// ---- Observe-only prompts ---------------------------------------------------------------------

TEST_F(FlowFilterPromptTest, ObserveOnlyAnswersAreMergedIntoTheSnapshotOfTheirArrival) {
    // Set before start(), so the prompt below returns an allow at once and its answer is dealt
    // with later.
    featureFlags.shadowPromptDropEnabled = true;
    FakePromptAgent agent(
        FakePromptAgent::answering(answer(RuleAction::allow, RuleScope::persistent, processAndHost())));
    agent.serveFileBridge(container, false);
    CorvaGateFlowFilterProvider& provider = start(Exchanges::manual);

    const FlowDecision decision = provider.resolvePromptDecision(flowContext(), {clock.now(), {}}, askedByMode);
    EXPECT_EQ(decision.reasonCode.str(), "prompt_shadow_allow_pending");
    // Makes the file saved below newer than the snapshot the flow was decided with.
    clock.advance(std::chrono::seconds(1));
    // The flow's own snapshot is empty, so this rule survives only if the late answer is merged
    // into what is stored when it arrives.
    const Rule savedMeanwhile = manualRule("Saved meanwhile", "meanwhile.test");
    store({clock.now(), {savedMeanwhile}}, sharedSnapshot);
    // The request is sent, the agent writes its answer, and then the exchange picks it up and
    // answerWorkers handles it. Without the last step the answer would be waiting unread.
    manualQueue.runReady();
    agent.answerPendingRequestFiles();
    runManualExchanges();

    const auto file = stored();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->rules.size(), 2U);
    EXPECT_EQ(file->rules[0], savedMeanwhile);
    EXPECT_EQ(file->rules[1].origin, RuleOrigin::promptResolved);
    const std::string id = decision.promptID->string();
    EXPECT_EQ(loggedContaining(LogLevel::defaultLevel, "Async-resolved prompt " + id + " as allow persistent."), 1U);
    EXPECT_TRUE(logged(LogLevel::defaultLevel,
                       "Observe-only prompt " + id + " completed with allow / prompt_resolved_allow_persistent_rule."));
}

// The runner belongs to the fixture and finishes the exchange even though the provider that began
// it is gone. Its answer must then have no effect: no rule is stored and no line is logged.
TEST_F(FlowFilterPromptTest, ObserveOnlyAnswerAfterTheProviderIsGoneChangesNothing) {
    featureFlags.shadowPromptDropEnabled = true;
    FakePromptAgent agent(
        FakePromptAgent::answering(answer(RuleAction::allow, RuleScope::persistent, processAndHost())));
    agent.serveFileBridge(container, false);
    start(Exchanges::manual).resolvePromptDecision(flowContext(), {clock.now(), {}}, askedByMode);
    // Sends the request while the provider still exists; otherwise the agent would have nothing to
    // answer and the test would prove nothing.
    manualQueue.runReady();
    host.reset();
    // Cleared after the provider is gone, so lines from sending the prompt or from shutting down
    // do not count.
    sink->clear();

    agent.answerPendingRequestFiles();
    runManualExchanges();

    EXPECT_EQ(agent.requests().size(), 1U);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(sink->records().empty());
}

// Observe-only prompts hold up no flow, so a busy machine could pile them up without end. At most
// 64 are in flight, and one that repeats a waiting process, host and port is not sent. A prompt
// left out this way still allows its flow with the usual reason code.
TEST_F(FlowFilterPromptTest, ObserveOnlyPromptsInFlightAreBounded) {
    featureFlags.shadowPromptDropEnabled = true;
    FakePromptAgent agent(FakePromptAgent::silent());
    agent.serveFileBridge(container, false);
    CorvaGateFlowFilterProvider& provider = start(Exchanges::manual);

    std::vector<FlowDecision> decisions;
    // The ports from 1000 to 1099 differ, so none of these 100 prompts repeats another. The queue
    // does not run in between, and no exchange can end and make room.
    for (std::uint16_t port = 1000; port < 1100; ++port) {
        decisions.push_back(
            provider.resolvePromptDecision(flowContext("api.vendor.test", port), {clock.now(), {}}, askedByMode));
    }
    // One more for a process, host and port already waiting.
    decisions.push_back(
        provider.resolvePromptDecision(flowContext("api.vendor.test", 1000), {clock.now(), {}}, askedByMode));
    manualQueue.runReady();
    agent.answerPendingRequestFiles();

    for (const auto& decision : decisions) {
        EXPECT_EQ(decision.action, FlowDecisionAction::allow);
        EXPECT_EQ(decision.reasonCode.str(), "prompt_shadow_allow_pending");
    }
    // Of 101 calls, ports 1000 to 1063 take the 64 places and the next 36 find them taken. The
    // repeat of port 1000 is logged as a repeat although the places are full too, so that check
    // comes before the limit.
    EXPECT_EQ(agent.requests().size(), 64U);
    EXPECT_EQ(manualRunner.exchangesInFlight(), 64U);
    EXPECT_EQ(loggedContaining(LogLevel::debug, "64 prompts are still waiting."), 36U);
    EXPECT_EQ(loggedContaining(LogLevel::debug, "a prompt for the same process, host and port is still waiting."), 1U);

    // The client gives up at its own deadline; then there is room again.
    expireManualExchanges();
    EXPECT_EQ(manualRunner.exchangesInFlight(), 0U);
    EXPECT_EQ(loggedContaining(LogLevel::error, "Observe-only prompt request failed for flow "), 64U);
    // Port 1000 was among the expired prompts. It goes out again only if its entry as a waiting
    // prompt was removed along with its place in the count.
    provider.resolvePromptDecision(flowContext("api.vendor.test", 1000), {clock.now(), {}}, askedByMode);
    manualQueue.runReady();
    EXPECT_EQ(manualRunner.exchangesInFlight(), 1U);
    expireManualExchanges();
}

// ---- Permissive learning ----------------------------------------------------------------------

TEST_F(FlowFilterPromptTest, PermissiveLearningStoresAnAllowRuleForTheProcess) {
    // There is no file yet and this rule is only in the flow's snapshot. Finding it in the file
    // shows that the first write takes the flow's rules along with the learned one.
    const Rule existing = manualRule("Existing", "example.test");
    CorvaGateFlowFilterProvider& provider = start();

    const FlowDecision decision =
        provider.resolvePermissiveAutoAllowDecision(flowContext(), {clock.now(), {existing}}, permissiveAllow);
    // The decision is already made here; the file comes into being only when the posted write
    // runs.
    answerWorkers.runPending();

    EXPECT_EQ(decision.action, FlowDecisionAction::allow);
    EXPECT_EQ(decision.reasonCode.str(), persisted);
    const auto file = stored();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->rules.size(), 2U);
    EXPECT_EQ(file->rules[0], existing);
    const Rule& learned = file->rules[1];
    EXPECT_EQ(decision.matchedRuleID, learned.id);
    EXPECT_TRUE(learned.enabled);
    EXPECT_EQ(learned.action, RuleAction::allow);
    EXPECT_EQ(learned.scope, RuleScope::persistent);
    EXPECT_EQ(learned.origin, RuleOrigin::permissiveLearned);
    EXPECT_EQ(learned.priority, 10000);
    // No agent was asked, yet the decision carries a prompt ID. The learned rule's notes name the
    // same ID, which ties the rule to the flow it came from.
    ASSERT_TRUE(decision.promptID);
    EXPECT_EQ(learned.notes, Text("Generated from CorvaGate prompt " + decision.promptID->string() + "."));
    EXPECT_TRUE(logged(LogLevel::defaultLevel,
                       "Permissive auto-allowed flow flow-api.vendor.test-443 and persisted "
                       "learned rule " +
                           learned.name.str() + "."));
}

// Another program holding the document's lock stands for any slow write: no verdict waits for it,
// the rules decide their flows from memory meanwhile, and one write takes them all.
TEST_F(FlowFilterPromptTest, LearnedRulesDecideAtOnceAndAreWrittenInBatchesOffTheVerdictPath) {
    CorvaGateFlowFilterProvider& provider = start();
    fs::create_directories(container);
    // The name is that of the lock file the snapshot store uses. An flock belongs to the open file
    // and not to the process, so this descriptor keeps out the provider's write although both are
    // in one program.
    const int held = ::open((container / ".RuleSnapshot.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const auto before = clock.monotonicNow();
    std::vector<Uuid> learned;
    for (const char* destination : {"a.test", "b.test", "c.test"}) {
        const FlowDecision decision =
            provider.resolvePermissiveAutoAllowDecision(flowContext(destination), {clock.now(), {}}, permissiveAllow);
        ASSERT_EQ(decision.reasonCode.str(), persisted);
        learned.push_back(*decision.matchedRuleID);
    }
    // Waiting for the lock moves the manual clock, so an unmoved clock shows that no verdict
    // waited.
    EXPECT_EQ(clock.monotonicNow(), before) << "a verdict waited";
    EXPECT_EQ(answerWorkers.pendingCount(), 1U) << "one write for the three";
    const auto selected = provider.compiledRulesForSelectedSnapshot();
    // Nothing is on disk yet, so a match must come from the rules in memory. The flow to b.test
    // has to hit the second learned rule; without a match it would fall through to the permissive
    // default and be learned once more.
    const FlowDecision again =
        RuleEngine().evaluate(flowContext("b.test"), selected->compiledRuleSet(), UnknownTrafficMode::permissive);
    EXPECT_EQ(again.reasonCode.str(), "matched_rule");
    EXPECT_EQ(again.matchedRuleID, learned[1]) << "the same flow would be learned again";

    // Closing the descriptor gives up the flock, and the write that was posted can go through.
    ASSERT_EQ(::close(held), 0);
    answerWorkers.runPending();
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->rules.size(), 3U);
    for (const Uuid& id : learned) EXPECT_TRUE(ruleWithID(*stored(), id));

    // What is still waiting when the provider goes is written before it is gone.
    const FlowDecision last =
        provider.resolvePermissiveAutoAllowDecision(flowContext("d.test"), {clock.now(), {}}, permissiveAllow);
    // There is no runPending() before the check: destroying the provider has to write the rule by
    // itself.
    host.reset();
    EXPECT_TRUE(ruleWithID(*stored(), last.matchedRuleID));
}

// Bounds how fast one process can fill the rule file. Flows beyond the limit are still allowed but
// keep the reason code they came with and leave no rule.
TEST_F(FlowFilterPromptTest, EachProcessLearnsAtMostAHundredRulesAMinute) {
    CorvaGateFlowFilterProvider& provider = start();
    // Replaces the token's process with the given one, because the limit is counted for each
    // process. Every flow passes an empty snapshot and differs by host only.
    const auto learn = [&](const std::string& destination, std::uint32_t pid) {
        FlowContext context = flowContext(destination);
        context.flow.sourceProcessAuditToken = madeUpAuditToken(pid);
        return provider.resolvePermissiveAutoAllowDecision(context, {clock.now(), {}}, permissiveAllow)
            .reasonCode.str();
    };
    const std::string limitLine = "Permissive auto-allow reached 100 learned rules in a minute";

    for (int index = 0; index < 100; ++index) ASSERT_EQ(learn("host" + std::to_string(index) + ".test", 7), persisted);
    EXPECT_EQ(learn("over.test", 7), "default_permissive_allow");
    EXPECT_EQ(learn("further.test", 7), "default_permissive_allow");
    EXPECT_EQ(loggedContaining(LogLevel::defaultLevel, limitLine), 1U) << "the limit is told once";
    // Process 7 has used up its hundred; process 8 has a count of its own.
    EXPECT_EQ(learn("other-process.test", 8), persisted);
    // After a full minute process 7 may learn again.
    clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(learn("next-minute.test", 7), persisted);
    answerWorkers.runPending();
    // 100 rules from the first minute, one from process 8 and one from the next minute. The two
    // flows over the limit are absent.
    EXPECT_EQ(stored()->rules.size(), 102U);
}

// The learned rules are the console user's: root's and that user's processes teach them, others
// are let through and teach nothing.
TEST_F(FlowFilterPromptTest, OnlyTheConsoleUsersAndRootsProcessesTeach) {
    struct Case {
        const char* name;
        std::optional<uid_t> consoleUser;
        std::optional<std::uint32_t> processUser;  // unset: no audit token tells it
        bool teaches;
    };
    const std::vector<Case> cases{
        {"the console user's process", 1000, 1000, true},
        {"root's process", 1000, 0, true},
        {"another user's process", 1000, 1001, false},
        {"a process of no known user", 1000, std::nullopt, false},
        {"nobody at the console, root's process", std::nullopt, 0, true},
        {"nobody at the console, a user's process", std::nullopt, 1000, false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& testCase = cases[index];
        SCOPED_TRACE(testCase.name);
        consoleUser.setUserID(testCase.consoleUser);
        CorvaGateFlowFilterProvider& provider = start();
        // Rules learned in earlier cases stay on disk across starts, so a host for each case keeps
        // a flow from meeting a rule that is already there.
        FlowContext context = flowContext("case" + std::to_string(index) + ".test");
        // flowContext() sets a token of the console user's process. It is taken away first, so the
        // case of no known user really has none.
        context.flow.sourceProcessAuditToken.reset();
        if (testCase.processUser) {
            platform::ProcessAuditToken token = madeUpToken(77);
            token.effectiveUserID = *testCase.processUser;
            const auto bytes = token.bytes();
            context.flow.sourceProcessAuditToken = AuditToken(bytes.begin(), bytes.end());
        }

        const FlowDecision decision =
            provider.resolvePermissiveAutoAllowDecision(context, {clock.now(), {}}, permissiveAllow);
        answerWorkers.runPending();

        EXPECT_EQ(decision.reasonCode.str(), testCase.teaches ? persisted : "default_permissive_allow");
        const auto file = stored();
        // The file may hold rules from earlier cases, so its existence says nothing. The check
        // looks for this decision's rule, and a decision that taught nothing has no rule ID to
        // find.
        EXPECT_EQ(file && ruleWithID(*file, decision.matchedRuleID), testCase.teaches);
    }
}

// Four obstacles, one to a block: no process to name, a write that fails, no place to write to,
// and too many rules waiting. The blocks share one fixture, so the state set in one lasts into the
// next unless it is undone; each begins with a new provider.
TEST_F(FlowFilterPromptTest, PermissiveLearningThatCannotStoreItsRule) {
    const std::string failedLine =
        "Permissive auto-allow failed to persist a learned rule for flow flow-api.vendor.test-443: ";

    {
        SCOPED_TRACE("no process known: nothing is learned");
        CorvaGateFlowFilterProvider& provider = start();
        const FlowDecision decision = provider.resolvePermissiveAutoAllowDecision(
            flowContext("api.vendor.test", 443, std::nullopt), {clock.now(), {}}, permissiveAllow);
        answerWorkers.runPending();
        // The whole decision is compared and not just its reason code: it comes back exactly as it
        // was passed in.
        EXPECT_EQ(decision, permissiveAllow);
        EXPECT_FALSE(stored());
    }
    {
        SCOPED_TRACE("the shared file cannot be written");
        sink->clear();
        // Atomic writes in the container now fail as on a read-only file system, until
        // clearInjectedErrors() below.
        fileSystem.injectError(platform::FileOperation::writeAtomically, container, EROFS);
        CorvaGateFlowFilterProvider& provider = start();
        const FlowDecision first =
            provider.resolvePermissiveAutoAllowDecision(flowContext(), {clock.now(), {}}, permissiveAllow);
        EXPECT_EQ(first.reasonCode.str(), persisted) << "the verdict does not wait for the write";
        answerWorkers.runPending();
        EXPECT_EQ(loggedContaining(LogLevel::error, failedLine), 1U);
        // Kept in memory, it still decides its flows, and it is written with the next rule.
        const FlowDecision again =
            RuleEngine().evaluate(flowContext(), provider.compiledRulesForSelectedSnapshot()->compiledRuleSet(),
                                  UnknownTrafficMode::permissive);
        EXPECT_EQ(again.matchedRuleID, first.matchedRuleID);
        fileSystem.clearInjectedErrors();
        const FlowDecision second =
            provider.resolvePermissiveAutoAllowDecision(flowContext("next.test"), {clock.now(), {}}, permissiveAllow);
        answerWorkers.runPending();
        ASSERT_TRUE(stored());
        EXPECT_TRUE(ruleWithID(*stored(), first.matchedRuleID));
        EXPECT_TRUE(ruleWithID(*stored(), second.matchedRuleID));
    }
    {
        SCOPED_TRACE("no location and no console user's copy");
        sink->clear();
        consoleUser.setHomeDirectory(std::nullopt);
        // Assigned in place because fileManager points to this object. With neither this directory
        // nor the console user's home there is no path left for a snapshot.
        processInformation = platform::FakeProcessInformation{{}, {}, 1, std::nullopt};
        CorvaGateFlowFilterProvider& provider = start();
        provider.resolvePermissiveAutoAllowDecision(flowContext(), {clock.now(), {}}, permissiveAllow);
        answerWorkers.runPending();
        EXPECT_EQ(loggedContaining(LogLevel::error, failedLine + "no rule snapshot location is known"), 1U);
    }
    {
        SCOPED_TRACE("too many learned rules wait to be written");
        sink->clear();
        // Taken over by the start() below. Nothing runs answerWorkers between the calls, so a.test
        // and b.test fill the two places and the third flow is turned away.
        learningOptions.unwrittenRules = 2;
        CorvaGateFlowFilterProvider& provider = start();
        const auto learn = [&](const std::string& destination) {
            return provider.resolvePermissiveAutoAllowDecision(flowContext(destination), {clock.now(), {}},
                                                               permissiveAllow);
        };
        EXPECT_EQ(learn("a.test").reasonCode.str(), persisted);
        EXPECT_EQ(learn("b.test").reasonCode.str(), persisted);
        const FlowDecision refused = learn("api.vendor.test");
        EXPECT_EQ(refused.reasonCode.str(), "permissive_auto_allow_persist_failed");
        EXPECT_EQ(loggedContaining(LogLevel::error, failedLine + "2 learned rules are still waiting to be written."),
                  1U);
        EXPECT_FALSE(ruleWithID(provider.compiledRulesForSelectedSnapshot()->snapshot(), refused.matchedRuleID))
            << "not kept: the next such flow learns again";
        // Once the posted write has had its turn, a new rule is accepted again.
        answerWorkers.runPending();
        EXPECT_EQ(learn("c.test").reasonCode.str(), persisted);
    }
}

// A lock that stays taken must not cost the full wait at each write. After one write has waited in
// vain, the following ones try once and give up at once for a while, and their rules stay in
// memory for a later write.
TEST_F(FlowFilterPromptTest, ALockHeldByAnotherProgramStallsOneWriteNotEveryOne) {
    CorvaGateFlowFilterProvider& provider = start();
    fs::create_directories(container);
    const int held = ::open((container / ".RuleSnapshot.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // How long the write of one learned flow's rule waited on the manual clock. The flow's snapshot
    // is the one selected now, as for a real flow.
    const auto writeWaited = [&](const std::string& destination) {
        // Measured around runPending(), since that is where the write happens; learning itself
        // does not wait. The wait moves the manual clock, so the difference is exact.
        const auto before = clock.monotonicNow();
        provider.resolvePermissiveAutoAllowDecision(
            flowContext(destination), provider.compiledRulesForSelectedSnapshot()->snapshot(), permissiveAllow);
        answerWorkers.runPending();
        return clock.monotonicNow() - before;
    };
    const std::string failedLine = "Permissive auto-allow failed to persist a learned rule for flow ";

    EXPECT_EQ(writeWaited("a.test"), DocumentFile::defaultLockWait);
    EXPECT_EQ(writeWaited("b.test"), platform::Duration::zero()) << "the next writes try the lock once";
    // Moves past the time in which writes try just once, so the next one waits its full time
    // again.
    clock.advance(std::chrono::seconds(16));
    EXPECT_EQ(writeWaited("c.test"), DocumentFile::defaultLockWait) << "later, a write waits again";
    // The three writes for a.test, b.test and c.test all failed, the one that did not wait
    // included, and each failure has its own line.
    EXPECT_EQ(loggedContaining(LogLevel::error, failedLine), 3U);

    ASSERT_EQ(::close(held), 0);
    // With the lock free this write goes through without waiting and takes the three earlier rules
    // with it.
    EXPECT_EQ(writeWaited("d.test"), platform::Duration::zero());
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->rules.size(), 4U) << "the rules whose writes failed are written with the next";
}

TEST_F(FlowFilterPromptTest, AFarFutureFlowSnapshotDoesNotReplaceNewerStoredRules) {
    const Rule savedByAnother = manualRule("Saved by another program", "other.test");
    store({clock.now(), {savedByAnother}}, sharedSnapshot);
    const Rule vendorRule = manualRule("From a far-future vendor snapshot", "vendor.test");
    CorvaGateFlowFilterProvider& provider = start();

    // The flow's snapshot is stamped 24 hours ahead and so counts as newer than the stored file.
    // If the stamp alone decided, the write would put these rules in place of the stored ones; it
    // has to merge into the file instead.
    const FlowDecision decision = provider.resolvePermissiveAutoAllowDecision(
        flowContext(), {clock.now() + std::chrono::hours(24), {vendorRule}}, permissiveAllow);
    answerWorkers.runPending();

    EXPECT_EQ(decision.reasonCode.str(), persisted);
    const auto file = stored();
    ASSERT_TRUE(file);
    EXPECT_TRUE(ruleWithID(*file, savedByAnother.id)) << "the stored rules were replaced";
    EXPECT_TRUE(ruleWithID(*file, decision.matchedRuleID));
}

// ---- Start ------------------------------------------------------------------------------------

TEST_F(FlowFilterPromptTest, StartRemovesSessionPromptRulesFromTheStoredSnapshots) {
    // A directory for the group container makes two snapshot files, as in the mirroring test, and
    // a start has to clean both.
    const fs::path groupDirectory = directory.path() / "group";
    groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", groupDirectory);
    configure(VendorConfiguration{{"consoleUserHomeDirectoryPath", consoleHome.string()}});
    const auto ruleOf = [](RuleOrigin origin, RuleScope scope) {
        Rule rule = manualRule(std::string(rawValue(origin)) + " " + std::string(rawValue(scope)), "example.test");
        rule.origin = origin;
        rule.scope = scope;
        return rule;
    };
    // Of the four rules only promptSession is to go. The manual one shares its session scope and
    // promptPersistent its origin, so both have to match before a rule is removed.
    const Rule manualSession = ruleOf(RuleOrigin::manual, RuleScope::session);
    const Rule promptSession = ruleOf(RuleOrigin::promptResolved, RuleScope::session);
    const Rule promptPersistent = ruleOf(RuleOrigin::promptResolved, RuleScope::persistent);
    const Rule learned = ruleOf(RuleOrigin::permissiveLearned, RuleScope::persistent);
    // Two hours old, so that a rewritten file can be told from the planted one by its time stamp.
    const Timestamp generatedAt = clock.now() - std::chrono::hours(2);
    const RuleSnapshotEnvelope before{generatedAt, {manualSession, promptSession, promptPersistent, learned}};
    store(before, groupDirectory / "RuleSnapshot.json");
    store(before, sharedSnapshot);

    // No flow is decided here: the removal has to happen in the start itself.
    start();

    for (const fs::path& file : {groupDirectory / "RuleSnapshot.json", sharedSnapshot}) {
        SCOPED_TRACE(file.string());
        const auto after = stored(file);
        ASSERT_TRUE(after);
        // Stamped now: the shorter set outranks every older copy that still holds the rule.
        EXPECT_EQ(*after, (RuleSnapshotEnvelope{clock.now(), {manualSession, promptPersistent, learned}}));
        EXPECT_TRUE(logged(LogLevel::defaultLevel, "Removed 1 session prompt rules from " + file.string() + "."));
    }
}

}  // namespace
}  // namespace corvagate
