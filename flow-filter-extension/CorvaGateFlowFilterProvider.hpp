#pragma once

// The network filter's one provider: the host starts it, hands it every new flow for a verdict and
// every flow report, and stops it. Every input (the vendor configuration, the rule snapshots) is
// read afresh where it is used; nothing is loaded at start for later.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/FlowDecision.hpp"
#include "core-models/ProcessTag.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "flow-filter-extension/FlowFilterEventStore.hpp"
#include "flow-filter-extension/PermissiveLearning.hpp"
#include "flow-filter-extension/ProcessAttribution.hpp"
#include "flow-filter-extension/RuleSnapshotSelector.hpp"
#include "foundation/Dates.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/content-filter/NetworkFilter.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "rules/rule-engine/RuleEngine.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

class ObserveOnlyPrompts;

class CorvaGateFlowFilterProvider final : public platform::NetworkFilterDataProvider {
public:
    static constexpr platform::Duration defaultDocumentRecheckInterval = std::chrono::milliseconds(100);

    // What the provider asks of its surroundings; the defaults are the real ones.
    struct Environment {
        SharedContainerFileManager fileManager{};
        // Lock waits of the rule stores sleep on it too.
        platform::Clock* clock = &platform::SystemClock::shared();
        std::shared_ptr<platform::LogSink> logSink{};  // unset: the default sink
        // Unset: resolved from this process's environment.
        std::optional<CorvaGateFeatureFlags> featureFlags{};
        // Its log sink, when unset, is the provider's.
        FlowFilterEventStore::Options eventStoreOptions{};
        // Its graph recheck interval is documentRecheckInterval's, its live readers processReaders.
        ProcessAttribution::Options processAttribution{};
        PermissiveLearning::Options permissiveLearning{};
        // How often the rule snapshot files and the process graph file are looked at for a new
        // version: flows come far more often than a person changes a rule, and a change made through
        // a window counts from the next flow after the interval. Zero: at every flow.
        platform::Duration documentRecheckInterval = defaultDocumentRecheckInterval;
        // Where a new version of the process graph file is decoded while flows go on with the one
        // held. Unset: a thread of the provider's own.
        platform::WorkerThreads* processGraphDecoder = nullptr;
        // Where processes are read live. Unset: the program's readers (BudgetedReads::shared), which
        // are never joined: a process can keep a read of it waiting for good, and the program's end
        // ends it.
        platform::WorkerThreads* processReaders = nullptr;
        // Where prompt exchanges run and what they use.
        CorvaGatePromptAgentClientServices promptClientServices{};
        // The agent's loopback port when no manifest is usable.
        std::uint16_t promptLoopbackPort = CorvaGatePromptEndpointStore::defaultLoopbackPort;
        // The resolver configuration whose nameservers the built-in allowlist lets flows reach on
        // port 53; read when the provider is made.
        std::filesystem::path resolverConfiguration = "/etc/resolv.conf";
        // The user the resolver service runs as: the built-in rule of the resolver's program decides
        // the flows of its processes too. Looked up when the environment is made; none without the
        // account.
        std::optional<std::uint32_t> resolverServiceUser =
            platform::userIDOfAccount(std::string(BootstrapRuleCatalog::dnsResolverServiceAccount));
        // Where late answers to observe-only prompts are handled, away from the exchanges' queue,
        // and where learned rules are written. Unset: a small pool of the provider's own.
        platform::WorkerThreads* promptAnswerWorkers = nullptr;
        // Unset: the rule engine. Tests put here the decisions the engine never gives.
        std::function<FlowDecision(const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode)> ruleEvaluator{};
    };

    // The services outlive the provider.
    CorvaGateFlowFilterProvider(platform::NetworkFilterProviderServices& services, Environment environment);
    explicit CorvaGateFlowFilterProvider(platform::NetworkFilterProviderServices& services)
        : CorvaGateFlowFilterProvider(services, Environment{}) {}
    // Waits for the answer handling of observe-only prompts under way; later answers are dropped.
    // Learned rules not written yet are written before it returns.
    ~CorvaGateFlowFilterProvider() override;

    void startFilter(platform::NetworkFilterStartCompletion completionHandler) override;
    void stopFilter(platform::NetworkFilterStopReason reason,
                    platform::NetworkFilterStopCompletion completionHandler) override;
    platform::NetworkFilterNewFlowVerdict handleNewFlow(const platform::NetworkFilterFlow& flow) override;
    void handle(const platform::NetworkFilterReport& report) override;

