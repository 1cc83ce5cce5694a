#include "design-system/CGTheme.hpp"

#include <cmath>
#include <utility>

#include <QApplication>
#include <QFontDatabase>
#include <QVariant>
#include <QWidget>

namespace corvagate::cg {

namespace {

constexpr const char* kAppearanceProperty = "cgAppearance";

std::unique_ptr<platform::AppearanceSource>& appearanceSource() {
    static std::unique_ptr<platform::AppearanceSource> source =
        std::make_unique<platform::FixedAppearanceSource>(platform::ColorSchemePreference::noPreference);
    return source;
}

void repaint(QWidget* root) {
    root->update();
    for (QWidget* child : root->findChildren<QWidget*>()) child->update();
}

void repaintAll() {
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
}

QFont::Weight qtWeight(CGFontWeight weight) {
    switch (weight) {
        case CGFontWeight::regular:
            return QFont::Normal;
        case CGFontWeight::medium:
            return QFont::Medium;
        case CGFontWeight::semibold:
            return QFont::DemiBold;
        case CGFontWeight::bold:
            return QFont::Bold;
    }
    return QFont::Normal;
}

}  // namespace

bool isDark(platform::ColorSchemePreference preference) {
    return preference == platform::ColorSchemePreference::preferDark;
}

void installAppearanceSource(std::unique_ptr<platform::AppearanceSource> source) {
    appearanceSource() = std::move(source);
    appearanceSource()->setChangeHandler(repaintAll);
    repaintAll();
}

platform::ColorSchemePreference desktopColorScheme() { return appearanceSource()->colorScheme(); }

void setAppearance(QWidget* widget, std::optional<bool> dark) {
    widget->setProperty(kAppearanceProperty, dark ? QVariant(*dark ? "dark" : "light") : QVariant());
    repaint(widget);
}

bool isDark(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QVariant own = w->property(kAppearanceProperty);
        if (own.isValid()) return own.toString() == QStringLiteral("dark");
    }
    return isDark(desktopColorScheme());
}

QColor toQColor(const CGRgba& colour) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

QColor color(const AdaptiveColor& colour, const QWidget* widget) { return toQColor(colour.resolved(isDark(widget))); }

QFont font(const FontSpec& fontSpec) {
    QFont result = QFontDatabase::systemFont(fontSpec.design == CGFontDesign::monospaced ? QFontDatabase::FixedFont
                                                                                         : QFontDatabase::GeneralFont);
    result.setPixelSize(static_cast<int>(std::lround(fontSpec.size)));
    result.setWeight(qtWeight(fontSpec.weight));
    return result;
}

}  // namespace corvagate::cg
