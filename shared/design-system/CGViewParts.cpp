#include "design-system/CGViewParts.hpp"

#include <algorithm>
#include <utility>

#include <QHBoxLayout>
#include <QPainter>

#include "design-system/CGShapes.hpp"
#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate::cg {

void FilledBox::setFill(const AdaptiveColor& fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void FilledBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, cornerRadius_ > 0);
    painter.fillPath(cg::continuousRoundedRect(rect(), cornerRadius_), cg::color(fill_, this));
}

SymbolBox::SymbolBox(std::string symbol, double side, const AdaptiveColor& colour, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), colour_(colour) {
    setFixedSize(static_cast<int>(side), static_cast<int>(side));
}

void SymbolBox::setSymbol(std::string symbol, const AdaptiveColor& colour) {
    if (symbol == symbol_ && colour == colour_) return;
    symbol_ = std::move(symbol);
    colour_ = colour;
    update();
}

void SymbolBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSymbol(painter, symbol_, rect(), color(colour_, this));
}

WrappingLabel::WrappingLabel(const std::string& text, const FontSpec& font, const AdaptiveColor& colour,
                             int maximumLines, QWidget* parent)
    : CGLabel(QString::fromStdString(text), font, colour, parent), maximumLines_(maximumLines) {
    setWordWrap(true);
    // Cut at the last line it may use, the first lines show.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    fitHeight();
}

void WrappingLabel::setText(const QString& text) {
    CGLabel::setText(text);
    fitHeight();
}

void WrappingLabel::resizeEvent(QResizeEvent* event) {
    CGLabel::resizeEvent(event);
    fitHeight();
}

void WrappingLabel::fitHeight() {
    const int line = fontMetrics().lineSpacing();
    // A label's height for a width is never below its minimum height: without this reset, a label
    // once fitted to more lines would never shrink back.
    if (width() > 0) setMinimumHeight(0);
    const int wanted = width() > 0 ? heightForWidth(width()) : line;
    const int height = maximumLines_ > 0 ? std::clamp(wanted, line, maximumLines_ * line) : std::max(wanted, line);
    if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

QWidget* hairline(QWidget* parent) {
    auto* rule = new FilledBox(Color::cgBorder(), parent);
    rule->setFixedHeight(1);
    rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return rule;
}

QWidget* splitRow(QWidget* leading, std::initializer_list<QWidget*> trailing, QWidget* parent, Qt::Alignment alignment,
                  int trailingStretch) {
    auto* row = new QWidget(parent);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(leading, 0, alignment);
    layout->addStretch(1);
    for (QWidget* widget : trailing) layout->addWidget(widget, trailingStretch, alignment);
    return row;
}

CGLabel* label(const std::string& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent) {
    return new CGLabel(QString::fromStdString(text), font, colour, parent);
}

CGLabel* selectableLabel(const std::string& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent) {
    auto* result = label(text, font, colour, parent);
    result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return result;
}

void keepOnOneLine(CGLabel* label) {
    label->setWordWrap(false);
    label->setElidesText(true);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

}  // namespace corvagate::cg
