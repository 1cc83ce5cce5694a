/*
 * Maps each setup step to its fixed heading and explanatory line; the views point to string
 * literals, so they stay valid for the whole run.
 */
#include "CorvaGate/viewmodel/CorvaGateOnboardingStep.hpp"

namespace corvagate {

std::string_view title(CorvaGateOnboardingStep step) {
    switch (step) {
        case CorvaGateOnboardingStep::welcome:
            return "Welcome";
        case CorvaGateOnboardingStep::permissions:
            return "Permissions";
        case CorvaGateOnboardingStep::modeSelection:
            return "Protection Mode";
    }
    // Reached only by a value cast from an integer outside 0 to 2, which gets an empty title.
    return {};
}

std::string_view subtitle(CorvaGateOnboardingStep step) {
    switch (step) {
        case CorvaGateOnboardingStep::welcome:
            return "Understand how CorvaGate handles new traffic before you turn it on.";
        case CorvaGateOnboardingStep::permissions:
            return "Activate the extension and finish the required macOS approval steps.";
        case CorvaGateOnboardingStep::modeSelection:
            return "Choose how CorvaGate should treat unknown traffic by default.";
    }
    return {};
}

}  // namespace corvagate
