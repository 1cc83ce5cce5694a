/*
 * Ties a button to the view model's opening of the system settings; whether that is possible is
 * read once, when connecting.
 */
#include "CorvaGate/app/SystemSettingsButton.hpp"

#include <QAbstractButton>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

QString systemSettingsUnavailableText() {
    return QStringLiteral("On Linux, approval is the administrator prompt shown by Install Extensions.");
}

void connectSystemSettingsButton(QAbstractButton* button, AppShellViewModel& model) {
    const bool available = model.canOpenSystemSettings();
    button->setEnabled(available);
    button->setToolTip(available ? QString() : systemSettingsUnavailableText());
    // With the button as context the connection ends with it; the model is captured by reference
    // and must outlive it.
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [&model] { static_cast<void>(model.openSystemSettings()); });
}

}  // namespace corvagate
