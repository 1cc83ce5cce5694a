// The filter's provider and the agent's service in one process, talking as the programs do: the
// provider on the scripted host asks the agent over the file bridge or loopback TCP (real sockets,
// an ephemeral port), and the agent answers from its automation directive or from the coordinator.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/Executor.hpp"
#include "platform/LinuxNetworkFilterHost.hpp"
#include "platform/LoopbackSocket.hpp"
#include "platform/PrivateNetworkNamespace.hpp"
#include "platform/ProcessAuditToken.hpp"
#include "platform/ScriptedNetworkFilterHost.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ClosedLoopbackPort.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeUserDefaults.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using Host = CorvaGateAgentPromptServiceHost;
using Environment = std::map<std::string, std::string>;

enum class Transport { fileBridge, loopback };

const char* nameOf(Transport transport) { return transport == Transport::fileBridge ? "file bridge" : "loopback"; }

// A new outbound TCP flow of this test process to api.vendor.test (203.0.113.7) on `port`.
platform::NetworkFilterFlow flowOfThisProcess(std::uint16_t port = 443) {
    platform::NetworkFilterFlow flow;
    flow.identifier = Uuid::random();
    const auto token = platform::readProcessAuditToken(::getpid());
    if (token) {
        const auto bytes = token->bytes();
        flow.sourceProcessAuditToken = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    flow.socketFlow =
        platform::NetworkFilterSocketFlow{platform::NetworkFilterHostEndpoint{"10.0.0.2", "50000"},
                                          platform::NetworkFilterHostEndpoint{"203.0.113.7", std::to_string(port)},
                                          std::string("api.vendor.test"), platform::networkFilterProtocolTCP};
    return flow;
}

// The agent's service as the program builds it, on queues of its own with real sockets, sharing the
// console user's container with the filter. Without an automation directive a "user" answers every
// prompt as soon as it is queued, with `userAnswer`.
class AgentUnderTest {
public:
    AgentUnderTest(const fs::path& container, Environment environment,
                   AgentPromptDecisionPreset userAnswer = AgentPromptDecisionPreset::allowOnce)
        : process_(std::move(environment)) {
        groupContainer_.setContainerDirectory("group.com.tovrel.CorvaGate.shared", container);
        SharedContainerFileManager fileManager;
        fileManager.processInformation = &process_;
        fileManager.groupContainer = &groupContainer_;
        fileManager.consoleUser = &consoleUser_;
        AgentPromptCoordinator::Collaborators coordinatorCollaborators;
        coordinatorCollaborators.userDefaults = &defaults_;
        coordinatorCollaborators.fileManager = fileManager;
        coordinatorCollaborators.logSink = log;
        Host::Collaborators hostCollaborators;
        hostCollaborators.fileManager = fileManager;
        hostCollaborators.logSink = log;
        hostCollaborators.loopbackNetwork = &network_;
        hostCollaborators.loopbackPort = 0;
        main_.sync([&] {
            coordinator_ = std::make_shared<AgentPromptCoordinator>(main_, process_, coordinatorCollaborators);
            user_ = coordinator_->activePrompts().subscribe([this, userAnswer](const auto& sessions) {
                if (sessions.empty()) return;
                main_.async([this, id = sessions.front().id(), userAnswer] {
                    if (coordinator_) coordinator_->resolvePrompt(id, userAnswer);
                });
            });
            host_ = Host::make(coordinator_, main_, bridge_, process_, hostCollaborators);
            host_->start();
        });
        bridge_.sync([] {});
    }
    ~AgentUnderTest() {
        stop();
        main_.sync([&] {
            host_.reset();
            coordinator_.reset();
        });
        bridge_.sync([] {});
    }

    std::optional<std::uint16_t> port() const {
        const auto address = host_->loopbackListenerAddress();
        return address ? std::optional(address->port) : std::nullopt;
    }
    // Everything the agent published goes, its port closes; later prompts find nobody.
    void stop() {
        main_.sync([&] {
            if (host_) host_->shutdown();
            user_.reset();
        });
        bridge_.sync([] {});
    }
    std::size_t promptsReceived() const {
        std::size_t count = 0;
        for (const auto& record : log->records()) {
            count +=
                record.message.rfind("Auto-resolved prompt", 0) == 0 || record.message.rfind("Queued prompt", 0) == 0;
        }
        return count;
    }

    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();

private:
    platform::FakeProcessInformation process_;
    platform::FakeGroupContainer groupContainer_;
    platform::FakeConsoleUser consoleUser_;
    platform::FakeUserDefaults defaults_;
    platform::AsioSerialQueue main_{"agent main under test"};
    platform::AsioSerialQueue bridge_{"agent bridge under test"};
    platform::AsioLoopbackNetwork network_{bridge_};
    std::shared_ptr<AgentPromptCoordinator> coordinator_;
    std::shared_ptr<Host> host_;
    SubscriptionToken user_;
};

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

    std::vector<Rule> storedRules() const {
        const auto snapshot = RuleSnapshotStore(container / "RuleSnapshot.json").loadIfPresent();
        return snapshot ? snapshot->rules : std::vector<Rule>{};
    }

    // An agent that can be reached over the one transport only: for the file bridge its listener
    // stays closed (and the filter's fallback port is closed too), for loopback its manifest is
    // withdrawn.
    std::unique_ptr<AgentUnderTest> startAgent(Transport transport, Environment environment,
                                               AgentPromptDecisionPreset user = AgentPromptDecisionPreset::allowOnce) {
        if (transport == Transport::fileBridge) environment["CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER"] = "1";
        auto agent = std::make_unique<AgentUnderTest>(container, std::move(environment), user);
        if (transport == Transport::loopback) fs::remove(container / "CorvaGatePromptAgent.endpoint");
        return agent;
    }
    std::uint16_t filterLoopbackPort(const AgentUnderTest& agent) const {
        return agent.port().value_or(closedPort.port());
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
    platform::AsioLoopbackNetwork exchangeNetwork{exchanges};
    CorvaGatePromptExchangeRunner runner{exchangeNetwork, platform::SystemClock::shared()};
    platform::ClosedLoopbackPort closedPort;
    std::optional<platform::ScriptedNetworkFilterHost> filter;
};

TEST_F(FilterAgentPromptTest, AnAskedFlowGetsTheAgentsAnswerAndItsRuleDecidesTheNextFlowWithoutAPrompt) {
    for (const Transport transport : {Transport::fileBridge, Transport::loopback}) {
        SCOPED_TRACE(nameOf(transport));
        fs::remove_all(home);
        const auto agent = startAgent(transport, {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}});
        startFilter(filterLoopbackPort(*agent));

        EXPECT_TRUE(allows(flowOfThisProcess()));
        const FlowDecision answered = lastDecision();
        EXPECT_EQ(answered.reasonCode.str(), "prompt_resolved_allow_persistent_rule");
        const auto rules = storedRules();
        ASSERT_EQ(rules.size(), 1u) << "the answer's rule is in RuleSnapshot.json";
        EXPECT_EQ(rules[0].origin, RuleOrigin::promptResolved);
        EXPECT_EQ(rules[0].action, RuleAction::allow);
        EXPECT_EQ(answered.matchedRuleID, rules[0].id);
        EXPECT_EQ(agent->promptsReceived(), 1u);

        EXPECT_TRUE(allows(flowOfThisProcess()));
        const FlowDecision next = lastDecision();
        EXPECT_EQ(next.reasonCode.str(), "matched_rule");
        EXPECT_EQ(next.matchedRuleID, rules[0].id);
        EXPECT_EQ(agent->promptsReceived(), 1u) << "no second prompt";
        filter.reset();
    }
}

