// The filter's provider and the agent's service in one process, talking as the programs do: the
// provider on the scripted host asks the agent over the file bridge or loopback TCP (real sockets,
// an ephemeral port), and the agent answers from its automation directive or from the coordinator.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"
#include "platform/netfilter/LinuxNetworkFilterHost.hpp"
#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "testing/AgentServiceUnderTest.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ClosedLoopbackPort.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/NamespacedFilterHost.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/RunningProcessObserver.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using Environment = AgentServiceUnderTest::Environment;
using Preset = AgentPromptDecisionPreset;

enum class Transport { fileBridge, loopback };

const char* nameOf(Transport transport) { return transport == Transport::fileBridge ? "file bridge" : "loopback"; }

platform::NetworkFilterFlow flowOfThisProcess() { return outboundFlowOfThisProcess("api.vendor.test"); }

class FilterAgentPromptTest : public ::testing::Test {
protected:
    ~FilterAgentPromptTest() override {
        filter.reset();
        exchanges.sync([] {});
    }

    // What the provider is given: alerting mode, prompts to the agent through `exchangeRunner`, falling
    // back to loopback on `loopbackPort`.
    CorvaGateFlowFilterProvider::Environment providerEnvironment(std::uint16_t loopbackPort, bool shadow,
                                                                 CorvaGatePromptExchangeRunner& exchangeRunner) {
        CorvaGateFlowFilterProvider::Environment environment;
        environment.fileManager.processInformation = &filterProcess;
        environment.fileManager.groupContainer = &filterGroupContainer;
        environment.fileManager.consoleUser = &consoleUser;
        environment.logSink = filterLog;
        CorvaGateFeatureFlags flags;
        flags.shadowPromptDropEnabled = shadow;
        environment.featureFlags = flags;
        environment.eventStoreOptions.queue = &storeQueue;
        environment.eventStoreOptions.clock = &storeClock;
        environment.promptClientServices.runner = &exchangeRunner;
        environment.promptLoopbackPort = loopbackPort;
        environment.processReaders = &readsOnTheFlowsThread;
        // The flows are this process's, read where it runs; the observer's graph (the test's own
        // observer's, where one runs) and the resolver are never the machine's.
        environment.processAttribution.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
        environment.resolverConfiguration = directory.path() / "resolv.conf";
        environment.resolverServiceUser.reset();
        return environment;
    }

    // The provider on the scripted host.
    CorvaGateFlowFilterProvider& startFilter(std::uint16_t loopbackPort, bool shadow = false) {
        filter.emplace();
        filter->setFilterConfiguration(platform::NetworkFilterConfiguration{
            true, platform::VendorConfiguration{{"unknownTrafficMode", "alerting"}}});
        const auto outcome = filter->start([&](platform::NetworkFilterProviderServices& services) {
            return std::make_unique<CorvaGateFlowFilterProvider>(services,
                                                                 providerEnvironment(loopbackPort, shadow, runner));
        });
        EXPECT_TRUE(outcome.completed);
        EXPECT_FALSE(outcome.error);
        return *static_cast<CorvaGateFlowFilterProvider*>(filter->provider());
    }

    // Whether the provider let the flow through.
    bool allows(const platform::NetworkFilterFlow& flow) {
        return filter->feed(flow).kind == platform::NetworkFilterNewFlowVerdict::Kind::allow;
    }

    // The decision of the last flow, as its decided event records it.
    FlowDecision lastDecision() {
        storeQueue.runReady();
        const auto events = static_cast<CorvaGateFlowFilterProvider*>(filter->provider())->eventStore().events();
        if (events.empty() || !events.back().decision) return {};
        return *events.back().decision;
    }

    RuleList storedRules() const {
        const auto snapshot = RuleSnapshotStore(container / "RuleSnapshot.json").loadIfPresent();
        return snapshot ? snapshot->rules : RuleList{};
    }

