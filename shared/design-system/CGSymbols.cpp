/*
 * Turns a symbol's name into the path of an SVG resource, renders it at the target's pixel density
 * and recolours it. paintSymbol() builds on symbolPixmap(), which renders afresh on each call and
 * returns a null pixmap if the drawing does not load or the side is not positive; in that case
 * nothing is painted.
 */
#include "design-system/CGSymbols.hpp"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace corvagate::cg {

namespace {

const QString kResourceDirectory = QStringLiteral(":/corvagate/symbols/");

// The view need not end in a null character, so its length is passed along.
QString resourcePath(std::string_view name) {
    return kResourceDirectory + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".svg");
}

}  // namespace

bool hasSymbol(std::string_view name) { return !name.empty() && QFile::exists(resourcePath(name)); }

std::vector<std::string> symbolNames() {
    std::vector<std::string> names;
    for (const QString& file : QDir(kResourceDirectory).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name)) {
        names.push_back(file.chopped(4).toStdString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

QPixmap symbolPixmap(std::string_view name, double side, const QColor& tint, double devicePixelRatio) {
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid() || side <= 0) return {};
    // Rounded up so the image is not coarser than the device: a side of 14 at a ratio of 1.25
    // gives 17.5, hence 18 pixels.
    const int pixels = std::max(1, static_cast<int>(std::ceil(side * devicePixelRatio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the image is converted to a pixmap.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // Keep the drawing's coverage, take the colour from the tint.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

void paintSymbol(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& tint,
                 double rotationDegrees) {
    const double side = std::min(rect.width(), rect.height());
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbolPixmap(name, side, tint, ratio);
    if (pixmap.isNull()) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.translate(rect.center());
    painter.rotate(rotationDegrees);
    // The source rectangle counts the pixmap's own pixels; scaling it to the side absorbs the
    // rounding up.
    painter.drawPixmap(QRectF(-side / 2, -side / 2, side, side), pixmap, QRectF(pixmap.rect()));
    painter.restore();
}

}  // namespace corvagate::cg
