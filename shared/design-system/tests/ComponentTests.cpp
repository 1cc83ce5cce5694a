/*
 * Checks the design system's widgets by laying them out, rendering them to an image and comparing
 * geometry and single pixels with the palette. Tests in the parameterised fixture run once light
 * and once dark and keep their pictures under a name ending in the appearance. The later tests
 * stand outside it: they cover wrapping and eliding of long texts, and how an appearance change
 * reaches the widgets and Qt's own controls. Fills are sampled at points beside the text, so a
 * changed inset or radius can fail a colour check although the colour is right.
 */
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>

#include "DesignSystemTestSupport.hpp"
#include "design-system/CGButtons.hpp"
#include "design-system/CGCard.hpp"
#include "design-system/CGLabel.hpp"
#include "design-system/CGSection.hpp"
#include "design-system/CGSelectionChip.hpp"
#include "design-system/CGSettingsGroup.hpp"
#include "design-system/CGSidebarButton.hpp"
#include "design-system/CGStatusPill.hpp"
#include "design-system/CGSwitch.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"
#include "testing/FakeAppearanceSource.hpp"

namespace corvagate {
namespace {

using testing::blend;
using testing::keepArtefact;
using testing::near;
using testing::opaque;
using testing::Page;
using testing::render;

// The bool parameter is the appearance, true for dark. The helpers turn a palette entry into the
// value expected in that appearance, so one test body serves both runs.
class DesignSystemComponents : public ::testing::TestWithParam<bool> {
protected:
    // Qt widgets cannot be constructed without a QApplication, so it has to exist before the test
    // body makes its first one.
    void SetUp() override { testing::ensureApplication(); }
    bool dark() const { return GetParam(); }
    std::string suffix() const { return dark() ? "-dark" : "-light"; }
    CGRgba resolved(const AdaptiveColor& colour) const { return colour.resolved(dark()); }
    // The pixel to expect where a translucent colour lies directly on the page. Such a colour has
    // no definite pixel value until it is laid over what is beneath it; for one on a card, the
    // test blends over the card's colour instead.
    QColor surface(const AdaptiveColor& colour) const { return blend(resolved(colour), resolved(Color::cgBg())); }
};

TEST_P(DesignSystemComponents, CardIsARaisedFullWidthSurfaceWithAHairline) {
    auto* card = new CGCard;
    auto* text = new CGLabel("Prompt Bridge", Font::cgHeading2(), Color::cgText1());
    card->addContent(text);
    Page page(card, 360, dark());
    const QImage image = render(&page);
    keepArtefact(image, "card" + suffix());

    EXPECT_EQ(card->width(), 360) << "a card spans the width offered";
    EXPECT_EQ(text->geometry().left(), 20) << "content sits at the leading edge, 20 in";
    // Sampled 20 in from the right edge at mid-height, well past the short title, so the card's
    // own fill shows.
    EXPECT_TRUE(near(image.pixelColor(340, card->height() / 2), opaque(resolved(Color::cgElevated()))));
    const QColor edge = image.pixelColor(180, 0);
    // The border colour is translucent and drawn over the card, so the expected value is the blend
    // of both: in light, black at 0.08 over white. The tolerance of 4 leaves room for rounding and
    // smoothing on the edge.
    EXPECT_TRUE(near(edge, blend(resolved(Color::cgBorder()), resolved(Color::cgElevated())), 4))
        << edge.name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(0, 0), opaque(resolved(Color::cgBg())))) << "the corner is rounded off";
}