    // An agent that can be reached over the one transport only: for the file bridge its listener
    // stays closed (and the filter's fallback port is closed too), for loopback its manifest is
    // withdrawn.
    // Without an automation directive in `environment`, a user answers every prompt with `user`.
    std::unique_ptr<AgentServiceUnderTest> startAgent(Transport transport, Environment environment,
                                                      Preset user = Preset::allowOnce) {
        if (transport == Transport::fileBridge) environment["CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER"] = "1";
        agentLog = std::make_shared<platform::CapturingLogSink>();
        auto agent = std::make_unique<AgentServiceUnderTest>(
            container, AgentServiceUnderTest::Options{environment, user, agentLog});
        if (transport == Transport::loopback) fs::remove(container / "CorvaGatePromptAgent.endpoint");
        return agent;
    }
    std::uint16_t filterLoopbackPort(const AgentServiceUnderTest& agent) const {
        return agent.port().value_or(closedPort.port());
    }
    // Prompts the last agent started took in, answered or queued.
    std::size_t promptsReceived() const {
        std::size_t count = 0;
        for (const auto& record : agentLog->records()) {
            count +=
                record.message.rfind("Auto-resolved prompt", 0) == 0 || record.message.rfind("Queued prompt", 0) == 0;
        }
        return count;
    }

    platform::TemporaryDirectory directory{"filter-agent"};
    fs::path home = directory.path() / "console";
    fs::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";

    platform::FakeProcessInformation filterProcess{{}, {}, 1, (directory.path() / "root").string()};
    platform::FakeGroupContainer filterGroupContainer;
    platform::FakeConsoleUser consoleUser{1000, home.string()};
    platform::ManualClock storeClock;
    platform::ManualExecutor storeQueue{storeClock};
    std::shared_ptr<platform::CapturingLogSink> filterLog = std::make_shared<platform::CapturingLogSink>();
    platform::AsioSerialQueue exchanges{"filter prompt exchanges under test"};
    CorvaGatePromptExchangeRunner runner{exchanges, platform::SystemClock::shared(), exchangeWorkers,
                                         platform::PosixLoopbackClientSockets::shared()};
    platform::OnDemandWorkerThreads exchangeWorkers;  // gone before the runner its jobs use
    platform::ClosedLoopbackPort closedPort;
    // A flow's live reads of its process on its own thread, each to its end: how loaded the machine
    // is decides no flow's process here.
    struct InlineWorkerThreads final : platform::WorkerThreads {
        void run(platform::Task job) override { job(); }
    } readsOnTheFlowsThread;
    std::shared_ptr<platform::CapturingLogSink> agentLog = std::make_shared<platform::CapturingLogSink>();
    std::optional<platform::ScriptedNetworkFilterHost> filter;
};

TEST_F(FilterAgentPromptTest, AnAskedFlowGetsTheAgentsAnswerAndItsRuleDecidesTheNextFlowWithoutAPrompt) {
    const Environment automation{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}};
    for (const Transport transport : {Transport::fileBridge, Transport::loopback}) {
        for (const bool fromTheUser : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(transport)) +
                         (fromTheUser ? ", the user answers" : ", automation answers"));
            fs::remove_all(home);
            const auto agent = startAgent(transport, fromTheUser ? Environment{} : automation, Preset::allowPermanent);
            startFilter(filterLoopbackPort(*agent));

            EXPECT_TRUE(allows(flowOfThisProcess()));
            const FlowDecision answered = lastDecision();
            EXPECT_EQ(answered.reasonCode.str(), "prompt_resolved_allow_persistent_rule");
            const auto rules = storedRules();
            ASSERT_EQ(rules.size(), 1u) << "the answer's rule is in RuleSnapshot.json";
            EXPECT_EQ(rules[0].origin, RuleOrigin::promptResolved);
            EXPECT_EQ(rules[0].action, RuleAction::allow);
            EXPECT_EQ(answered.matchedRuleID, rules[0].id);
            EXPECT_EQ(promptsReceived(), 1u);

            EXPECT_TRUE(allows(flowOfThisProcess()));
            const FlowDecision next = lastDecision();
            EXPECT_EQ(next.reasonCode.str(), "matched_rule");
            EXPECT_EQ(next.matchedRuleID, rules[0].id);
            EXPECT_EQ(promptsReceived(), 1u) << "no second prompt";
            filter.reset();
        }
    }
}

