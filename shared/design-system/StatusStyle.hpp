#pragma once

// One colour (and where needed one symbol) per state, so a state looks the same on every page.

#include <string_view>

#include "core-models/Rule.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "design-system/Palette.hpp"
#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

namespace corvagate {

const AdaptiveColor& statusColor(CorvaGateActivationState state);
const AdaptiveColor& statusColor(CorvaGateChecklistState state);
std::string_view statusIcon(CorvaGateChecklistState state);
const AdaptiveColor& statusColor(RuleAction action);
const AdaptiveColor& statusColor(UnknownTrafficMode mode);
std::string_view modeIcon(UnknownTrafficMode mode);

}  // namespace corvagate
