// The filter on the real netfilter host, in a network namespace of the test's own, asking a fake
// agent over the file bridge, with the process observer off and on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "flow-filter-extension/tests/FlowFilterProviderTestFixture.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "platform/netfilter/LinuxNetworkFilterHost.hpp"
#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "testing/FakePromptAgent.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/NamespacedFilterHost.hpp"
#include "testing/RunningProcessObserver.hpp"
#include "testing/TestSocket.hpp"

namespace corvagate {
namespace {

using platform::PrivateNetworkAddresses;
using Role = platform::TestSocket::Role;

// What the agent's "Allow permanently" answers: the default rule shape for the prompted flow.
FlowPromptResponse allowPermanently(const FlowPromptRequest& request) {
    FlowPromptResponse response;
    response.promptID = request.id;
    response.action = RuleAction::allow;
    response.scope = RuleScope::persistent;
    response.persist = true;
    response.ruleSelection = FlowPromptRuleBuilder::defaultSelection(request);
    response.suggestedRule = FlowPromptRuleBuilder::buildSuggestedRule(request, RuleAction::allow,
                                                                       RuleScope::persistent, *response.ruleSelection);
    return response;
}

enum class Observer { off, on };

// The same steps with the process observer off and on: with it on, the provider reads the
// observer's copy of the process graph for every flow, and the connecting processes are in it.
class FlowFilterEndToEndTest : public FlowFilterProviderTest, public ::testing::WithParamInterface<Observer> {};

INSTANTIATE_TEST_SUITE_P(, FlowFilterEndToEndTest, ::testing::Values(Observer::off, Observer::on),
                         [](const ::testing::TestParamInfo<Observer>& observer) {
                             return observer.param == Observer::on ? "ObserverOn" : "ObserverOff";
                         });

TEST_P(FlowFilterEndToEndTest, APromptAnsweredAllowPermanentReleasesTheConnectAndItsRuleAllowsTheNext) {
    std::optional<RunningProcessObserver> observer;
    if (GetParam() == Observer::on) {
        // Made here, in the machine's own network namespace, where the process-event connector lives.
        observer.emplace(directory.path() / "run");
        if (observer->unavailable()) GTEST_SKIP() << *observer->unavailable();
    }
    const auto seenByTheObserver = [&observer](pid_t pid) {
        if (observer) {
            EXPECT_TRUE(observer->waitUntilCopyHolds(pid)) << "the observer never wrote process " << pid;
        }
    };

    const auto configurationPath = directory.path() / "FilterConfiguration.json";
    platform::writeFilterConfiguration(configurationPath,
                                       R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "alerting",)"
                                       R"( "shadowPromptDropEnabled": false, "consoleUserHomeDirectoryPath": ")" +
                                           consoleHome + R"("}})");

    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    FakePromptAgent agent([answered](const FlowPromptRequest& request) -> std::optional<std::string> {
        answered.wait_for(platform::generousWait);  // bounded, so that a failed test still ends
        return FakePromptAgent::answerBody(request, allowPermanently(request));
    });
    agent.serveFileBridge(container);

    // Every flow comes from a process the test starts, and the provider reads it where it runs.
    useMachineProcesses = true;
    const auto reason = platform::runInPrivateNetworkNamespace([&] {
        CorvaGateFlowFilterProvider::Environment providerEnvironment = environment();
        // Real time: a flow must never wait on a clock nobody moves.
        providerEnvironment.clock = &platform::SystemClock::shared();
        providerEnvironment.eventStoreOptions = {};
        auto options = platform::namespacedFilterHostOptions("CGE2E", configurationPath);
        platform::LinuxNetworkFilterHost filter(options);
        const auto startError = platform::startAndWait(filter, [&](platform::NetworkFilterProviderServices& services) {
            return std::make_unique<CorvaGateFlowFilterProvider>(services, providerEnvironment);
        });
        ASSERT_FALSE(startError) << startError->localizedDescription;

        const platform::TestSocket server(Role::tcpListener, PrivateNetworkAddresses::second);
        const auto connectToServer = [&] {
            return connectFromNewProcess(PrivateNetworkAddresses::first, PrivateNetworkAddresses::second, server.port(),
                                         seenByTheObserver);
        };
        auto firstConnect = std::async(std::launch::async, connectToServer);
        ASSERT_TRUE(agent.waitForRequests(1));
        EXPECT_EQ(firstConnect.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the connect went through before the agent answered";
        answer.set_value();
        const NewProcessConnect first = firstConnect.get();
        EXPECT_TRUE(first.connected) << std::strerror(first.error);

        const FlowPromptRequest request = agent.requests().front();
        ASSERT_TRUE(request.context.flow.remoteEndpoint);
        EXPECT_EQ(request.context.flow.remoteEndpoint->port, server.port());
        ASSERT_TRUE(request.context.matchedNode());
        EXPECT_EQ(request.context.matchedNode()->identity.pid, first.pid);
        const auto stored = RuleSnapshotStore(std::filesystem::path(container) / "RuleSnapshot.json").loadIfPresent();
        ASSERT_TRUE(stored);
        const auto learned = std::find_if(stored->rules.begin(), stored->rules.end(), [](const Rule& rule) {
            return rule.origin == RuleOrigin::promptResolved && rule.action == RuleAction::allow;
        });
        ASSERT_NE(learned, stored->rules.end());
        EXPECT_EQ(learned->scope, RuleScope::persistent);
        EXPECT_EQ(stored->rules.size(), 1U) << "only the answer's rule, none of the built-in ones";

        const NewProcessConnect second = connectToServer();
        EXPECT_TRUE(second.connected) << std::strerror(second.error);
        EXPECT_EQ(agent.requests().size(), 1U) << "the second connect was prompted again";
        filter.stop(platform::NetworkFilterStopReason::none);
    });
    if (reason) GTEST_SKIP() << *reason;
    // With the observer on, both processes were found in its graph, not by the live look-up.
    for (const auto& record : sink->records()) {
        EXPECT_FALSE(record.message.starts_with("Process correlation miss")) << record.message;
    }
}

}  // namespace
}  // namespace corvagate
