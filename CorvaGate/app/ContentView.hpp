#pragma once

// The main window's content: the onboarding screen while it is due, else the shell (the sidebar
// with the four sections and the protected components, a hairline, and the page of the selected
// section), and over either the two confirmation alerts, blocking mode first. It holds nothing of
// its own: it draws the view model's published state once per event-loop turn, and each control
// calls one operation or writes one property. Accessibility identifiers are object names.

#include <optional>
#include <vector>

#include <QWidget>

#include "CorvaGate/app/CoalescedRefresh.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

class QMessageBox;
class QScrollArea;
class QVBoxLayout;

namespace corvagate {

class CGSidebarButton;
class CorvaGateOnboardingView;

class ContentView : public QWidget {
public:
    static constexpr int minimumContentWidth = 980;
    static constexpr int minimumContentHeight = 680;
    static constexpr int sidebarWidth = 220;

    explicit ContentView(AppShellViewModel& model, QWidget* parent = nullptr);

    AppShellViewModel& model() const { return model_; }

    // What shows now, for tests and automation.
    QWidget* shell() const { return shell_; }
    // nullptr while the shell shows.
    CorvaGateOnboardingView* onboarding() const { return onboarding_; }
    QWidget* sidebar() const { return sidebar_; }
    // The page of the detail pane, and the scroll area around it (nullptr for unwrapped pages).
    QWidget* detailPage() const { return detailPage_; }
    QScrollArea* detailScrollArea() const { return detailScroll_; }
    QMessageBox* blockingModeAlert() const { return blockingAlert_; }
    QMessageBox* resetEverythingAlert() const { return resetAlert_; }
    // Draws a refresh that waits for the event loop now.
    void refreshNow() { refresh_.runPending(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Tab goes through the page's controls (or the setup's) before the sidebar's.
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* buildSidebar();
    QMessageBox* buildAlert(const char* objectName, const QString& title, const QString& message,
                            const QString& confirmTitle, bool destructive);
    void redraw();
    void showDetail(std::optional<AppSection> section);
    void redrawFooter();
    void redrawAlerts();
    // Keyboard focus that went with a page or the setup stays here, so that Tab starts at the next one.
    void keepFocusFrom(QWidget* leaving);

    AppShellViewModel& model_;
    QWidget* shell_ = nullptr;
    CorvaGateOnboardingView* onboarding_ = nullptr;
    QWidget* sidebar_ = nullptr;
    std::vector<CGSidebarButton*> sectionButtons_;
    QVBoxLayout* footer_ = nullptr;
    std::vector<CorvaGateComponentStatus> footerShown_;
    bool footerDrawn_ = false;
    QVBoxLayout* detailLayout_ = nullptr;
    QWidget* detailRoot_ = nullptr;
    QWidget* detailPage_ = nullptr;
    QScrollArea* detailScroll_ = nullptr;
    std::optional<std::optional<AppSection>> detailSection_;
    QMessageBox* blockingAlert_ = nullptr;
    QMessageBox* resetAlert_ = nullptr;
    CoalescedRefresh refresh_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
