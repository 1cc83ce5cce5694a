#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core-models/Rule.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate {

// The six answers the prompt window offers: allow or block, once, for the session or for good.
// The raw text is the case name and serves as the preset's id.
enum class AgentPromptDecisionPreset {
    allowOnce,
    allowSession,
    allowPermanent,
    blockOnce,
    blockSession,
    blockPermanent,
};

template <>
struct RawValueCases<AgentPromptDecisionPreset> {
    using P = AgentPromptDecisionPreset;
    static constexpr std::array cases{
        RawValueCase<P>{P::allowOnce, "allowOnce"},           RawValueCase<P>{P::allowSession, "allowSession"},
        RawValueCase<P>{P::allowPermanent, "allowPermanent"}, RawValueCase<P>{P::blockOnce, "blockOnce"},
        RawValueCase<P>{P::blockSession, "blockSession"},     RawValueCase<P>{P::blockPermanent, "blockPermanent"},
    };
};

std::string_view title(AgentPromptDecisionPreset preset) noexcept;          // "Allow Once", ...
std::string_view durationTitle(AgentPromptDecisionPreset preset) noexcept;  // "Once", "Session", "Always"
RuleAction action(AgentPromptDecisionPreset preset) noexcept;
RuleScope scope(AgentPromptDecisionPreset preset) noexcept;
bool persist(AgentPromptDecisionPreset preset) noexcept;  // exactly the persistent scope

// The preset of that action and scope; ask, having no preset of its own, gives allowOnce.
AgentPromptDecisionPreset decisionPreset(RuleAction action, RuleScope scope) noexcept;
// The one-time preset of the same action: all an answer about a flow without a process can be.
AgentPromptDecisionPreset oncePreset(AgentPromptDecisionPreset preset) noexcept;
// The automation presets map position by position ("allow-once" to allowOnce, ...).
AgentPromptDecisionPreset decisionPreset(FlowPromptAutomationPreset preset) noexcept;

// CORVAGATE_AGENT_AUTOMATION_RESPONSE of the process, trimmed and lower-cased, as an automation
// preset's text ("block-permanent"); nothing when unset or not one of the six.
std::optional<AgentPromptDecisionPreset> automationPreset(
    const platform::ProcessInformation& processInformation = platform::SystemProcessInformation::shared());

}  // namespace corvagate