// mtr's UDP probes and pings come from raw sockets, without a process. "Allow permanently" lets such
// a flow through and makes no rule, neither the agent's nor the filter's: one that names no process
// would let every program through to that host and port. So a program's flow there is asked about
// in its turn.
TEST_F(FilterAgentPromptTest, AnAnswerAboutAFlowWithoutAProcessAllowsItAloneAndMakesNoRule) {
    const auto toTheProbedPort = [](bool ofThisProcess) {
        platform::NetworkFilterFlow flow = outboundFlowOfThisProcess("", 33000);
        if (!ofThisProcess) flow.sourceProcessAuditToken.reset();
        flow.socketFlow->remoteEndpoint = platform::NetworkFilterHostEndpoint{"10.171.1.1", "33000"};
        flow.socketFlow->remoteHostname.reset();
        flow.socketFlow->socketProtocol = platform::networkFilterProtocolUDP;
        return flow;
    };
    const Environment automation{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}};
    for (const bool fromTheUser : {false, true}) {
        SCOPED_TRACE(fromTheUser ? "the user answers" : "automation answers");
        fs::remove_all(home);
        const auto agent =
            startAgent(Transport::fileBridge, fromTheUser ? Environment{} : automation, Preset::allowPermanent);
        startFilter(filterLoopbackPort(*agent));

        EXPECT_TRUE(allows(toTheProbedPort(false)));
        const FlowDecision answered = lastDecision();
        EXPECT_EQ(answered.reasonCode.str(), fromTheUser ? "prompt_resolved_allow_temporary_decision"
                                                         : "prompt_resolved_allow_persistent_decision");
        EXPECT_FALSE(answered.matchedRuleID);
        EXPECT_TRUE(storedRules().empty());

        EXPECT_TRUE(allows(toTheProbedPort(true)));
        EXPECT_EQ(promptsReceived(), 2u) << "the program's flow is asked about";
        filter.reset();
    }
}

