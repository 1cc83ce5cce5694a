#pragma once

#include <array>

#include "core-models/Rule.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"

namespace corvagate {

// One of the six ready answers with which automation runs answer prompts without a user.
// Raw texts are dashed words, exactly as written ("allow-once"); the environment and vendor
// configuration readers trim and lower-case a name before looking it up, JSON does not.
enum class FlowPromptAutomationPreset {
    allowOnce,
    allowSession,
    allowPermanent,
    blockOnce,
    blockSession,
    blockPermanent,
};

template <>
struct RawValueCases<FlowPromptAutomationPreset> {
    using P = FlowPromptAutomationPreset;
    static constexpr std::array cases{
        RawValueCase<P>{P::allowOnce, "allow-once"},           RawValueCase<P>{P::allowSession, "allow-session"},
        RawValueCase<P>{P::allowPermanent, "allow-permanent"}, RawValueCase<P>{P::blockOnce, "block-once"},
        RawValueCase<P>{P::blockSession, "block-session"},     RawValueCase<P>{P::blockPermanent, "block-permanent"},
    };
};

// allow for the allow presets, drop for the block presets.
RuleAction action(FlowPromptAutomationPreset preset) noexcept;
// once: temporary, session: session, permanent: persistent.
RuleScope scope(FlowPromptAutomationPreset preset) noexcept;
// True exactly for the persistent scope.
bool persist(FlowPromptAutomationPreset preset) noexcept;

// The whole answer to the request: the preset's verdict, and for every preset but the once
// presets the request's default selection with the rule built from it.
FlowPromptResponse makeResponse(FlowPromptAutomationPreset preset, const FlowPromptRequest& request);

}  // namespace corvagate
