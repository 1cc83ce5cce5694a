#pragma once

// The network filter's one provider: the host starts it, hands it every new flow for a verdict and
// every flow report, and stops it. Every input (the vendor configuration, the rule snapshots) is
// read afresh where it is used; nothing is loaded at start for later.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/FlowDecision.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "flow-filter-extension/FlowFilterEventStore.hpp"
#include "flow-filter-extension/ProcessAttribution.hpp"
#include "flow-filter-extension/RuleSnapshotSelector.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/Clock.hpp"
#include "platform/LogSink.hpp"
#include "platform/NetworkFilter.hpp"
#include "rules/rule-engine/RuleEngine.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

class CorvaGateFlowFilterProvider final : public platform::NetworkFilterDataProvider {
public:
    // What the provider asks of its surroundings; the defaults are the real ones.
    struct Environment {
        SharedContainerFileManager fileManager{};
        const platform::Clock* clock = &platform::SystemClock::shared();
        std::shared_ptr<platform::LogSink> logSink{};  // unset: the default sink
        // Unset: resolved from this process's environment.
        std::optional<CorvaGateFeatureFlags> featureFlags{};
        // Its log sink, when unset, is the provider's.
        FlowFilterEventStore::Options eventStoreOptions{};
        ProcessAttribution::Options processAttribution{};
    };

    // The services outlive the provider.
    CorvaGateFlowFilterProvider(platform::NetworkFilterProviderServices& services, Environment environment);
    explicit CorvaGateFlowFilterProvider(platform::NetworkFilterProviderServices& services)
        : CorvaGateFlowFilterProvider(services, Environment{}) {}

    void startFilter(platform::NetworkFilterStartCompletion completionHandler) override;
    void stopFilter(platform::NetworkFilterStopReason reason,
                    platform::NetworkFilterStopCompletion completionHandler) override;
    platform::NetworkFilterNewFlowVerdict handleNewFlow(const platform::NetworkFilterFlow& flow) override;
    void handle(const platform::NetworkFilterReport& report) override;

    static constexpr double promptAgentTimeoutSeconds = 15.0;

    const CorvaGateFeatureFlags& featureFlags() const noexcept { return featureFlags_; }

    // Worked out afresh from the current vendor configuration at every call.
    std::optional<std::filesystem::path> consoleUserHomeDirectoryURL() const;
    RuleSnapshotStore ruleSnapshotStore() const;
    std::optional<RuleSnapshotStore> consoleUserRuleSnapshotStore() const;
    // Made at the first call, with the container of that moment; the same store ever after.
    FlowFilterEventStore& eventStore();

    // What a flow is decided against: the rule snapshot selected now and its rules compiled with the
    // bootstrap rules, compiled again only when the selection changed.
    std::shared_ptr<const SelectedRuleSet> compiledRulesForSelectedSnapshot() const;
    // Keeps the snapshot that prompt answers made; its time is kept in whole seconds, as a stored
    // copy would read back.
    void setPromptResolvedRuleSnapshot(RuleSnapshotEnvelope snapshot);

    static std::string_view describeStopReason(platform::NetworkFilterStopReason reason);
    // "<event> action=<action> inbound=<n> outbound=<n>".
    static std::string describeReport(const platform::NetworkFilterReport& report);

    // The flow's identity with the process that opened it, read afresh (from caches that follow
    // their files) for every flow.
    FlowContext makeFlowContext(const platform::NetworkFilterFlow& flow);

private:
    CorvaGateFilterVendorConfiguration::Dictionary vendorConfiguration() const;
    UnknownTrafficMode unknownTrafficMode() const;
    bool shadowPromptDropEnabled() const;
    std::optional<std::filesystem::path> sharedContainerURL() const;
    // A copy of the selected snapshot; flows use compiledRulesForSelectedSnapshot, which copies nothing.
    RuleSnapshotEnvelope currentPersistableRuleSnapshot() const;
    void removeStaleTemporaries();
    std::shared_ptr<const RuleSnapshotEnvelope> selectedRuleSnapshot() const;

    FlowDecision decision(const FlowContext& context, const SelectedRuleSet& rules, UnknownTrafficMode mode) const;
    FlowFilterDecisionSource decisionSource(const FlowDecision& decision, const SelectedRuleSet& rules) const;
    bool shouldShadowVerdict(const FlowDecision& decision) const;

    platform::NetworkFilterProviderServices& services_;
    SharedContainerFileManager fileManager_;
    const platform::Clock* clock_;
    std::shared_ptr<platform::LogSink> logSink_;
    FlowFilterEventStore::Options eventStoreOptions_;

    Logger logger_;
    CorvaGateFeatureFlags featureFlags_;
    RuleEngine ruleEngine_{};
    ProcessAttribution processAttribution_;

    RuleSnapshotSelector ruleSnapshotSelector_;
    mutable std::mutex promptResolvedRuleSnapshotLock_;
    // Shared, never changed in place: a flow copies the pointer, not the rules.
    std::shared_ptr<const RuleSnapshotEnvelope> promptResolvedRuleSnapshot_;

    std::once_flag eventStoreOnce_;
    std::unique_ptr<FlowFilterEventStore> eventStore_;
};

}  // namespace corvagate
