/*
 * Shows and hides the prompt window as the coordinator's queue fills and empties. The constructor
 * subscribes to the queue, and each change posts a task to the main executor that calls
 * syncPromptWindow. start builds the window and syncs once with the queue as it stands. After
 * showing or hiding, syncPromptWindow reports the visibility back to the coordinator.
 */
#include "CorvaGateAgent/AgentPromptWindowPresenter.hpp"

#include <utility>

namespace corvagate {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

AgentPromptWindowPresenter::AgentPromptWindowPresenter(AgentPromptCoordinator& coordinator,
                                                       platform::Executor& mainExecutor, WindowBuilder buildWindow)
    : coordinator_(coordinator),
      mainExecutor_(mainExecutor),
      buildWindow_(std::move(buildWindow)),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::agent)),
      alive_(std::make_shared<bool>(true)) {
    // A posted task can outlive the presenter. It holds only this weak reference, so once alive_
    // is gone lock() gives null and `this` is not touched.
    std::weak_ptr<bool> alive = alive_;
    activePromptObserver_ = coordinator_.activePrompts().subscribe([this, alive](const auto& prompts) {
        // Reduced to a bool here because `prompts` is a reference that the later task must not
        // keep.
        const bool hasActivePrompt = !prompts.empty();
        // Delivered on the main loop after the publishing work, like every later value.
        mainExecutor_.async([this, alive, hasActivePrompt] {
            if (alive.lock()) syncPromptWindow(hasActivePrompt);
        });
    });
}

AgentPromptWindowPresenter::~AgentPromptWindowPresenter() { *alive_ = false; }

void AgentPromptWindowPresenter::start() {
    logger_.notice("Starting the CorvaGate agent prompt window presenter.");
    promptWindow();
    syncPromptWindow(!coordinator_.activePrompts().value().empty());
}

platform::PromptWindowPort& AgentPromptWindowPresenter::promptWindow() {
    if (!window_) {
        window_ = buildWindow_();
        logger_.notice("Created the CorvaGate prompt window controller.");
    }
    return *window_;
}

void AgentPromptWindowPresenter::syncPromptWindow(bool hasActivePrompt) {
    if (!hasActivePrompt) {
        logger_.notice("Prompt presenter has no active prompts and will hide the decision window.");
        // No window is built just to be hidden, but the coordinator is still told that none is
        // visible.
        if (window_) {
            if (window_->isVisible())
                logger_.notice("Hiding the CorvaGate prompt window after the prompt queue drained.");
            window_->orderOut();
        }
        coordinator_.setPromptWindowVisible(false);
        if (window_) window_->setActivationPolicy(platform::ActivationPolicy::accessory);
        return;
    }

    logger_.notice("Prompt presenter received an active prompt and will bring the decision window forward.");
    platform::PromptWindowPort& window = promptWindow();
    logger_.notice(std::string("Preparing to present the CorvaGate prompt window. visible=") +
                   boolText(window.isVisible()) + " key=" + boolText(window.isKey()) + " main=" +
                   boolText(window.isMain()) + " totalWindows=" + std::to_string(window.applicationWindowCount()));
    const platform::WindowFrame frame = window.frame();
    // Keeps the position and resets the size, so a window at 100, 200 stays there whatever size it
    // had.
    window.setFrame({frame.x, frame.y, promptWindowWidth, promptWindowHeight});
    // Centred only while hidden, so a further prompt does not move a window already on screen. The
    // size is set first because centring depends on it.
    if (!window.isVisible()) window.center();
    // Undoes the accessory policy that the hiding branch sets.
    window.setActivationPolicy(platform::ActivationPolicy::regular);
    logger_.notice("Switched the CorvaGate agent activation policy to regular before presenting the prompt window.");
    window.activateIgnoringOtherApps();
    // The result is only logged; presentation goes on even when activation fails.
    const bool activated = window.activateRunningApplication();
    window.unhide();
    logger_.notice(std::string("Activated and unhid the CorvaGate agent before showing the prompt window. "
                               "runningApplicationActivated=") +
                   boolText(activated));
    window.setFloatingLevel();
    window.setCollectionBehavior(platform::kMoveToActiveSpace | platform::kTransient | platform::kFullScreenAuxiliary);
    window.setExcludedFromWindowsMenu(false);
    window.showWindow();
    logger_.notice(std::string("showWindow(nil) returned for the CorvaGate prompt window. visible=") +
                   boolText(window.isVisible()) + " occlusion=" + std::to_string(window.occlusionState()));
    window.makeKeyAndOrderFront();
    logger_.notice(std::string("makeKeyAndOrderFront(nil) returned for the CorvaGate prompt window. visible=") +
                   boolText(window.isVisible()) + " key=" + boolText(window.isKey()) +
                   " main=" + boolText(window.isMain()));
    // Brings the window forward even if the application did not become active, which
    // makeKeyAndOrderFront alone does not ensure.
    window.orderFrontRegardless();
    window.activateRunningApplication();
    // Asks the window after the last ordering step instead of assuming that it was shown.
    coordinator_.setPromptWindowVisible(window.isVisible());
    logger_.notice(std::string("orderFrontRegardless() returned for the CorvaGate prompt window. visible=") +
                   boolText(window.isVisible()) + " frame=" + platform::describeFrame(window.frame()));
    logger_.notice("Presented the CorvaGate prompt window titled " + window.title() + ".");
}

}  // namespace corvagate
