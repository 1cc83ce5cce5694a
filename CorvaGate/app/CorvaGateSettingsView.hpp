#pragma once

// The settings categories: About, General, Updates and Data & Reset, chosen in a column at the
// leading edge (and, in automation sessions, a segmented picker above). Only the chosen category's
// content exists: it is built when the category is chosen, and a change the view model announces
// sets its values in place, so that a click, the keyboard focus and the scroll position survive
// the agent probe's publication every second. Each copy of the view keeps its own choice, starting
// at About. The view is never narrower than the widest row of any category.

#include <array>
#include <optional>
#include <vector>

#include <QWidget>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Published.hpp"
#include "platform/base/ProcessInformation.hpp"

class QAbstractButton;
class QScrollArea;
class QTabBar;

namespace corvagate {

class CGSettingsRow;
class CGSwitch;

namespace cg {
class WrappingLabel;
}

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
    // Reads the view model again: the picker's presence and the values of the chosen category.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The widgets of the shown category that follow the view model; null where another shows.
    struct Values {
        cg::WrappingLabel* version = nullptr;
        cg::WrappingLabel* setup = nullptr;
        CGSettingsRow* mode = nullptr;
        CGSettingsRow* onboarding = nullptr;
        CGSettingsRow* agent = nullptr;
        CGSettingsRow* updatesStatus = nullptr;
        cg::WrappingLabel* status = nullptr;
        // What shows only with a status: the label, and in Updates its row and divider.
        std::vector<QWidget*> withStatus;
        CGSwitch* autoCheck = nullptr;
        QAbstractButton* check = nullptr;
        QAbstractButton* reset = nullptr;
    };

    void showValues();
    QWidget* makeContent(Tab tab);
    QWidget* aboutContent();
    QWidget* generalContent();
    QWidget* updatesContent();
    QWidget* dataContent();

    AppShellViewModel& model_;
    const platform::ProcessInformation& processInformation_;
    Tab selectedTab_ = Tab::about;
    std::optional<Tab> builtTab_;
    Values values_;
    QWidget* pickerRow_;
    QTabBar* picker_;
    std::vector<QWidget*> categoryButtons_;
    QScrollArea* scroll_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
