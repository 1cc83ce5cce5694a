#include "design-system/CGShapes.hpp"

#include <algorithm>

#include <QPainter>
#include <QPen>

namespace corvagate::cg {

namespace {

// One cubic per corner, starting this many radii along each edge, with its control points this
// many radii from the corner: close to a circular arc of the same radius at the corner's middle,
// without the arc's abrupt change of curvature where it meets the edge.
constexpr double kCornerExtent = 1.28;
constexpr double kControlOffset = 0.28;

}  // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double half = std::min(rect.width(), rect.height()) / 2;
    if (radius <= 0) {
        path.addRect(rect);
        return path;
    }
    if (radius * kCornerExtent > half) {
        const double r = std::min(radius, half);
        path.addRoundedRect(rect, r, r);
        return path;
    }
    const double e = radius * kCornerExtent;
    const double c = radius * kControlOffset;
    const double l = rect.left();
    const double t = rect.top();
    const double r = rect.right();
    const double b = rect.bottom();
    path.moveTo(l + e, t);
    path.lineTo(r - e, t);
    path.cubicTo(r - c, t, r, t + c, r, t + e);
    path.lineTo(r, b - e);
    path.cubicTo(r, b - c, r - c, b, r - e, b);
    path.lineTo(l + e, b);
    path.cubicTo(l + c, b, l, b - c, l, b - e);
    path.lineTo(l, t + e);
    path.cubicTo(l, t + c, l + c, t, l + e, t);
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    const double r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

void paintSurface(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& stroke,
                  double lineWidth) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (fill.alpha() > 0) painter.fillPath(continuousRoundedRect(rect, radius), fill);
    if (stroke.alpha() > 0 && lineWidth > 0) {
        const double inset = lineWidth / 2;
        QPen pen(stroke, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(
            continuousRoundedRect(rect.adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset)));
    }
    painter.restore();
}

}  // namespace corvagate::cg
