#pragma once

// The tray popup's dashboard: the bridge's state, the queued prompts with a preset menu and "Send"
// each (answering that prompt, not the first), and the latest answers. Follows the coordinator's
// published state.

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentStatusViewState.hpp"
#include "foundation/Published.hpp"

class QVBoxLayout;

namespace corvagate {

class CGLabel;
class CGStatusPill;

class AgentStatusView : public QWidget {
public:
    using TimeFormatter = std::function<std::string(Timestamp)>;

    AgentStatusView(bool stubExtensionsEnabled, AgentPromptCoordinator& coordinator, TimeFormatter time,
                    QWidget* parent = nullptr);

    const AgentStatusViewState& state() const { return state_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void rebuildPromptRows();
    void rebuildRecentRows();

    bool stubExtensionsEnabled_;
    AgentPromptCoordinator& coordinator_;
    TimeFormatter time_;
    AgentStatusViewState state_;
    CGStatusPill* summary_;
    CGLabel* listener_;
    CGLabel* manifest_;
    CGLabel* activeCount_;
    QVBoxLayout* promptRows_;
    CGLabel* recentCount_;
    QVBoxLayout* recentRows_;
    std::vector<SubscriptionToken> subscriptions_;
};

}  // namespace corvagate
