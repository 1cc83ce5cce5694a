#pragma once

// The Overview page of the main window: whether protection is on, the unknown-traffic mode in force
// with the selector to apply another, both protected components, the prompt agent with a repair
// path, the installed rules, the last prompt decisions and, in automation runs, a card of test
// controls. Every control calls one view-model operation.
//
// The page shows an OverviewState read from the view model. When a republish changes only values
// (the agent probe's every second), texts and colours are set in place; a list's rows are added or
// removed only when its length changes, and rows that come and go with a condition are hidden,
// not rebuilt.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"

class QAbstractButton;
class QHBoxLayout;
class QVBoxLayout;

namespace corvagate {

class CGCard;
class CGLabel;
class CGSelectionChip;
class CGStatusPill;

namespace cg {
class FilledBox;
class SymbolBox;
class WrappingLabel;
}  // namespace cg

// What the page shows, read from the view model in one go.
struct OverviewState {
    std::string headline;
    std::string extensionStatus;
    std::vector<CorvaGateComponentStatus> components;
    // The mode summary: the mode in force; nothing while it is unknown.
    std::string visibleModeTitle;
    std::optional<UnknownTrafficMode> visibleMode = UnknownTrafficMode::alerting;
    UnknownTrafficMode selectedMode = UnknownTrafficMode::alerting;
    std::string modeStatus;
    bool canApplyMode = false;
    std::optional<std::string> modeWarning;
    PromptAgentReadiness agent;
    std::optional<std::string> agentWarning;
    // What the last Repair did; shown with the warning, empty for nothing.
    std::string agentRepairStatus;
    std::string ruleCountSummary;
    std::string ruleSyncStatus;
    bool hasRuleSyncError = false;
    // The first rules only (the list can be long), and how many there are.
    std::vector<InstalledRuleSummary> firstRules;
    std::size_t ruleCount = 0;
    std::string emptyRulesText;
    std::vector<PromptPreview> recentPrompts;
    bool automationBridgeEnabled = false;
    std::string counterText;
    std::vector<AutomationBridgeEvent> automationEvents;

    static OverviewState of(const AppShellViewModel& model);
    // Every component running; an empty list counts.
    bool allRunning() const;

    friend bool operator==(const OverviewState&, const OverviewState&) = default;
};

class OverviewPage : public QWidget {
public:
    static constexpr std::size_t listedRules = 3;
    static constexpr std::size_t listedDecisions = 4;

    explicit OverviewPage(AppShellViewModel& model, QWidget* parent = nullptr);

    // Reads the view model again and shows it.
    void refresh();
    // Shows the state; refresh() shows the view model's.
    void display(const OverviewState& state);
    const OverviewState& displayed() const { return displayed_; }
    // List rows made since construction: a republish of values only adds none.
    int widgetBuilds() const { return widgetBuilds_; }

    struct ComponentRow {
        QWidget* widget;
        QWidget* dot;
        CGLabel* title;
        CGLabel* state;
    };
    struct RuleRow {
        QWidget* widget;
        cg::FilledBox* bar;
        CGLabel* name;
        CGLabel* action;
    };
    struct DecisionRow {
        QWidget* widget;
        CGLabel* title;
        cg::WrappingLabel* status;
    };
    struct EventRow {
        QWidget* widget;
        CGLabel* timestamp;
        cg::WrappingLabel* title;
    };

    // The five rows; the two middle rows hold two cards each.
    enum Card { summary, protectionMode, systemHealth, promptAgent, rules, recentDecisions, automation };
    CGCard* card(Card which) const { return cards_[which]; }

