/*
 * Translates between presets and the action and scope of a rule. The accessors read one table row,
 * picked by the preset's case index, so the rows must keep the order of the enum. The way back
 * from action and scope is a switch, and automationPreset goes from environment text to automation
 * preset to preset.
 */
#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"

#include <string>

#include "foundation/Text.hpp"
#include "ipc-contracts/FlowPromptAutomationDirective.hpp"

namespace corvagate {

namespace {

using P = AgentPromptDecisionPreset;

struct PresetTraits {
    std::string_view title;
    std::string_view durationTitle;
    RuleAction action;
    RuleScope scope;
};

// In declaration order of the presets.
constexpr std::array<PresetTraits, 6> traits{{
    {"Allow Once", "Once", RuleAction::allow, RuleScope::temporary},
    {"Allow Session", "Session", RuleAction::allow, RuleScope::session},
    {"Allow Permanently", "Always", RuleAction::allow, RuleScope::persistent},
    {"Block Once", "Once", RuleAction::drop, RuleScope::temporary},
    {"Block Session", "Session", RuleAction::drop, RuleScope::session},
    {"Block Permanently", "Always", RuleAction::drop, RuleScope::persistent},
}};

const PresetTraits& traitsOf(P preset) noexcept { return traits[caseIndex(preset)]; }

}  // namespace

std::string_view title(P preset) noexcept { return traitsOf(preset).title; }
std::string_view durationTitle(P preset) noexcept { return traitsOf(preset).durationTitle; }
RuleAction action(P preset) noexcept { return traitsOf(preset).action; }
RuleScope scope(P preset) noexcept { return traitsOf(preset).scope; }
bool persist(P preset) noexcept { return scope(preset) == RuleScope::persistent; }

P decisionPreset(RuleAction ruleAction, RuleScope ruleScope) noexcept {
    // Tested before the scope, so ask gives allowOnce even with the persistent scope. Without this
    // line ask would count as not allow and become a block.
    if (ruleAction == RuleAction::ask) return P::allowOnce;
    const bool allow = ruleAction == RuleAction::allow;
    switch (ruleScope) {
        case RuleScope::temporary:
            return allow ? P::allowOnce : P::blockOnce;
        case RuleScope::session:
            return allow ? P::allowSession : P::blockSession;
        case RuleScope::persistent:
            return allow ? P::allowPermanent : P::blockPermanent;
    }
    // Reached only by a scope value that no case above names.
    return P::allowOnce;
}

// For example, blockPermanent has the action drop, which with the temporary scope gives blockOnce.
P oncePreset(P preset) noexcept { return decisionPreset(action(preset), RuleScope::temporary); }

// Purely positional: reordering either enum alone would silently change which answer an automation
// preset gives.
P decisionPreset(FlowPromptAutomationPreset preset) noexcept { return allCases<P>()[caseIndex(preset)]; }

std::optional<P> automationPreset(const platform::ProcessInformation& processInformation) {
    const auto& environment = processInformation.environment();
    const auto found = environment.find(std::string(FlowPromptAutomationDirective::responseVariable));
    if (found == environment.end()) return std::nullopt;
    const auto preset = fromRawValue<FlowPromptAutomationPreset>(lowercased(trimWhitespaceAndNewlines(found->second)));
    if (!preset) return std::nullopt;
    return decisionPreset(*preset);
}

}  // namespace corvagate
