/*
 * Draws push buttons by hand: the base class handles sizing, the press animation, the focus ring
 * and the label, and leaves the background and label colour to its two subclasses. Qt's pressed
 * and released signals start the animation, whose values land in scale_ and schedule a repaint.
 * paintEvent then applies that scale to background, ring and label together. Size follows from
 * font, text, symbol and padding, so a change to the symbol has to reach the layout as well as the
 * screen.
 */
#include "design-system/CGButtons.hpp"

#include <algorithm>
#include <utility>

#include <QEasingCurve>
#include <QFontMetrics>
#include <QPainter>
#include <QVariantAnimation>

#include "design-system/CGFocusRing.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate {

namespace {

constexpr int kPressMilliseconds = 120;
constexpr int kSymbolSpacing = 6;
constexpr double kCornerRadius = 9;
constexpr double kDisabledOpacity = 0.5;

}  // namespace

CGStyledButton::CGStyledButton(const QString& text, std::string symbol, int horizontalPadding, int verticalPadding,
                               QWidget* parent)
    : QAbstractButton(parent),
      symbol_(std::move(symbol)),
      symbolSide_(Font::cgCaption().size),
      horizontalPadding_(horizontalPadding),
      verticalPadding_(verticalPadding),
      animation_(new QVariantAnimation(this)) {
    setText(text);
    setFont(cg::font(Font::cgCaption()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Without this the control has no record of how focus arrived, and paintFocusRing in
    // paintEvent would draw nothing.
    cg::trackFocusRing(this);
    animation_->setDuration(kPressMilliseconds);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        scale_ = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { animateTo(kPressedScale); });
    connect(this, &QAbstractButton::released, this, [this] { animateTo(1.0); });
}

void CGStyledButton::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    // The size policy is fixed, so the layout gives the button exactly its size hint; it must ask
    // for the hint again when a symbol appears or goes.
    updateGeometry();
    update();
}

void CGStyledButton::setSymbolSide(double side) {
    symbolSide_ = side;
    updateGeometry();
    update();
}

// Starts from the scale shown at this moment, not from a fixed end, so a quick release does not
// jump: let go at 0.98 and it runs from 0.98 back to 1.
void CGStyledButton::animateTo(double scale) {
    animation_->stop();
    animation_->setStartValue(scale_);
    animation_->setEndValue(scale);
    animation_->start();
}

void CGStyledButton::finishAnimation() {
    animation_->stop();
    // Stopping leaves scale_ at the last animated value, so the resting value is set by hand: 0.97
    // while held down, otherwise 1.
    scale_ = targetScale();
    update();
}

// The spacing counts only between a symbol and a text. With a text 50 wide, a symbol of 12 and a
// padding of 16, the width is 50 + 12 + 6 + 32 = 100.
QSize CGStyledButton::sizeHint() const {
    const QFontMetrics metrics(font());
    int content = metrics.horizontalAdvance(text());
    int height = metrics.height();
    if (!symbol_.empty()) {
        content += static_cast<int>(symbolSide_) + (text().isEmpty() ? 0 : kSymbolSpacing);
        height = std::max(height, static_cast<int>(symbolSide_));
    }
    return {content + 2 * horizontalPadding_, height + 2 * verticalPadding_};
}

void CGStyledButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Taken from a QRectF because QRect's centre is rounded to whole pixels. Moving the origin
    // there and back makes the button shrink about its middle instead of its top left corner.
    const QPointF centre = QRectF(rect()).center();
    painter.translate(centre);
    painter.scale(scale_, scale_);
    painter.translate(-centre);
    paintBackground(painter, rect());
    cg::paintFocusRing(painter, this, rect(), kCornerRadius);

    const QFontMetrics metrics(font());
    const double symbolSide = symbol_.empty() ? 0 : symbolSide_;
    const double symbolSpacing = text().isEmpty() ? 0 : kSymbolSpacing;
    // Must add up the same parts as sizeHint, or the label sits off centre. With a width of 200
    // and a content of 68, x starts at 66.
    const double contentWidth = metrics.horizontalAdvance(text()) + (symbol_.empty() ? 0 : symbolSide + symbolSpacing);
    double x = centre.x() - contentWidth / 2;
    const QColor colour = labelColor();
    if (!symbol_.empty()) {
        cg::paintSymbol(painter, symbol_, QRectF(x, centre.y() - symbolSide / 2, symbolSide, symbolSide), colour);
        x += symbolSide + symbolSpacing;
    }
    painter.setFont(font());
    painter.setPen(colour);
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

CGAccentButton::CGAccentButton(const QString& text, std::string symbol, bool destructive, QWidget* parent)
    : CGStyledButton(text, std::move(symbol), 16, 9, parent), destructive_(destructive) {}

void CGAccentButton::setDestructive(bool destructive) {
    destructive_ = destructive;
    update();
}

// A disabled button is drawn in the neutral greys, not in its colour at half strength: half the
// accent over the dark background still reads as a live violet button.
void CGAccentButton::paintBackground(QPainter& painter, const QRectF& rect) {
    // The disabled case is tested first, so a destructive button loses its red too.
    const AdaptiveColor& fill = !isEnabled()   ? Color::cgBorderMid()
                                : destructive_ ? Color::cgRedFill()
                                               : Color::cgAccentFill();
    painter.fillPath(cg::continuousRoundedRect(rect, kCornerRadius), cg::color(fill, this));
}

QColor CGAccentButton::labelColor() const { return cg::color(isEnabled() ? Color::white() : Color::cgText3(), this); }

CGGhostButton::CGGhostButton(const QString& text, std::string symbol, QWidget* parent)
    : CGStyledButton(text, std::move(symbol), 14, 8, parent) {}

// The opacity is deliberately left on the painter: paintEvent draws the label with it afterwards,
// while the focus ring sets and restores its own.
void CGGhostButton::paintBackground(QPainter& painter, const QRectF& rect) {
    // Disabled, the outline and the label painted after it fade to half: nothing of it is coloured.
    if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
    cg::paintSurface(painter, rect, kCornerRadius, QColor(Qt::transparent), cg::color(Color::cgBorder(), this), 1);
}

QColor CGGhostButton::labelColor() const { return cg::color(Color::cgText2(), this); }

}  // namespace corvagate
