/*
 * Lays out a settings section: a column holds the optional caption and a painted box, and rows
 * stack inside that box in the order addRow() receives them. A settings row pairs a label with a
 * value that takes the remaining width and wraps. The box looks its colours up while painting, so
 * an appearance change needs just a repaint.
 */
#include "design-system/CGSettingsGroup.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "design-system/CGLabel.hpp"
#include "design-system/CGShapes.hpp"
#include "design-system/CGTheme.hpp"
#include "design-system/CGViewParts.hpp"

namespace corvagate {

namespace {

class SettingsBox final : public QWidget {
public:
    explicit SettingsBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Corners of radius 10 reach 12.8 pixels along each edge (10 x 1.28), so a box less than
        // 25.6 pixels high or wide falls back to circular arcs.
        cg::paintSurface(painter, rect(), 10, cg::color(Color::cgElevated(), this), cg::color(Color::cgBorder(), this));
    }
};

}  // namespace

// box_ is declared before rows_, so it exists when rows_ is made its layout; the declaration order
// must stay.
CGSettingsGroup::CGSettingsGroup(std::optional<QString> title, QWidget* parent)
    : QWidget(parent), box_(new SettingsBox(this)), rows_(new QVBoxLayout(box_)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (title) {
        caption_ = new CGLabel(title->toUpper(), Font::cgMicro(), Color::cgText3(), this);
        caption_->setFontSpec(Font::cgMicro(), 0.8);
        // An empty caption still keeps its line.
        caption_->setMinimumHeight(caption_->fontMetrics().height());
        column->addWidget(caption_);
    }
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addWidget(box_);
}

void CGSettingsGroup::addRow(QWidget* row) { rows_->addWidget(row); }

CGSettingsRow::CGSettingsRow(const QString& label, const QString& value, QWidget* parent)
    : QWidget(parent),
      label_(new CGLabel(label, Font::cgBody(), Color::cgText1(), this)),
      value_(new cg::WrappingLabel(value.toStdString(), Font::cgBody(), Color::cgText2(),
                                   cg::WrappingLabel::anyNumberOfLines, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    // The value takes the rest of the row and keeps its text at the right edge: the space
    // between the two is the flexible space.
    value_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    row->addWidget(value_, 1, Qt::AlignVCenter);
}

// Defined here because the conversion to CGLabel needs the full WrappingLabel type, which the
// header just forward-declares.
CGLabel* CGSettingsRow::valueText() const { return value_; }

void CGSettingsRow::setValue(const QString& value) {
    if (value_->text() != value) value_->setText(value);
}

}  // namespace corvagate
