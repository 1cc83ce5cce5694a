#pragma once

#include <string>

#include <QColor>
#include <QImage>
#include <QWidget>

#include "design-system/Palette.hpp"

namespace corvagate::testing {

// The one QApplication of the test program (offscreen platform), made on first use.
void ensureApplication();

// A page in the background colour that lays the component out at a fixed width.
class Page : public QWidget {
public:
    explicit Page(QWidget* content, int width, bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The widget drawn as it would be on screen, at one pixel per point.
QImage render(QWidget* widget);
// Writes the picture under the build tree's artefacts for review (the test program's own
// CORVAGATE_ARTEFACT_DIR); never compared.
#ifdef CORVAGATE_ARTEFACT_DIR
void keepArtefact(const QImage& image, const std::string& name, const std::string& directory = CORVAGATE_ARTEFACT_DIR);
// The widget shown on the offscreen screen, so that its layouts settle as in a window, then drawn.
void keepArtefact(QWidget& widget, const std::string& name, const std::string& directory = CORVAGATE_ARTEFACT_DIR);
#else
void keepArtefact(const QImage& image, const std::string& name, const std::string& directory);
void keepArtefact(QWidget& widget, const std::string& name, const std::string& directory);
#endif

// The window shown and made the active one, so that its widgets can take keyboard focus.
void activate(QWidget& window);
// A key pressed and released as a keyboard would: to the focused widget, else the active window.
void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// Channels within a small tolerance (antialiasing and 8-bit rounding).
bool near(QColor actual, QColor expected, int tolerance = 3);
// The colour `over` painted on `under` (both opaque results).
QColor blend(const CGRgba& over, const CGRgba& under);
QColor opaque(const CGRgba& colour);
// WCAG's contrast ratio of two colours, from their relative luminance: 1 to 21.
double contrastRatio(QColor a, QColor b);

}  // namespace corvagate::testing
