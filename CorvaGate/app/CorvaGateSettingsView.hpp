#pragma once

// The settings categories: About, General, Updates and Data & Reset, chosen in a column at the
// leading edge (and, in automation sessions, a segmented picker above). Only the chosen category's
// content exists; it is built again when the view model announces a change it shows. Each copy of
// the view keeps its own choice, starting at About.

#include <array>
#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"
#include "platform/ProcessInformation.hpp"

class QScrollArea;
class QTabBar;

namespace corvagate {

class CorvaGateSettingsView : public QWidget {
public:
    enum class Tab { about, general, updates, data };
    static constexpr std::array<Tab, 4> allTabs{Tab::about, Tab::general, Tab::updates, Tab::data};

    explicit CorvaGateSettingsView(
        AppShellViewModel& model, QWidget* parent = nullptr,
        const platform::ProcessInformation& processInformation = platform::SystemProcessInformation::shared());

    AppShellViewModel& model() const { return model_; }
    Tab selectedTab() const { return selectedTab_; }
    void setSelectedTab(Tab tab);
    // Any environment key beginning with "CORVAGATE_AUTOMATION_", read again on every refresh.
    bool isAutomationSession() const;
    // Reads the view model again: the picker's presence and the chosen category's content.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* makeContent(Tab tab);
    QWidget* aboutContent();
    QWidget* generalContent();
    QWidget* updatesContent();
    QWidget* dataContent();

    AppShellViewModel& model_;
    const platform::ProcessInformation& processInformation_;
    Tab selectedTab_ = Tab::about;
    QWidget* pickerRow_;
    QTabBar* picker_;
    std::vector<QWidget*> categoryButtons_;
    QScrollArea* scroll_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
