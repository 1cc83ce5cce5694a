// The first-run setup: whether it shows, its steps, its completion and reopening, and its texts.

#include <string>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

namespace {

// Only the exact text "1" counts as on: a variable that is missing, empty or set to "true" or "01"
// reads as off.
bool isExactlyOne(const std::map<std::string, std::string>& environment, const char* name) {
    const auto found = environment.find(name);
    return found != environment.end() && found->second == "1";
}

}  // namespace

bool AppShellViewModel::shouldPresentOnboarding(const std::map<std::string, std::string>& environment,
                                                const platform::UserDefaults& userDefaults,
                                                const CorvaGateFeatureFlags& featureFlags) {
    // The order decides between conflicting settings. With both variables at "1" the setup shows,
    // and a forced showing also outranks the automation bridge, a test run and a completed setup.
    if (isExactlyOne(environment, "CORVAGATE_AUTOMATION_SHOW_ONBOARDING")) return true;
    if (isExactlyOne(environment, "CORVAGATE_AUTOMATION_SKIP_ONBOARDING")) return false;
    if (featureFlags.automationBridgeEnabled) return false;
    if (environment.contains("XCTestConfigurationFilePath")) return false;
    // Anything but a stored true presents the setup, so a key that clearPersistedOnboardingState
    // has removed counts as not completed.
    return userDefaults.boolean(onboardingCompletedKey) != true;
}

// Three calls from the welcome step finish the setup: to permissions, to modeSelection, then
// completeOnboarding. No approval is checked on the way, so the user can go past the permissions
// step while the extension still waits.
void AppShellViewModel::advanceOnboarding() {
    switch (onboardingStep_.value()) {
        case CorvaGateOnboardingStep::welcome:
            onboardingStep_.set(CorvaGateOnboardingStep::permissions);
            break;
        case CorvaGateOnboardingStep::permissions:
            onboardingStep_.set(CorvaGateOnboardingStep::modeSelection);
            break;
        case CorvaGateOnboardingStep::modeSelection:
            completeOnboarding();
            break;
    }
}

void AppShellViewModel::goBackOnboarding() {
    switch (onboardingStep_.value()) {
        // The first step has nothing before it, so going back neither moves nor closes the setup.
        case CorvaGateOnboardingStep::welcome:
            break;
        case CorvaGateOnboardingStep::permissions:
            onboardingStep_.set(CorvaGateOnboardingStep::welcome);
            break;
        case CorvaGateOnboardingStep::modeSelection:
            onboardingStep_.set(CorvaGateOnboardingStep::permissions);
            break;
    }
}

// Needs a view model owned by a shared_ptr, because shared_from_this() throws without one. The
// completion flag is stored before the screen closes and before the mode is applied, so it does
// not depend on how applying the mode or the refresh turns out.
void AppShellViewModel::completeOnboarding() {
    persistOnboardingCompleted(true, userDefaults_);
    showOnboarding_.set(false);
    // The step returns to welcome here, so that a later showing does not begin at the mode
    // selection where this one ended.
    onboardingStep_.set(CorvaGateOnboardingStep::welcome);
    selectedSection_.set(AppSection::overview);
    // Set ahead of the call below, so that a status set while the mode is applied replaces this
    // text and is not overwritten by it.
    unknownTrafficModeStatus_.set("Applying " + selectedUnknownTrafficModeTitle() + " mode.");
    applySelectedUnknownTrafficMode();
    // The status shown once the screen has closed should be current; the refresh holds the view
    // model until it answers and lets it go by a further task, never inside the coordinator's call.
    auto self = shared_from_this();
    activationCoordinator_->refresh([self] { self->mainExecutor_.async([last = self] { static_cast<void>(last); }); });
}

// Changes only what this run shows: the stored completion flag and the selected mode stay as they
// are until the setup is finished again.
void AppShellViewModel::reopenOnboarding() {
    showOnboarding_.set(true);
    onboardingStep_.set(CorvaGateOnboardingStep::welcome);
    selectedSection_.set(AppSection::overview);
    settingsStatus_.set("Reopened onboarding. Complete setup again or quit and relaunch later.");
}

