// Protection status: what the activation snapshot says of the two extensions, and the controls that
// ask the coordinator to change it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

std::optional<CorvaGateComponentStatus> AppShellViewModel::flowFilterStatus() const {
    return activationSnapshot_.value().status(CorvaGateProtectedComponent::flowFilter);
}

std::string AppShellViewModel::lastActivationEvent() const {
    const auto& event = activationSnapshot_.value().lastEvent;
    return event ? event->str() : "Awaiting the first activation refresh.";
}

std::optional<std::string> AppShellViewModel::lastActivationFailure() const {
    const auto& event = activationSnapshot_.value().lastEvent;
    if (!event) return std::nullopt;
    // The coordinator's failures: "Failed to enable the content filter: …", "Flow Filter request
    // failed: …" and the like.
    const std::string text = event->str();
    if (text.starts_with("Failed") || text.find(" request failed: ") != std::string::npos) return text;
    return std::nullopt;
}

std::string_view AppShellViewModel::extensionStatus() const {
    const auto flowFilter = flowFilterStatus();
    if (!flowFilter) return "Needs Setup";
    // Until the services have answered (a slow polkit may take most of a minute), nothing is known.
    if (!flowFilter->isLoaded) return "Checking Status";
    switch (flowFilter->state) {
        case CorvaGateActivationState::notInstalled:
            return "Needs Setup";
        case CorvaGateActivationState::waitingForApproval:
            return "Needs Approval";
        case CorvaGateActivationState::running:
            return "Protection On";
        case CorvaGateActivationState::disabled:
            return "Protection Off";
        case CorvaGateActivationState::degraded:
        case CorvaGateActivationState::error:
        case CorvaGateActivationState::notRunning:
            return "Needs Attention";
    }
    return "Needs Setup";
}

std::string AppShellViewModel::checklistSummary() const {
    const auto& steps = activationSnapshot_.value().manualSetupSteps;
    const auto completed = std::count_if(steps.begin(), steps.end(), [](const CorvaGateManualSetupStep& step) {
        return step.state == CorvaGateChecklistState::completed;
    });
    return std::to_string(completed) + "/" + std::to_string(steps.size()) + " setup steps complete";
}

// An extension whose activation request is still under way waits for it (its approval, say): asking
// again would only ask the administrator a second time. Nor does installing mend a unit that runs
// while its filter's preferences could not be read: that read's own advice says what does. A flow
// filter that runs with protection off is installed and running: installing would only enable and
// start it again, and Enable Protection is what turns it on.
bool AppShellViewModel::canInstallExtensions() const {
    const auto& components = componentStatuses();
    return std::any_of(components.begin(), components.end(), [](const CorvaGateComponentStatus& status) {
        return status.state != CorvaGateActivationState::running &&
               status.state != CorvaGateActivationState::disabled && !status.isRequestInFlight &&
               !status.configurationUnreadable;
    });
}

bool AppShellViewModel::canEnableContentFilter() const {
    const auto flowFilter = flowFilterStatus();
    return !flowFilter || flowFilter->state == CorvaGateActivationState::notInstalled ||
           flowFilter->state == CorvaGateActivationState::disabled;
}

bool AppShellViewModel::canDisableContentFilter() const {
    const auto flowFilter = flowFilterStatus();
    return flowFilter && flowFilter->isLoaded && flowFilter->state == CorvaGateActivationState::running;
}

void AppShellViewModel::activateExtensions() {
    recordAutomationEvent("Submitting system-extension activation requests.");
    activationCoordinator_->activateExtensions(CorvaGateActivationScope::all);
}

void AppShellViewModel::enableContentFilter() {
    recordAutomationEvent("Attempting to enable the content filter preference.");
    holdWhile([this](std::function<void()> done) { activationCoordinator_->enableContentFilter(std::move(done)); });
}

void AppShellViewModel::disableContentFilter() {
    recordAutomationEvent("Attempting to disable the content filter preference.");
    holdWhile([this](std::function<void()> done) { activationCoordinator_->disableContentFilter(std::move(done)); });
}

void AppShellViewModel::refreshDiagnostics() {
    recordAutomationEvent("Refreshing activation diagnostics.");
    holdWhile([this](std::function<void()> done) { activationCoordinator_->refresh(std::move(done)); });
    // A mode that could not be read, or one changed elsewhere, shows as it is once the helper answers.
    reloadUnknownTrafficMode();
}

// A task on the main executor starts the operation; the view model is held until it completes, and
// let go by a further task, so that it never ends inside a call of the coordinator it owns.
void AppShellViewModel::holdWhile(const std::function<void(std::function<void()> completion)>& operation) {
    mainExecutor_.async([self = shared_from_this(), operation] {
        operation([self] { self->mainExecutor_.async([last = self] { static_cast<void>(last); }); });
    });
}

bool AppShellViewModel::canOpenSystemSettings() const {
    const platform::Workspace& workspace = *services_.workspace;
    const std::vector<std::string> locations = workspace.systemSettingsLocations();
    return std::any_of(locations.begin(), locations.end(), [](const std::string& at) { return !at.empty(); }) ||
           workspace.systemSettingsApplication().has_value();
}

bool AppShellViewModel::openSystemSettings() {
    platform::Workspace& workspace = *services_.workspace;
    for (const std::string& location : workspace.systemSettingsLocations()) {
        if (location.empty()) continue;
        if (workspace.open(location)) return true;
    }
    if (const auto application = workspace.systemSettingsApplication()) return workspace.open(*application);
    logger_.notice(
        "No system settings pane to open: this system approves the extensions with the administrator prompt that "
        "installing them raises.");
    return false;
}

}  // namespace corvagate
