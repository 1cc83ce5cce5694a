#include "CorvaGate/app/AlertTitle.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace corvagate {

int alertWidthForTitle(const QMessageBox& box) {
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int title = QFontMetrics(font).horizontalAdvance(box.windowTitle());
    return title * 5 / 4 + alertTitleBarAllowance;
}

// The box sets its own fixed size from its layout each time it shows, so the width goes into the
// layout, as a row of its own across every column.
void keepAlertTitleWhole(QMessageBox& box) {
    const int width = alertWidthForTitle(box);
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        box.setMinimumWidth(width);
        return;
    }
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

}  // namespace corvagate
