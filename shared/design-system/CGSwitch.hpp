#pragma once

// An on/off switch of the small control size: a capsule track filled with the tint while on, the
// sunken fill with a hairline while off, and a white knob at the end that says which. Checkable:
// a click toggles it and emits toggled(); setChecked() from the owner emits nothing new to act on.

#include <QAbstractButton>

namespace corvagate {

class CGSwitch : public QAbstractButton {
public:
    static constexpr int kTrackWidth = 32;
    static constexpr int kTrackHeight = 18;

    explicit CGSwitch(const QString& accessibleName = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // The knob's rectangle, for those who check where it is.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvagate
