#pragma once

// The main window's alerts carry their question as their window title too, which the window
// manager draws in the title bar beside its buttons. A message box is only as wide as its own text
// needs, and a short question in a narrow box had its title cut in the middle ("Turn on B… g Mode?").

class QMessageBox;

namespace corvagate {

// Room the title bar takes beside its title: the window manager's icon, buttons and margins.
inline constexpr int alertTitleBarAllowance = 160;

// The box at least as wide as a title bar that shows its window title whole: the title in a bold
// title-bar font, a quarter more for a larger one, and alertTitleBarAllowance. Called once its
// texts, icon and buttons are set (a later informative text lays the box out afresh).
void keepAlertTitleWhole(QMessageBox& box);

// That width for the box's present title.
int alertWidthForTitle(const QMessageBox& box);

}  // namespace corvagate
