/*
 * Builds the main window with its content and application menu at construction, and the settings
 * window the first time it is asked for. Menu actions are connected with the main window as their
 * context and call back into this object or the application. Quit goes through the guard for
 * unsaved rule edits, which is created before the menu that uses it. The settings window has no
 * parent widget, so it is a separate top-level window that gets the tint on its own.
 */
#include "CorvaGate/app/CorvaGateScenes.hpp"

#include <string>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QVBoxLayout>

#include "CorvaGate/app/ContentView.hpp"
#include "CorvaGate/app/CorvaGateSettingsView.hpp"
#include "packaging/icon/AppIcon.hpp"

namespace corvagate {

namespace {

// Sets the two roles in every colour group of a copy of the widget's palette. Children inherit the
// result, but another top-level window does not, so each window needs its own call.
void applyTint(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Highlight, CorvaGateScenes::tint());
    palette.setColor(QPalette::Link, CorvaGateScenes::tint());
    widget.setPalette(palette);
}

// Gives an empty string when there is no bundle info, the key is absent or its value is not text,
// so callers test for empty only.
std::string infoText(const CorvaGateApp& app, const std::string& key) {
    const auto& info = app.mainBundleInfo();
    if (!info) return {};
    const auto found = info->find(key);
    if (found == info->end() || found->second.text() == nullptr) return {};
    return *found->second.text();
}

// Clears only the minimized bit: a window that was maximized and then minimized comes back
// maximized. show() also reopens a window that was closed.
void bringForward(QWidget& window) {
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace

QColor CorvaGateScenes::tint() { return QColor::fromRgbF(0.0f, 0.39f, 0.8f, 1.0f); }

CorvaGateScenes::CorvaGateScenes(CorvaGateApp& app, UnsavedRuleEditsGuard::Question unsavedRulesQuestion)
    : app_(app), mainWindow_(std::make_unique<QMainWindow>()) {
    AppShellViewModel& model = app_.model();
    mainWindow_->setWindowTitle("CorvaGate");
    mainWindow_->setWindowIcon(appWindowIcon());
    mainWindow_->setObjectName("MainWindow");
    contentView_ = new ContentView(model, mainWindow_.get());
    mainWindow_->setCentralWidget(contentView_);
    applyTint(*mainWindow_);
    unsavedRuleEdits_ = new UnsavedRuleEditsGuard(model, *mainWindow_, std::move(unsavedRulesQuestion));

    applicationMenu_ = mainWindow_->menuBar()->addMenu("CorvaGate");
    QAction* about = applicationMenu_->addAction("About CorvaGate");
    about->setMenuRole(QAction::AboutRole);
    QObject::connect(about, &QAction::triggered, mainWindow_.get(), [this] { showAbout(); });
    if (app_.showsCheckForUpdatesCommand()) {
        QAction* check = applicationMenu_->addAction(QString::fromUtf8("Check for Updates\u2026"));
        check->setObjectName("CheckForUpdatesCommand");
        QObject::connect(check, &QAction::triggered, mainWindow_.get(), [this] { app_.checkForUpdates(); });
    }
    applicationMenu_->addSeparator();
    QAction* settings = applicationMenu_->addAction(QString::fromUtf8("Settings\u2026"));
    settings->setMenuRole(QAction::PreferencesRole);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(settings, &QAction::triggered, mainWindow_.get(), [this] { openSettings(); });
    applicationMenu_->addSeparator();
    QAction* quit = applicationMenu_->addAction("Quit CorvaGate");
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, mainWindow_.get(),
                     [this] { unsavedRuleEdits_->whenClosable([] { QApplication::quit(); }); });
}

// Defaulted here rather than in the header, where QMainWindow is only declared: unique_ptr needs
// the complete type to delete it.
CorvaGateScenes::~CorvaGateScenes() = default;

// Later calls return the same window. Closing it only hides it, so the reference and settingsView_
// stay valid.
QWidget& CorvaGateScenes::settingsWindow() {
    if (!settingsWindow_) {
        settingsWindow_ = std::make_unique<QWidget>();
        settingsWindow_->setWindowTitle("CorvaGate Settings");
        settingsWindow_->setWindowIcon(mainWindow_->windowIcon());
        settingsWindow_->setObjectName("SettingsWindow");
        auto* layout = new QVBoxLayout(settingsWindow_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        settingsView_ = new CorvaGateSettingsView(app_.model(), settingsWindow_.get());
        layout->addWidget(settingsView_);
        applyTint(*settingsWindow_);
    }
    return *settingsWindow_;
}

void CorvaGateScenes::openSettings() {
    QWidget& window = settingsWindow();
    window.show();
    window.raise();
    window.activateWindow();
}

void CorvaGateScenes::bringWindowsForward() {
    bringForward(*mainWindow_);
    // A settings window that was closed stays closed; a minimized one still counts as visible and
    // is restored.
    if (settingsWindow_ && settingsWindow_->isVisible()) bringForward(*settingsWindow_);
}

// Version 2.1 with build 57 reads "2.1 (57)"; without a build it is just "2.1", and with neither
// it is "unknown".
void CorvaGateScenes::showAbout() {
    std::string version = infoText(app_, "CFBundleShortVersionString");
    const std::string build = infoText(app_, "CFBundleVersion");
    if (!build.empty()) version += " (" + build + ")";
    QMessageBox::about(mainWindow_.get(), "About CorvaGate",
                       QString::fromStdString("CorvaGate\nVersion " + (version.empty() ? "unknown" : version)));
}

}  // namespace corvagate