TEST_P(DesignSystemComponents, SectionOpensFromAnywhereInItsHeader) {
    auto* section = new CGSection("Process Details");
    auto* content = new CGLabel("/usr/bin/curl", Font::cgCaptionMono(), Color::cgText2());
    section->addContent(content);
    Page page(section, 400, dark());
    keepArtefact(render(&page), "section-closed" + suffix());
    EXPECT_FALSE(section->isExpanded());
    // isVisibleTo asks whether the area would show if the section did, so the answer does not
    // depend on the page being on screen.
    EXPECT_FALSE(section->contentArea()->isVisibleTo(section));
    EXPECT_EQ(section->chevronRotation(), 0);

    // The empty middle of the row is part of the button.
    QAbstractButton* header = section->header();
    EXPECT_EQ(header->width(), 400);
    const QPointF middle(header->width() / 2.0, header->height() / 2.0);
    // A Qt button is clicked by a release inside it that follows a press, so both events are
    // needed. The release names the left button as its cause but reports no button as still held.
    QMouseEvent press(QEvent::MouseButtonPress, middle, header->mapToGlobal(middle), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, middle, header->mapToGlobal(middle), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(header, &press);
    QApplication::sendEvent(header, &release);
    EXPECT_TRUE(section->isExpanded());
    // The section counts as expanded as soon as it is clicked, while the chevron turns over time.
    // Jumping to the end of the animation makes the angle and the rendered picture independent of
    // timing.
    section->finishAnimation();
    EXPECT_EQ(section->chevronRotation(), 90);
    EXPECT_TRUE(section->contentArea()->isVisibleTo(section));
    const QImage open = render(&page);
    keepArtefact(open, "section-open" + suffix());
    EXPECT_EQ(content->mapTo(section, QPoint(0, 0)).x(), 16);

    // A section built open starts with its chevron already turned: no animation is finished here
    // before the angle is read.
    CGSection startsOpen("Scope Options", true);
    EXPECT_TRUE(startsOpen.isExpanded());
    EXPECT_EQ(startsOpen.chevronRotation(), 90);
}

TEST_P(DesignSystemComponents, SettingsGroupCaptionAndTouchingRows) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    auto* titled = new CGSettingsGroup(QString("General"));
    titled->addRow(new CGSettingsRow("Version", "1.0"));
    titled->addRow(new CGSettingsRow("Build", "42"));
    // No title and an empty title are different cases: nullopt gives no caption at all and the box
    // starts at 0, while an empty string still creates a caption that takes up its line.
    auto* untitled = new CGSettingsGroup(std::nullopt);
    untitled->addRow(new CGSettingsRow("Mode", "alerting"));
    auto* longValue = new CGSettingsRow("Status",
                                        "Update checks are unavailable because the feed configuration is "
                                        "missing from this build.");
    untitled->addRow(longValue);
    auto* emptyTitle = new CGSettingsGroup(QString(""));
    emptyTitle->addRow(new CGSettingsRow("Mode", "alerting"));
    layout->addWidget(titled);
    layout->addWidget(untitled);
    layout->addWidget(emptyTitle);
    Page page(column, 360, dark());
    keepArtefact(render(&page), "settings-group" + suffix());

    ASSERT_NE(titled->caption(), nullptr);
    EXPECT_EQ(titled->caption()->text(), "GENERAL");
    // QRect::bottom() is the last row inside the rectangle, y + height - 1, so the added 1 reaches
    // the first row below the caption and the 10 is the gap.
    EXPECT_EQ(titled->box()->y(), titled->caption()->geometry().bottom() + 1 + 10);
    EXPECT_EQ(untitled->caption(), nullptr);
    EXPECT_EQ(untitled->box()->y(), 0);
    ASSERT_NE(emptyTitle->caption(), nullptr);
    EXPECT_GE(emptyTitle->box()->y(), 10) << "an empty caption keeps its line and the gap";

    std::vector<CGSettingsRow*> rows;
    // The box's children can include its layout and other objects, so the cast picks out the rows.
    // children() lists them in the order they were added, which makes rows[0] the Version row and
    // rows[1] the Build row.
    for (QObject* child : titled->box()->children()) {
        if (auto* settingsRow = dynamic_cast<CGSettingsRow*>(child)) rows.push_back(settingsRow);
    }
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1]->y(), rows[0]->geometry().bottom() + 1) << "rows touch";

    // A value too long for the row wraps inside it, and the row grows to its lines.
    const CGLabel* value = longValue->valueText();
    // right() is likewise the last column inside, so a value that ends 16 short of the row's edge
    // has its right at width - 16 - 1.
    EXPECT_EQ(value->geometry().right(), longValue->width() - 16 - 1);
    // Taller than one line proves that the text wrapped; the next check, that it has the height
    // its width calls for, proves that no line is cut off.
    EXPECT_GT(value->height(), value->fontMetrics().lineSpacing());
    EXPECT_GE(value->height(), value->heightForWidth(value->width()));
    EXPECT_GE(longValue->height(), value->height() + 24);
}

TEST_P(DesignSystemComponents, StatusPillTakesItsColourEverywhere) {
    auto* pill = new CGStatusPill("Listening", Color::cgGreen());
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(pill);
    // The stretch takes the spare width, so the pill keeps its natural size and its right end can
    // be found from its own width.
    row->addStretch();
    Page page(holder, 200, dark());
    const QImage image = render(&page);
    keepArtefact(image, "status-pill" + suffix());

    const QPoint dot = pill->mapTo(&page, pill->dotCenter().toPoint());
    EXPECT_TRUE(near(image.pixelColor(dot), opaque(resolved(Color::cgGreen())), 6));
    // Three in from the right end at mid-height, where the capsule is at its widest, lands on the
    // fill and clear of the text.
    const QPoint capsule = pill->mapTo(&page, QPoint(pill->width() - 3, pill->height() / 2));
    // The fill is the pill's colour at 12 per cent over the page. Green is opaque, so withOpacity
    // gives an alpha of 1 * 0.12 = 0.12.
    EXPECT_TRUE(near(image.pixelColor(capsule),
                     blend(resolved(Color::cgGreen().withOpacity(0.12)), resolved(Color::cgBg())), 4));
    // The height follows the font, with 10 added for the space above and below the text together.
    EXPECT_EQ(pill->height(), pill->fontMetrics().height() + 10);
}

