// The filter on the real netfilter host, in a network namespace of the test's own, asking a fake
// agent over the file bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "flow-filter-extension/tests/FlowFilterProviderTestFixture.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "platform/LinuxNetworkFilterHost.hpp"
#include "platform/PrivateNetworkNamespace.hpp"
#include "testing/FakePromptAgent.hpp"
#include "testing/NamespacedFilterHost.hpp"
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

class FlowFilterEndToEndTest : public FlowFilterProviderTest {};

TEST_F(FlowFilterEndToEndTest, APromptAnsweredAllowPermanentReleasesTheConnectAndItsRuleAllowsTheNext) {
    const auto configurationPath = directory.path() / "FilterConfiguration.json";
    platform::writeFilterConfiguration(configurationPath,
                                       R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "alerting",)"
                                       R"( "shadowPromptDropEnabled": false, "consoleUserHomeDirectoryPath": ")" +
                                           consoleHome + R"("}})");

    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    FakePromptAgent agent([answered](const FlowPromptRequest& request) -> std::optional<std::string> {
        answered.wait_for(std::chrono::seconds(60));  // bounded, so that a failed test still ends
        return FakePromptAgent::answerBody(request, allowPermanently(request));
    });
    agent.serveFileBridge(container);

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
        const platform::TestSocket firstClient(Role::tcpClient, PrivateNetworkAddresses::first);
        auto firstConnect = std::async(
            std::launch::async, [&] { return firstClient.connectTo(PrivateNetworkAddresses::second, server.port()); });
        ASSERT_TRUE(agent.waitForRequests(1));
        EXPECT_EQ(firstConnect.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the connect went through before the agent answered";
        answer.set_value();
        EXPECT_TRUE(firstConnect.get());

        const FlowPromptRequest request = agent.requests().front();
        ASSERT_TRUE(request.context.flow.remoteEndpoint);
        EXPECT_EQ(request.context.flow.remoteEndpoint->port, server.port());
        const auto stored = RuleSnapshotStore(std::filesystem::path(container) / "RuleSnapshot.json").loadIfPresent();
        ASSERT_TRUE(stored);
        const auto learned = std::find_if(stored->rules.begin(), stored->rules.end(), [](const Rule& rule) {
            return rule.origin == RuleOrigin::promptResolved && rule.action == RuleAction::allow;
        });
        ASSERT_NE(learned, stored->rules.end());
        EXPECT_EQ(learned->scope, RuleScope::persistent);
        EXPECT_EQ(stored->rules.size(), 1U) << "only the answer's rule, none of the built-in ones";

        const platform::TestSocket secondClient(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(secondClient.connectTo(PrivateNetworkAddresses::second, server.port()));
        EXPECT_EQ(agent.requests().size(), 1U) << "the second connect was prompted again";
        filter.stop(platform::NetworkFilterStopReason::none);
    });
    if (reason) GTEST_SKIP() << *reason;
}

}  // namespace
}  // namespace corvagate
