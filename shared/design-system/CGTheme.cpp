/*
 * Resolves adaptive colours and font specs into Qt's types and decides whether a widget draws
 * light or dark. The decision comes from a dynamic property on the widget or its nearest ancestor
 * that has one, otherwise from a single process-wide appearance source. Widgets that paint
 * themselves look colours up through color(), while Qt's own controls draw from a QPalette, so an
 * appearance change has to set the palette and also ask for repaints.
 */
#include "design-system/CGTheme.hpp"

#include <cmath>
#include <utility>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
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

// findChildren() searches the whole subtree, including child windows, which an update of the root
// does not reach.
void repaint(QWidget* root) {
    root->update();
    for (QWidget* child : root->findChildren<QWidget*>()) child->update();
}

// Qt's own controls paint from the application's palette; widgets with an appearance of their own
// carry theirs (setAppearance), so only the desktop's default follows a change here.
void followDesktop() {
    QApplication::setPalette(standardPalette(isDark(desktopColorScheme())));
    // The new palette does not carry the colours that widgets look up through color(), so they are
    // told to repaint as well.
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

// The source must not be null, as it is used at once. Assigning it destroys the previous one, and
// the last call applies the new preference without waiting for a change.
void installAppearanceSource(std::unique_ptr<platform::AppearanceSource> source) {
    appearanceSource() = std::move(source);
    appearanceSource()->setChangeHandler(followDesktop);
    followDesktop();
}

platform::ColorSchemePreference desktopColorScheme() { return appearanceSource()->colorScheme(); }

void setAppearance(QWidget* widget, std::optional<bool> dark) {
    // An invalid QVariant removes the property and a default QPalette drops the widget's own
    // colours, so with nullopt both fall back to what the widget inherits.
    widget->setProperty(kAppearanceProperty, dark ? QVariant(*dark ? "dark" : "light") : QVariant());
    widget->setPalette(dark ? standardPalette(*dark) : QPalette());
    repaint(widget);
}

// The nearest appearance wins, light as well as dark: a light panel in a dark window ends the
// search at the panel. A null widget gets the desktop's appearance.
bool isDark(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QVariant own = w->property(kAppearanceProperty);
        if (own.isValid()) return own.toString() == QStringLiteral("dark");
    }
    return isDark(desktopColorScheme());
}

QPalette standardPalette(bool dark) {
    const auto qt = [dark](const AdaptiveColor& colour) { return toQColor(colour.resolved(dark)); };
    QPalette palette;
    palette.setColor(QPalette::Window, qt(Color::cgBg()));
    palette.setColor(QPalette::WindowText, qt(Color::cgText1()));
    palette.setColor(QPalette::Base, qt(Color::cgSunken()));
    palette.setColor(QPalette::AlternateBase, qt(Color::cgElevated()));
    palette.setColor(QPalette::Text, qt(Color::cgText1()));
    palette.setColor(QPalette::PlaceholderText, qt(Color::cgText3()));
    palette.setColor(QPalette::Button, qt(Color::cgElevated()));
    palette.setColor(QPalette::ButtonText, qt(Color::cgText1()));
    palette.setColor(QPalette::BrightText, qt(Color::white()));
    palette.setColor(QPalette::Highlight, qt(Color::cgAccent()));
    palette.setColor(QPalette::HighlightedText, qt(Color::white()));
    palette.setColor(QPalette::Link, qt(Color::cgAccent()));
    palette.setColor(QPalette::ToolTipBase, qt(Color::cgElevated()));
    palette.setColor(QPalette::ToolTipText, qt(Color::cgText1()));
    palette.setColor(QPalette::Light, qt(Color::cgHover()));
    palette.setColor(QPalette::Midlight, qt(Color::cgHover()));
    palette.setColor(QPalette::Mid, qt(Color::cgBorder()));
    palette.setColor(QPalette::Dark, qt(Color::cgBorderMid()));
    palette.setColor(QPalette::Shadow, qt(Color::cgBorderMid()));
    // Setting a role without a group fills all the groups, so the disabled colours must come last
    // or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, qt(Color::cgText3()));
    }
    return palette;
}

QColor toQColor(const CGRgba& colour) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

// The result fits the widget's appearance at this moment; a stored copy would go stale after a
// change.
QColor color(const AdaptiveColor& colour, const QWidget* widget) { return toQColor(colour.resolved(isDark(widget))); }

namespace {

// The desktop's fixed font is fontconfig's "monospace", which a font package can point at a face that
// is not fixed pitch; the monospaced design then takes the first family the font database knows to be.
QFont fixedPitchFont() {
    // The family is searched for once and kept for the life of the process, so fonts installed
    // later are not considered.
    static const QString family = [] {
        const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (QFontInfo(system).fixedPitch()) return system.family();
        for (const QString& candidate : QFontDatabase::families()) {
            if (QFontDatabase::isFixedPitch(candidate) && !QFontDatabase::isPrivateFamily(candidate)) return candidate;
        }
        return system.family();
    }();
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setFamily(family);
    return result;
}

}  // namespace

QFont font(const FontSpec& fontSpec) {
    QFont result = fontSpec.design == CGFontDesign::monospaced ? fixedPitchFont()
                                                               : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Qt takes whole pixels here: a size of 12.5 becomes 13.
    result.setPixelSize(static_cast<int>(std::lround(fontSpec.size)));
    result.setWeight(qtWeight(fontSpec.weight));
    return result;
}

}  // namespace corvagate::cg
