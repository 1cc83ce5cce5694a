#pragma once

// The tray popup's dashboard: the bridge's state, the queued prompts with a preset menu and "Send"
// each (answering that prompt, not the first), and the latest answers. Follows the coordinator's
// published state.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QWidget>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentStatusViewState.hpp"
#include "foundation/Published.hpp"

class QScrollArea;
class QSize;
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

    // Opens the view, a window of its own, as the tray's popup: at the size its rows give it, then
    // placed by statusPopupPosition for the point clicked and the screen's available area. Rows
    // that widen it while it is shown place it again, inside that area.
    void popUp(const QPoint& clicked, const QRect& available);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void rebuildPromptRows();
    void rebuildRecentRows();
    void fitWidthToRows();
    void fitWindowToRows();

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
    QScrollArea* scroll_;
    // Where the tray was clicked and the screen's available area then, once popped up.
    struct PopupAnchor {
        QPoint clicked;
        QRect available;
    };
    std::optional<PopupAnchor> anchor_;
    std::vector<SubscriptionToken> subscriptions_;
};

// Where the dashboard opens from a click on the tray: centred under the point clicked (over it for a
// tray at the bottom), and always inside the screen's available area, whichever edge the tray is on.
QPoint statusPopupPosition(const QPoint& clicked, const QSize& size, const QRect& available);

}  // namespace corvagate
