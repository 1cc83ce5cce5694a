#pragma once

// Text in a palette colour and a font of the scale. The colour is resolved each time the label
// paints, so it follows the appearance without being rebuilt.

#include <QLabel>

#include "design-system/Palette.hpp"

namespace corvagate {

class CGLabel : public QLabel {
public:
    CGLabel(const QString& text, const FontSpec& font, const AdaptiveColor& colour, QWidget* parent = nullptr);

    void setTextColor(const AdaptiveColor& colour);
    const AdaptiveColor& textColor() const { return colour_; }
    void setFontSpec(const FontSpec& font, double letterSpacing = 0);
    // How a one-line text wider than the label gives way instead of being cut off: at its end, as a
    // host (cg::elidedHost) or as a file's path (cg::elidedPath), whose whole text the label's
    // tooltip then shows. A host label asks for the room of its text up to kHostCharacters and makes
    // do with half that: a longer host elides rather than widen the window.
    enum class Elision { none, end, host, path };
    static constexpr int kHostCharacters = 48;
    void setElision(Elision elision);
    Elision elision() const { return elision_; }
    // The text as the label draws it at its present width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    AdaptiveColor colour_;
    Elision elision_ = Elision::none;
};

}  // namespace corvagate
