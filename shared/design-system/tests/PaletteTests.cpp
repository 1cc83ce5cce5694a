/*
 * Pins the design system's colours, fonts, status styles and symbols to expected values, so a
 * deliberate change to one of them has to be repeated here. Table tests compare palette and font
 * entries in both appearances, and contrast tests turn the same entries into ratios. The button
 * and symbol tests go further and read painted pixels, which is why they call ensureApplication
 * first. The status tests compare addresses of palette entries and so rely on each accessor
 * returning one shared object, which the first test checks for cgBg.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "DesignSystemTestSupport.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/Palette.hpp"
#include "design-system/StatusStyle.hpp"

namespace corvagate {
namespace {

struct PaletteRow {
    const char* name;
    // A reference, not a copy: the row is valid only while the palette's own object lives.
    const AdaptiveColor& colour;
    CGRgba light;
    CGRgba dark;
};

TEST(DesignSystemPalette, EveryMemberHasItsLightAndDarkValue) {
    const std::vector<PaletteRow> rows{
        {"cgBg", Color::cgBg(), {0.96, 0.96, 0.98, 1}, {0.06, 0.06, 0.07, 1}},
        {"cgElevated", Color::cgElevated(), {1, 1, 1, 1}, {0.09, 0.09, 0.10, 1}},
        {"cgHover", Color::cgHover(), {0.93, 0.95, 0.98, 1}, {0.12, 0.12, 0.14, 1}},
        {"cgSunken", Color::cgSunken(), {0.89, 0.91, 0.96, 1}, {0.04, 0.04, 0.05, 1}},
        {"cgBorder", Color::cgBorder(), {0, 0, 0, 0.08}, {1, 1, 1, 0.06}},
        {"cgBorderMid", Color::cgBorderMid(), {0, 0, 0, 0.14}, {1, 1, 1, 0.10}},
        {"cgAccent", Color::cgAccent(), {0.49, 0.36, 0.99, 1}, {0.49, 0.36, 0.99, 1}},
        {"cgAccentMuted", Color::cgAccentMuted(), {0.91, 0.88, 1.00, 1}, {0.24, 0.18, 0.48, 1}},
        {"cgText1", Color::cgText1(), {0.09, 0.10, 0.14, 1}, {0.94, 0.94, 0.96, 1}},
        {"cgText2", Color::cgText2(), {0.36, 0.38, 0.44, 1}, {0.55, 0.55, 0.60, 1}},
        {"cgText3", Color::cgText3(), {0.55, 0.57, 0.64, 1}, {0.50, 0.50, 0.56, 1}},
        {"cgGreen", Color::cgGreen(), {0.06, 0.73, 0.50, 1}, {0.20, 0.83, 0.60, 1}},
        {"cgAmber", Color::cgAmber(), {0.85, 0.47, 0.02, 1}, {0.98, 0.75, 0.14, 1}},
        {"cgRed", Color::cgRed(), {0.86, 0.15, 0.15, 1}, {0.97, 0.44, 0.44, 1}},
        {"cgAccentFill", Color::cgAccentFill(), {0.47, 0.34, 0.99, 1}, {0.47, 0.34, 0.99, 1}},
        {"cgRedFill", Color::cgRedFill(), {0.86, 0.15, 0.15, 1}, {0.82, 0.25, 0.25, 1}},
        {"CG.tint", CG::tint(), {0.31, 0.36, 0.92, 1}, {0.31, 0.36, 0.92, 1}},
        {"CG.emerald", CG::emerald(), {0.22, 0.72, 0.52, 1}, {0.22, 0.72, 0.52, 1}},
        {"CG.amber", CG::amber(), {0.92, 0.68, 0.20, 1}, {0.92, 0.68, 0.20, 1}},
        {"CG.scarlet", CG::scarlet(), {0.86, 0.24, 0.26, 1}, {0.86, 0.24, 0.26, 1}},
    };
    // Each entry is resolved twice, false for light and true for dark, and the name in the message
    // tells which row failed.
    for (const auto& row : rows) {
        EXPECT_EQ(row.colour.resolved(false), row.light) << row.name;
        EXPECT_EQ(row.colour.resolved(true), row.dark) << row.name;
    }
    // The accent has the same value in both appearances, and such a colour must report itself as
    // not adaptive.
    EXPECT_FALSE(Color::cgAccent().isAdaptive());
    EXPECT_EQ(&Color::cgBg(), &Color::cgBg()) << "one shared instance";
}

// Text in the dark appearance, the dim captions too, reads at WCAG's 4.5:1 on every surface it is
// drawn on, as body text does in the light one.
TEST(DesignSystemPalette, TextReadsAtFourAndAHalfToOneOnItsSurfaces) {
    struct Row {
        const char* name;
        const AdaptiveColor& text;
        bool dark;
    };
    // The closest pair is cgText3 on cgElevated in dark, at about 4.6:1, so slightly darker text
    // or a slightly lighter surface there already fails.
    const std::vector<Row> rows{
        {"cgText1 dark", Color::cgText1(), true},   {"cgText2 dark", Color::cgText2(), true},
        {"cgText3 dark", Color::cgText3(), true},   {"cgText1 light", Color::cgText1(), false},
        {"cgText2 light", Color::cgText2(), false},
    };
    const std::vector<std::pair<const char*, const AdaptiveColor&>> surfaces{
        {"cgBg", Color::cgBg()}, {"cgElevated", Color::cgElevated()}, {"cgSunken", Color::cgSunken()}};
    for (const Row& row : rows) {
        // Five text rows on three surfaces make 15 pairs. The row's dark flag resolves both the
        // text and the surface, so the two appearances are never mixed.
        for (const auto& [surfaceName, surface] : surfaces) {
            EXPECT_GE(testing::contrastRatio(testing::opaque(row.text.resolved(row.dark)),
                                             testing::opaque(surface.resolved(row.dark))),
                      4.5)
                << row.name << " on " << surfaceName;
        }
    }
}

// The white label of a filled button, the destructive one too, reads at 4.5:1 on the fill the
// button draws, in both appearances.
TEST(DesignSystemPalette, FilledButtonLabelsReadAtFourAndAHalfToOne) {
    testing::ensureApplication();
    for (const bool destructive : {false, true}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(destructive ? "destructive" : "primary") + (dark ? " dark" : " light"));
            // The empty title leaves no glyph over the centre, so the pixel read there is the
            // fill. The page's layout takes ownership of the button.
            auto* button = new CGAccentButton("", {}, destructive);
            button->setFixedSize(40, 30);
            testing::Page page(button, 40, dark);
            // The point (20, 15) is the centre of the 40 by 30 button, and mapTo turns it into
            // page coordinates because the picture is of the whole page. Reading the painted pixel
            // tests what the button draws, not what the palette promises.
            const QColor fill = testing::render(&page).pixelColor(button->mapTo(&page, QPoint(20, 15)));
            const double ratio = testing::contrastRatio(testing::opaque(Color::white().resolved(dark)), fill);
            EXPECT_GE(ratio, 4.5) << fill.name().toStdString();
        }
    }
}

// Having no preference counts as light; dark needs an explicit choice.
TEST(DesignSystemPalette, OnlyAPreferenceForDarkDrawsDark) {
    using platform::ColorSchemePreference;
    EXPECT_TRUE(cg::isDark(ColorSchemePreference::preferDark));
    EXPECT_FALSE(cg::isDark(ColorSchemePreference::preferLight));
    EXPECT_FALSE(cg::isDark(ColorSchemePreference::noPreference));
}

TEST(DesignSystemPalette, FontScale) {
    struct Row {
        const FontSpec& font;
        double size;
        CGFontWeight weight;
        CGFontDesign design;
    };
    using W = CGFontWeight;
    using D = CGFontDesign;
    // Size, weight and design are compared together as one FontSpec, so a change to any of the
    // three fails its row.
    const std::vector<Row> rows{
        {Font::cgDisplay(), 28, W::bold, D::standard},          {Font::cgHeading1(), 22, W::bold, D::standard},
        {Font::cgHeading2(), 17, W::semibold, D::standard},     {Font::cgHeading3(), 15, W::medium, D::standard},
        {Font::cgBody(), 14, W::regular, D::standard},          {Font::cgBodyMed(), 14, W::medium, D::standard},
        {Font::cgBodyMono(), 13, W::regular, D::monospaced},    {Font::cgCaption(), 12, W::medium, D::standard},
        {Font::cgCaptionMono(), 11, W::regular, D::monospaced}, {Font::cgMicro(), 10, W::bold, D::standard},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.font, (FontSpec{row.size, row.weight, row.design}));
    }
    // The rows above are plain values, but looking up real fonts below needs the application.
    testing::ensureApplication();
    const QFont mono = cg::font(Font::cgBodyMono());
    // The scale's sizes are applied as pixels: pixelSize() would return -1 for a font sized in
    // points.
    EXPECT_EQ(mono.pixelSize(), 13);
    // QFontInfo describes the font the system actually matched, so this also needs a fixed-pitch
    // font on the machine running the test.
    EXPECT_TRUE(QFontInfo(mono).fixedPitch()) << mono.family().toStdString();
    EXPECT_EQ(cg::font(Font::cgHeading2()).weight(), QFont::DemiBold);
}

// Comparing addresses checks which palette entry is chosen, not just how it looks: cgRed and
// cgRedFill have equal light values, yet returning one for the other would fail. Several states
// may share an entry, as degraded, error and notRunning share cgRed.
TEST(DesignSystemStatusStyle, OneColourAndSymbolPerState) {
    using A = CorvaGateActivationState;
    EXPECT_EQ(&statusColor(A::notInstalled), &Color::cgText3());
    EXPECT_EQ(&statusColor(A::waitingForApproval), &Color::cgAmber());
    EXPECT_EQ(&statusColor(A::running), &Color::cgGreen());
    EXPECT_EQ(&statusColor(A::disabled), &Color::cgText3());
    EXPECT_EQ(&statusColor(A::degraded), &Color::cgRed());
    EXPECT_EQ(&statusColor(A::error), &Color::cgRed());
    EXPECT_EQ(&statusColor(A::notRunning), &Color::cgRed());

    using C = CorvaGateChecklistState;
    EXPECT_EQ(&statusColor(C::pending), &Color::cgText3());
    EXPECT_EQ(&statusColor(C::completed), &Color::cgGreen());
    EXPECT_EQ(&statusColor(C::attentionRequired), &Color::cgAmber());
    // The icon names checked in this test also appear in the symbol list of the next one, which
    // proves that they can be drawn. A renamed icon has to change in both places.
    EXPECT_EQ(statusIcon(C::pending), "circle");
    EXPECT_EQ(statusIcon(C::completed), "checkmark.circle.fill");
    EXPECT_EQ(statusIcon(C::attentionRequired), "exclamationmark.circle.fill");

    EXPECT_EQ(&statusColor(RuleAction::allow), &Color::cgGreen());
    EXPECT_EQ(&statusColor(RuleAction::drop), &Color::cgRed());
    EXPECT_EQ(&statusColor(RuleAction::ask), &Color::cgAccent());

    // The modes use the same colours as the matching rule actions above: alerting as ask,
    // permissive as allow, blocking as drop.
    EXPECT_EQ(&statusColor(UnknownTrafficMode::alerting), &Color::cgAccent());
    EXPECT_EQ(&statusColor(UnknownTrafficMode::permissive), &Color::cgGreen());
    EXPECT_EQ(&statusColor(UnknownTrafficMode::blocking), &Color::cgRed());
    EXPECT_EQ(modeIcon(UnknownTrafficMode::alerting), "bell.badge");
    EXPECT_EQ(modeIcon(UnknownTrafficMode::permissive), "hand.thumbsup");
    EXPECT_EQ(modeIcon(UnknownTrafficMode::blocking), "hand.raised");
}

// Every symbol the agent's and the main application's views name.
TEST(DesignSystemSymbols, EveryNameTheViewsUseResolvesAndTints) {
    testing::ensureApplication();
    // Keep this list sorted: it is compared with the catalogue as a whole further down, where the
    // order counts too.
    const std::vector<std::string> used{
        "arrow.down.circle",
        "arrow.right.circle",
        "bell.badge",
        "checkmark.circle.fill",
        "checkmark.shield.fill",
        "chevron.right",
        "circle",
        "exclamationmark.circle.fill",
        "exclamationmark.shield.fill",
        "exclamationmark.triangle",
        "exclamationmark.triangle.fill",
        "eye.fill",
        "gearshape",
        "gearshape.fill",
        "hand.raised",
        "hand.thumbsup",
        "info.circle",
        "network.badge.shield.half.filled",
        "plus",
        "plus.circle.fill",
        "shield",
        "shield.checkered",
        "shield.lefthalf.filled",
        "shield.slash",
        "sidebar.right",
        "slider.horizontal.3",
        "trash",
        "waveform.path.ecg",
        "xmark.circle.fill",
    };
    for (const auto& name : used) {
        EXPECT_TRUE(cg::hasSymbol(name)) << name;
        const QImage image = cg::symbolPixmap(name, 24, Qt::red).toImage();
        // Stops the test here, since a null image has no pixels to examine.
        ASSERT_FALSE(image.isNull()) << name;
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Only solid pixels are compared. Antialiased edges are partly transparent, and
                // their colour can shift by rounding.
                if (pixel.alpha() == 255) {
                    ++inked;
                    EXPECT_EQ(pixel, QColor(Qt::red)) << name;
                }
            }
        }
        // Guards against a symbol that resolves but paints nothing, which the colour check above
        // would pass because it would have no solid pixel to look at.
        EXPECT_GT(inked, 10) << name << " draws nothing";
    }
    // Works in the other direction from the loop: a symbol added to the catalogue but not listed
    // here fails.
    EXPECT_EQ(cg::symbolNames(), used) << "every symbol in the catalogue is one the views use";
    // Each symbol gets a 40 pixel cell, 24 for the drawing and 8 of margin on either side, so the
    // third one (i = 2) starts at x = 88.
    QImage sheet(static_cast<int>(used.size()) * 40, 40, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (std::size_t i = 0; i < used.size(); ++i) {
        cg::paintSymbol(painter, used[i], QRectF(static_cast<double>(i) * 40 + 8, 8, 24, 24), Qt::black);
    }
    // Without this the painter would stay active on the sheet while it is being saved.
    painter.end();
    // Leaving out the directory compiles only when CORVAGATE_ARTEFACT_DIR is defined, as the
    // default argument exists only then.
    testing::keepArtefact(sheet, "symbols");
    // An unknown name must give a null pixmap, so callers can tell it from a drawn symbol.
    EXPECT_FALSE(cg::hasSymbol("no.such.symbol"));
    EXPECT_TRUE(cg::symbolPixmap("no.such.symbol", 24, Qt::red).isNull());
}

}  // namespace
}  // namespace corvagate
