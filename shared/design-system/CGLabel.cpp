/*
 * Extends QLabel with a colour resolved at paint time and with ways to shorten a text that does
 * not fit. shownText is the one place that decides what is visible; painting and the path tooltip
 * both compare its result with the full text. Text that is shown whole is left to QLabel, while
 * shortened text is drawn here.
 */
#include "design-system/CGLabel.hpp"

#include <algorithm>

#include <QHelpEvent>
#include <QPainter>
#include <QPalette>
#include <QToolTip>

#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"

namespace corvagate {

CGLabel::CGLabel(const QString& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent)
    : QLabel(text, parent), colour_(colour) {
    setFontSpec(font);
    setTextFormat(Qt::PlainText);  // values are shown verbatim, never as markup
}

void CGLabel::setTextColor(const AdaptiveColor& colour) {
    colour_ = colour;
    update();
}

void CGLabel::setFontSpec(const FontSpec& font, double letterSpacing) {
    QFont qtFont = cg::font(font);
    if (letterSpacing != 0) qtFont.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    setFont(qtFont);
}

void CGLabel::setElision(Elision elision) {
    elision_ = elision;
    // The size hints depend on the elision, so the layout has to ask again.
    updateGeometry();
    update();
}

QString CGLabel::shownText() const {
    if (elision_ == Elision::none || wordWrap()) return text();
    const int width = contentsRect().width();
    switch (elision_) {
        case Elision::host:
            return cg::elidedHost(text(), fontMetrics(), width);
        case Elision::path:
            return cg::elidedPath(text(), fontMetrics(), width);
        default:
            return fontMetrics().elidedText(text(), Qt::ElideRight, width);
    }
}

namespace {

// Only lowers the hint, so a short host keeps its natural width. With an average character of 7
// and no margins, the cap is 48 * 7 = 336, and 168 for the minimum.
QSize boundedForHost(QSize hint, const CGLabel& label, int characters) {
    if (label.elision() != CGLabel::Elision::host || label.wordWrap()) return hint;
    const QMargins margins = label.contentsMargins();
    const int widest =
        characters * label.fontMetrics().averageCharWidth() + margins.left() + margins.right() + 2 * label.margin();
    hint.setWidth(std::min(hint.width(), widest));
    return hint;
}

}  // namespace

QSize CGLabel::sizeHint() const { return boundedForHost(QLabel::sizeHint(), *this, kHostCharacters); }

QSize CGLabel::minimumSizeHint() const { return boundedForHost(QLabel::minimumSizeHint(), *this, kHostCharacters / 2); }

bool CGLabel::event(QEvent* event) {
    // A tooltip set by the owner takes precedence. Otherwise a host gets one even when it fits, a
    // path only when it was shortened.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && !text().isEmpty()) {
        const QPoint at = static_cast<QHelpEvent*>(event)->globalPos();
        if (elision_ == Elision::host) {
            QToolTip::showText(at, cg::hostToolTip(text()), this);
            return true;
        }
        if (elision_ == Elision::path && shownText() != text()) {
            QToolTip::showText(at, text(), this);
            return true;
        }
    }
    return QLabel::event(event);
}

void CGLabel::paintEvent(QPaintEvent* event) {
    const QColor wanted = cg::color(colour_, this);
    if (elision_ != Elision::none && !wordWrap()) {
        const QRect area = contentsRect();
        const QString shown = shownText();
        if (shown != text()) {
            QPainter painter(this);
            painter.setFont(font());
            painter.setPen(wanted);
            painter.drawText(area, static_cast<int>(alignment().toInt()), shown);
            return;
        }
    }
    // QLabel takes its text colour from the palette. Setting the palette asks for another repaint,
    // so it is done only on a difference; the next paint finds the colours equal.
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette changed = palette();
        changed.setColor(QPalette::WindowText, wanted);
        changed.setColor(QPalette::Text, wanted);
        setPalette(changed);
    }
    QLabel::paintEvent(event);
}

}  // namespace corvagate
