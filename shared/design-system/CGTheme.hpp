#pragma once

// Palette and fonts in Qt terms, resolved when painting. A widget paints in the appearance of the
// nearest widget (itself or an ancestor) that has one of its own (setAppearance), else in the
// desktop's; a change of either repaints every widget, and nothing is rebuilt.

#include <memory>
#include <optional>

#include <QColor>
#include <QFont>
#include <QPalette>

#include "design-system/Palette.hpp"
#include "platform/desktop/AppearanceSource.hpp"

class QWidget;

namespace corvagate::cg {

// The best match among light and dark: only a preference for dark draws dark; no preference
// matches neither and draws light.
bool isDark(platform::ColorSchemePreference preference);

// Main thread only. Until a program installs one, the desktop has no preference (light).
void installAppearanceSource(std::unique_ptr<platform::AppearanceSource> source);
platform::ColorSchemePreference desktopColorScheme();

// An appearance of the widget's own for it and its children; nullopt follows the desktop again.
// Qt's own controls inside (tab bars, scroll bars, combo boxes) take the matching palette.
void setAppearance(QWidget* widget, std::optional<bool> dark);
bool isDark(const QWidget* widget);

// The palette of Qt's own controls in one appearance, from the design's colours.
QPalette standardPalette(bool dark);

QColor toQColor(const CGRgba& colour);
QColor color(const AdaptiveColor& colour, const QWidget* widget);
// The system UI family, or its fixed-pitch family for the monospaced design, at the font's size in
// device-independent pixels (a point of the design is one such pixel).
QFont font(const FontSpec& fontSpec);

}  // namespace corvagate::cg
