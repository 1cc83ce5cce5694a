// The road of one new flow to its verdict: context, rule snapshot, decision, the two events for the
// flow-event store, and the texts that describe the flow and its decision.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-models/FlowDestination.hpp"
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "flow-filter-extension/FlowContextFactory.hpp"
#include "foundation/Base64.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "ipc-contracts/CorvaGateInternalPromptTransport.hpp"
#include "platform/base/UuidSource.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"

namespace corvagate {

namespace {

// The summaries and the evaluation line name the flow as the platform reported it, so the host
// skips the attributed host name that FlowDestination puts first (rules and prompts match on that).
std::string_view flowHost(const FlowContext& context) {
    if (context.flow.hostText) return context.flow.hostText->view();
    if (context.flow.remoteEndpoint) return context.flow.remoteEndpoint->host.view();
    return "unknown-host";
}

void appendHostAndPort(std::string& text, const FlowContext& context) {
    text += flowHost(context);
    text += ':';
    text += std::to_string(FlowDestination::port(context).value_or(0));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The evaluation line names at most this many candidate rules: at 10,000 rules a common port brings
// in thousands, and a line that grows with the rules, written for every flow that any process can
// start, would flood the log.
constexpr std::size_t loggedCandidateLimit = 20;

// Ends the names when some candidates were left out.
std::string omittedCandidatesText(std::size_t omitted) { return ", \u2026 (" + std::to_string(omitted) + " more)"; }

// "<nil>", or the length in bytes, "b:" and the first 16 characters of the Base64 text, which are
// the whole text of the first 12 bytes.
void appendTokenText(std::string& text, const std::optional<AuditToken>& token) {
    if (!token) {
        text += "<nil>";
        return;
    }
    text += std::to_string(token->size());
    text += "b:";
    appendBase64(text, std::span(*token).first(std::min<std::size_t>(token->size(), 12)));
}

// How far the built-in allowlist trusts the flow's process, by the users of each token the flow
// carries (the host gives both tokens of the same process): the least trusted one counts, and a
// flow without a token has no process to trust.
BootstrapRuleCatalog::ProcessTrust processTrust(const FlowIdentity& flow,
                                                const BootstrapRuleCatalog::TrustedUsers& users) {
    using Trust = BootstrapRuleCatalog::ProcessTrust;
    std::optional<Trust> trust;
    for (const std::optional<AuditToken>* token : {&flow.sourceProcessAuditToken, &flow.sourceAppAuditToken}) {
        if (!*token) continue;
        const auto parts = platform::ProcessAuditToken::fromBytes(**token);
        const Trust tokenTrust =
            parts ? BootstrapRuleCatalog::trustOf(parts->realUserID, parts->effectiveUserID, users) : Trust::anyProcess;
        trust = trust ? std::min(*trust, tokenTrust) : tokenTrust;
    }
    return trust.value_or(Trust::anyProcess);
}

}  // namespace

platform::NetworkFilterNewFlowVerdict CorvaGateFlowFilterProvider::handleNewFlow(
    const platform::NetworkFilterFlow& flow) {
    FlowIdentity identity = FlowContextFactory::makeFlowIdentity(flow, clock_->now());
    std::optional<ProcessAttribution::FlowWaiting> waiting;
    if (flow.pausable) {
        waiting = ProcessAttribution::FlowWaiting{
            flow.identifier, [resumer = flowResumer_, flow = flow.identifier] { resumer->resume(flow); }};
    }
    // One read of the configuration for everything before the decision. The rules in force are
    // selected before the flow's process is attributed only where that asks what scripts they name.
    struct Selection {
        VendorConfigurationReading vendor;
        std::shared_ptr<const ResolvedRuleSnapshotStores> stores;
        std::shared_ptr<const RuleSnapshotEnvelope> snapshot;
    };
    std::optional<Selection> selection;
    const auto select = [&]() -> const Selection& {
        if (!selection) {
            VendorConfigurationReading vendor = vendorConfiguration();
            auto stores = resolvedRuleSnapshotStores(vendor);
            auto snapshot = selectedRuleSnapshot(vendor, *stores);
            selection = Selection{std::move(vendor), std::move(stores), std::move(snapshot)};
        }
        return *selection;
    };
    std::shared_ptr<const SelectedRuleSet> scriptRules;
    const auto scriptPathSuffixesInForce = [&]() -> std::span<const Text> {
        scriptRules = ruleSnapshotSelector_.compiledRules(select().snapshot);
        return scriptRules->compiled()->scriptPathSuffixes;
    };
    // By one reference, which the function holds in place: no allocation for every flow.
    const ProcessAttribution::ScriptPathSuffixes scriptPathSuffixes = [&scriptPathSuffixesInForce] {
        return scriptPathSuffixesInForce();
    };
    ProcessAttribution::Attribution attribution =
        processAttribution_.attribute(identity.sourceProcessAuditToken, identity.sourceAppAuditToken,
                                      flow.sourceProcessImage, waiting ? &*waiting : nullptr, scriptPathSuffixes);
    if (attribution.pause) {
        // Rounded up: a pause of no whole millisecond would hand the flow back at once.
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(*attribution.pause);
        return platform::NetworkFilterNewFlowVerdict::pauseVerdict(pause);
    }
    // Shared by both events and the evaluation line: the store copies it into each event on its own
    // queue, and the log's writer reads it for the line.
    const auto sharedContext = std::make_shared<const FlowContext>(
        FlowContextFactory::makeFlowContext(std::move(identity), std::move(attribution.correlation)));
    const std::shared_ptr<const ResolvedRuleSnapshotStores>& stores = select().stores;
    const std::shared_ptr<const RuleSnapshotEnvelope>& snapshot = select().snapshot;
    const UnknownTrafficModeReading& unknownTraffic = stores->unknownTraffic;

    // What the two events hold; the store makes them, and their summaries, on its queue.
    // The URL is given at construction: GCC 12 takes an optional text assigned later for one
    // that may be read uninitialized.
    FlowFilterEventStore::FlowEvents events{
        .context = sharedContext,
        .mode = FlowFilterMode::enforce,
        .unknownTrafficMode = unknownTraffic.mode,
        .url = flow.url ? std::optional<Text>(*flow.url) : std::nullopt,
    };
    events.observedID = platform::RandomUuidSource::shared().next();
    events.observedAt = clock_->now();
    events.summarize = &summarizeFlowEvents;

    std::shared_ptr<const SelectedRuleSet> rules;
    const FlowDecision result =
        decision(sharedContext, snapshot, FlowFilterMode::enforce, unknownTraffic, stores->consoleUser, rules);
    const FlowFilterDecisionSource source =
        decisionSource(result, rules && result.matchedRuleID ? rules->evaluationRule(*result.matchedRuleID) : nullptr);
    // Read again: a prompt may have held the flow long enough for the configuration to change.
    const bool shadowed = shouldShadowVerdict(result, shadowPromptDropEnabled());

    events.decidedID = platform::RandomUuidSource::shared().next();
    events.decidedAt = clock_->now();
    events.decision = result;
    events.decisionSource = source;
    events.shadowVerdict = shadowed;

    // The store takes both on its own queue, observed first; the verdict does not wait for it.
    eventStore().record(std::move(events), featureFlags_.verboseLoggingEnabled);

    auto verdict = shadowed || result.action == FlowDecisionAction::allow
                       ? platform::NetworkFilterNewFlowVerdict::allowVerdict()
                       : platform::NetworkFilterNewFlowVerdict::dropVerdict();
    verdict.shouldReport = true;
    verdict.statisticsReportFrequency = featureFlags_.verboseLoggingEnabled
                                            ? platform::NetworkFilterReportFrequency::low
                                            : platform::NetworkFilterReportFrequency::none;
    return verdict;
}

CorvaGateFlowFilterProvider::UnknownTrafficModeReading CorvaGateFlowFilterProvider::readUnknownTrafficMode(
    const CorvaGateFilterVendorConfiguration::Dictionary& vendor) {
    UnknownTrafficModeReading reading;
    reading.mode =
        CorvaGateFilterVendorConfiguration::decodedUnknownTrafficMode(vendor).value_or(UnknownTrafficMode::alerting);
    if (vendor) {
        const auto found = vendor->find(CorvaGateFilterVendorConfiguration::unknownTrafficModeKey);
        if (found != vendor->end() && found->second.text() != nullptr) reading.storedText = *found->second.text();
    }
    return reading;
}

FlowDecision CorvaGateFlowFilterProvider::decision(const std::shared_ptr<const FlowContext>& sharedContext,
                                                   const std::shared_ptr<const RuleSnapshotEnvelope>& selectedSnapshot,
                                                   FlowFilterMode, const UnknownTrafficModeReading& unknownTraffic,
                                                   std::optional<std::uint32_t> consoleUser,
                                                   std::shared_ptr<const SelectedRuleSet>& evaluatedRules) {
    const FlowContext& context = *sharedContext;
    if (CorvaGateInternalPromptTransport::shouldBypass(context)) {
        FlowDecision bypass = CorvaGateInternalPromptTransport::bypassDecision(context);
        logger_.notice("Allowing internal CorvaGate prompt transport flow immediately. reason=" +
                       bypass.reasonCode.str());
        return bypass;
    }

    // Compiled once for every flow that selects the same snapshot.
    evaluatedRules = ruleSnapshotSelector_.compiledRules(selectedSnapshot);
    const CompiledRuleSet& compiled = evaluatedRules->compiledRuleSet();
    const RuleSnapshotEnvelope& snapshot = evaluatedRules->snapshot();
    const SelectedRuleSet::Compiled& withTrust = *evaluatedRules->compiled();
    const BootstrapRuleCatalog::ProcessTrust trust = processTrust(context.flow, {consoleUser, resolverServiceUser_});
    FlowDecision evaluated;
    if (ruleEvaluator_) {
        evaluated = ruleEvaluator_(context, compiled, unknownTraffic.mode);
    } else if (withTrust.admitsEveryRule(trust)) {
        evaluated = ruleEngine_.evaluate(context, compiled, unknownTraffic.mode);
    } else {
        evaluated = ruleEngine_.evaluate(context, compiled, unknownTraffic.mode,
                                         [&](const Rule& rule) { return withTrust.admits(rule, trust); });
    }
    logRuleEvaluation(sharedContext, evaluatedRules, evaluated, unknownTraffic);

    // The snapshot handed on is the selected one: the allowlist is for evaluation only and never
    // reaches a stored or prompt-resolved snapshot.
    switch (evaluated.action) {
        case FlowDecisionAction::allow:
            if (evaluated.reasonCode == Text("default_permissive_allow")) {
                return resolvePermissiveAutoAllowDecision(context, snapshot, evaluated);
            }
            return evaluated;
        case FlowDecisionAction::drop:
            return evaluated;
        case FlowDecisionAction::prompt:
            return resolvePromptDecision(context, snapshot, evaluated);
        case FlowDecisionAction::pause:
        case FlowDecisionAction::error:
            break;
    }
    return FlowDecision{FlowDecisionAction::drop,
                        "unsupported_" + std::string(rawValue(evaluated.action)) + "_fallback_drop",
                        evaluated.matchedRuleID, std::nullopt, 0};
}

FlowFilterDecisionSource CorvaGateFlowFilterProvider::decisionSource(const FlowDecision& decision,
                                                                     const Rule* matchedRule) {
    using S = FlowFilterDecisionSource;
    const std::string& reason = decision.reasonCode.str();
    if (reason == CorvaGateInternalPromptTransport::bypassReasonCode) return S::internalBypass;
    if (reason == "matched_rule") {
        if (matchedRule && matchedRule->origin == RuleOrigin::permissiveLearned) return S::permissiveLearnedRule;
        if (matchedRule && matchedRule->origin == RuleOrigin::bootstrap) return S::bootstrapAllowlist;
        return S::explicitRule;
    }
    if (startsWith(reason, "prompt_resolved_")) return S::promptResolution;
    if (startsWith(reason, "prompt_agent_") || reason == "prompt_shadow_allow_pending") return S::promptFallback;
    if (reason == "default_alerting_prompt") return S::defaultAlertingPrompt;
    if (reason == "default_permissive_allow") return S::defaultPermissiveAllow;
    if (reason == "default_blocking_drop") return S::defaultBlockingDrop;
    if (reason == "permissive_auto_allow_persisted_rule" || reason == "permissive_auto_allow_persist_failed") {
        return S::permissiveLearnedRule;
    }
    return S::unsupportedFallback;
}

bool CorvaGateFlowFilterProvider::shouldShadowVerdict(const FlowDecision& decision, bool shadowSwitch) {
    return shadowSwitch && FlowDecisionShadowing::shouldShadowPromptDrop(decision);
}

std::string CorvaGateFlowFilterProvider::summarizeObservedFlow(const FlowContext& context, FlowFilterMode mode,
                                                               UnknownTrafficMode unknownTrafficMode) {
    std::string summary = "Observed ";
    summary.reserve(128);
    summary += rawValue(context.flow.direction);
    summary += ' ';
    summary += rawValue(context.flow.transportProtocol);
    summary += " flow to ";
    appendHostAndPort(summary, context);
    summary += " in ";
    summary += rawValue(mode);
    summary += " mode with global mode ";
    summary += rawValue(unknownTrafficMode);
    summary += '.';
    return summary;
}

std::string CorvaGateFlowFilterProvider::summarizeDecision(const FlowDecision& decision, const FlowContext& context,
                                                           UnknownTrafficMode unknownTrafficMode,
                                                           FlowFilterDecisionSource source, bool shadowed) {
    std::string summary;
    summary.reserve(192);
    if (shadowed) {
        summary += "Shadow block for ";
    } else {
        summary += "Decision ";
        summary += rawValue(decision.action);
        summary += " for ";
    }
    appendHostAndPort(summary, context);
    summary += " with reason ";
    summary += decision.reasonCode.str();
    summary += " in ";
    summary += rawValue(unknownTrafficMode);
    summary += " mode via ";
    summary += rawValue(source);
    summary += shadowed ? ". Traffic was allowed because prompt-drop shadow mode is enabled." : ".";
    return summary;
}

void CorvaGateFlowFilterProvider::summarizeFlowEvents(FlowFilterEventStore::FlowEvents& events) {
    static const FlowContext noContext{};
    const FlowContext& context = events.context ? *events.context : noContext;
    const UnknownTrafficMode unknownTrafficMode = events.unknownTrafficMode.value_or(UnknownTrafficMode::alerting);
    events.observedSummary = summarizeObservedFlow(context, events.mode, unknownTrafficMode);
    events.decidedSummary = summarizeDecision(
        events.decision, context, unknownTrafficMode,
        events.decisionSource.value_or(FlowFilterDecisionSource::unsupportedFallback), events.shadowVerdict);
}

void CorvaGateFlowFilterProvider::logRuleEvaluation(std::shared_ptr<const FlowContext> context,
                                                    std::shared_ptr<const SelectedRuleSet> rules,
                                                    const FlowDecision& evaluatedDecision,
                                                    const UnknownTrafficModeReading& unknownTraffic) const {
    // The line, its candidates among them, is made by the thread that writes the log, from what
    // the flow shares with it; the verdict does not wait for it.
    logger_.logDeferred(platform::LogLevel::defaultLevel,
                        [context = std::move(context), rules = std::move(rules), action = evaluatedDecision.action,
                         reasonCode = evaluatedDecision.reasonCode, unknownTraffic](std::string& line) {
                            return appendRuleEvaluation(line, *context, rules->compiledRuleSet(), action, reasonCode,
                                                        unknownTraffic);
                        });
}

bool CorvaGateFlowFilterProvider::appendRuleEvaluation(std::string& line, const FlowContext& context,
                                                       const CompiledRuleSet& rules, FlowDecisionAction evaluatedAction,
                                                       const Text& evaluatedReasonCode,
                                                       const UnknownTrafficModeReading& unknownTraffic) {
    thread_local std::vector<std::size_t> leadingCandidates;
    const std::size_t candidateCount =
        rules.leadingCandidateRuleIndices(context, loggedCandidateLimit, leadingCandidates);
    if (candidateCount == 0) return false;
    const auto appendProcessText = [](std::string& text, const ProcessNode& node) {
        text += lastPathComponentView(node.identity.executablePath.view());
        text += " tags=";
        appendFormatted(text, node.tags);
    };
    line += "Rule evaluation for ";
    appendHostAndPort(line, context);
    line += " candidates=[";
    for (std::size_t index = 0; index < leadingCandidates.size(); ++index) {
        if (index > 0) line += ", ";
        line += rules.orderedRules()[leadingCandidates[index]].name.str();
    }
    if (candidateCount > leadingCandidates.size())
        line += omittedCandidatesText(candidateCount - leadingCandidates.size());
    line += "] sourceProcess=";
    appendTokenText(line, context.flow.sourceProcessAuditToken);
    line += " sourceApp=";
    appendTokenText(line, context.flow.sourceAppAuditToken);
    line += " matchedProcess=";
    if (const ProcessNode* node = context.matchedNode()) {
        appendProcessText(line, *node);
    } else {
        line += "<none>";
    }
    line += " ancestors=";
    if (context.ancestorChain.empty()) line += "<none>";
    for (std::size_t index = 0; index < context.ancestorChain.size(); ++index) {
        if (index > 0) line += " -> ";
        appendProcessText(line, context.ancestorChain[index]);
    }
    line += " unknownTrafficModeRaw=";
    line += unknownTraffic.storedText ? std::string_view(*unknownTraffic.storedText) : std::string_view("<unset>");
    line += " unknownTrafficMode=";
    line += rawValue(unknownTraffic.mode);
    line += " decision=";
    line += rawValue(evaluatedAction);
    line += "/";
    line += evaluatedReasonCode.str();
    return true;
}

std::string CorvaGateFlowFilterProvider::format(const std::set<ProcessTag>& tags) {
    std::string result;
    appendFormatted(result, tags);
    return result;
}

void CorvaGateFlowFilterProvider::appendFormatted(std::string& text, const std::set<ProcessTag>& tags) {
    // Done for every node of every flow, and most nodes have one tag or none.
    if (tags.size() <= 1) {
        text += "[";
        if (!tags.empty()) text += rawValue(*tags.begin());
        text += "]";
        return;
    }
    thread_local std::vector<std::string_view> names;
    names.clear();
    for (const ProcessTag tag : tags) names.push_back(rawValue(tag));
    std::sort(names.begin(), names.end());
    text += "[";
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) text += ",";
        text += names[index];
    }
    text += "]";
}

}  // namespace corvagate
