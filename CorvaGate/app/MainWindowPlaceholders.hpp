#pragma once

// The pages of the main window that are not built yet: the overview (the headline, the mode in
// force and the selected page) and the onboarding screen. Each follows the
// view model it is given.

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

QWidget* makeOverviewPlaceholder(AppShellViewModel& model, QWidget* parent = nullptr);
QWidget* makeOnboardingPlaceholder(AppShellViewModel& model, QWidget* parent = nullptr);

}  // namespace corvagate