TEST_F(FilterAgentPromptTest, BlockAnswersDropAndTheUsersAnswerComesFromTheCoordinator) {
    struct Case {
        const char* label;
        Environment environment;
        Preset user;
        Transport transport;
        bool allowed;
        std::string reasonCode;
        std::size_t storedRules;
    };
    const Case cases[] = {
        {"automation block-once over loopback",
         {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"}},
         Preset::allowOnce,
         Transport::loopback,
         false,
         "prompt_resolved_drop_temporary_decision",
         0},
        {"automation block-permanent over the file bridge",
         {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-permanent"}},
         Preset::allowOnce,
         Transport::fileBridge,
         false,
         "prompt_resolved_drop_persistent_rule",
         1},
        {"the user allows for the session over loopback",
         {},
         Preset::allowSession,
         Transport::loopback,
         true,
         "prompt_resolved_allow_session_rule",
         1},
        {"the user blocks once over the file bridge",
         {},
         Preset::blockOnce,
         Transport::fileBridge,
         false,
         "prompt_resolved_drop_temporary_decision",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(home);
        const auto agent = startAgent(c.transport, c.environment, c.user);
        startFilter(filterLoopbackPort(*agent));
        EXPECT_EQ(allows(flowOfThisProcess()), c.allowed);
        EXPECT_EQ(lastDecision().reasonCode.str(), c.reasonCode);
        EXPECT_EQ(storedRules().size(), c.storedRules);
        filter.reset();
    }
}

TEST_F(FilterAgentPromptTest, WithTheAgentGoneTheFlowIsDroppedOrShadowAllowedWithTheReasonAtOnce) {
    std::uint16_t port = 0;
    {
        AgentServiceUnderTest agent(container, {{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}}});
        port = *agent.port();
        agent.stop();
        EXPECT_FALSE(fs::exists(container / "CorvaGatePromptAgent.endpoint"));
    }
    for (const bool shadow : {false, true}) {
        SCOPED_TRACE(shadow ? "shadow on" : "shadow off");
        startFilter(port, shadow);
        const auto start = std::chrono::steady_clock::now();
        const bool allowed = allows(flowOfThisProcess());
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(allowed, shadow);
        EXPECT_EQ(lastDecision().reasonCode.str(),
                  shadow ? "prompt_shadow_allow_pending" : "prompt_agent_transport_failure_fallback_drop");
        EXPECT_LT(waited, std::chrono::duration<double>(CorvaGateFlowFilterProvider::promptAgentTimeoutSeconds))
            << "a refused connection is a failure at once, not after the prompt's time budget";
        EXPECT_TRUE(storedRules().empty());
        filter.reset();
    }
}

// ---- As root, in a network namespace of the test's own ----------------------------------------

enum class Observer { off, on };

// The same steps with the process observer off and on: with it on, the provider follows the
// observer's copy of the process graph as the program does (rechecked at its interval, decoded
// while flows go on with the version held), and the connecting processes are in it.
class FilterAgentPromptInNamespaceTest : public FilterAgentPromptTest,
                                         public ::testing::WithParamInterface<Observer> {};

INSTANTIATE_TEST_SUITE_P(, FilterAgentPromptInNamespaceTest, ::testing::Values(Observer::off, Observer::on),
                         [](const ::testing::TestParamInfo<Observer>& observer) {
                             return observer.param == Observer::on ? "ObserverOn" : "ObserverOff";
                         });

TEST_P(FilterAgentPromptInNamespaceTest, ARealConnectIsHeldForThePromptThenAllowedAndTheNextOneGoesByTheRule) {
    const fs::path graphDirectory = directory.path() / "run";
    std::optional<RunningProcessObserver> observer;
    if (GetParam() == Observer::on) {
        // Made here, in the machine's own network namespace, where the process-event connector lives.
        observer.emplace(graphDirectory);
        if (observer->unavailable()) GTEST_SKIP() << *observer->unavailable();
    }
    const auto seenByTheObserver = [&observer](pid_t pid) {
        if (observer) {
            EXPECT_TRUE(observer->waitUntilCopyHolds(pid)) << "the observer never wrote process " << pid;
        }
    };

    const auto skipped = platform::runInPrivateNetworkNamespace([&] {
        // Everything with sockets or threads is made here, inside the namespace.
        const auto agent =
            startAgent(Transport::loopback, {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}});
        const std::uint16_t agentPort = *agent->port();
        platform::AsioSerialQueue queue{"filter prompt exchanges in the namespace"};
        platform::OnDemandWorkerThreads namespaceWorkers;
        CorvaGatePromptExchangeRunner namespaceRunner{queue, platform::SystemClock::shared(), namespaceWorkers,
                                                      platform::PosixLoopbackClientSockets::shared()};

        const fs::path configuration = directory.path() / "FilterConfiguration.json";
        platform::writeFilterConfiguration(configuration,
                                           R"({"enabled": true, "vendorConfiguration": )"
                                           R"({"unknownTrafficMode": "alerting", "shadowPromptDropEnabled": false}})");
        auto options = platform::namespacedFilterHostOptions("CGE2E", configuration);
        platform::LinuxNetworkFilterHost host(options);
        const auto startError = platform::startAndWait(host, [&](platform::NetworkFilterProviderServices& services) {
            auto environment = providerEnvironment(agentPort, false, namespaceRunner);
            return std::make_unique<CorvaGateFlowFilterProvider>(services, environment);
        });
        ASSERT_FALSE(startError) << startError->localizedDescription;

        using platform::PrivateNetworkAddresses;
        const platform::TestSocket server(platform::TestSocket::Role::tcpListener, PrivateNetworkAddresses::second);
        const auto connectToServer = [&] {
            return connectFromNewProcess(PrivateNetworkAddresses::first, PrivateNetworkAddresses::second, server.port(),
                                         seenByTheObserver);
        };
        const NewProcessConnect first = connectToServer();
        EXPECT_TRUE(first.connected) << "held for the prompt, then allowed: " << std::strerror(first.error);
        EXPECT_EQ(promptsReceived(), 1u);
        const auto rules = storedRules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].origin, RuleOrigin::promptResolved);

        const NewProcessConnect second = connectToServer();
        EXPECT_TRUE(second.connected) << std::strerror(second.error);
        EXPECT_EQ(promptsReceived(), 1u) << "the stored rule decided the second connect";
        host.stop(platform::NetworkFilterStopReason::none);
    });
    if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace corvagate