    static constexpr double promptAgentTimeoutSeconds = 15.0;

    // Hand-offs of the new-flow pipeline for a flow that rule evaluation left to a prompt, and for
    // one the permissive default let through. Each returns the flow's final decision; failures are
    // reported in its reason code, never thrown. `existingSnapshot` is the flow's selected rule
    // snapshot, without the bootstrap rules. A learned rule decides from memory at once; it is
    // written to the rule documents afterwards, with the others learned meanwhile, on the answer
    // workers: the verdict never waits for a write.
    FlowDecision resolvePromptDecision(const FlowContext& context, const RuleSnapshotEnvelope& existingSnapshot,
                                       const FlowDecision& evaluatedDecision);
    FlowDecision resolvePermissiveAutoAllowDecision(const FlowContext& context,
                                                    const RuleSnapshotEnvelope& existingSnapshot,
                                                    const FlowDecision& evaluatedDecision);
    // "prompt_agent_<failure>_fallback_drop".
    static std::string_view promptFailureReasonCode(CorvaGatePromptAgentClientError::Kind failure);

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
    // copy would read back. Learned rules not written yet that it lacks are kept in it.
    void setPromptResolvedRuleSnapshot(RuleSnapshotEnvelope snapshot);

    static std::string_view describeStopReason(platform::NetworkFilterStopReason reason);
    // "<event> action=<action> inbound=<n> outbound=<n>".
    static std::string describeReport(const platform::NetworkFilterReport& report);

    // The flow's identity with the process that opened it, read afresh (from caches that follow
    // their files) for every flow.
    FlowContext makeFlowContext(const platform::NetworkFilterFlow& flow);

private:
    // One read of the vendor configuration: the host's own object, never copied. Never null; it
    // points at an absent dictionary when there is no configuration.
    using VendorConfigurationReading = std::shared_ptr<const CorvaGateFilterVendorConfiguration::Dictionary>;
    VendorConfigurationReading vendorConfiguration() const;
    UnknownTrafficMode unknownTrafficMode() const;
    bool shadowPromptDropEnabled() const;
    static std::optional<std::filesystem::path> consoleUserHomeDirectoryURL(
        const CorvaGateFilterVendorConfiguration::Dictionary& vendorConfiguration);
    RuleSnapshotStore ruleSnapshotStore(const std::optional<std::filesystem::path>& consoleUserHome) const;
    std::optional<RuleSnapshotStore> consoleUserRuleSnapshotStore(
        const std::optional<std::filesystem::path>& consoleUserHome) const;
    std::optional<std::filesystem::path> sharedContainerURL() const;
    // A copy of the selected snapshot; flows use compiledRulesForSelectedSnapshot, which copies nothing.
    RuleSnapshotEnvelope currentPersistableRuleSnapshot() const;
    void removeStaleTemporaries();
    // The monitor document in the container, reached by the verified walk.
    DocumentFile monitorDocument() const;
    // What a flow reads of the vendor configuration before it is decided.
    struct UnknownTrafficModeReading {
        UnknownTrafficMode mode = UnknownTrafficMode::alerting;  // alerting when unset or not valid
        std::optional<std::string> storedText;                   // the stored value when it is text
    };
    // The two rule snapshot stores a selection reads, resolved for one home and kept for the flows
    // that follow: resolving them asks for the users' homes and looks for the container folder.
    struct ResolvedRuleSnapshotStores {
        std::optional<std::filesystem::path> configuredHome;
        std::optional<std::string> consoleUserHome;  // asked only when no home is configured
        // The user of that home, whose processes the built-in allowlist trusts as root's: the owner
        // of the configured home, else the console user of the moment.
        std::optional<std::uint32_t> consoleUser;
        VendorConfigurationReading configuration;  // a new configuration resolves them again
        // The configured home is an absolute path, so the same configuration object means the same
        // home; a relative one depends on the working directory and is worked out again.
        bool configuredHomeIsAbsolute = false;
        RuleSnapshotStore sharedStore;
        std::optional<RuleSnapshotStore> consoleUserStore;
        UnknownTrafficModeReading unknownTraffic;  // of the same configuration, decoded once for every flow
    };
    std::shared_ptr<const ResolvedRuleSnapshotStores> resolvedRuleSnapshotStores(
        const VendorConfigurationReading& vendor) const;
    std::shared_ptr<const RuleSnapshotEnvelope> selectedRuleSnapshot(const VendorConfigurationReading& vendor) const;
    std::shared_ptr<const RuleSnapshotEnvelope> selectedRuleSnapshot(const VendorConfigurationReading& vendor,
                                                                     const ResolvedRuleSnapshotStores& stores) const;

