/*
 * Draws a capsule sized to its text, with the background, the dot, its glow and the label all
 * taken from one adaptive colour. That colour is resolved while painting, so it follows the
 * widget's current appearance. The size hint, the dot's centre and the text's rectangle use the
 * same constants and have to stay in step.
 */
#include "design-system/CGStatusPill.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QRadialGradient>

#include "design-system/CGShapes.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate {

namespace {

constexpr double kDot = 6;
constexpr double kGlowRadius = 4;
constexpr int kSpacing = 6;
constexpr int kHorizontalPadding = 10;
constexpr int kVerticalPadding = 5;

}  // namespace

CGStatusPill::CGStatusPill(const QString& text, const AdaptiveColor& colour, QWidget* parent)
    : QWidget(parent), text_(text), colour_(colour) {
    setFont(cg::font(Font::cgCaption()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CGStatusPill::setText(const QString& text) {
    text_ = text;
    // The hint depends on the text, so the layout must ask for it again; a colour change needs no
    // such step.
    updateGeometry();
    update();
}

void CGStatusPill::setColor(const AdaptiveColor& colour) {
    colour_ = colour;
    update();
}

QSize CGStatusPill::sizeHint() const {
    const QFontMetrics metrics(font());
    const int content = std::max(metrics.height(), static_cast<int>(kDot));
    return {2 * kHorizontalPadding + static_cast<int>(kDot) + kSpacing + metrics.horizontalAdvance(text_),
            2 * kVerticalPadding + content};
}

QPointF CGStatusPill::dotCenter() const { return {kHorizontalPadding + kDot / 2, height() / 2.0}; }

void CGStatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor tint = cg::color(colour_, this);
    painter.fillPath(cg::capsule(rect()), cg::color(colour_.withOpacity(0.12), this));

    const QPointF centre = dotCenter();
    // The glow reaches 7 pixels from the centre (3 + 4). Its first stop lies at 3/7, the dot's
    // edge, so it holds half the opacity under the dot and fades from there to nothing at the rim.
    QRadialGradient glow(centre, kDot / 2 + kGlowRadius);
    QColor glowColour = cg::color(colour_.withOpacity(0.5), this);
    glow.setColorAt(kDot / 2 / (kDot / 2 + kGlowRadius), glowColour);
    glowColour.setAlphaF(0);
    glow.setColorAt(1, glowColour);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, kDot / 2 + kGlowRadius, kDot / 2 + kGlowRadius);
    painter.setBrush(tint);
    painter.drawEllipse(centre, kDot / 2, kDot / 2);

    // The ellipses were drawn without a pen, and text needs one to show.
    painter.setPen(tint);
    painter.setFont(font());
    const QRectF textRect(kHorizontalPadding + kDot + kSpacing, 0, width() - (kHorizontalPadding + kDot + kSpacing),
                          height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text_);
}

}  // namespace corvagate
