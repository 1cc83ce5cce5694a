#pragma once

#include <functional>
#include <string>

#include <QAbstractButton>

namespace corvagate {

// One row of the main window's sidebar. The caller owns the selection: a click only runs the
// action, and the look changes when the caller passes a new selection.
class CGSidebarButton : public QAbstractButton {
public:
    CGSidebarButton(const QString& title, std::string icon, bool isSelected, std::function<void()> action,
                    QWidget* parent = nullptr);

    void setSelected(bool isSelected);
    bool isSelected() const { return selected_; }
    bool isHovered() const { return hovered_; }
    const std::string& icon() const { return icon_; }

    QSize sizeHint() const override;
    // The selection bar and the row's fill, for those who check their colours.
    QRectF selectionBarRect() const;
    QRectF rowRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string icon_;
    bool selected_;
    bool hovered_ = false;
};

}  // namespace corvagate
