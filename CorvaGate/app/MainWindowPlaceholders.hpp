#pragma once

// The page of the main window that is not built yet: the onboarding screen. It follows the view
// model it is given.

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

QWidget* makeOnboardingPlaceholder(AppShellViewModel& model, QWidget* parent = nullptr);

}  // namespace corvagate
