#pragma once

#include <QString>
#include <QWidget>

#include "design-system/Palette.hpp"

namespace corvagate {

// A faint capsule in the state's colour with a glowing dot and the label in that colour.
class CGStatusPill : public QWidget {
public:
    CGStatusPill(const QString& text, const AdaptiveColor& colour, QWidget* parent = nullptr);

    void setText(const QString& text);
    void setColor(const AdaptiveColor& colour);
    const QString& text() const { return text_; }
    const AdaptiveColor& color() const { return colour_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Where the dot's centre is drawn, for those who check its colour.
    QPointF dotCenter() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    AdaptiveColor colour_;
};

}  // namespace corvagate
