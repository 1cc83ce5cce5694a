#pragma once

// The main application's scenes around its shell: the main window ("CorvaGate", ContentView), the
// settings window (CorvaGateSettingsView, opened by "Settings…" or Ctrl+,) sharing the same view
// model, and the application menu "CorvaGate": About, "Check for Updates…" right after it when the
// shell offers it, Settings… and Quit. Both windows carry the application's tint in their palette.
// Closing the main window, or Quit, with rule edits not saved asks first (UnsavedRuleEditsGuard).

#include <memory>

#include <QColor>
#include <QObject>

#include "CorvaGate/app/CorvaGateApp.hpp"
#include "CorvaGate/app/UnsavedRuleEditsGuard.hpp"

class QAction;
class QMainWindow;
class QMenu;
class QWidget;

namespace corvagate {

class ContentView;
class CorvaGateSettingsView;

class CorvaGateScenes {
public:
    // sRGB 0, 0.39, 0.8.
    static QColor tint();

    // Builds the main window (not shown yet); the view model is made here, after the shell's start-up.
    // `unsavedRulesQuestion`: what closing with rule edits not saved asks.
    explicit CorvaGateScenes(
        CorvaGateApp& app, UnsavedRuleEditsGuard::Question unsavedRulesQuestion = UnsavedRuleEditsGuard::messageBox());
    ~CorvaGateScenes();
    CorvaGateScenes(const CorvaGateScenes&) = delete;
    CorvaGateScenes& operator=(const CorvaGateScenes&) = delete;

    QMainWindow& mainWindow() { return *mainWindow_; }
    ContentView& contentView() { return *contentView_; }
    QMenu& applicationMenu() { return *applicationMenu_; }
    // Made on first use.
    QWidget& settingsWindow();
    CorvaGateSettingsView* settingsView() { return settingsView_; }
    void openSettings();
    void showAbout();
    // For a later start of the application: the main window shown again (also after it was closed)
    // and raised, and the settings window, while it is open, raised above it.
    void bringWindowsForward();

private:
    CorvaGateApp& app_;
    std::unique_ptr<QMainWindow> mainWindow_;
    ContentView* contentView_ = nullptr;
    QMenu* applicationMenu_ = nullptr;
    UnsavedRuleEditsGuard* unsavedRuleEdits_ = nullptr;  // goes with the main window
    std::unique_ptr<QWidget> settingsWindow_;
    CorvaGateSettingsView* settingsView_ = nullptr;
};

}  // namespace corvagate
