// The automatic-update setting and update checks.

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

std::optional<bool> AppShellViewModel::updatesConfiguredOverride(
    const std::map<std::string, std::string>& /*environment*/, std::optional<bool> explicitOverride) {
    return explicitOverride;
}

}  // namespace corvagate
