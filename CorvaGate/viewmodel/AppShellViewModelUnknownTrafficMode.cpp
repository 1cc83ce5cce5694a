// The unknown-traffic mode: the selector, its application to the content filter, the cache in the
// user defaults and the start-up load of the mode the content filter holds.

#include <memory>
#include <string>
#include <utility>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

std::string modeTitle(UnknownTrafficMode mode) {
    std::string title(rawValue(mode));
    if (!title.empty()) title.front() = static_cast<char>(title.front() - 'a' + 'A');
    return title;
}

}  // namespace

void AppShellViewModel::selectUnknownTrafficMode(UnknownTrafficMode mode) {
    hasUserSelectedUnknownTrafficMode_ = true;
    selectedUnknownTrafficMode_.set(mode);
}

void AppShellViewModel::applySelectedUnknownTrafficMode() {
    const UnknownTrafficMode selected = selectedUnknownTrafficMode_.value();
    if (selected == appliedUnknownTrafficMode_.value()) {
        unknownTrafficModeStatus_.set(modeTitle(selected) + " mode is already active.");
        return;
    }
    if (selected == UnknownTrafficMode::blocking) {
        showBlockingModeConfirmation_.set(true);
        return;
    }
    applyUnknownTrafficMode(selected);
}

void AppShellViewModel::confirmBlockingModeSelection() {
    showBlockingModeConfirmation_.set(false);
    applyUnknownTrafficMode(UnknownTrafficMode::blocking);
}

void AppShellViewModel::cancelBlockingModeSelection() {
    showBlockingModeConfirmation_.set(false);
    unknownTrafficModeStatus_.set("Blocking mode change cancelled.");
    hasUserSelectedUnknownTrafficMode_ = false;
    selectedUnknownTrafficMode_.set(appliedUnknownTrafficMode_.value());
}

// The apply task holds the view model weakly until it starts and strongly from then on; its last
// reference goes by a further task, so that the view model never ends inside a coordinator call.
void AppShellViewModel::applyUnknownTrafficMode(UnknownTrafficMode mode) {
    // What this application ends with decides, not a difference the start-up load found earlier.
    undecidedLoadedUnknownTrafficMode_.reset();
    const bool wasPendingLocally = pendingLocalUnknownTrafficMode_ == mode;
    if (wasPendingLocally) pendingLocalUnknownTrafficMode_.reset();
    isApplyingUnknownTrafficMode_.set(true);
    unknownTrafficModeStatus_.set("Applying " + modeTitle(mode) + " mode...");
    mainExecutor_.async([weak = weak_from_this(), mode, wasPendingLocally] {
        const auto self = weak.lock();
        if (!self) return;
        self->activationCoordinator_->syncUnknownTrafficMode(
            mode, [self, mode, wasPendingLocally](std::optional<platform::FilterPreferencesError> error) {
                self->finishUnknownTrafficModeApply(mode, std::move(error), wasPendingLocally);
            });
    });
}

void AppShellViewModel::finishUnknownTrafficModeApply(UnknownTrafficMode requested,
                                                      std::optional<platform::FilterPreferencesError> error,
                                                      bool wasPendingLocally) {
    const auto self = shared_from_this();
    const auto release = [self] { self->mainExecutor_.async([last = self] { static_cast<void>(last); }); };
    if (!error) {
        if (flowFilterRunning()) {
            activationCoordinator_->loadUnknownTrafficMode(
                [self](UnknownTrafficMode stored) { self->adoptAppliedUnknownTrafficMode(stored); });
        } else {
            adoptAppliedUnknownTrafficMode(requested);
        }
        return;
    }

    hasUserSelectedUnknownTrafficMode_ = false;
    const std::string& description = error->localizedDescription;
    if (flowFilterRunning()) {
        unknownTrafficModeStatus_.set("Failed to apply " + modeTitle(requested) + " mode: " + description);
        recordAutomationEvent("Failed to apply the unknown-traffic mode selector change: " + description);
        if (wasPendingLocally) {
            // The locally saved mode never reached the filter: show what the filter holds instead.
            activationCoordinator_->loadUnknownTrafficMode([self, release](UnknownTrafficMode stored) {
                self->appliedUnknownTrafficMode_.set(stored);
                self->selectedUnknownTrafficMode_.set(stored);
                self->isApplyingUnknownTrafficMode_.set(false);
                release();
            });
            return;
        }
        selectedUnknownTrafficMode_.set(appliedUnknownTrafficMode_.value());
    } else {
        selectedUnknownTrafficMode_.set(requested);
        appliedUnknownTrafficMode_.set(requested);
        persistUnknownTrafficModeCache(requested);
        pendingLocalUnknownTrafficMode_ = requested;
        unknownTrafficModeStatus_.set(pendingUnknownTrafficModeStatus(requested));
        recordAutomationEvent("Saved the unknown-traffic mode selector locally as " + std::string(rawValue(requested)) +
                              " while live protection setup is incomplete.");
    }
    isApplyingUnknownTrafficMode_.set(false);
    release();
}

