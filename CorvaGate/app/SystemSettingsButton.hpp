#pragma once

// The buttons that open the system's settings for approving the extensions. Linux has no such pane:
// approval is the administrator prompt that Install Extensions raises. Where the workspace has
// nothing to open, the button keeps its place, disabled, and its tooltip says where approval is.

#include <QString>

class QAbstractButton;

namespace corvagate {

class AppShellViewModel;

QString systemSettingsUnavailableText();

// Connects the button to openSystemSettings(), or disables it with the tooltip above.
void connectSystemSettingsButton(QAbstractButton* button, AppShellViewModel& model);

}  // namespace corvagate
