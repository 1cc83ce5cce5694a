// The saved rules: loading, clearing and, later, editing them.

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

void AppShellViewModel::refreshInstalledRules(bool /*recordEvent*/) {}

void AppShellViewModel::clearInstalledRules(bool /*recordEvent*/) {}

}  // namespace corvagate
