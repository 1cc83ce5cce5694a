#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core-models/Rule.hpp"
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
};

template <>
struct JsonCoder<FlowPromptResponse> {
    static Json encode(const FlowPromptResponse& value);
    static FlowPromptResponse decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowPromptResponse> {
    std::size_t operator()(const corvagate::FlowPromptResponse& value) const;
};
