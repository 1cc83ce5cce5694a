/*
 * Drives a network filter provider through the scripted host, with no real traffic.
 * startRecording() has the host build a RecordingProvider and keeps a plain pointer to it; the
 * tests then feed flows written as JSON lines, or stop the host, and compare what the provider saw
 * with what the host recorded. Starting comes first, as there is no provider to stop before it.
 */
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "foundation/Json.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

// Applies filter-data settings at start, allows flows to port 443 and drops the rest, asking for
// reports on drops only.
class RecordingProvider final : public NetworkFilterDataProvider {
public:
    explicit RecordingProvider(NetworkFilterProviderServices& services) : services_(services) {}

    // Start completes only when the settings have been applied, and with the same error, so a
    // refusal by the host comes back as the outcome of the start.
    void startFilter(NetworkFilterStartCompletion completionHandler) override {
        services_.apply(NetworkFilterSettings{NetworkFilterAction::filterData},
                        [completionHandler](std::optional<NetworkFilterError> error) { completionHandler(error); });
    }
    void stopFilter(NetworkFilterStopReason reason, NetworkFilterStopCompletion completionHandler) override {
        stopReason = reason;
        completionHandler();
    }
    // Ports are compared as text. A flow with no socket or no remote endpoint does not count as
    // port 443 and is dropped. The report flag is the opposite of the allow decision.
    NetworkFilterNewFlowVerdict handleNewFlow(const NetworkFilterFlow& flow) override {
        const bool https =
            flow.socketFlow && flow.socketFlow->remoteEndpoint && flow.socketFlow->remoteEndpoint->port == "443";
        auto verdict = https ? NetworkFilterNewFlowVerdict::allowVerdict() : NetworkFilterNewFlowVerdict::dropVerdict();
        verdict.shouldReport = !https;
        return verdict;
    }
    void handle(const NetworkFilterReport& report) override {
        // Flows are fed from several threads, so reports can arrive at the same time. The test
        // reads handled without this lock, but only once feedLinesFile() has returned.
        std::lock_guard lock(mutex_);
        handled.push_back(report);
    }

    std::optional<NetworkFilterStopReason> stopReason;
    std::vector<NetworkFilterReport> handled;

private:
    NetworkFilterProviderServices& services_;
    std::mutex mutex_;
};

// The host owns the provider it gets from the factory, so the returned pointer is good only while
// the host keeps it.
RecordingProvider* startRecording(ScriptedNetworkFilterHost& host,
                                  std::optional<NetworkFilterError>* startError = nullptr) {
    RecordingProvider* made = nullptr;
    const auto outcome = host.start([&](NetworkFilterProviderServices& services) {
        auto provider = std::make_unique<RecordingProvider>(services);
        made = provider.get();
        return provider;
    });
    EXPECT_TRUE(outcome.completed);
    // Written on success too, where it becomes nullopt, so a caller's old value does not linger.
    if (startError) *startError = outcome.error;
    return made;
}

TEST(ScriptedNetworkFilterHost, StartAppliesTheProvidersSettingsAndHandsOnTheirResult) {
    const NetworkFilterError refused{NetworkFilterError::Code::installationFailed, "no queue"};
    for (const auto& applyResult : {std::optional<NetworkFilterError>{}, std::optional(refused)}) {
        ScriptedNetworkFilterHost host;
        // Has to be set before the start, because the provider applies its settings from within
        // startFilter().
        host.setApplyResult(applyResult);
        std::optional<NetworkFilterError> startError;
        startRecording(host, &startError);
        EXPECT_EQ(startError, applyResult);
        // The settings are recorded even when applying them was refused.
        EXPECT_EQ(host.appliedSettings(), std::vector{NetworkFilterSettings{NetworkFilterAction::filterData}});
    }
}

