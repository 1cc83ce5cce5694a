#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

#include "foundation/Fields.hpp"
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

    static constexpr auto fields() {
        return std::tuple{
            field("action", &FlowDecision::action),
            field("reasonCode", &FlowDecision::reasonCode),
            field("matchedRuleID", &FlowDecision::matchedRuleID),
            field("promptID", &FlowDecision::promptID),
            field("latencyMs", &FlowDecision::latencyMs),
        };
    }
};

namespace FlowDecisionShadowing {

// True for a drop that came from a prompt answer ("prompt_resolved_drop_...") or from a prompt
// that could not reach the agent ("prompt_agent_..."): shadow mode lets such flows through.
bool shouldShadowPromptDrop(const FlowDecision& decision);

}  // namespace FlowDecisionShadowing

}  // namespace corvagate
