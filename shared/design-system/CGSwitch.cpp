/*
 * Draws a checkable button as a fixed-size track with a round knob. QAbstractButton keeps the
 * checked state and does the toggling; painting and knobRect() just read it, so the knob has no
 * position of its own to keep in step.
 */
#include "design-system/CGSwitch.hpp"

#include <QPainter>

#include "design-system/CGFocusRing.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/Palette.hpp"

namespace corvagate {

namespace {

constexpr double kKnobInset = 2;

}  // namespace

CGSwitch::CGSwitch(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    cg::trackFocusRing(this);
}

QSize CGSwitch::sizeHint() const { return {kTrackWidth, kTrackHeight}; }

// The knob is 14 pixels wide (18 - 2 x 2). Its left edge is at 2 while off and at 32 - 2 - 14 = 16
// while on.
QRectF CGSwitch::knobRect() const {
    const double side = kTrackHeight - 2 * kKnobInset;
    const double top = (height() - kTrackHeight) / 2.0 + kKnobInset;
    const double left = isChecked() ? kTrackWidth - kKnobInset - side : kKnobInset;
    return {left, top, side, side};
}

void CGSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Half a pixel in on each side, so the outline, 1 pixel wide, covers 32 by 18 and is not
    // clipped.
    const QRectF track(0.5, (height() - kTrackHeight) / 2.0 + 0.5, kTrackWidth - 1, kTrackHeight - 1);
    const double radius = track.height() / 2;
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(cg::color(CG::tint(), this));
    } else {
        painter.setPen(QPen(cg::color(Color::cgBorder(), this), 1));
        painter.setBrush(cg::color(Color::cgSunken(), this));
    }
    // The painter's opacity carries over to later drawing, so the knob fades with the track.
    if (!isEnabled()) painter.setOpacity(0.5);
    painter.drawRoundedRect(track, radius, radius);
    cg::paintFocusRing(painter, this, track.adjusted(-0.5, -0.5, 0.5, 0.5), kTrackHeight / 2.0);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobRect());
}

}  // namespace corvagate
