// The unknown-traffic mode: the selector, its application to the content filter, the cache in the
// user defaults and the start-up load of the mode the content filter holds.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

std::string modeTitle(UnknownTrafficMode mode) {
    std::string title(rawValue(mode));
    if (!title.empty()) title.front() = static_cast<char>(title.front() - 'a' + 'A');
    return title;
}

constexpr std::string_view unknownModeTitle = "Unknown";

}  // namespace

void AppShellViewModel::selectUnknownTrafficMode(UnknownTrafficMode mode) {
    hasUserSelectedUnknownTrafficMode_ = true;
    selectedUnknownTrafficMode_.set(mode);
}

void AppShellViewModel::applySelectedUnknownTrafficMode() {
    const UnknownTrafficMode selected = selectedUnknownTrafficMode_.value();
    // Nothing is written again when the filter's configuration holds the selection, or it is saved in
    // this run to be applied once protection is live; it is "active" only while the filter runs. A
    // mode in force that is unknown, or only remembered from an earlier session, is written.
    if (selected == appliedUnknownTrafficMode_.value()) {
        if (appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::filterConfiguration) {
            const std::optional<bool> live = protectionLive();
            unknownTrafficModeStatus_.set(
                modeTitle(selected) + (!live ? " mode is already set in the content filter's configuration."
                                       : *live
                                           ? " mode is already active."
                                           : " mode is already set and takes effect once CorvaGate protection is on."));
            return;
        }
        if (appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::unconfirmed &&
            pendingLocalUnknownTrafficMode_ == selected) {
            unknownTrafficModeStatus_.set(pendingUnknownTrafficModeStatus(selected));
            return;
        }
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
    // What this application ends with decides, not what a read of the live mode that is still under
    // way (the start-up load among them) finds.
    ++unknownTrafficModeChanges_;
    undecidedLoadedUnknownTrafficMode_.reset();
    // A mode saved locally before is replaced by this choice, whatever becomes of it: were this one
    // to fail, the older choice must not be applied on its own later.
    const bool wasPendingLocally = pendingLocalUnknownTrafficMode_.has_value();
    pendingLocalUnknownTrafficMode_.reset();
    const bool readBack =
        wasPendingLocally || appliedUnknownTrafficModeBasis_ != AppliedUnknownTrafficModeBasis::filterConfiguration;
    isApplyingUnknownTrafficMode_.set(true);
    unknownTrafficModeStatus_.set("Applying " + modeTitle(mode) + " mode...");
    mainExecutor_.async([weak = weak_from_this(), mode, readBack] {
        const auto self = weak.lock();
        if (!self) return;
        self->activationCoordinator_->syncUnknownTrafficMode(
            mode, [self, mode, readBack](std::optional<platform::FilterPreferencesError> error) {
                self->finishUnknownTrafficModeApply(mode, std::move(error), readBack);
            });
    });
}

void AppShellViewModel::finishUnknownTrafficModeApply(UnknownTrafficMode requested,
                                                      std::optional<platform::FilterPreferencesError> error,
                                                      bool readBack) {
    const auto self = shared_from_this();
    const auto release = [self] { self->mainExecutor_.async([last = self] { static_cast<void>(last); }); };
    if (!error) {
        if (flowFilterRunning()) {
            // The save went through, so a failed read back still leaves the requested mode stored.
            activationCoordinator_->loadUnknownTrafficMode([self, requested](UnknownTrafficModeLoadResult stored) {
                const auto* mode = std::get_if<UnknownTrafficMode>(&stored);
                self->adoptAppliedUnknownTrafficMode(mode != nullptr ? *mode : requested);
            });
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
        if (readBack) {
            // The applied mode was never the filter's (saved locally, cached, unreadable): show what
            // the filter holds instead.
            activationCoordinator_->loadUnknownTrafficMode([self, release](UnknownTrafficModeLoadResult stored) {
                if (const auto* mode = std::get_if<UnknownTrafficMode>(&stored)) {
                    self->appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::filterConfiguration;
                    self->appliedUnknownTrafficMode_.set(*mode);
                } else {
                    self->appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::unreadable;
                }
                self->selectedUnknownTrafficMode_.set(self->appliedUnknownTrafficMode_.value());
                self->isApplyingUnknownTrafficMode_.set(false);
                release();
            });
            return;
        }
        selectedUnknownTrafficMode_.set(appliedUnknownTrafficMode_.value());
    } else {
        // Protection is not live: the choice is kept and applied once it is.
        selectedUnknownTrafficMode_.set(requested);
        appliedUnknownTrafficMode_.set(requested);
        appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::unconfirmed;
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
    appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::filterConfiguration;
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

// The rule the start-up follows when the filter already runs: the selection stays, so the selector
// offers to apply the cached choice, and the applied mode and the cache become the live mode.
void AppShellViewModel::replaceWaitingCachedUnknownTrafficModeIfLive() {
    if (appliedUnknownTrafficModeBasis_ != AppliedUnknownTrafficModeBasis::awaitingProtection ||
        isApplyingUnknownTrafficMode_.value() || !flowFilterRunning()) {
        return;
    }
    appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::unconfirmed;
    const UnknownTrafficMode cachedChoice = appliedUnknownTrafficMode_.value();
    activationCoordinator_->loadUnknownTrafficMode(
        [weak = weak_from_this(), cachedChoice,
         changes = unknownTrafficModeChanges_](UnknownTrafficModeLoadResult live) {
            const auto self = weak.lock();
            if (!self || self->unknownTrafficModeChanges_ != changes) return;
            if (const auto* error = std::get_if<platform::FilterPreferencesError>(&live)) {
                self->showUnreadableUnknownTrafficMode(*error);
            } else {
                const UnknownTrafficMode mode = std::get<UnknownTrafficMode>(live);
                self->appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::filterConfiguration;
                self->appliedUnknownTrafficMode_.set(mode);
                self->unknownTrafficModeStatus_.set(
                    mode == cachedChoice
                        ? modeTitle(mode) + " mode loaded."
                        : modeTitle(mode) + " mode is live now that CorvaGate protection is on; " +
                              modeTitle(cachedChoice) + " mode was only saved locally and was not applied.");
                self->persistUnknownTrafficModeCache(mode);
            }
            self->mainExecutor_.async([last = self] { static_cast<void>(last); });
        });
}

void AppShellViewModel::showUnreadableUnknownTrafficMode(const platform::FilterPreferencesError& error) {
    appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::unreadable;
    unknownTrafficModeStatus_.set("Failed to load the current unknown-traffic mode: " + error.localizedDescription +
                                  " The mode in force is unknown; apply a mode to set it.");
}

// Holds the view model weakly; the last reference is let go by a further task, as in the other reads.
void AppShellViewModel::reloadUnknownTrafficMode() {
    const bool readFromTheFilter =
        appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::filterConfiguration ||
        appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::unreadable;
    if (!readFromTheFilter || isApplyingUnknownTrafficMode_.value() || unknownTrafficModeReloadRunning_) return;
    unknownTrafficModeReloadRunning_ = true;
    activationCoordinator_->loadUnknownTrafficMode(
        [weak = weak_from_this(), changes = unknownTrafficModeChanges_](UnknownTrafficModeLoadResult live) {
            const auto self = weak.lock();
            if (!self) return;
            self->unknownTrafficModeReloadRunning_ = false;
            const auto basis = self->appliedUnknownTrafficModeBasis_;
            // An application since knows better; so does a state that no longer rests on a read.
            if (self->unknownTrafficModeChanges_ == changes &&
                (basis == AppliedUnknownTrafficModeBasis::filterConfiguration ||
                 basis == AppliedUnknownTrafficModeBasis::unreadable)) {
                if (const auto* error = std::get_if<platform::FilterPreferencesError>(&live)) {
                    self->showUnreadableUnknownTrafficMode(*error);
                } else {
                    const UnknownTrafficMode mode = std::get<UnknownTrafficMode>(live);
                    const bool news = basis == AppliedUnknownTrafficModeBasis::unreadable ||
                                      self->appliedUnknownTrafficMode_.value() != mode;
                    self->appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::filterConfiguration;
                    self->appliedUnknownTrafficMode_.set(mode);
                    if (!self->hasUserSelectedUnknownTrafficMode_) self->selectedUnknownTrafficMode_.set(mode);
                    if (news) {
                        self->unknownTrafficModeStatus_.set(modeTitle(mode) + " mode loaded.");
                        self->persistUnknownTrafficModeCache(mode);
                    }
                }
            }
            self->mainExecutor_.async([last = self] { static_cast<void>(last); });
        });
}

std::optional<bool> AppShellViewModel::protectionLive() const {
    const auto flowFilter = flowFilterStatus();
    if (flowFilter && !flowFilter->isLoaded) return std::nullopt;
    return flowFilterRunning();
}

bool AppShellViewModel::flowFilterRunning() const {
    const auto flowFilter = flowFilterStatus();
    // A unit that runs while its configuration is still being read may not filter at all.
    return flowFilter && flowFilter->isLoaded &&
           (flowFilter->state == CorvaGateActivationState::running || flowFilter->configurationUnreadable);
}

std::string AppShellViewModel::unknownTrafficModeTitle(UnknownTrafficMode mode) { return modeTitle(mode); }

std::string AppShellViewModel::selectedUnknownTrafficModeTitle() const {
    return modeTitle(selectedUnknownTrafficMode_.value());
}

std::optional<UnknownTrafficMode> AppShellViewModel::visibleOverviewUnknownTrafficMode() const {
    if (appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::awaitingFirstRead ||
        appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::unreadable)
        return std::nullopt;
    return appliedUnknownTrafficMode_.value();
}

std::string AppShellViewModel::visibleOverviewUnknownTrafficModeTitle() const {
    const auto mode = visibleOverviewUnknownTrafficMode();
    return mode ? modeTitle(*mode) : std::string(unknownModeTitle);
}

std::string AppShellViewModel::appliedUnknownTrafficModeTitle() const {
    return visibleOverviewUnknownTrafficModeTitle();
}

bool AppShellViewModel::canApplyUnknownTrafficMode() const {
    return !isApplyingUnknownTrafficMode_.value() &&
           (selectedUnknownTrafficMode_.value() != appliedUnknownTrafficMode_.value() ||
            appliedUnknownTrafficModeBasis_ == AppliedUnknownTrafficModeBasis::unreadable);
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

std::string AppShellViewModel::rememberedUnknownTrafficModeStatus(UnknownTrafficMode mode) {
    return modeTitle(mode) +
           " mode was saved locally in an earlier session and will not apply by itself; apply it again once "
           "CorvaGate protection is turned on.";
}

void AppShellViewModel::persistUnknownTrafficModeCache(UnknownTrafficMode mode) {
    userDefaults_.setString(selectedUnknownTrafficModeKey, std::string(rawValue(mode)));
    userDefaults_.synchronize();
}

// Holds the view model until its last step; the coordinator completes each step by a task of its
// own, and the last reference is let go by a further task, so that the view model never ends inside
// a call of the coordinator it owns. The first refresh starts beside the load, not after it: the two
// share one read of the preferences, so that one the helper never answers is waited for once, and
// the units' states show as soon as systemd answers. What the load found is decided on once both
// have ended.
void AppShellViewModel::startUnknownTrafficModeLoad(bool cachedModeWasStored) {
    auto self = shared_from_this();
    const std::uint64_t changes = unknownTrafficModeChanges_;
    const auto waiting = std::make_shared<int>(2);
    const auto ended = [self, waiting] {
        if (--*waiting > 0) return;
        self->decideLoadedUnknownTrafficMode();
        self->mainExecutor_.async([last = self] { static_cast<void>(last); });
    };
    activationCoordinator_->loadUnknownTrafficMode(
        [self, cachedModeWasStored, changes, ended](const UnknownTrafficModeLoadResult& loaded) {
            // An application (or the reset) that started before this answer knows better what the filter
            // holds than a read that may have been made before its save.
            if (self->unknownTrafficModeChanges_ == changes)
                self->adoptLoadedUnknownTrafficMode(loaded, cachedModeWasStored);
            ended();
        });
    activationCoordinator_->refresh(ended);
}

// The load answers before the first refresh has said whether the filter runs: a selection that
// differs from the stored mode waits for that refresh, so that a running filter's mode is never
// taken for one that waits for protection.
void AppShellViewModel::adoptLoadedUnknownTrafficMode(const UnknownTrafficModeLoadResult& loaded,
                                                      bool cachedModeWasStored) {
    if (const auto* error = std::get_if<platform::FilterPreferencesError>(&loaded)) {
        showUnreadableUnknownTrafficMode(*error);
        return;
    }
    const UnknownTrafficMode loadedMode = std::get<UnknownTrafficMode>(loaded);
    if (!hasUserSelectedUnknownTrafficMode_ && !cachedModeWasStored) selectedUnknownTrafficMode_.set(loadedMode);
    undecidedLoadedUnknownTrafficMode_ = loadedMode;
    if (selectedUnknownTrafficMode_.value() == loadedMode || flowFilterRunning()) decideLoadedUnknownTrafficMode();
}

// The live mode wins while the filter runs; otherwise a choice remembered from an earlier session is
// shown as waiting for protection, but it is not applied on its own later (only a mode applied in
// this run is): once the filter runs, the live mode takes its place. A mode picked while the load
// was under way was never saved: the loaded mode is shown, and Apply offers the pick.
void AppShellViewModel::decideLoadedUnknownTrafficMode() {
    if (!undecidedLoadedUnknownTrafficMode_) return;
    const UnknownTrafficMode loadedMode = *undecidedLoadedUnknownTrafficMode_;
    undecidedLoadedUnknownTrafficMode_.reset();
    const bool remembered = cachedModeWasStored_ && !hasUserSelectedUnknownTrafficMode_;
    if (selectedUnknownTrafficMode_.value() == loadedMode || flowFilterRunning() || !remembered) {
        pendingLocalUnknownTrafficMode_.reset();
        appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::filterConfiguration;
        appliedUnknownTrafficMode_.set(loadedMode);
        unknownTrafficModeStatus_.set(modeTitle(loadedMode) + " mode loaded.");
        persistUnknownTrafficModeCache(loadedMode);
    } else {
        appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::awaitingProtection;
        appliedUnknownTrafficMode_.set(selectedUnknownTrafficMode_.value());
        unknownTrafficModeStatus_.set(rememberedUnknownTrafficModeStatus(selectedUnknownTrafficMode_.value()));
    }
}

}  // namespace corvagate
