#pragma once

// The first-run setup the main window shows in place of its shell: a row of step dots, the step's
// title and subtitle with the step's content in a scroll area, and a footer with Back, the step
// counter and the primary button. It holds nothing of its own: it draws the view model's state once
// per event-loop turn, and each control calls one view-model operation.
//
// A step change builds the new step's content only; the header and footer keep their widgets and
// change their texts, and the dots move on a spring while nothing else is redrawn. Other changes
// set texts and colours in place; the checklist's rows are made again only when its steps change.
// Accessibility identifiers are object names; only the title and the named buttons carry one.

#include <array>
#include <optional>
#include <vector>

#include <QWidget>

#include "CorvaGate/app/CoalescedRefresh.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

class QAbstractButton;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace corvagate {

class CGAccentButton;
class CGGhostButton;
class CGLabel;
class CGSelectionChip;
class CGStatusPill;

// The position of a spring released one unit from rest (response 0.35 s, damping fraction 0.825)
// after `seconds`: 0 at the start, 1 at rest, about 1 % past 1 on its way there.
double onboardingDotSpring(double seconds);

// One dot per step: the current one 10 wide, the others 8; the accent up to the current step,
// else the faint third text colour. A step change moves both on the spring from where they are.
class OnboardingStepDots : public QWidget {
public:
    static constexpr double currentDiameter = 10;
    static constexpr double otherDiameter = 8;
    static constexpr int spacing = 12;
    static constexpr int topPadding = 28;
    static constexpr int durationMs = 500;

    explicit OnboardingStepDots(CorvaGateOnboardingStep step, QWidget* parent = nullptr);

    void setStep(CorvaGateOnboardingStep step);
    // As drawn now.
    double diameter(std::size_t dot) const;
    // 1 for the accent, 0 for the faint colour, between while moving.
    double accentWeight(std::size_t dot) const;
    QPointF dotCenter(std::size_t dot) const;
    QColor dotColor(std::size_t dot) const;
    // The spring's clock, for those who set it by hand.
    QVariantAnimation* animation() const { return animation_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Dot {
        double fromDiameter;
        double toDiameter;
        double fromWeight;
        double toWeight;
    };
    static constexpr std::size_t dotCount = 3;

    std::array<Dot, dotCount> dots_{};
    double progress_ = 1;
    QVariantAnimation* animation_;
};

// The permissions step: the flow filter's state, the four buttons with the reason a request of
// theirs failed, and the setup checklist.
class OnboardingPermissionsContent : public QWidget {
public:
    explicit OnboardingPermissionsContent(AppShellViewModel& model, QWidget* parent = nullptr);

    // Reads the view model again.
    void follow();

    CGStatusPill* statusPill() const { return pill_; }
    CGLabel* summary() const { return summary_; }
    // Install Extensions, System Settings, Turn On Protection, Refresh.
    const std::array<QAbstractButton*, 4>& buttons() const { return buttons_; }
    // Below the buttons: the reason the last activation request or filter change failed.
    CGLabel* failure() const { return failure_; }
    CGLabel* note() const { return note_; }
    QWidget* checklistCard() const { return card_; }
    const std::vector<QWidget*>& checklistRows() const { return rows_; }
    const std::vector<QWidget*>& checklistHairlines() const { return hairlines_; }

private:
    void showSteps(const std::vector<CorvaGateManualSetupStep>& steps);

    AppShellViewModel& model_;
    CGStatusPill* pill_;
    CGLabel* summary_;
    std::array<QAbstractButton*, 4> buttons_{};
    CGLabel* failure_;
    CGLabel* note_;
    QWidget* card_;
    QVBoxLayout* cardLayout_;
    std::optional<std::vector<CorvaGateManualSetupStep>> shownSteps_;
    std::vector<QWidget*> rows_;
    std::vector<QWidget*> hairlines_;
};

// The mode-selection step: three chips, the selected and the active mode, and the warning.
class OnboardingModeContent : public QWidget {
public:
    explicit OnboardingModeContent(AppShellViewModel& model, QWidget* parent = nullptr);

    void follow();

    // Alerting, permissive, blocking.
    const std::array<CGSelectionChip*, 3>& chips() const { return chips_; }
    // [0]: SELECTED, [1]: ACTIVE; each its title and detail.
    const std::array<QWidget*, 2>& cards() const { return cards_; }
    CGLabel* cardTitle(std::size_t card) const { return titles_[card]; }
    CGLabel* cardDetail(std::size_t card) const { return details_[card]; }
    QWidget* warningBox() const { return warningBox_; }
    CGLabel* warningText() const { return warningText_; }

private:
    AppShellViewModel& model_;
    std::array<CGSelectionChip*, 3> chips_{};
    std::array<QWidget*, 2> cards_{};
    std::array<CGLabel*, 2> titles_{};
    std::array<CGLabel*, 2> details_{};
    QWidget* warningBox_;
    CGLabel* warningText_;
};

class CorvaGateOnboardingView : public QWidget {
public:
    static constexpr int maximumContentWidth = 580;

    explicit CorvaGateOnboardingView(AppShellViewModel& model, QWidget* parent = nullptr);

    AppShellViewModel& model() const { return model_; }

    OnboardingStepDots* stepDots() const { return dots_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The column of header and step content, at most 580 wide.
    QWidget* contentColumn() const { return column_; }
    CGLabel* titleLabel() const { return title_; }
    CGLabel* subtitleLabel() const { return subtitle_; }
    CGGhostButton* backButton() const { return back_; }
    CGLabel* stepCounter() const { return counter_; }
    CGAccentButton* primaryButton() const { return primary_; }
    // The content of the step shown; the typed forms are nullptr on the other steps.
    QWidget* stepContent() const { return content_; }
    OnboardingPermissionsContent* permissionsContent() const;
    OnboardingModeContent* modeContent() const;
    // Step contents made since construction: one per step change.
    int stepContentBuilds() const { return contentBuilds_; }

    // Draws a refresh that waits for the event loop now.
    void refreshNow() { refresh_.runPending(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void redraw();
    void showStep(CorvaGateOnboardingStep step);

    AppShellViewModel& model_;
    OnboardingStepDots* dots_;
    QScrollArea* scroll_;
    QWidget* column_;
    CGLabel* title_;
    CGLabel* subtitle_;
    QVBoxLayout* contentLayout_;
    QWidget* content_ = nullptr;
    CGGhostButton* back_;
    CGLabel* counter_;
    CGAccentButton* primary_;
    std::optional<CorvaGateOnboardingStep> shownStep_;
    int contentBuilds_ = 0;
    CoalescedRefresh refresh_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
