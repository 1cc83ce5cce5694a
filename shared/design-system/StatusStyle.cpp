/*
 * Maps each state, rule action and traffic mode to a palette colour, and two of the enums to a
 * symbol name as well. The functions are pure lookups that return references to the palette's
 * shared instances or views of string literals, so a result stays valid after the call. Each
 * switch lists its enumerators without a default, which lets a compiler warn when one is added,
 * and the return after it answers for a value outside the enum.
 */
#include "design-system/StatusStyle.hpp"

namespace corvagate {

const AdaptiveColor& statusColor(CorvaGateActivationState state) {
    switch (state) {
        case CorvaGateActivationState::notInstalled:
            return Color::cgText3();
        case CorvaGateActivationState::waitingForApproval:
            return Color::cgAmber();
        case CorvaGateActivationState::running:
            return Color::cgGreen();
        case CorvaGateActivationState::disabled:
            return Color::cgText3();
        case CorvaGateActivationState::degraded:
            return Color::cgRed();
        // A service that is not running is red like an error, while one that is disabled or not
        // installed is dim.
        case CorvaGateActivationState::error:
        case CorvaGateActivationState::notRunning:
            return Color::cgRed();
    }
    return Color::cgText3();
}

const AdaptiveColor& statusColor(CorvaGateChecklistState state) {
    switch (state) {
        case CorvaGateChecklistState::pending:
            return Color::cgText3();
        case CorvaGateChecklistState::completed:
            return Color::cgGreen();
        case CorvaGateChecklistState::attentionRequired:
            return Color::cgAmber();
    }
    return Color::cgText3();
}

std::string_view statusIcon(CorvaGateChecklistState state) {
    switch (state) {
        case CorvaGateChecklistState::pending:
            return "circle";
        case CorvaGateChecklistState::completed:
            return "checkmark.circle.fill";
        case CorvaGateChecklistState::attentionRequired:
            return "exclamationmark.circle.fill";
    }
    // The same symbol as pending, matching the colour fallback above, so an unknown value gets a
    // consistent pair.
    return "circle";
}

const AdaptiveColor& statusColor(RuleAction action) {
    switch (action) {
        case RuleAction::allow:
            return Color::cgGreen();
        case RuleAction::drop:
            return Color::cgRed();
        case RuleAction::ask:
            return Color::cgAccent();
    }
    // An unknown action looks like ask, so it is never shown as allowed or dropped.
    return Color::cgAccent();
}

const AdaptiveColor& statusColor(UnknownTrafficMode mode) {
    switch (mode) {
        case UnknownTrafficMode::alerting:
            return Color::cgAccent();
        case UnknownTrafficMode::permissive:
            return Color::cgGreen();
        case UnknownTrafficMode::blocking:
            return Color::cgRed();
    }
    return Color::cgAccent();
}

std::string_view modeIcon(UnknownTrafficMode mode) {
    switch (mode) {
        case UnknownTrafficMode::alerting:
            return "bell.badge";
        case UnknownTrafficMode::permissive:
            return "hand.thumbsup";
        case UnknownTrafficMode::blocking:
            return "hand.raised";
    }
    // Falls back to the alerting symbol, as statusColor falls back to the alerting colour.
    return "bell.badge";
}

}  // namespace corvagate
