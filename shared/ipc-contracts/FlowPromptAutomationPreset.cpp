/*
 * Splits a preset into an action and a scope, and builds from them the full answer to a prompt.
 * persist follows from the scope, so the two cannot disagree.
 */
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"

#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {

RuleAction action(FlowPromptAutomationPreset preset) noexcept {
    switch (preset) {
        case FlowPromptAutomationPreset::allowOnce:
        case FlowPromptAutomationPreset::allowSession:
        case FlowPromptAutomationPreset::allowPermanent:
            return RuleAction::allow;
        case FlowPromptAutomationPreset::blockOnce:
        case FlowPromptAutomationPreset::blockSession:
        case FlowPromptAutomationPreset::blockPermanent:
            return RuleAction::drop;
    }
    // Each preset returns inside the switch; only a value outside the enumeration gets here, and
    // it blocks.
    return RuleAction::drop;
}

RuleScope scope(FlowPromptAutomationPreset preset) noexcept {
    switch (preset) {
        case FlowPromptAutomationPreset::allowOnce:
        case FlowPromptAutomationPreset::blockOnce:
            return RuleScope::temporary;
        case FlowPromptAutomationPreset::allowSession:
        case FlowPromptAutomationPreset::blockSession:
            return RuleScope::session;
        case FlowPromptAutomationPreset::allowPermanent:
        case FlowPromptAutomationPreset::blockPermanent:
            return RuleScope::persistent;
    }
    // Such a value gets the shortest-lived scope, so persist is false for it as well.
    return RuleScope::temporary;
}

bool persist(FlowPromptAutomationPreset preset) noexcept { return scope(preset) == RuleScope::persistent; }

FlowPromptResponse makeResponse(FlowPromptAutomationPreset preset, const FlowPromptRequest& request) {
    const RuleAction presetAction = action(preset);
    const RuleScope presetScope = scope(preset);
    // Needed for the once presets too, because the rule builder below takes a selection whatever
    // the scope.
    const FlowPromptRuleSelection selection = FlowPromptRuleBuilder::defaultSelection(request);

    FlowPromptResponse response;
    response.promptID = request.id;
    response.action = presetAction;
    response.scope = presetScope;
    response.persist = persist(preset);
    // blockSession, for example, gives drop, session scope, persist false and a selection;
    // blockOnce gives drop and temporary scope, and ruleSelection keeps its default.
    if (presetScope != RuleScope::temporary) response.ruleSelection = selection;
    response.suggestedRule = FlowPromptRuleBuilder::buildSuggestedRule(request, presetAction, presetScope, selection);
    return response;
}

}  // namespace corvagate