void AppShellViewModel::adoptAppliedUnknownTrafficMode(UnknownTrafficMode effective) {
    const auto self = shared_from_this();
    hasUserSelectedUnknownTrafficMode_ = false;
    pendingLocalUnknownTrafficMode_.reset();
    selectedUnknownTrafficMode_.set(effective);
    appliedUnknownTrafficMode_.set(effective);
    unknownTrafficModeStatus_.set(modeTitle(effective) + " mode applied.");
    persistUnknownTrafficModeCache(effective);
    recordAutomationEvent("Applied the unknown-traffic mode selector change to " + std::string(rawValue(effective)) +
                          ".");
    activationCoordinator_->refresh([self] {
        self->isApplyingUnknownTrafficMode_.set(false);
        self->mainExecutor_.async([last = self] { static_cast<void>(last); });
    });
}

void AppShellViewModel::applyPendingLocalUnknownTrafficModeIfLive() {
    if (!pendingLocalUnknownTrafficMode_ || isApplyingUnknownTrafficMode_.value() || !flowFilterRunning()) return;
    applyUnknownTrafficMode(*pendingLocalUnknownTrafficMode_);
}

bool AppShellViewModel::flowFilterRunning() const {
    const auto flowFilter = flowFilterStatus();
    return flowFilter && flowFilter->state == CorvaGateActivationState::running;
}

std::string AppShellViewModel::unknownTrafficModeTitle(UnknownTrafficMode mode) { return modeTitle(mode); }

std::string AppShellViewModel::selectedUnknownTrafficModeTitle() const {
    return modeTitle(selectedUnknownTrafficMode_.value());
}

std::string AppShellViewModel::appliedUnknownTrafficModeTitle() const {
    return modeTitle(appliedUnknownTrafficMode_.value());
}

UnknownTrafficMode AppShellViewModel::visibleOverviewUnknownTrafficMode() const {
    return flowFilterRunning() ? appliedUnknownTrafficMode_.value() : selectedUnknownTrafficMode_.value();
}

std::string AppShellViewModel::visibleOverviewUnknownTrafficModeTitle() const {
    return modeTitle(visibleOverviewUnknownTrafficMode());
}

bool AppShellViewModel::canApplyUnknownTrafficMode() const {
    return !isApplyingUnknownTrafficMode_.value() &&
           selectedUnknownTrafficMode_.value() != appliedUnknownTrafficMode_.value();
}

std::optional<std::string_view> AppShellViewModel::unknownTrafficModeWarningText() const {
    const auto& readiness = promptAgentReadiness_.value();
    switch (selectedUnknownTrafficMode_.value()) {
        case UnknownTrafficMode::alerting:
            if (readiness.manifestVisible && readiness.loopbackListenerHealthy) return std::nullopt;
            return "Alerting mode needs the CorvaGateAgent popup bridge to be ready before new traffic can be approved "
                   "or blocked interactively.";
        case UnknownTrafficMode::blocking:
            return "Blocking mode drops unknown traffic immediately. Keep explicit allow or ask rules in place for "
                   "anything you still want to review interactively.";
        case UnknownTrafficMode::permissive:
            break;
    }
    return std::nullopt;
}

