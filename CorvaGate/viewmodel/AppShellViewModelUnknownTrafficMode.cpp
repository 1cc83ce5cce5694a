// The unknown-traffic mode: the selector, the cache in the user defaults and the start-up load of
// the mode the content filter holds.

#include <memory>
#include <string>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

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
        self->activationCoordinator_->refresh(
            [self] { self->mainExecutor_.async([last = self] { static_cast<void>(last); }); });
    });
}

void AppShellViewModel::adoptLoadedUnknownTrafficMode(UnknownTrafficMode loadedMode, bool cachedModeWasStored) {
    if (!hasUserSelectedUnknownTrafficMode_ && !cachedModeWasStored) selectedUnknownTrafficMode_.set(loadedMode);
    const auto flowFilter = flowFilterStatus();
    const bool filterRunning = flowFilter && flowFilter->state == CorvaGateActivationState::running;
    if (selectedUnknownTrafficMode_.value() == loadedMode || filterRunning) {
        appliedUnknownTrafficMode_.set(loadedMode);
        unknownTrafficModeStatus_.set(modeTitle(loadedMode) + " mode loaded.");
        persistUnknownTrafficModeCache(loadedMode);
    } else {
        appliedUnknownTrafficMode_.set(selectedUnknownTrafficMode_.value());
        unknownTrafficModeStatus_.set(pendingUnknownTrafficModeStatus(selectedUnknownTrafficMode_.value()));
    }
}

}  // namespace corvagate
