#include "packaging/icon/AppIcon.hpp"

#include <cmath>

#include <QPainter>
#include <QPixmap>

#include "design-system/CGSymbols.hpp"
#include "design-system/CGTheme.hpp"

namespace corvagate {

QImage appIcon(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A sixteenth of the side stays free around the square, as the desktop's other icons leave it.
    const double margin = side / 16.0;
    const QRectF square(margin, margin, side - 2 * margin, side - 2 * margin);
    painter.setPen(Qt::NoPen);
    painter.setBrush(cg::toQColor(Color::cgAccent().resolved(false)));
    painter.drawRoundedRect(square, square.width() * 0.22, square.width() * 0.22);
    // Small icons give the shield more of the square, so that its outline stays a pixel wide; whole
    // pixels on both sides of it keep its edges from being smeared across two.
    const double wanted = side <= 24 ? side * 0.75 : square.width() * 0.64;
    const int symbol = static_cast<int>(std::lround((wanted - side % 2) / 2)) * 2 + side % 2;
    const int origin = (side - symbol) / 2;
    cg::paintSymbol(painter, "shield.lefthalf.filled", QRectF(origin, origin, symbol, symbol), Qt::white);
    return image;
}

QIcon appWindowIcon() {
    QIcon icon;
    for (const int side : appIconSizes) icon.addPixmap(QPixmap::fromImage(appIcon(side)));
    return icon;
}

}  // namespace corvagate