TEST_P(DesignSystemComponents, SidebarRowShowsSelectionOverHoverAndOnlyRunsItsAction) {
    int clicks = 0;
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(2);
    auto* selected = new CGSidebarButton("Overview", "shield.lefthalf.filled", true, [&] { ++clicks; });
    auto* plain = new CGSidebarButton("Rules", "slider.horizontal.3", false, [&] { ++clicks; });
    auto* hovered = new CGSidebarButton("Diagnostics", "waveform.path.ecg", false, {});
    layout->addWidget(selected);
    layout->addWidget(plain);
    layout->addWidget(hovered);
    Page page(column, 220, dark());
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(hovered, &enter);
    // The selected row is hovered as well, so the fill check below tells which of the two states
    // is painted when both apply.
    QApplication::sendEvent(selected, &enter);
    const QImage image = render(&page);
    keepArtefact(image, "sidebar" + suffix());

    // Takes a point in a button's own coordinates and reads it from the picture of the whole page.
    auto at = [&](CGSidebarButton* button, QPointF point) {
        return image.pixelColor(button->mapTo(&page, point.toPoint()));
    };
    // Six in from the right end of the row's shape, beyond the icon and the title.
    const QPointF rowFill(selected->rowRect().right() - 6, selected->height() / 2.0);
    EXPECT_TRUE(near(at(selected, rowFill), opaque(resolved(Color::cgAccentMuted())))) << "selection wins over hover";
    // The accent bar runs along the row's left edge, so x = 1 falls on it; the same point on the
    // plain row has to show the page.
    EXPECT_TRUE(near(at(selected, QPointF(1, selected->height() / 2.0)), opaque(resolved(Color::cgAccent())), 8));
    EXPECT_TRUE(near(at(hovered, rowFill), opaque(resolved(Color::cgHover()))));
    EXPECT_TRUE(near(at(plain, rowFill), opaque(resolved(Color::cgBg()))));
    EXPECT_TRUE(near(at(plain, QPointF(1, plain->height() / 2.0)), opaque(resolved(Color::cgBg())))) << "no bar";

    plain->click();
    // Both actions add to the same counter, so exactly 1 means that the click ran one action once,
    // and not the selected row's as well.
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(plain->isSelected()) << "the caller owns the selection";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(hovered, &leave);
    EXPECT_FALSE(hovered->isHovered());
}

TEST_P(DesignSystemComponents, ChipSpansTheWidthAndShowsSelection) {
    bool chosen = false;
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* once = new CGSelectionChip("Once", true, [&] { chosen = true; });
    auto* always = new CGSelectionChip("Always", false, {});
    row->addWidget(once);
    row->addWidget(always);
    // 308 is two chips of 150 and the spacing of 8 between them, with the margins at zero, so
    // equal shares come out as whole numbers.
    Page page(holder, 308, dark());
    const QImage image = render(&page);
    keepArtefact(image, "selection-chip" + suffix());

    EXPECT_EQ(once->width(), 150);
    EXPECT_EQ(always->width(), 150) << "both chips share the width whatever their titles";
    // Twelve in from the chip's left edge, inside its outline and short of the title.
    EXPECT_TRUE(near(image.pixelColor(once->x() + 12, once->height() / 2), opaque(resolved(Color::cgAccentMuted()))));
    EXPECT_TRUE(near(image.pixelColor(always->x() + 12, always->height() / 2), opaque(resolved(Color::cgBg()))));
    once->click();
    EXPECT_TRUE(chosen);
}