TEST(ScriptedNetworkFilterHost, FeedsJsonLineFlowsFromSeveralThreadsAndCollectsVerdictsAndReports) {
    const std::string token(32, 'A');
    // The pieces up to the first line break join into one JSON line with the token encoded in the
    // middle. The blank line after it gives no flow, so four lines yield three flows.
    const std::string lines =
        R"({"identifier": "6B1C2F4A-0000-4000-8000-000000000001", "url": "https://example.com/", "direction": "inbound",)"
        R"( "sourceProcessAuditToken": ")" +
        base64Encode(Bytes(token.begin(), token.end())) +
        R"(",)"
        R"( "socket": {"localEndpoint": {"hostname": "10.0.0.2", "port": "50000"},)"
        R"( "remoteEndpoint": {"hostname": "93.184.216.34", "port": "443"}, "remoteHostname": "example.com", "protocol": 6}})"
        "\n\n"
        R"({"socket": {"remoteEndpoint": {"hostname": "10.0.0.9", "port": "53"}, "protocol": 17}})"
        "\n"
        R"({"direction": "any"})"
        "\n";
    TemporaryDirectory directory;
    const auto path = directory.path() / "flows.jsonl";
    std::ofstream(path) << lines;

    ScriptedNetworkFilterHost host;
    RecordingProvider* provider = startRecording(host);
    // Three threads share the flows, but the verdicts are matched to the input by position,
    // whichever thread finishes first.
    const auto verdicts = host.feedLinesFile(path, 3);

    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0].kind, NetworkFilterNewFlowVerdict::Kind::allow);
    EXPECT_EQ(verdicts[1].kind, NetworkFilterNewFlowVerdict::Kind::drop);
    EXPECT_EQ(verdicts[2].kind, NetworkFilterNewFlowVerdict::Kind::drop);
    // Only the two drops are reported: the flow to port 53 and the one with no socket. Their
    // reports are equal, so the order in which the threads deliver them does not matter.
    EXPECT_EQ(provider->handled, (std::vector<NetworkFilterReport>(
                                     2, {NetworkFilterReportEvent::newFlow, NetworkFilterAction::drop, 0, 0})));
    EXPECT_EQ(host.reports(), provider->handled);

    // Parsed a second time, directly, to compare each field of a flow with what its line says.
    const auto flows = parseNetworkFilterFlowLines(lines);
    NetworkFilterFlow first;
    first.identifier = *Uuid::parse("6B1C2F4A-0000-4000-8000-000000000001");
    first.url = "https://example.com/";
    first.direction = NetworkFilterFlowDirection::inbound;
    first.sourceProcessAuditToken = Bytes(token.begin(), token.end());
    first.socketFlow = NetworkFilterSocketFlow{NetworkFilterHostEndpoint{"10.0.0.2", "50000"},
                                               NetworkFilterHostEndpoint{"93.184.216.34", "443"}, "example.com", 6};
    EXPECT_EQ(flows[0], first);
    EXPECT_EQ(flows[2].direction, NetworkFilterFlowDirection::any);
    EXPECT_EQ(flows[2].socketFlow, std::nullopt);
    EXPECT_NE(flows[1].identifier, flows[2].identifier) << "absent identifiers are made new";
}

TEST(ScriptedNetworkFilterHost, NamesTheLineThatIsNoFlow) {
    for (const char* lines : {"{}\n{\"direction\": \"sideways\"}\n", "{}\n{\n"}) {
        try {
            parseNetworkFilterFlowLines(lines);
            ADD_FAILURE() << lines;
        } catch (const JsonReadError& error) {
            EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
        }
    }
}

TEST(ScriptedNetworkFilterHost, StopsTheProviderWithTheReason) {
    ScriptedNetworkFilterHost host;
    EXPECT_FALSE(host.stop(NetworkFilterStopReason::userInitiated)) << "nothing started";
    RecordingProvider* provider = startRecording(host);
    EXPECT_TRUE(host.stop(static_cast<NetworkFilterStopReason>(99)));
    // The reason was cast from a plain number and must arrive unchanged. Reading it here relies on
    // the host keeping the provider after the stop.
    EXPECT_EQ(provider->stopReason, static_cast<NetworkFilterStopReason>(99));
}

}  // namespace
}  // namespace corvagate::platform
