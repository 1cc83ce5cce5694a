/*
 * Supplies small parts that views are built from: filled and symbol boxes, a label that wraps and
 * fits its height, factories for rows and labels, and shortening for hosts and paths. The wrapping
 * label keeps the whole text aside; when the text, the width or the option changes, it first
 * derives the shown text and then measures the height. elidedHost() and elidedPath() measure with
 * the given font metrics and search the grapheme boundaries for the longest part that fits.
 */
#include "design-system/CGViewParts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QHBoxLayout>
#include <QPainter>
#include <QStringList>
#include <QTextBoundaryFinder>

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
    : CGLabel(QString::fromStdString(text), font, colour, parent),
      maximumLines_(maximumLines),
      whole_(QString::fromStdString(text)) {
    setWordWrap(true);
    // Cut at the last line it may use, the first lines show.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The layout ignores the text's own width, so a long text wraps instead of widening its
    // container.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    fitHeight();
}

void WrappingLabel::setText(const QString& text) {
    whole_ = text;
    showText();
    fitHeight();
}

void WrappingLabel::setElidesLongWords(bool elides) {
    elidesLongWords_ = elides;
    showText();
    fitHeight();
}

void WrappingLabel::showText() {
    QString shown = whole_;
    // Until a layout or a caller sizes it, the label has Qt's default size, which is no line's width.
    const int line = testAttribute(Qt::WA_Resized) ? contentsRect().width() : 0;
    if (elidesLongWords_ && line > 0) {
        // Splitting keeps empty parts, so runs of spaces survive the join.
        QStringList words = whole_.split(u' ');
        for (QString& word : words)
            word = word.contains(u'/') ? elidedPath(word, fontMetrics(), line) : elidedHost(word, fontMetrics(), line);
        shown = words.join(u' ');
    }
    // The base class is named outright: this class's own setText() would store the shortened text
    // as the whole one and come back here.
    if (shown != text()) CGLabel::setText(shown);
    if (elidesLongWords_) setToolTip(shown == whole_ ? QString() : hostToolTip(whole_));
}

void WrappingLabel::resizeEvent(QResizeEvent* event) {
    CGLabel::resizeEvent(event);
    // A new width changes which words are shortened, and so perhaps the number of lines; the
    // height comes last.
    showText();
    fitHeight();
}

void WrappingLabel::fitHeight() {
    const int line = fontMetrics().lineSpacing();
    // A label's height for a width is never below its minimum height: without this reset, a label
    // once fitted to more lines would never shrink back.
    if (width() > 0) setMinimumHeight(0);
    // With lines of 16 pixels and a maximum of 3, a wanted height of 80 is held to 48. A maximum
    // of zero or less sets no upper limit.
    const int wanted = width() > 0 ? heightForWidth(width()) : line;
    const int height = maximumLines_ > 0 ? std::clamp(wanted, line, maximumLines_ * line) : std::max(wanted, line);
    // The reset above leaves the minimum at zero, so it has to be restored even if the height
    // stays the same. Fixing an unchanged height causes no further resize, which ends the chain
    // from resizeEvent().
    if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

QWidget* hairline(QWidget* parent) {
    auto* rule = new FilledBox(Color::cgBorder(), parent);
    rule->setFixedHeight(1);
    rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return rule;
}

// With a trailing stretch of 0 the spare width goes to the spacer; with 1, a single trailing
// widget shares it evenly by stretch. The layout makes the given widgets children of the new row.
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
    label->setElision(CGLabel::Elision::end);
    // A zero minimum and an ignored width let the layout make the label narrower than its text,
    // which is when the elision applies.
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void keepHostOnOneLine(CGLabel* label) {
    keepOnOneLine(label);
    // Has to follow the call above, which sets elision at the end.
    label->setElision(CGLabel::Elision::host);
}

CGLabel* hostLabel(const std::string& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent) {
    auto* result = label(text, font, colour, parent);
    result->setWordWrap(false);
    result->setElision(CGLabel::Elision::host);
    return result;
}

namespace {

// Where the host's last two labels begin: after the dot before its last dot, or after the space
// before them in a sentence. The host ends before a ":port".
qsizetype ownerStart(const QString& text) {
    // In "one.two.three.four:80" the digits after the colon move the end to 18. The last dot is at
    // 13 and the one before it at 7, so the result is 8 and the tail reads "three.four:80". A host
    // with one dot and no space before it gives 0.
    qsizetype end = text.size();
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon >= 0 && colon + 1 < text.size() &&
        std::all_of(text.begin() + colon + 1, text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        end = colon;
    }
    // QString counts a negative start from the end of the text, so here it means not found
    // instead.
    const auto before = [&](QChar c, qsizetype at) { return at < 0 ? qsizetype{-1} : text.lastIndexOf(c, at); };
    const qsizetype lastDot = before(u'.', end - 1);
    const qsizetype dot = lastDot <= 0 ? qsizetype{-1} : before(u'.', lastDot - 1);
    const qsizetype space = before(u' ', end - 1);
    return std::max(dot, space) + 1;
}

std::vector<qsizetype> graphemeBoundaries(const QString& text) {
    std::vector<qsizetype> cuts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) cuts.push_back(at);
    return cuts;
}

}  // namespace

