#pragma once

#include <optional>
#include <string>

#include "core-models/Rule.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// One saved rule as the read-only list shows it.
struct InstalledRuleSummary {
    Uuid id;
    std::string name;
    RuleAction action = RuleAction::drop;
    std::string actionTitle;
    RuleOrigin origin = RuleOrigin::manual;
    std::string matchSummary;
    std::optional<std::string> notes;

    friend bool operator==(const InstalledRuleSummary&, const InstalledRuleSummary&) = default;
};

}  // namespace corvagate
