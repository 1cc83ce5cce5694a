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
    // A one-line text wider than the label ends in an ellipsis instead of being cut off.
    void setElidesText(bool elides);
    bool elidesText() const { return elides_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AdaptiveColor colour_;
    bool elides_ = false;
};

}  // namespace corvagate
