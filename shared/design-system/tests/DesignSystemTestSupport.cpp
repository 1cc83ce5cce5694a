/*
 * Lets tests run real widgets without a display and check what they paint. A test first calls
 * ensureApplication, then lays a component out in a Page, takes its picture with render and reads
 * colours from the pixels. Key presses need a focused widget or an active window, which activate
 * provides. The colour functions at the end work on plain values.
 */
#include "DesignSystemTestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "design-system/CGTheme.hpp"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace corvagate::testing {

void ensureApplication() {
    if (QApplication::instance() != nullptr) return;
    // The final 0 keeps a platform already set in the environment. The variable has to be in place
    // before the constructor below reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication holds on to argc by reference and to the argv array, so both must live as long
    // as it does.
    static int argc = 1;
    static char name[] = "corvagate_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

Page::Page(QWidget* content, int width, bool dark) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding content reparents it to the page, which then deletes it.
    layout->addWidget(content);
    cg::setAppearance(this, dark);
    setFixedWidth(width);
    // Comes after the fixed width so that the height fits the content at that width.
    adjustSize();
}

void Page::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), cg::color(Color::cgBg(), this));
}

QImage render(QWidget* widget) {
    widget->ensurePolished();
    widget->adjustSize();
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

void keepArtefact(const QImage& image, const std::string& name, const std::string& directory) {
    std::filesystem::create_directories(directory);
    image.save(QString::fromStdString((std::filesystem::path(directory) / (name + ".png")).string()));
}

void keepArtefact(QWidget& widget, const std::string& name, const std::string& directory) {
    widget.show();
    // Handling events can post new ones, such as layout requests, so several rounds run.
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    keepArtefact(widget.grab().toImage(), name, directory);
}

void activate(QWidget& window) {
    window.show();
    window.activateWindow();
    for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
}

void pressKey(int key, Qt::KeyboardModifiers modifiers) {
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    // The press may move the focus or close the window: the release goes where keys go then.
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) target = QApplication::activeWindow();
        // Also skips the release when the press left no window to take it.
        if (target == nullptr) return;
        QKeyEvent event(type, key, modifiers, text);
        QCoreApplication::sendEvent(target, &event);
    }
}

bool near(QColor actual, QColor expected, int tolerance) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// The alpha of under is ignored: black at 0.08 over 0.96 gives 0 * 0.08 + 0.96 * 0.92 = 0.88 a
// channel.
QColor blend(const CGRgba& over, const CGRgba& under) {
    const double a = over.alpha;
    return QColor::fromRgbF(static_cast<float>(over.red * a + under.red * (1 - a)),
                            static_cast<float>(over.green * a + under.green * (1 - a)),
                            static_cast<float>(over.blue * a + under.blue * (1 - a)));
}

// Blending a colour with itself gives back its own channels whatever its alpha, now fully opaque.
QColor opaque(const CGRgba& colour) { return blend(colour, colour); }

double contrastRatio(QColor a, QColor b) {
    const auto luminance = [](QColor c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double first = luminance(a);
    const double second = luminance(b);
    // White and black give 1.05 / 0.05 = 21 in either order, equal colours 1.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

}  // namespace corvagate::testing
