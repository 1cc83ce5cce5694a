#pragma once

// Brings the decision window up while prompts wait and puts it away when the queue drains. Every
// value the queue publishes (an added or answered prompt, and an edit of a queued one) runs the
// show or hide sequence once more, on the main executor, after the publishing work is done; each
// step is logged with what the window reports back.

#include <functional>
#include <memory>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "foundation/Published.hpp"
#include "platform/base/Executor.hpp"
#include "platform/desktop/PromptWindowPort.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

class AgentPromptWindowPresenter {
public:
    // Builds the window on first use.
    using WindowBuilder = std::function<std::unique_ptr<platform::PromptWindowPort>()>;

    static constexpr double promptWindowWidth = 700;
    static constexpr double promptWindowHeight = 780;

    AgentPromptWindowPresenter(AgentPromptCoordinator& coordinator, platform::Executor& mainExecutor,
                               WindowBuilder buildWindow);
    ~AgentPromptWindowPresenter();
    AgentPromptWindowPresenter(const AgentPromptWindowPresenter&) = delete;
    AgentPromptWindowPresenter& operator=(const AgentPromptWindowPresenter&) = delete;

    // Builds the window and brings it in line with the queue as it is now.
    void start();

    platform::PromptWindowPort* window() const { return window_.get(); }

private:
    void syncPromptWindow(bool hasActivePrompt);
    platform::PromptWindowPort& promptWindow();

    AgentPromptCoordinator& coordinator_;
    platform::Executor& mainExecutor_;
    WindowBuilder buildWindow_;
    Logger logger_;
    std::unique_ptr<platform::PromptWindowPort> window_;
    std::shared_ptr<bool> alive_;
    SubscriptionToken activePromptObserver_;
};

}  // namespace corvagate
