#include "design-system/CGLabel.hpp"

#include <QPainter>
#include <QPalette>

#include "design-system/CGTheme.hpp"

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

void CGLabel::setElidesText(bool elides) {
    elides_ = elides;
    update();
}

void CGLabel::paintEvent(QPaintEvent* event) {
    const QColor wanted = cg::color(colour_, this);
    if (elides_ && !wordWrap()) {
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        if (shown != text()) {
            QPainter painter(this);
            painter.setFont(font());
            painter.setPen(wanted);
            painter.drawText(area, static_cast<int>(alignment().toInt()), shown);
            return;
        }
    }
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette changed = palette();
        changed.setColor(QPalette::WindowText, wanted);
        changed.setColor(QPalette::Text, wanted);
        setPalette(changed);
    }
    QLabel::paintEvent(event);
}

}  // namespace corvagate