    // Deciding one new flow (CorvaGateFlowFilterProviderNewFlow.cpp).
    static UnknownTrafficModeReading readUnknownTrafficMode(
        const CorvaGateFilterVendorConfiguration::Dictionary& vendorConfiguration);
    // `evaluatedRules` is set to the compiled rules the flow was evaluated against; it stays null for
    // the filter's own prompt traffic, which is let through unevaluated. `consoleUser` is the user
    // the built-in allowlist trusts besides root (ResolvedRuleSnapshotStores::consoleUser).
    FlowDecision decision(const std::shared_ptr<const FlowContext>& context,
                          const std::shared_ptr<const RuleSnapshotEnvelope>& snapshot, FlowFilterMode mode,
                          const UnknownTrafficModeReading& unknownTrafficMode, std::optional<std::uint32_t> consoleUser,
                          std::shared_ptr<const SelectedRuleSet>& evaluatedRules);
    static FlowFilterDecisionSource decisionSource(const FlowDecision& decision, const Rule* matchedRule);
    static bool shouldShadowVerdict(const FlowDecision& decision, bool shadowSwitch);
    static std::string summarizeObservedFlow(const FlowContext& context, FlowFilterMode mode,
                                             UnknownTrafficMode unknownTrafficMode);
    static std::string summarizeDecision(const FlowDecision& decision, const FlowContext& context,
                                         UnknownTrafficMode unknownTrafficMode, FlowFilterDecisionSource source,
                                         bool shadowed);
    // Both summaries of a flow's events, made from the events' record on the event store's queue.
    static void summarizeFlowEvents(FlowFilterEventStore::FlowEvents& events);
    // The line is made where the log is written: appendRuleEvaluation.
    void logRuleEvaluation(std::shared_ptr<const FlowContext> context, std::shared_ptr<const SelectedRuleSet> rules,
                           const FlowDecision& evaluatedDecision,
                           const UnknownTrafficModeReading& unknownTrafficMode) const;
    // The evaluation line's message; false, with nothing appended, when the flow has no candidate
    // rule. It names the first candidates, in their order, and counts the rest.
    static bool appendRuleEvaluation(std::string& line, const FlowContext& context, const CompiledRuleSet& rules,
                                     FlowDecisionAction evaluatedAction, const Text& evaluatedReasonCode,
                                     const UnknownTrafficModeReading& unknownTrafficMode);
    static std::string format(const std::set<ProcessTag>& tags);
    static void appendFormatted(std::string& text, const std::set<ProcessTag>& tags);

    CorvaGatePromptAgentClient promptAgentClient() const;
    void enqueueObserveOnlyPrompt(const FlowPromptRequest& request, const FlowDecision& evaluatedDecision);
    void completeObserveOnlyPrompt(const FlowPromptRequest& request, const FlowDecision& evaluatedDecision,
                                   const CorvaGatePromptResult& result);
    FlowDecision applyPromptResponse(const FlowPromptResponse& response, const FlowPromptRequest& request,
                                     const RuleSnapshotEnvelope& existingSnapshot,
                                     const FlowDecision& evaluatedDecision, std::string_view resolutionLogPrefix);
    std::optional<std::string_view> whyNotThisPromptsRule(const FlowPromptResponse& response,
                                                          const FlowPromptRuleSelection& selection,
                                                          const FlowPromptRequest& request,
                                                          const RuleSnapshotEnvelope& existingSnapshot) const;
    struct RulePersistence;
    RulePersistence persistPromptRules(std::span<const Rule> rules, const RuleSnapshotEnvelope& existingSnapshot,
                                       bool rememberBeforeWriting);
    // Puts a learned rule in memory and hands it to the writer; false, with nothing kept, when too
    // many learned rules already wait to be written.
    bool rememberLearnedRule(const Rule& rule, std::string flowID, const RuleSnapshotEnvelope& existingSnapshot);
    // setPromptResolvedRuleSnapshot with promptResolvedRuleSnapshotChange_ held.
    void assignPromptResolvedRuleSnapshot(RuleSnapshotEnvelope snapshot);
    void scheduleLearnedRulesWrite();
    // Writes the learned rules waiting, batch after batch, until none waits.
    void writeLearnedRules();
    const RuleSnapshotEnvelope& newestSnapshot(
        std::initializer_list<std::pair<const RuleSnapshotEnvelope*, std::string_view>> candidates) const;
    // How long the saves of one rule document may wait for its lock: after a wait timed out, the
    // saves of the next seconds try it once.
    struct LockWaits {
        std::mutex mutex;
        std::optional<platform::MonotonicTime> tryOnlyUntil;
    };
    void updateWithBoundedLockWait(LockWaits& waits, const RuleSnapshotStore& store,
                                   const RuleSnapshotStore::StoredChange& change);
    void removeSessionPromptRules();

