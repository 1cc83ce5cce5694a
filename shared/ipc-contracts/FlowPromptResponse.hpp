#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

#include "core-models/Rule.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"

namespace corvagate {

// The answer to one prompt: the verdict, how long it is meant to hold and, optionally, the shape
// of the rule to remember or the rule itself.
struct FlowPromptResponse {
    Uuid promptID{};
    RuleAction action = RuleAction::allow;
    RuleScope scope = RuleScope::temporary;
    bool persist = false;
    std::optional<FlowPromptRuleSelection> ruleSelection{};
    std::optional<Rule> suggestedRule{};

    friend bool operator==(const FlowPromptResponse&, const FlowPromptResponse&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("promptID", &FlowPromptResponse::promptID),
            field("action", &FlowPromptResponse::action),
            field("scope", &FlowPromptResponse::scope),
            field("persist", &FlowPromptResponse::persist),
            field("ruleSelection", &FlowPromptResponse::ruleSelection),
            field("suggestedRule", &FlowPromptResponse::suggestedRule),
        };
    }
};

}  // namespace corvagate
