#pragma once

// The decision window's content: the prompt view for the first queued prompt, or the idle view
// while the queue is empty. It follows the coordinator's published state; every control writes
// into the session it shows, and every answer names that session's id, so a prompt that moved or
// was answered elsewhere meanwhile never receives an answer meant for another. Escape is the
// Cancel button; Return answers nothing, and a prompt comes on screen with no control focused, so
// that a key meant for the prompt before it never answers it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentStatusViewState.hpp"
#include "CorvaGateAgent/TrafficPromptViewState.hpp"
#include "foundation/Published.hpp"

class QStackedLayout;

namespace corvagate {

class IdleView;
class TrafficPromptView;

class AgentPromptWindowView : public QWidget {
public:
    using TimeFormatter = std::function<std::string(Timestamp)>;

    AgentPromptWindowView(AgentPromptCoordinator& coordinator, TimeFormatter time, QWidget* parent = nullptr);
    ~AgentPromptWindowView() override;

    bool showsPrompt() const;
    // The state on screen, for those who check what the view shows.
    const TrafficPromptViewState* promptState() const;
    const AgentIdleViewState& idleState() const { return idle_; }
    TrafficPromptView* promptView() const { return prompt_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();

    AgentPromptCoordinator& coordinator_;
    TimeFormatter time_;
    QStackedLayout* stack_;
    IdleView* idleView_;
    TrafficPromptView* prompt_;
    AgentIdleViewState idle_;
    std::optional<Uuid> shownSession_;
    std::vector<SubscriptionToken> subscriptions_;
};

// The prompt view's controls, reachable by name for tests and accessibility clients.
class TrafficPromptView : public QWidget {
public:
    struct Actions {
        // The session as it is queued now; nothing when it is not queued any more.
        std::function<std::optional<AgentPromptSession>(const Uuid&)> session;
        std::function<void(const AgentPromptSession&)> write;
        std::function<void(const Uuid&, AgentPromptDecisionPreset)> resolve;
        std::function<void(const Uuid&)> cancel;
        std::function<void()> cancelAll;
    };

    explicit TrafficPromptView(Actions actions, QWidget* parent = nullptr);
    ~TrafficPromptView() override;
    void apply(const TrafficPromptViewState& state);
    const TrafficPromptViewState& state() const { return state_; }

    // Control names: "duration-Once", "host-picker", "port-picker", "protocol-picker",
    // "switch-exactProcess", "switch-ancestorApp", "switch-processTag", "signer-reuse",
    // "signer-separate", "cancel", "cancel-all", "block", "allow".
    template <class T>
    T* control(const char* name) const {
        return findChild<T*>(QString::fromLatin1(name));
    }

private:
    struct Parts;
    void edit(const std::function<AgentPromptSession(AgentPromptSession)>& change);

    Actions actions_;
    TrafficPromptViewState state_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace corvagate
