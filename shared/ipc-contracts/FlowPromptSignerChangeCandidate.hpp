#pragma once

#include <cstddef>
#include <functional>
#include <tuple>

#include "foundation/Fields.hpp"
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

    static constexpr auto fields() {
        return std::tuple{
            field("existingRuleID", &FlowPromptSignerChangeCandidate::existingRuleID),
            field("existingRuleName", &FlowPromptSignerChangeCandidate::existingRuleName),
            field("previousSigner", &FlowPromptSignerChangeCandidate::previousSigner),
        };
    }
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowPromptSignerChangeCandidate>
    : corvagate::FieldHash<corvagate::FlowPromptSignerChangeCandidate> {};
