// The road of one new flow to its verdict: context, rule snapshot, decision, the two events for the
// flow-event store, and the texts that describe the flow and its decision.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-models/FlowDestination.hpp"
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "foundation/Base64.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "ipc-contracts/CorvaGateInternalPromptTransport.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"

namespace corvagate {

namespace {

// The summaries and the evaluation line name the flow as the platform reported it, so the host
// skips the attributed host name that FlowDestination puts first (rules and prompts match on that).
std::string flowHost(const FlowContext& context) {
    if (context.flow.hostText) return context.flow.hostText->str();
    if (context.flow.remoteEndpoint) return context.flow.remoteEndpoint->host.str();
    return "unknown-host";
}

std::string hostAndPort(const FlowContext& context) {
    return flowHost(context) + ":" + std::to_string(FlowDestination::port(context).value_or(0));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The evaluation rules: the built-in allowlist, then the snapshot's rules.
std::vector<Rule> evaluationRules(std::vector<Rule> bootstrapRules, const RuleSnapshotEnvelope& snapshot) {
    bootstrapRules.insert(bootstrapRules.end(), snapshot.rules.begin(), snapshot.rules.end());
    return bootstrapRules;
}

// The first of the evaluation rules with the decision's rule id, without building that list.
const Rule* matchedRule(const FlowDecision& decision, const std::vector<Rule>& bootstrapRules,
                        const RuleSnapshotEnvelope& snapshot) {
    if (!decision.matchedRuleID) return nullptr;
    for (const auto* rules : {&bootstrapRules, &snapshot.rules}) {
        const auto found = std::find_if(rules->begin(), rules->end(),
                                        [&decision](const Rule& rule) { return rule.id == *decision.matchedRuleID; });
        if (found != rules->end()) return &*found;
    }
    return nullptr;
}

// "<nil>", or the length in bytes, "b:" and the first 16 characters of the Base64 text.
std::string tokenText(const std::optional<AuditToken>& token) {
    if (!token) return "<nil>";
    return std::to_string(token->size()) + "b:" + base64Encode(*token).substr(0, 16);
}

}  // namespace

platform::NetworkFilterNewFlowVerdict CorvaGateFlowFilterProvider::handleNewFlow(
    const platform::NetworkFilterFlow& flow) {
    const FlowContext context = makeFlowContext(flow);
    const RuleSnapshotEnvelope snapshot = currentPersistableRuleSnapshot();
    const UnknownTrafficModeReading unknownTraffic = readUnknownTrafficMode();

    FlowFilterEvent observed;
    observed.id = Uuid::random();
    observed.recordedAt = clock_->now();
    observed.mode = FlowFilterMode::enforce;
    observed.unknownTrafficMode = unknownTraffic.mode;
    observed.kind = FlowFilterEventKind::observed;
    observed.summary = summarizeObservedFlow(context, FlowFilterMode::enforce, unknownTraffic.mode);
    observed.context = context;
    if (flow.url) observed.url = *flow.url;

    const FlowDecision result = decision(context, snapshot, FlowFilterMode::enforce, unknownTraffic);
    const FlowFilterDecisionSource source =
        decisionSource(result, matchedRule(result, BootstrapRuleCatalog::developerBootstrapRules(), snapshot));
    // Read again: a prompt may have held the flow long enough for the configuration to change.
    const bool shadowed = shouldShadowVerdict(result, shadowPromptDropEnabled());

    FlowFilterEvent decided = observed;
    decided.id = Uuid::random();
    decided.recordedAt = clock_->now();
    decided.kind = FlowFilterEventKind::decided;
    decided.summary = summarizeDecision(result, context, unknownTraffic.mode, source, shadowed);
    decided.decision = result;
    decided.decisionSource = source;

    // The store takes both on its own queue, observed first; the verdict does not wait for it.
    eventStore().record({std::move(observed), std::move(decided)}, featureFlags_.verboseLoggingEnabled);

    auto verdict = shadowed || result.action == FlowDecisionAction::allow
                       ? platform::NetworkFilterNewFlowVerdict::allowVerdict()
                       : platform::NetworkFilterNewFlowVerdict::dropVerdict();
    verdict.shouldReport = true;
    verdict.statisticsReportFrequency = featureFlags_.verboseLoggingEnabled
                                            ? platform::NetworkFilterReportFrequency::low
                                            : platform::NetworkFilterReportFrequency::none;
    return verdict;
}

CorvaGateFlowFilterProvider::UnknownTrafficModeReading CorvaGateFlowFilterProvider::readUnknownTrafficMode() const {
    const auto vendor = vendorConfiguration();
    UnknownTrafficModeReading reading;
    reading.mode =
        CorvaGateFilterVendorConfiguration::decodedUnknownTrafficMode(vendor).value_or(UnknownTrafficMode::alerting);
    if (vendor) {
        const auto found = vendor->find(std::string(CorvaGateFilterVendorConfiguration::unknownTrafficModeKey));
        if (found != vendor->end() && found->second.text() != nullptr) reading.storedText = *found->second.text();
    }
    return reading;
}

FlowDecision CorvaGateFlowFilterProvider::decision(const FlowContext& context, const RuleSnapshotEnvelope& snapshot,
                                                   FlowFilterMode, const UnknownTrafficModeReading& unknownTraffic) {
    if (CorvaGateInternalPromptTransport::shouldBypass(context)) {
        FlowDecision bypass = CorvaGateInternalPromptTransport::bypassDecision(context);
        logger_.notice("Allowing internal CorvaGate prompt transport flow immediately. reason=" +
                       bypass.reasonCode.str());
        return bypass;
    }

    const CompiledRuleSet compiled =
        RuleCompiler::compile(evaluationRules(BootstrapRuleCatalog::developerBootstrapRules(), snapshot));
    const FlowDecision evaluated = ruleEvaluator_ ? ruleEvaluator_(context, compiled, unknownTraffic.mode)
                                                  : ruleEngine_.evaluate(context, compiled, unknownTraffic.mode);
    logRuleEvaluation(context, compiled.candidateRules(context), evaluated, unknownTraffic);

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
    return "Observed " + std::string(rawValue(context.flow.direction)) + " " +
           std::string(rawValue(context.flow.transportProtocol)) + " flow to " + hostAndPort(context) + " in " +
           std::string(rawValue(mode)) + " mode with global mode " + std::string(rawValue(unknownTrafficMode)) + ".";
}

std::string CorvaGateFlowFilterProvider::summarizeDecision(const FlowDecision& decision, const FlowContext& context,
                                                           UnknownTrafficMode unknownTrafficMode,
                                                           FlowFilterDecisionSource source, bool shadowed) {
    const std::string tail = hostAndPort(context) + " with reason " + decision.reasonCode.str() + " in " +
                             std::string(rawValue(unknownTrafficMode)) + " mode via " + std::string(rawValue(source));
    if (shadowed) {
        return "Shadow block for " + tail + ". Traffic was allowed because prompt-drop shadow mode is enabled.";
    }
    return "Decision " + std::string(rawValue(decision.action)) + " for " + tail + ".";
}

void CorvaGateFlowFilterProvider::logRuleEvaluation(const FlowContext& context, const std::vector<Rule>& candidateRules,
                                                    const FlowDecision& evaluatedDecision,
                                                    const UnknownTrafficModeReading& unknownTraffic) const {
    if (candidateRules.empty()) return;
    const auto joined = [](const auto& items, std::string_view separator, const auto& text) {
        std::string result;
        bool first = true;
        for (const auto& item : items) {
            if (!first) result += separator;
            result += text(item);
            first = false;
        }
        return result;
    };
    const auto processText = [](const ProcessNode& node) {
        return lastPathComponent(node.identity.executablePath.str()) + " tags=" + format(node.tags);
    };
    const std::string ancestors =
        context.ancestorChain.empty() ? std::string("<none>") : joined(context.ancestorChain, " -> ", processText);
    logger_.notice(
        "Rule evaluation for " + hostAndPort(context) + " candidates=[" +
        joined(candidateRules, ", ", [](const Rule& rule) { return rule.name.str(); }) + "]" + " sourceProcess=" +
        tokenText(context.flow.sourceProcessAuditToken) + " sourceApp=" + tokenText(context.flow.sourceAppAuditToken) +
        " matchedProcess=" + (context.matchedProcessNode ? processText(*context.matchedProcessNode) : "<none>") +
        " ancestors=" + ancestors + " unknownTrafficModeRaw=" + unknownTraffic.storedText.value_or("<unset>") +
        " unknownTrafficMode=" + std::string(rawValue(unknownTraffic.mode)) +
        " decision=" + std::string(rawValue(evaluatedDecision.action)) + "/" + evaluatedDecision.reasonCode.str());
}

std::string CorvaGateFlowFilterProvider::format(const std::set<ProcessTag>& tags) {
    std::vector<std::string_view> names;
    names.reserve(tags.size());
    for (const ProcessTag tag : tags) names.push_back(rawValue(tag));
    std::sort(names.begin(), names.end());
    std::string result = "[";
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) result += ",";
        result += names[index];
    }
    return result + "]";
}

}  // namespace corvagate