TEST_P(DesignSystemComponents, ButtonsFillOutlineAndShrinkWhilePressed) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    auto* ghost = new CGGhostButton("Cancel");
    auto* block = new CGAccentButton("Block Once", "xmark.circle.fill", true);
    auto* allow = new CGAccentButton("Allow Once", "checkmark.circle.fill");
    row->addWidget(ghost);
    row->addStretch();
    row->addWidget(block);
    row->addWidget(allow);
    Page page(holder, 420, dark());
    const QImage image = render(&page);
    keepArtefact(image, "buttons" + suffix());

    // Reads the fill 4 in from a button's left edge at mid-height, past the outline and before the
    // label or symbol begins.
    auto fillOf = [&](QWidget* button) {
        return image.pixelColor(button->mapTo(&page, QPoint(4, button->height() / 2)));
    };
    EXPECT_TRUE(near(fillOf(block), opaque(resolved(Color::cgRedFill()))));
    EXPECT_TRUE(near(fillOf(allow), opaque(resolved(Color::cgAccentFill()))));
    EXPECT_TRUE(near(fillOf(ghost), opaque(resolved(Color::cgBg())))) << "a ghost button has no fill";
    // The filled button adds 18 to its font height and the ghost button 16, so the two differ in
    // height even with the same font.
    EXPECT_EQ(allow->height(), allow->fontMetrics().height() + 18);
    EXPECT_EQ(ghost->height(), ghost->fontMetrics().height() + 16);

    allow->setDown(true);
    // setDown changes the state without emitting pressed(), which a real press would do, so the
    // signal is sent by hand. The same holds for released() below.
    emit allow->pressed();
    // The target changes at once, while the drawn scale only gets there when the animation ends;
    // that is why scale() is read after finishAnimation.
    EXPECT_EQ(allow->targetScale(), CGStyledButton::kPressedScale);
    allow->finishAnimation();
    EXPECT_EQ(allow->scale(), CGStyledButton::kPressedScale);
    allow->setDown(false);
    emit allow->released();
    allow->finishAnimation();
    EXPECT_EQ(allow->scale(), 1.0);
}

// A disabled filled button is grey with a dim label in either appearance: at half strength the
// accent over the dark background still read as a live violet button.
TEST_P(DesignSystemComponents, ADisabledFilledButtonIsGreyNotItsColour) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    auto* apply = new CGAccentButton("Apply");
    auto* reset = new CGAccentButton("Reset Everything", {}, true);
    auto* ghost = new CGGhostButton("Clear");
    for (CGStyledButton* button : std::initializer_list<CGStyledButton*>{apply, reset, ghost}) {
        button->setEnabled(false);
        row->addWidget(button);
    }
    row->addStretch();
    Page page(holder, 420, dark());
    const QImage image = render(&page);
    keepArtefact(image, "buttons-disabled" + suffix());

    // The disabled fill is translucent, so the grey expected is its blend with the page, not the
    // palette value itself.
    const QColor grey = surface(Color::cgBorderMid());
    for (CGStyledButton* button : {static_cast<CGStyledButton*>(apply), static_cast<CGStyledButton*>(reset)}) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(near(image.pixelColor(button->mapTo(&page, QPoint(4, button->height() / 2))), grey));
        // The label is dim: no pixel across it is lighter than the grey and the dim caption colour, so
        // none is white.
        int lightest = 0;
        // Walks the middle row of the button from edge to edge, leaving out 2 at each side where
        // the outline blends with the page, and keeps the lightest pixel found.
        for (int x = 2; x < button->width() - 2; ++x)
            lightest =
                std::max(lightest, image.pixelColor(button->mapTo(&page, QPoint(x, button->height() / 2))).lightness());
        // Which of the two sets the limit depends on the appearance. In light the grey is lighter,
        // about 213 of 255 against 152 for the dim text; in dark the text is, about 135 against
        // 40. White would be 255, far above either, and the 8 allows for smoothing.
        EXPECT_LE(lightest, std::max(grey.lightness(), opaque(resolved(Color::cgText3())).lightness()) + 8);
    }
    EXPECT_TRUE(
        near(image.pixelColor(ghost->mapTo(&page, QPoint(4, ghost->height() / 2))), opaque(resolved(Color::cgBg()))));
}

TEST_P(DesignSystemComponents, SwitchFillsWithTheTintAndMovesItsKnobWhenClicked) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    auto* toggle = new CGSwitch("Enabled");
    row->addWidget(toggle);
    row->addStretch(1);
    Page page(holder, 120, dark());
    int toggles = 0;
    // Counts the signal, so the test also notices a click that toggles twice and ends in the right
    // state by chance.
    QObject::connect(toggle, &QAbstractButton::toggled, [&toggles](bool) { ++toggles; });

    QImage off = render(&page);
    // Beside the knob: near the right end while off, near the left end while on.
    const QPoint rightOfKnob = toggle->mapTo(&page, QPoint(CGSwitch::kTrackWidth - 7, toggle->height() / 2));
    // The two points swap roles when the switch turns: each is on the knob in one state and on the
    // bare track in the other. Reading both in both pictures shows that the knob moved and that
    // the track changed colour.
    const QPoint leftOfKnob = toggle->mapTo(&page, QPoint(7, toggle->height() / 2));
    EXPECT_EQ(toggle->size(), QSize(CGSwitch::kTrackWidth, CGSwitch::kTrackHeight));
    EXPECT_TRUE(near(off.pixelColor(rightOfKnob), opaque(resolved(Color::cgSunken()))));
    // While off the knob covers the left point, so it reads white in both appearances.
    EXPECT_TRUE(near(off.pixelColor(leftOfKnob), QColor(Qt::white)));
    EXPECT_LT(toggle->knobRect().center().x(), CGSwitch::kTrackWidth / 2.0);

    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggles, 1);
    const QImage on = render(&page);
    keepArtefact(on, "switch-on" + suffix());
    EXPECT_TRUE(near(on.pixelColor(leftOfKnob), opaque(resolved(CG::tint()))));
    EXPECT_TRUE(near(on.pixelColor(rightOfKnob), QColor(Qt::white)));
    EXPECT_GT(toggle->knobRect().center().x(), CGSwitch::kTrackWidth / 2.0);
    // The switch draws no text of its own in the track, so its title has to reach assistive
    // technology as the accessible name.
    EXPECT_EQ(toggle->accessibleName(), "Enabled");
}