QString elidedHost(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis(QChar(0x2026));
    const int room = width - metrics.horizontalAdvance(ellipsis);
    if (room < 0) return {};
    const std::vector<qsizetype> cuts = graphemeBoundaries(text);
    const auto tailWidth = [&](qsizetype from) { return metrics.horizontalAdvance(text.mid(from)); };
    const auto headWidth = [&](qsizetype to) { return metrics.horizontalAdvance(text.left(to)); };
    // The last cut is the text's end, whose empty tail always fits.
    const auto firstTailWithin = [&](int budget) {
        // Tails get narrower as the cut moves right, so a binary search finds the longest one
        // within the budget.
        return *std::partition_point(cuts.begin(), cuts.end(), [&](qsizetype at) { return tailWidth(at) > budget; });
    };
    const qsizetype owner = ownerStart(text);
    const int ownerWidth = tailWidth(owner);
    // If even the last two labels do not fit, their end is kept and everything before it is
    // dropped.
    if (ownerWidth > room) return ellipsis + text.mid(firstTailWithin(room));
    // The last two labels stay whole, and the tail may grow to half the room. With a room of 90
    // and an owner of 40, the tail may take 45 and the head gets the rest; with an owner of 60,
    // the tail is the owner alone and the head gets 30.
    const qsizetype tail = std::min(owner, firstTailWithin(std::max(ownerWidth, room / 2)));
    const int headRoom = room - tailWidth(tail);
    auto head = std::partition_point(cuts.begin(), cuts.end(), [&](qsizetype at) { return headWidth(at) <= headRoom; });
    // The first cut is the start, whose empty head always fits.
    --head;
    QString shown = text.left(std::min(*head, tail)) + ellipsis + text.mid(tail);
    // Kerning across the ellipsis can add a pixel.
    while (metrics.horizontalAdvance(shown) > width && head != cuts.begin()) {
        --head;
        shown = text.left(std::min(*head, tail)) + ellipsis + text.mid(tail);
    }
    return shown;
}

QString elidedPath(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis(QChar(0x2026));
    const qsizetype slash = text.lastIndexOf(u'/');
    const QString name = slash < 0 ? text : text.mid(slash);
    // The name, with its leading slash, comes first and the folders get what remains: at a width
    // of 100, an ellipsis of 10 and a name of 60 leave 30.
    const int room = width - metrics.horizontalAdvance(ellipsis) - metrics.horizontalAdvance(name);
    // A name wider than the row keeps its end, which says what kind of file it is.
    if (room < 0) return metrics.elidedText(name, Qt::ElideLeft, width);
    const std::vector<qsizetype> cuts = graphemeBoundaries(text.left(std::max<qsizetype>(slash, 0)));
    auto head = std::partition_point(cuts.begin(), cuts.end(),
                                     [&](qsizetype at) { return metrics.horizontalAdvance(text.left(at)) <= room; });
    // The first cut is the start, whose empty head always fits.
    --head;
    QString shown = text.left(*head) + ellipsis + name;
    // Kerning across the ellipsis can add a pixel.
    while (metrics.horizontalAdvance(shown) > width && head != cuts.begin()) {
        --head;
        shown = text.left(*head) + ellipsis + name;
    }
    return shown;
}

QString hostToolTip(const QString& text) {
    constexpr qsizetype kLine = 64;  // a DNS label is at most 63 characters
    QStringList lines;
    QString line;
    for (qsizetype from = 0; from < text.size();) {
        const qsizetype dot = text.indexOf(u'.', from);
        const qsizetype to = dot < 0 ? text.size() : dot + 1;
        QString piece = text.mid(from, to - from);
        from = to;
        // Three pieces of 30 characters give a line of 60 and a line of 30, as 90 would exceed 64.
        // A piece over 64 also flushes the line here, so the chunks cut below stay in order.
        if (!line.isEmpty() && line.size() + piece.size() > kLine) lines << std::exchange(line, {});
        while (piece.size() > kLine) {
            // If the 64th unit is the first half of a surrogate pair, the cut moves back by one to
            // keep the pair together.
            const qsizetype cut = piece.at(kLine - 1).isHighSurrogate() ? kLine - 1 : kLine;
            lines << piece.left(cut);
            piece.remove(0, cut);
        }
        line += piece;
    }
    if (!line.isEmpty()) lines << line;
    return lines.join(u'\n');
}

}  // namespace corvagate::cg
