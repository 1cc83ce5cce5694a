/*
 * A button that paints itself as chosen or not chosen from selected_. A click runs the action
 * given at construction but leaves selected_ alone, so the owner must call setSelected to change
 * the look; that call in turn does not run the action.
 */
#include "design-system/CGSelectionChip.hpp"

#include <utility>

#include <QFontMetrics>
#include <QPainter>

#include "design-system/CGFocusRing.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/Palette.hpp"

namespace corvagate {

namespace {

constexpr int kVerticalPadding = 10;
// The toolkit's disabled look: the whole chip drawn faint.
constexpr double kDisabledOpacity = 0.5;

}  // namespace

CGSelectionChip::CGSelectionChip(const QString& title, bool isSelected, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), selected_(isSelected) {
    setText(title);
    setFont(cg::font(Font::cgCaption()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cg::trackFocusRing(this);
    // An empty function is not connected, since calling one would throw std::bad_function_call on
    // a click.
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void CGSelectionChip::setSelected(bool isSelected) {
    selected_ = isSelected;
    update();
}

QSize CGSelectionChip::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * kVerticalPadding, metrics.height() + 2 * kVerticalPadding};
}

void CGSelectionChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Set before anything is drawn, so surface and label fade together; paintFocusRing uses its
    // own opacity and then restores this one.
    if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
    if (selected_) {
        cg::paintSurface(painter, rect(), 8, cg::color(Color::cgAccentMuted(), this),
                         cg::color(Color::cgAccent().withOpacity(0.4), this), 1.5);
    } else {
        cg::paintSurface(painter, rect(), 8, QColor(Qt::transparent), cg::color(Color::cgBorder(), this), 1);
    }
    cg::paintFocusRing(painter, this, rect(), 8);
    painter.setFont(font());
    painter.setPen(cg::color(selected_ ? Color::cgAccent() : Color::cgText3(), this));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace corvagate
