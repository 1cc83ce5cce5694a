// The first-run setup.

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

bool AppShellViewModel::shouldPresentOnboarding(const std::map<std::string, std::string>& /*environment*/,
                                                const platform::UserDefaults& /*userDefaults*/,
                                                const CorvaGateFeatureFlags& /*featureFlags*/) {
    return false;
}

}  // namespace corvagate
