#pragma once

#include <QWidget>

class QVBoxLayout;

namespace corvagate {

// A raised card around a column of content: full width, content at the leading edge 14 apart,
// 20 of padding, radius 12 with a hairline border.
class CGCard : public QWidget {
public:
    explicit CGCard(QWidget* parent = nullptr);

    // A child that asks for all the width gets it; others keep their own width at the leading edge.
    void addContent(QWidget* child);
    QVBoxLayout* contentLayout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
};

// Adds to a column at the leading edge unless the child expands horizontally.
void addLeading(QVBoxLayout* layout, QWidget* child);

}  // namespace corvagate