// The ring comes with focus that Tab gave and stays away for the focus a click gave, on every control.
TEST_P(DesignSystemComponents, KeyboardFocusDrawsTheAccentRing) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    auto* buttons = new QHBoxLayout;
    auto* allow = new CGAccentButton("Allow Once", "checkmark.circle.fill");
    auto* cancel = new CGGhostButton("Cancel");
    auto* toggle = new CGSwitch("Check Automatically");
    buttons->addWidget(allow);
    buttons->addWidget(cancel);
    buttons->addWidget(toggle);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* chip = new CGSelectionChip("Session", true, {});
    layout->addWidget(chip);
    auto* sidebar = new CGSidebarButton("Rules", "slider.horizontal.3", false, {});
    layout->addWidget(sidebar);
    auto* section = new CGSection("Process Details");
    layout->addWidget(section);
    Page page(column, 360, dark());
    // Qt gives keyboard focus only inside the active window. In an inactive one setFocus would
    // merely be remembered, and no ring would be drawn for any case.
    testing::activate(page);
    ASSERT_TRUE(page.isActiveWindow());

    const QColor accent = opaque(resolved(Color::cgAccent()));
    const QColor surface = opaque(resolved(Color::cgElevated()));
    // One control with the point to sample, in the control's own coordinates, and the colour the
    // ring should have there.
    struct Case {
        const char* name;
        QWidget* control;
        QPoint at;  // on the control's left edge, where its outline runs
        QColor ring;
    };
    // On the accent fill the ring shows as the surface's line just inside it.
    const std::vector<Case> cases{
        {"accent button", allow, {2, allow->height() / 2}, surface},
        {"ghost button", cancel, {1, cancel->height() / 2}, accent},
        {"switch", toggle, {1, toggle->height() / 2}, accent},
        {"chip", chip, {1, chip->height() / 2}, accent},
        {"sidebar row", sidebar, {4, sidebar->height() / 2}, accent},
        {"section header", section->header(), {1, section->header()->height() / 2}, accent},
    };
    // One tall picture with a band as high as the page for each case: the case at index 2 is drawn
    // at twice the page height.
    QImage pictures(page.width(), page.height() * static_cast<int>(cases.size()), QImage::Format_ARGB32);
    QPainter keep(&pictures);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const QPoint at = c.control->mapTo(&page, c.at);
        c.control->clearFocus();  // the window's activation may have given it focus already
        c.control->setFocus(Qt::TabFocusReason);
        const QImage focused = page.grab().toImage();
        keep.drawImage(0, page.height() * static_cast<int>(index), focused);
        EXPECT_TRUE(near(focused.pixelColor(at), c.ring, 12)) << focused.pixelColor(at).name().toStdString();

        // Focus is dropped before it is given again, because setFocus on a widget that already has
        // it sends no new focus event, and the control would go on acting on the Tab reason.
        c.control->clearFocus();
        c.control->setFocus(Qt::MouseFocusReason);
        // Without focus the missing ring would prove nothing, so the test stops here if the
        // control did not take it.
        ASSERT_TRUE(c.control->hasFocus());
        // The tolerance is wider than the 12 used above because this check is negated: the pixel
        // has to be clearly different from the ring, not just slightly off.
        EXPECT_FALSE(near(page.grab().toImage().pixelColor(at), c.ring, 40)) << "a click shows no ring";
    }
    // Painting has to end before the picture is handed on, as the painter still holds the image
    // until then.
    keep.end();
    keepArtefact(pictures, "focus-ring" + suffix());
}

// Runs each fixture test for false and true, and names the runs Light and Dark so that a failure
// tells its appearance.
INSTANTIATE_TEST_SUITE_P(Appearances, DesignSystemComponents, ::testing::Values(false, true), [](const auto& instance) {
    return instance.param ? std::string("Dark") : std::string("Light");
});

