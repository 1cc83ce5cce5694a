/*
 * Stacks children in one padded column over a painted surface; addLeading is shared with
 * CGSection, so both columns align alike.
 */
#include "design-system/CGCard.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include "design-system/CGShapes.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate {

void addLeading(QVBoxLayout* layout, QWidget* child) {
    const bool expands = (child->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag) != 0;
    // An empty alignment lets the layout stretch the child over the column; AlignLeft would hold
    // it to its hinted width.
    layout->addWidget(child, 0, expands ? Qt::Alignment() : Qt::AlignLeft);
}

CGCard::CGCard(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setSpacing(14);
    layout_->setContentsMargins(20, 20, 20, 20);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void CGCard::addContent(QWidget* child) { addLeading(layout_, child); }

void CGCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    cg::paintSurface(painter, rect(), 12, cg::color(Color::cgElevated(), this), cg::color(Color::cgBorder(), this));
}

}  // namespace corvagate