void AppShellViewModel::persistOnboardingCompleted(bool completed, platform::UserDefaults& userDefaults) {
    userDefaults.setBoolean(onboardingCompletedKey, completed);
    userDefaults.synchronize();
}

// Removes the stored values only. The selected mode, the step and the visible screen held in
// memory are unchanged, which is why resetPersistentAppState sets those itself after calling this.
void AppShellViewModel::clearPersistedOnboardingState(platform::UserDefaults& userDefaults) {
    userDefaults.removeValue(onboardingCompletedKey);
    userDefaults.removeValue(selectedUnknownTrafficModeKey);
    userDefaults.synchronize();
}

std::string_view AppShellViewModel::onboardingPrimaryActionTitle() const {
    // Has to name the same last step as advanceOnboarding, where modeSelection is the one that
    // completes the setup.
    return onboardingStep_.value() == CorvaGateOnboardingStep::modeSelection ? "Finish Setup" : "Continue";
}

std::string_view AppShellViewModel::onboardingPermissionSummary() const {
    constexpr std::string_view notActivated = "CorvaGate has not activated its system extension on this Mac yet.";
    const auto flowFilter = flowFilterStatus();
    if (!flowFilter) return notActivated;
    // Tested before isLoaded so that a status that is still awaiting its configuration gets this
    // more exact text even when it is not loaded. The state is looked at only after both tests,
    // since until then it is not yet known.
    if (flowFilter->awaitingConfiguration)
        return "CorvaGate's system extension is running; CorvaGate is still reading whether its content filter is on.";
    if (!flowFilter->isLoaded) return "CorvaGate is still asking the system about the state of its system extension.";
    switch (flowFilter->state) {
        case CorvaGateActivationState::notInstalled:
            return notActivated;
        case CorvaGateActivationState::waitingForApproval:
            return "macOS still needs your approval in System Settings before CorvaGate can start filtering.";
        case CorvaGateActivationState::running:
            return "CorvaGate is installed and actively filtering traffic on this Mac.";
        case CorvaGateActivationState::disabled:
            return "The extension is installed. Turn on protection when you are ready to start filtering traffic.";
        case CorvaGateActivationState::degraded:
        case CorvaGateActivationState::error:
            return "CorvaGate is present, but setup still needs attention before protection is reliable.";
        case CorvaGateActivationState::notRunning:
            return "CorvaGate's system extension is installed and enabled, but not running. Install Extensions "
                   "starts it again.";
    }
    // Each case above returns, so this is reached only with a state that none of them names.
    return notActivated;
}

std::optional<std::string_view> AppShellViewModel::onboardingProtectionNote() const {
    const auto flowFilter = flowFilterStatus();
    const auto& event = activationSnapshot_.value().lastEvent;
    // The note needs a loaded status that says notInstalled together with the enabling event as
    // the very last one; any other last event hides it. The event is tested for presence before
    // its text is read.
    if (!flowFilter || !flowFilter->isLoaded || flowFilter->state != CorvaGateActivationState::notInstalled || !event ||
        event->str() != CorvaGateActivationCoordinator::contentFilterEnabledEvent)
        return std::nullopt;
    return "Protection is set to turn on. It starts once Install Extensions has installed CorvaGate's extensions.";
}

std::vector<CorvaGateManualSetupStep> AppShellViewModel::onboardingPermissionSteps() const {
    std::vector<CorvaGateManualSetupStep> steps;
    // Picks the steps by id and keeps their order from manualSetupSteps(). A step with another id
    // is left out, and the result is empty when none of the three is there.
    for (const auto& step : manualSetupSteps()) {
        const std::string_view id = step.id.view();
        if (id == "install" || id == "approve" || id == "filter") steps.push_back(step);
    }
    return steps;
}

std::string_view AppShellViewModel::onboardingCompletionSummary() const {
    // Reads the stored flag and not whether the screen is showing, so a reopened setup still says
    // it was completed.
    return userDefaults_.boolean(onboardingCompletedKey) == true
               ? "Completed on this Mac."
               : "Not completed yet. CorvaGate will show guided setup on next launch.";
}

}  // namespace corvagate
