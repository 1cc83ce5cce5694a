/*
 * Paints a sidebar row by hand: a fill, a bar at the left edge while selected, the focus ring, a
 * tinted icon and a title that ends in an ellipsis when it does not fit. Painting reads the
 * caller's selection and the hover flag kept by the enter and leave handlers, and a change to
 * either asks for a repaint. sizeHint() and paintEvent() share the same constants, so the two must
 * change together.
 */
#include "design-system/CGSidebarButton.hpp"

#include <utility>

#include <QFontMetrics>
#include <QPainter>

#include "design-system/CGFocusRing.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/Palette.hpp"

namespace corvagate {

namespace {

constexpr double kBarWidth = 3;
constexpr double kBarInset = 4;
constexpr int kRowHorizontalPadding = 14;
constexpr int kRowVerticalPadding = 9;
constexpr int kTrailing = 8;
constexpr int kIconFrame = 20;
constexpr double kIconSize = 14;
constexpr int kSpacing = 10;

}  // namespace

CGSidebarButton::CGSidebarButton(const QString& title, std::string icon, bool isSelected, std::function<void()> action,
                                 QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), selected_(isSelected) {
    setText(title);
    setFont(cg::font(Font::cgBodyMed()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover, true);
    cg::trackFocusRing(this);
    // Calling an empty std::function throws, so an empty action is left unconnected.
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// The size does not depend on the selection, so a repaint is enough and the layout is left alone.
void CGSidebarButton::setSelected(bool isSelected) {
    selected_ = isSelected;
    update();
}

// Besides the title, the width is 3 + 28 + 20 + 10 + 8 = 69. With a font up to 20 pixels high the
// icon frame decides the height: 20 + 18 = 38.
QSize CGSidebarButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int content = std::max(metrics.height(), kIconFrame);
    return {static_cast<int>(kBarWidth) + 2 * kRowHorizontalPadding + kIconFrame + kSpacing +
                metrics.horizontalAdvance(text()) + kTrailing,
            content + 2 * kRowVerticalPadding};
}

QRectF CGSidebarButton::selectionBarRect() const { return {0, kBarInset, kBarWidth, height() - 2 * kBarInset}; }

QRectF CGSidebarButton::rowRect() const { return {kBarWidth, 0, width() - kBarWidth - kTrailing, double(height())}; }

void CGSidebarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Selection outranks hover, so a selected row keeps its fill under the pointer.
    const AdaptiveColor& fill = selected_ ? Color::cgAccentMuted() : (hovered_ ? Color::cgHover() : Color::clear());
    painter.fillPath(cg::continuousRoundedRect(rowRect(), 8), cg::color(fill, this));
    if (selected_)
        painter.fillPath(cg::continuousRoundedRect(selectionBarRect(), 1), cg::color(Color::cgAccent(), this));
    cg::paintFocusRing(painter, this, rowRect(), 8);

    // In a widget 200 wide the fill spans 3 to 192 and this padded area 17 to 178. The icon frame
    // takes 17 to 37, and the title starts at 47 with 131 pixels, which is 200 less the 69 of the
    // size hint.
    const QRectF row =
        rowRect().adjusted(kRowHorizontalPadding, kRowVerticalPadding, -kRowHorizontalPadding, -kRowVerticalPadding);
    const QRectF iconFrame(row.left(), row.top(), kIconFrame, row.height());
    const QRectF iconRect(iconFrame.center().x() - kIconSize / 2, iconFrame.center().y() - kIconSize / 2, kIconSize,
                          kIconSize);
    cg::paintSymbol(painter, icon_, iconRect, cg::color(selected_ ? Color::cgAccent() : Color::cgText2(), this));

    painter.setFont(font());
    painter.setPen(cg::color(selected_ ? Color::cgText1() : Color::cgText2(), this));
    const QRectF textRect = row.adjusted(kIconFrame + kSpacing, 0, 0, 0);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, static_cast<int>(textRect.width())));
}

void CGSidebarButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CGSidebarButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace corvagate
