/*
 * Builds the rule that a queued prompt's current choices would make and, when signer reuse is on
 * and a template is held, passes it with that template to the analyzer, whose result is returned
 * instead.
 */
#include "CorvaGateAgent/AgentPromptSession.hpp"

#include "ipc-contracts/FlowPromptExistingRuleAnalyzer.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {

std::optional<Rule> AgentPromptSession::suggestedRule() const {
    // Works on a copy, so the session's stored selection keeps its own signer switch.
    FlowPromptRuleSelection selection = ruleSelection;
    const ProcessNode* node = request.context.matchedNode();
    selection.includeSigner = selection.includeExactProcess && node && node->identity.signingID.has_value();

    auto rule =
        FlowPromptRuleBuilder::buildSuggestedRule(request, action(selectedPreset), scope(selectedPreset), selection);
    if (!rule) return std::nullopt;
    if (reuseExistingSignerRule && signerReuseTemplateRule) {
        return FlowPromptExistingRuleAnalyzer::ruleUpdatingSigner(request, {*signerReuseTemplateRule},
                                                                  signerReuseTemplateRule->id, *rule);
    }
    return rule;
}

}  // namespace corvagate
