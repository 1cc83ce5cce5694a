// Protection status: what the activation snapshot says of the two extensions.

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

std::optional<CorvaGateComponentStatus> AppShellViewModel::flowFilterStatus() const {
    return activationSnapshot_.value().status(CorvaGateProtectedComponent::flowFilter);
}

}  // namespace corvagate
