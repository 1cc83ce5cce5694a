#pragma once

// A content-filter host for tests: it makes and starts a provider, feeds it flows (built in code or
// read from JSON lines) from as many threads as asked, collects the verdicts and reports, and stops
// the provider with a reason. The configuration and the result of applying settings are scripted.
// Like the real host, it follows every verdict that asks for reports with a new-flow report.
//
// A flow as a JSON line (every key optional; an absent identifier gets a new random one):
//
//   {"identifier": "<UUID>", "url": "https://example.com/", "direction": "outbound",
//    "sourceProcessAuditToken": "<base64>", "sourceAppAuditToken": "<base64>",
//    "socket": {"localEndpoint": {"hostname": "10.0.0.2", "port": "50000"},
//               "remoteEndpoint": {"hostname": "93.184.216.34", "port": "443"},
//               "remoteHostname": "example.com", "protocol": 6}}
//
// "direction" is "inbound", "outbound" or "any". Blank lines are skipped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/content-filter/NetworkFilter.hpp"

namespace corvagate::platform {

// The flows of a JSON-lines text. Throws JsonReadError (with "line <n>" in its path) for a line
// that is no flow.
std::vector<NetworkFilterFlow> parseNetworkFilterFlowLines(std::string_view text);

class ScriptedNetworkFilterHost final : public NetworkFilterProviderServices {
public:
    struct StartOutcome {
        bool completed = false;  // false: the provider did not call its completion in time
        std::optional<NetworkFilterError> error;
    };

    ScriptedNetworkFilterHost();
    ~ScriptedNetworkFilterHost() override;

    void setFilterConfiguration(std::optional<NetworkFilterConfiguration> configuration);
    // What apply's completion receives; nothing (success) by default.
    void setApplyResult(std::optional<NetworkFilterError> error);

    // Makes the provider and starts it; waits up to `wait` for the start completion, which the
    // provider may call from another thread.
    StartOutcome start(const NetworkFilterProviderFactory& factory,
                       std::chrono::milliseconds wait = std::chrono::seconds(10));

    // The provider's verdict for one flow, on the calling thread. A pausable flow the provider
    // pauses is handed over again on the same thread once the provider resumes it, or once the
    // pause is over (real time), as many times as it is paused; every verdict is kept.
    NetworkFilterNewFlowVerdict feed(const NetworkFilterFlow& flow);
    // The verdicts in the order of the flows, which `threadCount` threads handed over at once.
    std::vector<NetworkFilterNewFlowVerdict> feed(const std::vector<NetworkFilterFlow>& flows, std::size_t threadCount);
    std::vector<NetworkFilterNewFlowVerdict> feedLines(std::string_view jsonLines, std::size_t threadCount = 1);
    std::vector<NetworkFilterNewFlowVerdict> feedLinesFile(const std::filesystem::path& path,
                                                           std::size_t threadCount = 1);

    void report(const NetworkFilterReport& report);

    // Whether the provider called its completion before stopFilter returned. The provider is kept
    // (stopped) until the host goes.
    bool stop(NetworkFilterStopReason reason);

    std::shared_ptr<const NetworkFilterConfiguration> filterConfiguration() const override;
    void apply(const NetworkFilterSettings& settings, NetworkFilterApplyCompletion completion) override;
    void resumeFlow(const Uuid& flowIdentifier) override;

    NetworkFilterDataProvider* provider() const;
    std::vector<NetworkFilterSettings> appliedSettings() const;
    // Every flow fed so far with its verdict, in the order the verdicts came.
    std::vector<std::pair<NetworkFilterFlow, NetworkFilterNewFlowVerdict>> verdicts() const;
    // Reports handed to the provider: those of report() and those following verdicts.
    std::vector<NetworkFilterReport> reports() const;
    // How many times the provider resumed a flow so far.
    std::size_t resumeCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::unique_ptr<NetworkFilterDataProvider> provider_;
    std::shared_ptr<const NetworkFilterConfiguration> configuration_;
    std::optional<NetworkFilterError> applyResult_;
    std::vector<NetworkFilterSettings> appliedSettings_;
    std::vector<std::pair<NetworkFilterFlow, NetworkFilterNewFlowVerdict>> verdicts_;
    std::vector<NetworkFilterReport> reports_;
    std::vector<Uuid> resumed_;  // not yet handed over again
    std::size_t resumeCount_ = 0;
};

}  // namespace corvagate::platform
