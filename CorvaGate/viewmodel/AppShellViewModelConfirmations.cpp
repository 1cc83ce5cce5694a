/*
 * Both answers to the reset confirmation take it down through one flag; cancelling also reports
 * itself in the settings status.
 */
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

void AppShellViewModel::cancelResetEverything() {
    showResetEverythingConfirmation_.set(false);
    settingsStatus_.set("Reset cancelled.");
}

void AppShellViewModel::confirmResetEverything() { showResetEverythingConfirmation_.set(false); }

}  // namespace corvagate