    platform::NetworkFilterProviderServices& services_;
    // How a paused flow is resumed: through the host while the provider runs, by nothing once it is gone.
    std::shared_ptr<platform::NetworkFilterFlowResumer> flowResumer_;
    SharedContainerFileManager fileManager_;
    platform::Clock* clock_;
    std::shared_ptr<platform::LogSink> logSink_;
    FlowFilterEventStore::Options eventStoreOptions_;
    // Kept for the prompt client when the environment keeps none: a prompt then looks for the
    // manifest without walking to its directories again.
    KeptManifestDirectories promptManifestDirectories_;
    CorvaGatePromptAgentClientServices promptClientServices_;
    std::uint16_t promptLoopbackPort_;
    std::vector<Rule> bootstrapRules_;  // the built-in allowlist with this machine's nameservers
    std::optional<std::uint32_t> resolverServiceUser_;

    Logger logger_;
    CorvaGateFeatureFlags featureFlags_;
    RuleEngine ruleEngine_{};
    std::unique_ptr<platform::PooledWorkerThreads> ownProcessGraphDecoder_;  // outlives the attribution
    ProcessAttribution processAttribution_;
    std::function<FlowDecision(const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode)> ruleEvaluator_;

    RuleSnapshotSelector ruleSnapshotSelector_;
    mutable std::mutex resolvedRuleSnapshotStoresLock_;
    mutable std::shared_ptr<const ResolvedRuleSnapshotStores> resolvedRuleSnapshotStores_;
    mutable std::mutex promptResolvedRuleSnapshotLock_;
    // Shared, never changed in place: a flow copies the pointer, not the rules.
    std::shared_ptr<const RuleSnapshotEnvelope> promptResolvedRuleSnapshot_;
    // Spans the merge of a prompt or learned rule, the memory update and the shared document's
    // write, so that two rules saved at once both survive.
    std::mutex promptRulePersistenceMutex_;
    Timestamp lastPersistedAt_{};  // guarded by promptRulePersistenceMutex_
    LockWaits sharedLockWaits_;
    LockWaits consoleLockWaits_;
    // Learned rules not yet in a written document, in the order learned, each with its flow.
    struct UnwrittenLearnedRule {
        Rule rule;
        std::string flowID;
    };
    PermissiveLearning permissiveLearning_;
    // Spans every change of the prompt-resolved snapshot (promptResolvedRuleSnapshotLock_ only its
    // assignment), so that a snapshot put in its place keeps the learned rules not yet written.
    // Never held across a file write.
    std::mutex promptResolvedRuleSnapshotChange_;
    std::vector<UnwrittenLearnedRule> unwrittenLearnedRules_;  // guarded by the change mutex
    bool learnedRulesWriteScheduled_ = false;                  // guarded by the change mutex
    std::mutex learnedRulesWrite_;                             // one batch at a time
    // Also tells the jobs on the answer workers whether the provider still lives.
    std::shared_ptr<ObserveOnlyPrompts> observeOnlyPrompts_;
    std::unique_ptr<platform::PooledWorkerThreads> ownPromptAnswerWorkers_;
    platform::WorkerThreads* promptAnswerWorkers_;

    std::once_flag eventStoreOnce_;
    std::unique_ptr<FlowFilterEventStore> eventStore_;
};

}  // namespace corvagate
