#pragma once

// The application's icon for the desktop's menus, launchers and windows: the shield of the main window's brand
// header in white on a rounded square of the accent colour.

#include <array>

#include <QIcon>
#include <QImage>

namespace corvagate {

// The sizes installed into the hicolor theme, in pixels.
inline constexpr std::array appIconSizes{16, 24, 32, 48, 64, 128, 256, 512};

// Needs a QGuiApplication (the symbol is drawn through a pixmap).
QImage appIcon(int side);

// The icon at every installed size, for the title bars and task switchers of the windows.
QIcon appWindowIcon();

}  // namespace corvagate
