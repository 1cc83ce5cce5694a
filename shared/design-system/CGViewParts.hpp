#pragma once

// Small pieces the windowed programs' views share: a band filled with a palette colour, the one-point rule
// between regions, rows of a name and its values, and labels in the design system's fonts and
// colours.

#include <initializer_list>
#include <string>

#include <QFontMetrics>
#include <QString>
#include <QWidget>

#include "design-system/CGLabel.hpp"
#include "design-system/Palette.hpp"

namespace corvagate::cg {

class FilledBox : public QWidget {
public:
    explicit FilledBox(const AdaptiveColor& fill, QWidget* parent = nullptr, double cornerRadius = 0)
        : QWidget(parent), fill_(fill), cornerRadius_(cornerRadius) {}
    void setFill(const AdaptiveColor& fill);
    const AdaptiveColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AdaptiveColor fill_;
    double cornerRadius_;
};

// A system symbol in a square of the given side, tinted with a palette colour.
class SymbolBox : public QWidget {
public:
    SymbolBox(std::string symbol, double side, const AdaptiveColor& colour, QWidget* parent = nullptr);
    void setSymbol(std::string symbol, const AdaptiveColor& colour);
    const std::string& symbol() const { return symbol_; }
    const AdaptiveColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    AdaptiveColor colour_;
};

// A label that wraps onto at most `maximumLines` lines (any number with `anyNumberOfLines`) and
// grows to the lines it needs: layouts in a scroll area do not ask a wrapping label for its height
// at the width it was given, and squeeze it below its lines when the page is short.
class WrappingLabel : public CGLabel {
public:
    static constexpr int anyNumberOfLines = 0;

    WrappingLabel(const std::string& text, const FontSpec& font, const AdaptiveColor& colour, int maximumLines,
                  QWidget* parent = nullptr);
    void setText(const QString& text);
    // A word wider than a line, which wrapping cannot break (a host has no place to), gives way in its
    // middle instead of being cut anywhere: by elidedPath where it holds a "/" (its file name stays
    // whole), else by elidedHost. The whole text is then the tooltip.
    void setElidesLongWords(bool elides);
    const QString& wholeText() const { return whole_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showText();
    void fitHeight();
    int maximumLines_;
    bool elidesLongWords_ = false;
    QString whole_;
};

// A full-width rule one point high in the border colour.
QWidget* hairline(QWidget* parent = nullptr);

// One line: `leading` at the left edge, `trailing` pushed to the right edge, each placed with
// `alignment` and the trailing ones given `trailingStretch`. The row takes the whole width, also
// in a container that aligns its content to the left.
QWidget* splitRow(QWidget* leading, std::initializer_list<QWidget*> trailing, QWidget* parent,
                  Qt::Alignment alignment = {}, int trailingStretch = 0);

CGLabel* label(const std::string& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent = nullptr);
// A value the user can select and copy.
CGLabel* selectableLabel(const std::string& text, const FontSpec& font, const AdaptiveColor& colour,
                         QWidget* parent = nullptr);
// One line: a text that does not fit ends in an ellipsis instead of widening the window.
void keepOnOneLine(CGLabel* label);
// keepOnOneLine for a text that names a host: elided by elidedHost, the whole text in its tooltip.
void keepHostOnOneLine(CGLabel* label);
// A one-line label for a text that names a host: as wide as the text up to
// CGLabel::kHostCharacters where the row has room, elided by elidedHost where not, the whole text
// in its tooltip.
CGLabel* hostLabel(const std::string& text, const FontSpec& font, const AdaptiveColor& colour,
                   QWidget* parent = nullptr);

// A text naming a host (a host name, "host:port", or a sentence that ends in one) that is wider than
// `width` gives way in the middle: the last labels, which say whose host it is, and the port always
// show, then as much of the start as room allows. A host can be 253 characters long, and the one
// that pads a trusted name in front of its own must not read as the trusted one.
QString elidedHost(const QString& text, const QFontMetrics& metrics, int width);
// A file's path wider than `width` gives way in its middle: the file name (from the last "/") always
// shows, after as much of the start as room allows; a name wider than `width` keeps its end.
QString elidedPath(const QString& text, const QFontMetrics& metrics, int width);
// The whole text for a tooltip, in lines a screen holds: a host has no place to break at, and a
// tooltip wider than the screen is cut.
QString hostToolTip(const QString& text);

}  // namespace corvagate::cg
