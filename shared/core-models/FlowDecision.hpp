#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

enum class FlowDecisionAction {
    allow,
    drop,
    pause,
    prompt,
    error,
};

template <>
struct RawValueCases<FlowDecisionAction> {
    static constexpr std::array cases{
        RawValueCase<FlowDecisionAction>{FlowDecisionAction::allow, "allow"},
        RawValueCase<FlowDecisionAction>{FlowDecisionAction::drop, "drop"},
        RawValueCase<FlowDecisionAction>{FlowDecisionAction::pause, "pause"},
        RawValueCase<FlowDecisionAction>{FlowDecisionAction::prompt, "prompt"},
        RawValueCase<FlowDecisionAction>{FlowDecisionAction::error, "error"},
    };
};

// The outcome for one flow. Writing refuses a latency that is not finite.
struct FlowDecision {
    FlowDecisionAction action = FlowDecisionAction::allow;
    Text reasonCode{};
    std::optional<Uuid> matchedRuleID{};
    std::optional<Uuid> promptID{};
    double latencyMs = 0;

    friend bool operator==(const FlowDecision&, const FlowDecision&) = default;
};

template <>
struct JsonCoder<FlowDecision> {
    static Json encode(const FlowDecision& value);  // throws JsonWriteError for a non-finite latency
    static FlowDecision decode(const JsonIn& in);
};

namespace FlowDecisionShadowing {

// True for a drop that came from a prompt answer ("prompt_resolved_drop_...") or from a prompt
// that could not reach the agent ("prompt_agent_..."): shadow mode lets such flows through.
bool shouldShadowPromptDrop(const FlowDecision& decision);

}  // namespace FlowDecisionShadowing

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowDecision> {
    std::size_t operator()(const corvagate::FlowDecision& value) const;
};