std::optional<std::string_view> AppShellViewModel::shadowPromptDropDiagnosticText() const {
    if (!featureFlags_.value().shadowPromptDropEnabled) return std::nullopt;
    // The flag is on without the variable too (a blank value counts as none): name where it came from.
    const auto& environment = services_.processInformation->environment();
    const auto variable = environment.find("CORVAGATE_SHADOW_PROMPT_DROP");
    if (variable != environment.end() && !trimWhitespaceAndNewlines(variable->second).empty()) {
        return "Debug shadow override is enabled via CORVAGATE_SHADOW_PROMPT_DROP. Prompt-resolved drops may be "
               "shadowed for diagnostics or test-only launches.";
    }
    return "Debug shadow override is on by default: CORVAGATE_SHADOW_PROMPT_DROP is not set. Prompt-resolved drops "
           "may be shadowed for diagnostics or test-only launches.";
}

std::string AppShellViewModel::pendingUnknownTrafficModeStatus(UnknownTrafficMode mode) {
    return modeTitle(mode) + " mode is saved locally and will apply live when CorvaGate protection is turned on.";
}

void AppShellViewModel::persistUnknownTrafficModeCache(UnknownTrafficMode mode) {
    userDefaults_.setString(selectedUnknownTrafficModeKey, std::string(rawValue(mode)));
    userDefaults_.synchronize();
}

// Holds the view model until its last step; the coordinator completes each step by a task of its
// own, and the last reference is let go by a further task, so that the view model never ends inside
// a call of the coordinator it owns.
void AppShellViewModel::startUnknownTrafficModeLoad(bool cachedModeWasStored) {
    auto self = shared_from_this();
    activationCoordinator_->loadUnknownTrafficMode([self, cachedModeWasStored](UnknownTrafficMode loadedMode) {
        self->adoptLoadedUnknownTrafficMode(loadedMode, cachedModeWasStored);
        self->activationCoordinator_->refresh([self] {
            self->decideLoadedUnknownTrafficMode();
            self->mainExecutor_.async([last = self] { static_cast<void>(last); });
        });
    });
}

// The load answers before the first refresh has said whether the filter runs: a selection that
// differs from the stored mode waits for that refresh, so that a running filter's mode is never
// taken for one that waits for protection.
void AppShellViewModel::adoptLoadedUnknownTrafficMode(UnknownTrafficMode loadedMode, bool cachedModeWasStored) {
    if (!hasUserSelectedUnknownTrafficMode_ && !cachedModeWasStored) selectedUnknownTrafficMode_.set(loadedMode);
    undecidedLoadedUnknownTrafficMode_ = loadedMode;
    if (selectedUnknownTrafficMode_.value() == loadedMode || flowFilterRunning()) decideLoadedUnknownTrafficMode();
}

// The live mode wins while the filter runs; otherwise the selection is shown as waiting for
// protection, but it is not applied on its own later: only a mode applied in this run is.
void AppShellViewModel::decideLoadedUnknownTrafficMode() {
    if (!undecidedLoadedUnknownTrafficMode_) return;
    const UnknownTrafficMode loadedMode = *undecidedLoadedUnknownTrafficMode_;
    undecidedLoadedUnknownTrafficMode_.reset();
    if (selectedUnknownTrafficMode_.value() == loadedMode || flowFilterRunning()) {
        pendingLocalUnknownTrafficMode_.reset();
        appliedUnknownTrafficMode_.set(loadedMode);
        unknownTrafficModeStatus_.set(modeTitle(loadedMode) + " mode loaded.");
        persistUnknownTrafficModeCache(loadedMode);
    } else {
        appliedUnknownTrafficMode_.set(selectedUnknownTrafficMode_.value());
        unknownTrafficModeStatus_.set(pendingUnknownTrafficModeStatus(selectedUnknownTrafficMode_.value()));
    }
}

}  // namespace corvagate
