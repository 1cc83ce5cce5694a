#pragma once

// Rounded rectangles with continuous corners: the curvature eases into the straight edge instead
// of meeting it at a circular arc's tangent point, so the corner begins further along the edge.

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace corvagate::cg {

QPainterPath continuousRoundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// Fill (when visible) and a hairline stroke centred on the shape's edge, inset so it stays inside.
void paintSurface(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& stroke,
                  double lineWidth = 1.0);

}  // namespace corvagate::cg
