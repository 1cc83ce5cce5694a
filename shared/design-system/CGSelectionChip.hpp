#pragma once

#include <functional>

#include <QAbstractButton>

namespace corvagate {

// A full-width option. The caller owns the selection; a click only runs the action.
class CGSelectionChip : public QAbstractButton {
public:
    CGSelectionChip(const QString& title, bool isSelected, std::function<void()> action, QWidget* parent = nullptr);

    void setSelected(bool isSelected);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_;
};

}  // namespace corvagate