TEST(DesignSystemLabels, AWrappingLabelFollowsItsLinesBothWaysAndAOneLineLabelElides) {
    testing::ensureApplication();
    const QString longText = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    cg::WrappingLabel wrapping("", Font::cgCaption(), Color::cgText2(), 3);
    // Starts at a height of 10, too low for the three lines expected, so the label has to set its
    // own height.
    wrapping.resize(100, 10);
    wrapping.show();
    const int line = wrapping.fontMetrics().lineSpacing();
    wrapping.setText(longText);
    EXPECT_EQ(wrapping.height(), 3 * line) << "at most three lines";
    wrapping.setText("one");
    EXPECT_EQ(wrapping.height(), line) << "a shorter text gives lines back";
    wrapping.setText(longText);
    wrapping.resize(2000, wrapping.height());
    // Lets work queued by the resize run before the height is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(wrapping.height(), line) << "so does a wider label";

    CGLabel cut(longText, Font::cgCaption(), Color::cgText1());
    cg::keepOnOneLine(&cut);
    cut.setFixedSize(120, 20);
    // The reference is a label given the already shortened text, in the same font, colour and
    // size. Equal pictures then mean that the one-line label shortens its long text just as Qt's
    // right-hand elision does.
    CGLabel elided(cut.fontMetrics().elidedText(longText, Qt::ElideRight, 120), Font::cgCaption(), Color::cgText1());
    elided.setFixedSize(120, 20);
    // Guards the comparison: if the text fitted in 120, both labels would show it whole and the
    // pictures would match without anything being elided.
    EXPECT_NE(elided.text(), longText);
    EXPECT_EQ(render(&cut), render(&elided));
}

// A sentence naming a file whose path is wider than a line: the sentence wraps whole, and the path
// gives way in its middle with its file name whole, never cut wherever the line ends.
TEST(DesignSystemLabels, APathTooLongForALineKeepsItsFileNameWhole) {
    testing::ensureApplication();
    const QString text =
        "Failed to lock the rule snapshot: Timed out waiting for the document's lock (/home/alexandra.lindqvist/"
        "Library/Group Containers/group.com.tovrel.CorvaGate.shared/.RuleSnapshot.json.lock).";
    for (const bool dark : {false, true}) {
        auto* label =
            new cg::WrappingLabel("", Font::cgCaptionMono(), Color::cgText3(), cg::WrappingLabel::anyNumberOfLines);
        label->setElidesLongWords(true);
        label->setText(text);
        Page page(label, 280, dark);
        const QImage image = render(&page);
        const QString shown = label->text();
        EXPECT_TRUE(shown.startsWith("Failed to lock the rule snapshot: Timed out waiting for the document's lock "))
            << shown.toStdString();
        // The closing bracket and full stop have no space before them, so they belong to the same
        // word as the file name and have to survive with it.
        EXPECT_TRUE(shown.endsWith(QString(QChar(0x2026)) + "/.RuleSnapshot.json.lock).")) << shown.toStdString();
        // The path itself contains a space and so counts as two words, each of which may be too
        // wide. Checking the words one by one shows that wrapping never has to break inside one.
        for (const QString& word : shown.split(u' '))
            EXPECT_LE(label->fontMetrics().horizontalAdvance(word), label->contentsRect().width())
                << word.toStdString();
        // The tooltip may only add line breaks. Taking them out has to give back the exact text,
        // spaces included.
        EXPECT_EQ(label->toolTip().remove(u'\n'), text);
        keepArtefact(image, std::string("wrapping-label-long-path-") + (dark ? "dark" : "light"));
    }
}

// A file's path too long for its place gives up its middle and keeps its file name whole after as
// much of its start as fits; a name wider than the place keeps its end.
TEST(DesignSystemLabels, APathGivesWayInTheMiddleAndKeepsItsFileName) {
    testing::ensureApplication();
    const QString path =
        "/home/alexandra.lindqvist/Library/Group Containers/group.com.tovrel.CorvaGate.shared/"
        "CorvaGatePromptAgent.endpoint";
    const QFontMetrics metrics(cg::font(Font::cgCaptionMono()));
    // In a monospaced font one character's advance measures them all, so the widths below can be
    // given in characters and hold for whichever font is installed.
    const int character = metrics.horizontalAdvance(u'x');
    struct Case {
        const char* name;
        int characters;
        QString start;
        QString end;
    };
    // The path has 114 characters, so it fits in 120. At 60, the last slash and the file name take
    // 30 and the ellipsis one, leaving about 29 for the start. At 20, the name alone, with its 29
    // characters, is too wide, so the ellipsis comes first and the end of the name follows.
    for (const Case& c : std::vector<Case>{
             {"it fits", 120, "/home/alexandra", "/CorvaGatePromptAgent.endpoint"},
             {"a row of an ordinary width", 60, "/home/alexandra.l",
              QChar(0x2026) + QString("/CorvaGatePromptAgent.endpoint")},
             {"narrower than the name", 20, QString(QChar(0x2026)), "Agent.endpoint"},
         }) {
        SCOPED_TRACE(c.name);
        const int width = c.characters * character;
        const QString shown = cg::elidedPath(path, metrics, width);
        EXPECT_TRUE(shown.startsWith(c.start)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.end)) << shown.toStdString();
        EXPECT_LE(metrics.horizontalAdvance(shown), width);
        if (metrics.horizontalAdvance(path) <= width) {
            EXPECT_EQ(shown, path);
        }
    }
}

// A host too long for its place gives up its middle: what shows always ends in the labels that say
// whose host it is and the port, and starts with as much of the rest as fits; where even those do
// not fit, the end shows.
TEST(DesignSystemLabels, AHostGivesWayInTheMiddleAndKeepsItsOwnerAndPort) {
    testing::ensureApplication();
    const QString label(63, u'x');
    // Three labels of 63 characters, the longest DNS allows, bring the host to 228 characters,
    // still within the 253 a host name can have.
    const QString padded = "accounts.bank.test." + label + "." + label + "." + label + ".yyy.attacker.test";
    const QFontMetrics metrics(cg::font(Font::cgCaptionMono()));
    const int character = metrics.horizontalAdvance(u'x');
    struct Case {
        const char* name;
        QString text;
        int characters;  // the width, in characters of the monospaced font
        QString start;
        QString end;
    };
    // With 50 characters, the final labels and port take 18 and the ellipsis one, leaving about 31
    // for the start, enough for the 19 expected. With 12 even the ending does not fit, so the text
    // opens with the ellipsis and shows its last part. The case without dots has no owner labels
    // to keep apart and also falls back to its end.
    for (const Case& c : std::vector<Case>{
             {"a host that fits", "api.vendor.test:443", 40, "api.vendor.test:443", "api.vendor.test:443"},
             {"host and port", padded + ":443", 50, "accounts.bank.test.", ".attacker.test:443"},
             {"narrower than its owner", padded + ":443", 12, QString(QChar(0x2026)), "test:443"},
             {"a sentence ending in a host", "Resolved " + padded, 40, "Resolved ", ".attacker.test"},
             {"one label, no dots", QString(100, u'z') + ":8443", 30, QString(QChar(0x2026)), "zzz:8443"},
         }) {
        SCOPED_TRACE(c.name);
        const int width = c.characters * character;
        const QString shown = cg::elidedHost(c.text, metrics, width);
        EXPECT_TRUE(shown.startsWith(c.start)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.end)) << shown.toStdString();
        EXPECT_LE(metrics.horizontalAdvance(shown), width);
        if (metrics.horizontalAdvance(c.text) <= width) {
            EXPECT_EQ(shown, c.text);
        } else {
            // An upper bound alone would accept a text cut far too short. The shown text may fall
            // at most two characters below the width: at 50, it has to fill at least 48.
            EXPECT_GE(metrics.horizontalAdvance(shown), width - 2 * character) << "it uses the room it has";
        }
    }

    // The whole host is the label's tooltip, in lines no longer than a DNS label and its dot.
    CGLabel title(padded, Font::cgCaptionMono(), Color::cgText1());
    cg::keepHostOnOneLine(&title);
    title.setFixedSize(300, 20);
    title.show();
    EXPECT_EQ(title.shownText(), cg::elidedHost(padded, title.fontMetrics(), 300));
    const QPoint inside(5, 5);
    // Sends the event that Qt would send after the pointer has rested on the label, so the tooltip
    // opens without a real pointer or a wait.
    QHelpEvent help(QEvent::ToolTip, inside, title.mapToGlobal(inside));
    QApplication::sendEvent(&title, &help);
    const QStringList lines = QToolTip::text().split(u'\n');
    // The tooltip is shared by the whole application, so it is hidden again before the test goes
    // on; its text was read above.
    QToolTip::hideText();
    // Joining with nothing between the lines has to restore the host, so the breaks neither drop
    // nor add a character.
    EXPECT_EQ(lines.join(QString()), padded);
    for (const QString& line : lines) EXPECT_LE(line.size(), 64) << line.toStdString();
    // With at most 64 characters to a line, 130 need a third: two full lines hold 128.
    EXPECT_EQ(cg::hostToolTip(QString(130, u'z')).split(u'\n').size(), 3) << "a label longer than a line breaks";

    // A host label asks for the room of its host up to a bound, however long the host.
    auto* shortHost = cg::hostLabel("api.vendor.test:443", Font::cgCaptionMono(), Color::cgText1());
    auto* longHost = cg::hostLabel(padded.toStdString(), Font::cgCaptionMono(), Color::cgText1());
    EXPECT_NEAR(shortHost->sizeHint().width(), metrics.horizontalAdvance("api.vendor.test:443"), 2);
    EXPECT_LE(longHost->sizeHint().width(), CGLabel::kHostCharacters * character);
    // The smaller minimum lets a layout shrink the label below its preferred width, where its text
    // is elided, instead of widening the window.
    EXPECT_LT(longHost->minimumSizeHint().width(), longHost->sizeHint().width());
    // Neither label was given a parent that would delete it, so the test does.
    delete shortHost;
    delete longHost;
}

