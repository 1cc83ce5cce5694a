// The filter on the real netfilter host, in a network namespace of the test's own, asking a fake
// agent over the file bridge.
//
// Disabled and left out of the build for now: it needs the prompt round trip and the fake prompt
// agent of the test-support library, which are not on this branch yet. Add the file to
// flow_filter_tests and drop the DISABLED_ prefix once they are.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "flow-filter-extension/tests/FlowFilterProviderTestFixture.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "platform/LinuxNetworkFilterHost.hpp"
#include "platform/PrivateNetworkNamespace.hpp"
#include "testing/FakePromptAgent.hpp"

namespace corvagate {
namespace {

using platform::PrivateNetworkAddresses;

// A TCP socket bound to an address of the private namespace, closed with the object.
class TcpSocket {
public:
    explicit TcpSocket(const char* address) : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in local = socketAddress(address, 0);
        if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("cannot bind a socket");
        }
        // Only so that a broken filter fails the test instead of hanging it.
        const timeval giveUp{30, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &giveUp, sizeof giveUp);
    }
    ~TcpSocket() { ::close(descriptor_); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    void listen() const { (void)::listen(descriptor_, 16); }
    bool connect(const char* address, std::uint16_t port) const {
        const sockaddr_in remote = socketAddress(address, port);
        return ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    }
    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    static sockaddr_in socketAddress(const char* text, std::uint16_t port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &result.sin_addr);
        return result;
    }

    int descriptor_;
};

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

TEST_F(FlowFilterEndToEndTest, DISABLED_APromptAnsweredAllowPermanentReleasesTheConnectAndItsRuleAllowsTheNext) {
    const auto configurationPath = directory.path() / "FilterConfiguration.json";
    std::ofstream(configurationPath) << R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "alerting",)"
                                     << R"( "shadowPromptDropEnabled": false, "consoleUserHomeDirectoryPath": ")"
                                     << consoleHome << R"("}})";
    std::filesystem::permissions(configurationPath, std::filesystem::perms(0644));

    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    FakePromptAgent agent([answered](const FlowPromptRequest& request) -> std::optional<std::string> {
        answered.wait_for(std::chrono::seconds(60));  // bounded, so that a failed test still ends
        return FakePromptAgent::answerBody(request, allowPermanently(request));
    });
    std::filesystem::create_directories(container);
    agent.serveFileBridge(container);

    const auto reason = platform::runInPrivateNetworkNamespace([&] {
        platform::LinuxNetworkFilterHost::Options options;
        options.chains.chainPrefix = "CGE2E";
        options.workerCount = 4;
        options.configuration.path = configurationPath;
        options.diagnostics = [](platform::LogLevel, std::string_view) {};
        platform::LinuxNetworkFilterHost filter(options);
        CorvaGateFlowFilterProvider::Environment providerEnvironment = environment();
        // Real time: a flow must never wait on a clock nobody moves.
        providerEnvironment.clock = &platform::SystemClock::shared();
        providerEnvironment.eventStoreOptions = {};
        std::promise<std::optional<platform::NetworkFilterError>> started;
        filter.start(
            [&](platform::NetworkFilterProviderServices& services) {
                return std::make_unique<CorvaGateFlowFilterProvider>(services, providerEnvironment);
            },
            [&](std::optional<platform::NetworkFilterError> error) { started.set_value(std::move(error)); });
        const auto startError = started.get_future().get();
        ASSERT_FALSE(startError) << startError->localizedDescription;

        const TcpSocket server(PrivateNetworkAddresses::second);
        server.listen();
        const TcpSocket firstClient(PrivateNetworkAddresses::first);
        auto firstConnect = std::async(
            std::launch::async, [&] { return firstClient.connect(PrivateNetworkAddresses::second, server.port()); });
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

        const TcpSocket secondClient(PrivateNetworkAddresses::first);
        EXPECT_TRUE(secondClient.connect(PrivateNetworkAddresses::second, server.port()));
        EXPECT_EQ(agent.requests().size(), 1U) << "the second connect was prompted again";
        filter.stop(platform::NetworkFilterStopReason::none);
    });
    if (reason) GTEST_SKIP() << *reason;
}

}  // namespace
}  // namespace corvagate
