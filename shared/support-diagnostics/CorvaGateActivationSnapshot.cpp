/*
 * Turns activation enums into the titles shown to people and answers questions about a snapshot's
 * list of component statuses. The titles are string literals, so the returned views stay valid for
 * the whole run. Whether a state needs attention is decided in one function, which the snapshot's
 * count relies on.
 */
#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

#include <algorithm>

namespace corvagate {

std::string_view title(CorvaGateProtectedComponent component) {
    switch (component) {
        case CorvaGateProtectedComponent::flowFilter:
            return "Flow Filter";
        case CorvaGateProtectedComponent::processObserver:
            return "Process Observer";
    }
    // Reached only by a value that is none of the enumerators. Without a default label, compilers
    // can warn when a new enumerator is not handled here.
    return {};
}

std::string_view shortTitle(CorvaGateProtectedComponent component) {
    switch (component) {
        case CorvaGateProtectedComponent::flowFilter:
            return "Flow";
        case CorvaGateProtectedComponent::processObserver:
            return "Process";
    }
    return {};
}

std::string_view title(CorvaGateActivationState state) {
    switch (state) {
        case CorvaGateActivationState::notInstalled:
            return "Not Installed";
        case CorvaGateActivationState::waitingForApproval:
            return "Waiting For Approval";
        case CorvaGateActivationState::running:
            return "Running";
        case CorvaGateActivationState::disabled:
            return "Disabled";
        case CorvaGateActivationState::degraded:
            return "Degraded";
        case CorvaGateActivationState::error:
            return "Error";
        case CorvaGateActivationState::notRunning:
            return "Not Running";
    }
    return {};
}

std::string_view stateTitle(const CorvaGateComponentStatus& status) {
    // A status that is not loaded but awaits its configuration keeps its title, such as "Running";
    // with both flags false the result is "Unknown", whatever the state holds.
    return status.isLoaded || status.awaitingConfiguration ? title(status.state) : "Unknown";
}

bool requiresAttention(CorvaGateActivationState state) {
    switch (state) {
        case CorvaGateActivationState::running:
        case CorvaGateActivationState::disabled:
            return false;
        case CorvaGateActivationState::notInstalled:
        case CorvaGateActivationState::waitingForApproval:
        case CorvaGateActivationState::degraded:
        case CorvaGateActivationState::error:
        case CorvaGateActivationState::notRunning:
            return true;
    }
    // A value outside the enumerators counts as needing attention, so an unexpected state is not
    // passed over.
    return true;
}

std::string_view title(CorvaGateChecklistState state) {
    switch (state) {
        case CorvaGateChecklistState::pending:
            return "Pending";
        case CorvaGateChecklistState::completed:
            return "Completed";
        case CorvaGateChecklistState::attentionRequired:
            return "Needs Attention";
    }
    return {};
}

std::optional<CorvaGateComponentStatus> CorvaGateActivationSnapshot::status(
    CorvaGateProtectedComponent component) const {
    const auto found = std::find_if(components.begin(), components.end(),
                                    [component](const auto& status) { return status.component == component; });
    if (found == components.end()) return std::nullopt;
    // The caller gets a copy, which later changes to the snapshot do not reach.
    return *found;
}

int CorvaGateActivationSnapshot::attentionRequiredCount() const {
    // Counts statuses by their state alone, without regard to isLoaded. With running, disabled and
    // error in the list the result is 1; a component listed twice is counted for each entry.
    return static_cast<int>(std::count_if(components.begin(), components.end(),
                                          [](const auto& status) { return requiresAttention(status.state); }));
}

}  // namespace corvagate
