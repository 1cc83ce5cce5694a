/*
 * Turns a prompt's answer into the flow's verdict and, when the answer is to last, into a new rule
 * snapshot. In resolve, persistedPromptRule decides whether a rule is kept and completes it,
 * mergedRules puts it into a copy of the list, and the decision is then filled from both results.
 * resolve does not consult mayPersist, so that question stays with the caller.
 */
#include "ipc-contracts/FlowPromptResolution.hpp"

#include <string>

#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {
namespace {

// An ask answer becomes a prompt decision. A value outside the enumerators ends as drop, so an
// unknown action blocks the flow instead of letting it through.
FlowDecisionAction decisionAction(RuleAction action) {
    switch (action) {
        case RuleAction::allow:
            return FlowDecisionAction::allow;
        case RuleAction::drop:
            return FlowDecisionAction::drop;
        case RuleAction::ask:
            return FlowDecisionAction::prompt;
    }
    return FlowDecisionAction::drop;
}

}  // namespace

RuleSnapshotEnvelope FlowPromptResolution::preferredRuleSnapshot(
    const std::optional<RuleSnapshotEnvelope>& vendorSnapshot,
    const std::optional<RuleSnapshotEnvelope>& sharedSnapshot, const platform::Clock& clock) {
    if (vendorSnapshot && sharedSnapshot) {
        return vendorSnapshot->generatedAt > sharedSnapshot->generatedAt ? *vendorSnapshot : *sharedSnapshot;
    }
    if (vendorSnapshot) return *vendorSnapshot;
    if (sharedSnapshot) return *sharedSnapshot;
    return RuleSnapshotEnvelope{clock.now(), {}};
}

std::optional<Rule> FlowPromptResolution::persistedPromptRule(const FlowPromptRequest& request,
                                                              const FlowPromptResponse& response,
                                                              bool persistSessionRules,
                                                              RuleOrigin persistedRuleOrigin) {
    switch (response.scope) {
        case RuleScope::temporary:
            return std::nullopt;
        case RuleScope::session:
            if (!persistSessionRules) return std::nullopt;
            break;
        case RuleScope::persistent:
            break;
    }

    // A complete rule in the answer wins over a selection. With neither, nothing is persisted,
    // even for the persistent scope.
    std::optional<Rule> candidate = response.suggestedRule;
    if (!candidate && response.ruleSelection) {
        candidate = FlowPromptRuleBuilder::buildSuggestedRule(request, response.action, response.scope,
                                                              *response.ruleSelection);
    }
    if (!candidate) return std::nullopt;

    // The answer has the last word: a suggested rule may arrive with another action or scope than
    // the one the user gave.
    candidate->action = response.action;
    candidate->scope = response.scope;
    candidate->origin = persistedRuleOrigin;
    // FlowPromptRuleBuilder leaves the priority at 0, so the rules it builds get the default here.
    // Any other value is kept, such as one taken over by ruleUpdatingSigner.
    if (candidate->priority == 0) candidate->priority = defaultPromptRulePriority;
    return candidate;
}

bool FlowPromptResolution::flowHasProcess(const FlowPromptRequest& request) noexcept {
    return request.context.matchedProcessNode.has_value();
}

bool FlowPromptResolution::mayPersist(const FlowPromptRequest& request, const Rule& rule) noexcept {
    // A process alone is not enough, because a selection can leave out every subject and yield a
    // rule that names no program.
    return flowHasProcess(request) && !rule.subject.empty();
}

RuleList FlowPromptResolution::mergedRules(const RuleList& existingRules, const Rule& newRule) {
    RuleList merged;
    merged.reserve(existingRules.size() + 1);
    for (std::size_t i = 0; i < existingRules.size(); ++i) {
        // Merging a new B into A, B, C gives A, C, B: a replaced rule moves to the end instead of
        // keeping its place.
        if (existingRules[i].id != newRule.id) merged.appendShared(existingRules, i);
    }
    merged.push_back(newRule);
    return merged;
}

FlowPromptResolutionOutcome FlowPromptResolution::resolve(const FlowPromptRequest& request,
                                                          const FlowPromptResponse& response,
                                                          const RuleSnapshotEnvelope& existingSnapshot,
                                                          bool persistSessionRules, RuleOrigin persistedRuleOrigin,
                                                          Timestamp generatedAt) {
    FlowPromptResolutionOutcome outcome;
    // This comes first because the snapshot, the reason code's ending and matchedRuleID all depend
    // on whether a rule came out.
    outcome.persistedRule = persistedPromptRule(request, response, persistSessionRules, persistedRuleOrigin);
    if (outcome.persistedRule) {
        outcome.updatedSnapshot =
            RuleSnapshotEnvelope{generatedAt, mergedRules(existingSnapshot.rules, *outcome.persistedRule)};
    }

    const FlowDecisionAction action = decisionAction(response.action);
    std::string reasonCode = "prompt_resolved_";
    // Spells the mapped decision action, not the answer's own, so an ask answer appears under the
    // name of prompt.
    reasonCode += rawValue(action);
    reasonCode += "_";
    reasonCode += rawValue(response.scope);
    reasonCode += outcome.updatedSnapshot ? "_rule" : "_decision";

    outcome.decision.action = action;
    outcome.decision.reasonCode = Text(std::move(reasonCode));
    if (outcome.persistedRule) outcome.decision.matchedRuleID = outcome.persistedRule->id;
    outcome.decision.promptID = request.id;
    outcome.decision.latencyMs = 0;
    return outcome;
}

}  // namespace corvagate
