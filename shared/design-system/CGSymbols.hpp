#pragma once

// The system symbols the windowed programs name, drawn for this project as SVGs (symbols/*.svg,
// compiled in as Qt resources) and tinted when painted.

#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace corvagate::cg {

bool hasSymbol(std::string_view name);
std::vector<std::string> symbolNames();

// The symbol fitted into the square of the given side, tinted; an unknown name yields a null pixmap.
QPixmap symbolPixmap(std::string_view name, double side, const QColor& tint, double devicePixelRatio = 1.0);
// Centred in the rectangle, rotated about its centre by the given degrees (clockwise).
void paintSymbol(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& tint,
                 double rotationDegrees = 0);

}  // namespace corvagate::cg
