#pragma once

#include <optional>

#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "core-models/Rule.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"
#include "ipc-contracts/FlowPromptSignerChangeCandidate.hpp"

namespace corvagate {

// One queued prompt with everything the prompt window lets the user change before answering.
struct AgentPromptSession {
    FlowPromptRequest request{};
    Timestamp receivedAt{};
    AgentPromptDecisionPreset selectedPreset = AgentPromptDecisionPreset::allowOnce;
    std::optional<AgentPromptDecisionPreset> rememberedPreset{};  // of the remembered choice it started from
    FlowPromptRuleSelection ruleSelection{};
    // A saved rule that matches the prompt's process but for its signer, and that rule itself.
    std::optional<FlowPromptSignerChangeCandidate> signerChangeCandidate{};
    std::optional<Rule> signerReuseTemplateRule{};
    // Answer by rewriting the saved rule for the new signer instead of adding a rule.
    bool reuseExistingSignerRule = false;

    const Uuid& id() const noexcept { return request.id; }

    // The rule that answering with the current values would make: nothing for the once presets.
    // The signer switch is derived afresh (exact process on and a signer known, even an empty one),
    // whatever the stored selection says. With signer reuse on and a template rule, the template
    // rewritten for the current signer takes the new rule's place. Every call builds a new rule,
    // with a new id.
    std::optional<Rule> suggestedRule() const;

    friend bool operator==(const AgentPromptSession&, const AgentPromptSession&) = default;
};

}  // namespace corvagate