TEST(DesignSystemAppearance, ADesktopChangeRepaintsWithTheOtherColours) {
    testing::ensureApplication();
    auto source = std::make_unique<platform::FakeAppearanceSource>(platform::ColorSchemePreference::preferLight);
    // The plain pointer is taken before the move empties `source`; the test needs it afterwards to
    // switch the scheme.
    auto* fake = source.get();
    cg::installAppearanceSource(std::move(source));

    CGCard card;
    card.addContent(new CGLabel("text", Font::cgBody(), Color::cgText1()));
    card.setFixedWidth(200);
    // Far to the right in a card 200 wide, beyond the short text, so the pixel is the card's fill.
    const QPoint inside(180, 10);
    EXPECT_TRUE(near(render(&card).pixelColor(inside), opaque(Color::cgElevated().light)));
    // Has no parent, so its palette comes from the application and shows whether the change
    // reaches that too.
    QComboBox qtControl;
    EXPECT_EQ(qtControl.palette().color(QPalette::Button), cg::toQColor(Color::cgElevated().light));
    fake->set(platform::ColorSchemePreference::preferDark);
    // The same card is rendered again without being touched, so a card that had stored its colours
    // when built would still come out light.
    EXPECT_TRUE(near(render(&card).pixelColor(inside), opaque(Color::cgElevated().dark)));
    QCoreApplication::sendPostedEvents();  // as the running loop would deliver the palette change
    EXPECT_EQ(qtControl.palette().color(QPalette::Button), cg::toQColor(Color::cgElevated().dark));

    // The appearance source is shared by the whole process. Putting a neutral one back keeps the
    // dark setting from leaking into tests that run later.
    cg::installAppearanceSource(
        std::make_unique<platform::FixedAppearanceSource>(platform::ColorSchemePreference::noPreference));
}

// Qt's own controls (a tab bar, a scroll bar, a combo box) would otherwise stay light in a dark window.
TEST(DesignSystemAppearance, QtControlsTakeTheAppearanceOfTheirWindow) {
    testing::ensureApplication();
    QWidget window;
    auto* combo = new QComboBox(&window);
    // Dark comes first and light second, so the second pass also shows that setting an appearance
    // replaces the one before it.
    for (const bool dark : {true, false}) {
        cg::setAppearance(&window, dark);
        EXPECT_EQ(combo->palette().color(QPalette::Button), cg::toQColor(Color::cgElevated().resolved(dark)));
        EXPECT_EQ(combo->palette().color(QPalette::ButtonText), cg::toQColor(Color::cgText1().resolved(dark)));
        // The disabled text is a separate entry in a Qt palette, so it is checked on its own: a
        // control that is switched off has to be dim in both appearances.
        EXPECT_EQ(combo->palette().color(QPalette::Disabled, QPalette::ButtonText),
                  cg::toQColor(Color::cgText3().resolved(dark)));
    }
    // Passing nullopt withdraws the window's own choice, and the combo box goes back to the
    // application's palette as a whole.
    cg::setAppearance(&window, std::nullopt);
    EXPECT_EQ(combo->palette(), QApplication::palette());
}

// Made narrow, then widened (as a layout does with a label built before it knows its width): the
// height follows the lines at each width, down as well as up.
TEST(DesignSystemViewParts, WrappingLabelFitsItsLinesWhenWidenedAfterANarrowStart) {
    testing::ensureApplication();
    QWidget window;
    auto* label = new cg::WrappingLabel("Understand how CorvaGate handles new traffic before you turn it on.",
                                        Font::cgBody(), Color::cgText2(), 8, &window);
    // Wider than the 2000 the label is given later. The window has no layout, so nothing but the
    // test and the label itself sets the label's size.
    window.resize(2200, 400);
    window.show();
    const int line = label->fontMetrics().lineSpacing();
    // Passing the current height back changes only the width, so whatever height comes out was
    // chosen by the label.
    label->resize(60, label->height());
    EXPECT_GT(label->height(), 3 * line);
    label->resize(2000, label->height());
    // Less than two lines means the label gave back the height it needed at 60, instead of keeping
    // the tallest it ever had.
    EXPECT_LT(label->height(), 2 * line);
    // Narrowing once more shows that the earlier widening left no limit behind that would keep the
    // label from growing.
    label->resize(60, label->height());
    EXPECT_GT(label->height(), 3 * line);
}

}  // namespace
}  // namespace corvagate
