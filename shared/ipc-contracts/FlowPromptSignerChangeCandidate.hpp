#pragma once

#include <cstddef>
#include <functional>

#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// A saved rule that would match a prompt's process but for its code-signing identifier
// (found by FlowPromptExistingRuleAnalyzer), shown to the user as a possible re-signing.
struct FlowPromptSignerChangeCandidate {
    Uuid existingRuleID{};
    Text existingRuleName{};
    Text previousSigner{};

    friend bool operator==(const FlowPromptSignerChangeCandidate&, const FlowPromptSignerChangeCandidate&) = default;
};

template <>
struct JsonCoder<FlowPromptSignerChangeCandidate> {
    static Json encode(const FlowPromptSignerChangeCandidate& value);
    static FlowPromptSignerChangeCandidate decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowPromptSignerChangeCandidate> {
    std::size_t operator()(const corvagate::FlowPromptSignerChangeCandidate& value) const;
};
