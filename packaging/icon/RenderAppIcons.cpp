// Writes the application's icon at every installed size into a hicolor theme tree:
// corvagate_app_icons <folder> makes <folder>/hicolor/<n>x<n>/apps/corvagate.png. Exits 0 once all are saved.

#include <cstdio>
#include <filesystem>
#include <string>

#include <QGuiApplication>

#include "packaging/icon/AppIcon.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // Drawn without a display, also where the build has none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);
    for (const int side : corvagate::appIconSizes) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const std::filesystem::path folder = std::filesystem::path(argv[1]) / "hicolor" / size / "apps";
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / "corvagate.png";
        if (!corvagate::appIcon(side).save(QString::fromStdString(file.string()), "PNG")) {
            std::fprintf(stderr, "could not write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