    cg::SymbolBox* shield() const { return shield_; }
    CGStatusPill* protectionPill() const { return protectionPill_; }
    CGLabel* modeSummary() const { return modeSummary_; }
    CGSelectionChip* chip(UnknownTrafficMode mode) const;
    cg::WrappingLabel* modeStatus() const { return modeStatus_; }
    QAbstractButton* applyButton() const { return apply_; }
    QWidget* modeWarningRow() const { return modeWarningRow_; }
    const std::vector<ComponentRow>& componentRows() const { return componentRows_; }
    CGStatusPill* agentPill() const { return agentPill_; }
    // Registered, Manifest, Loopback.
    CGLabel* agentStatValue(std::size_t index) const { return agentStats_[index]; }
    QWidget* agentWarningRows() const { return agentWarning_; }
    QAbstractButton* repairButton() const { return repair_; }
    cg::WrappingLabel* repairStatus() const { return repairStatus_; }
    QAbstractButton* systemSettingsButton() const { return systemSettings_; }
    cg::WrappingLabel* ruleSyncStatus() const { return ruleSync_; }
    cg::WrappingLabel* emptyRulesLabel() const { return emptyRules_; }
    const std::vector<RuleRow>& ruleRows() const { return ruleRows_; }
    CGLabel* moreRulesLabel() const { return moreRules_; }
    CGLabel* noDecisionsLabel() const { return noDecisions_; }
    const std::vector<DecisionRow>& decisionRows() const { return decisionRows_; }
    CGLabel* counterLabel() const { return counter_; }
    const std::vector<EventRow>& eventRows() const { return eventRows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The button, added to the row, calls the operation when clicked.
    template <void (AppShellViewModel::*operation)()>
    QAbstractButton* calling(QAbstractButton* button, QHBoxLayout* row);
    void buildSummaryCard(QVBoxLayout* page);
    void buildModeCard(QVBoxLayout* page);
    void buildHealthAndAgentCards(QVBoxLayout* page);
    void buildRulesAndDecisionCards(QVBoxLayout* page);
    void buildAutomationCard(QVBoxLayout* page);
    void displayComponents(const std::vector<CorvaGateComponentStatus>& components);
    void displayAgent(const OverviewState& state);
    void displayRules(const OverviewState& state);
    void displayDecisions(const std::vector<PromptPreview>& prompts);
    void displayEvents(const std::vector<AutomationBridgeEvent>& events);

    AppShellViewModel& model_;
    OverviewState displayed_;
    bool hasDisplayed_ = false;
    int widgetBuilds_ = 0;
    std::array<CGCard*, 7> cards_{};

    cg::SymbolBox* shield_ = nullptr;
    cg::WrappingLabel* headline_ = nullptr;
    CGStatusPill* protectionPill_ = nullptr;
    CGLabel* modeSummary_ = nullptr;

    std::array<CGSelectionChip*, 3> chips_{};
    cg::WrappingLabel* modeStatus_ = nullptr;
    QAbstractButton* apply_ = nullptr;
    QWidget* modeWarningRow_ = nullptr;
    cg::WrappingLabel* modeWarning_ = nullptr;

    QVBoxLayout* componentList_ = nullptr;
    std::vector<ComponentRow> componentRows_;

    CGStatusPill* agentPill_ = nullptr;
    std::array<CGLabel*, 3> agentStats_{};
    QWidget* agentWarning_ = nullptr;
    cg::WrappingLabel* agentWarningText_ = nullptr;
    QAbstractButton* repair_ = nullptr;
    cg::WrappingLabel* repairStatus_ = nullptr;
    QAbstractButton* systemSettings_ = nullptr;

    CGLabel* ruleCount_ = nullptr;
    cg::WrappingLabel* ruleSync_ = nullptr;
    cg::WrappingLabel* emptyRules_ = nullptr;
    QVBoxLayout* ruleList_ = nullptr;
    std::vector<RuleRow> ruleRows_;
    CGLabel* moreRules_ = nullptr;

    CGLabel* noDecisions_ = nullptr;
    QVBoxLayout* decisionList_ = nullptr;
    std::vector<DecisionRow> decisionRows_;

    CGLabel* counter_ = nullptr;
    QVBoxLayout* eventList_ = nullptr;
    std::vector<EventRow> eventRows_;

    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