TEST_F(FilterAgentPromptTest, BlockAnswersDropAndTheUsersAnswerComesFromTheCoordinator) {
    struct Case {
        const char* label;
        Environment environment;
        AgentPromptDecisionPreset user;
        Transport transport;
        bool allowed;
        std::string reasonCode;
        std::size_t storedRules;
    };
    const Case cases[] = {
        {"automation block-once over loopback",
         {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"}},
         AgentPromptDecisionPreset::allowOnce,
         Transport::loopback,
         false,
         "prompt_resolved_drop_temporary_decision",
         0},
        {"automation block-permanent over the file bridge",
         {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-permanent"}},
         AgentPromptDecisionPreset::allowOnce,
         Transport::fileBridge,
         false,
         "prompt_resolved_drop_persistent_rule",
         1},
        {"the user allows for the session over loopback",
         {},
         AgentPromptDecisionPreset::allowSession,
         Transport::loopback,
         true,
         "prompt_resolved_allow_session_rule",
         1},
        {"the user blocks once over the file bridge",
         {},
         AgentPromptDecisionPreset::blockOnce,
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
        AgentUnderTest agent(container, {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}});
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

// A TCP socket bound to `address` (an ephemeral port): a listener, or a client whose connect gives
// up after `patience` (only so that a broken filter fails the test instead of hanging it).
class TcpSocket {
public:
    TcpSocket(const char* address, bool listening, std::chrono::seconds patience = std::chrono::seconds(30))
        : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in local = socketAddress(address, 0);
        if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("cannot bind a socket");
        }
        const timeval wait{static_cast<time_t>(patience.count()), 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (listening) (void)::listen(descriptor_, 16);
    }
    ~TcpSocket() { ::close(descriptor_); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    static sockaddr_in socketAddress(const char* address, std::uint16_t port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &result.sin_addr);
        return result;
    }
    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool connectTo(const char* address, std::uint16_t port) const {
        const sockaddr_in remote = socketAddress(address, port);
        return ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    }

private:
    int descriptor_;
};

TEST_F(FilterAgentPromptTest, ARealConnectIsHeldForThePromptThenAllowedAndTheNextOneGoesByTheRule) {
    const auto skipped = platform::runInPrivateNetworkNamespace([&] {
        // Everything with sockets or threads is made here, inside the namespace.
        const auto agent =
            startAgent(Transport::loopback, {{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}});
        const std::uint16_t agentPort = *agent->port();
        platform::AsioSerialQueue queue{"filter prompt exchanges in the namespace"};
        platform::AsioLoopbackNetwork network{queue};
        CorvaGatePromptExchangeRunner namespaceRunner{network, platform::SystemClock::shared()};

        const fs::path configuration = directory.path() / "FilterConfiguration.json";
        {
            std::ofstream file(configuration);
            file << R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "alerting", )"
                 << R"("shadowPromptDropEnabled": false}})";
        }
        fs::permissions(configuration, fs::perms::owner_read | fs::perms::owner_write);
        platform::LinuxNetworkFilterHost::Options options;
        options.chains.chainPrefix = "CGE2E";
        options.chains.promptPort = agentPort;  // the filter's own prompt connection is never queued
        options.workerCount = 4;
        options.configuration.path = configuration;
        options.diagnostics = [](platform::LogLevel, std::string_view) {};
        platform::LinuxNetworkFilterHost host(options);
        std::promise<std::optional<platform::NetworkFilterError>> started;
        host.start(
            [&](platform::NetworkFilterProviderServices& services) {
                return std::make_unique<CorvaGateFlowFilterProvider>(
                    services, providerEnvironment(agentPort, false, namespaceRunner));
            },
            [&](std::optional<platform::NetworkFilterError> error) { started.set_value(std::move(error)); });
        const auto startError = started.get_future().get();
        ASSERT_FALSE(startError) << startError->localizedDescription;

        const TcpSocket server(platform::PrivateNetworkAddresses::second, true);
        const TcpSocket first(platform::PrivateNetworkAddresses::first, false);
        EXPECT_TRUE(first.connectTo(platform::PrivateNetworkAddresses::second, server.port()))
            << "held for the prompt, then allowed";
        EXPECT_EQ(agent->promptsReceived(), 1u);
        const auto rules = storedRules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].origin, RuleOrigin::promptResolved);

        const TcpSocket second(platform::PrivateNetworkAddresses::first, false);
        EXPECT_TRUE(second.connectTo(platform::PrivateNetworkAddresses::second, server.port()));
        EXPECT_EQ(agent->promptsReceived(), 1u) << "the stored rule decided the second connect";
        host.stop(platform::NetworkFilterStopReason::none);
    });
    if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace corvagate
