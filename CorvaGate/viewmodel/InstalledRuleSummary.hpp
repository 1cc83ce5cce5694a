#pragma once

#include <optional>

#include "core-models/Rule.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// One saved rule as the read-only list shows it.
struct InstalledRuleSummary {
    Uuid id;
    Text name;
    RuleAction action = RuleAction::allow;
    // "Allow", "Drop" or "Ask".
    Text actionTitle;
    RuleOrigin origin = RuleOrigin::manual;
    // The rule's destinations in one line.
    Text matchSummary;
    std::optional<Text> notes;

    friend bool operator==(const InstalledRuleSummary&, const InstalledRuleSummary&) = default;
};

}  // namespace corvagate
