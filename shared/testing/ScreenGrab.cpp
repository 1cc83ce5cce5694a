// Photographs a rectangle of the X display named by $DISPLAY into a PNG, for the program test's
// reviewable artefact: corvagate_screen_grab <out.png> <x> <y> <width> <height>.
// A window that was just mapped may not have painted yet, so the grab is repeated until the
// rectangle shows more than one colour, for at most a generous while. Exits 0 once saved.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

namespace {

bool showsSomething(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            if (image.pixel(x, y) != first) return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <out.png> <x> <y> <width> <height>\n", argv[0]);
        return 2;
    }
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "no screen\n");
        return 1;
    }
    const int x = std::atoi(argv[2]);
    const int y = std::atoi(argv[3]);
    const int width = std::atoi(argv[4]);
    const int height = std::atoi(argv[5]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QImage image;
    do {
        QCoreApplication::processEvents();
        image = screen->grabWindow(0, x, y, width, height).toImage();
        if (showsSomething(image)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    if (!showsSomething(image)) {
        std::fprintf(stderr, "the display showed nothing at %d,%d %dx%d\n", x, y, width, height);
        return 1;
    }
    return image.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
