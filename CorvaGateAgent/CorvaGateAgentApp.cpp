/*
 * Assembles the agent and decides whether this instance runs. The constructor fills in services
 * left unset, builds the coordinator, guard, presenter and host from them, and only then asks the
 * guard; a refused instance exits before the host, the presenter or the tray item is started. From
 * there running_ governs the rest: it lets a late tray appear and lets shutdown do its work once.
 */
#include "CorvaGateAgent/CorvaGateAgentApp.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace corvagate {

CorvaGateAgentBootstrap::CorvaGateAgentBootstrap(const platform::ProcessInformation& processInformation)
    : featureFlags(CorvaGateFeatureFlags::resolve(processInformation)),
      logger(CorvaGateLogger::logger(CorvaGateLogCategory::agent)) {}

void CorvaGateAgentBootstrap::logLaunch() const {
    logger.notice(std::string("Launching CorvaGate agent login-item helper. verboseLogging=") +
                  (featureFlags.verboseLoggingEnabled ? "true" : "false"));
}

// The bootstrap reads services_, not the parameter, which has been moved from by then; this relies
// on services_ being declared before bootstrap_. Both mainExecutor and processInformation must be
// set, as they are dereferenced unconditionally.
CorvaGateAgentApp::CorvaGateAgentApp(Services services)
    : services_(std::move(services)), bootstrap_(*services_.processInformation) {
    if (!services_.exitProcess) services_.exitProcess = [](int status) { std::exit(status); };
    // Resolved once and stored back, so that the guard and the host get the same directory; the
    // coordinator gets it too unless its own collaborators already name one.
    if (!services_.homeDirectoryURL) {
        services_.homeDirectoryURL =
            platform::userHomeDirectory(*services_.processInformation, *services_.fileManager.fileSystem, ::geteuid());
    }
    if (!services_.coordinator.homeDirectoryURL) services_.coordinator.homeDirectoryURL = services_.homeDirectoryURL;
    platform::Executor& main = *services_.mainExecutor;

    coordinator_ = std::make_shared<AgentPromptCoordinator>(main, *services_.processInformation, services_.coordinator);
    singleInstanceGuard_ =
        std::make_unique<CorvaGateAgentSingleInstanceGuard>(services_.fileManager, services_.homeDirectoryURL);
    // The window builder is looked up in services_ when the presenter calls it, so services_ has
    // to stay intact after construction.
    promptWindowPresenter_ = std::make_unique<AgentPromptWindowPresenter>(
        *coordinator_, main, [this] { return services_.buildPromptWindow(*coordinator_); });
    platform::Executor* bridgeQueue = services_.bridgeQueue;
    platform::LoopbackNetwork* loopbackNetwork = services_.loopbackNetwork;
    // Queue and network go together: without a given queue the app makes both, and a given network
    // is replaced. With a given queue the network is taken as it is, null included, and the host
    // gets a null status queue.
    if (!bridgeQueue) {
        ownBridgeQueue_ =
            std::make_unique<platform::AsioSerialQueue>(std::string(CorvaGateAgentPromptServiceHost::bridgeQueueLabel));
        ownLoopbackNetwork_ = std::make_unique<platform::AsioLoopbackNetwork>(*ownBridgeQueue_);
        ownStatusQueue_ =
            std::make_unique<platform::AsioSerialQueue>(std::string(CorvaGateAgentPromptServiceHost::statusQueueLabel));
        bridgeQueue = ownBridgeQueue_.get();
        loopbackNetwork = ownLoopbackNetwork_.get();
    }
    CorvaGateAgentPromptServiceHost::Collaborators hostCollaborators;
    hostCollaborators.statusQueue = ownStatusQueue_.get();
    hostCollaborators.loopbackNetwork = loopbackNetwork;
    hostCollaborators.loopbackPort = services_.loopbackPort;
    hostCollaborators.fileManager = services_.fileManager;
    hostCollaborators.homeDirectoryURL = services_.homeDirectoryURL;
    hostCollaborators.logSink = services_.coordinator.logSink;
    serviceHost_ = CorvaGateAgentPromptServiceHost::make(coordinator_, main, *bridgeQueue,
                                                         *services_.processInformation, std::move(hostCollaborators));

    // The answer is kept rather than acted on at once, so the launch line is logged by a refused
    // instance as well.
    const bool shouldActivate = singleInstanceGuard_->shouldActivateCurrentInstance();
    bootstrap_.logLaunch();
    if (!shouldActivate) {
        services_.exitProcess(0);
        return;  // only a test's exit returns
    }
    // Set before the starts, so that a shutdown reached from within one of them is not ignored,
    // and so that the tray callback finds it true.
    running_ = true;
    serviceHost_->start();
    promptWindowPresenter_->start();
    coordinator_->seedPreviewPromptIfRequested(*services_.processInformation);
    startStatusItem();
}

// Does not call shutdown. Members go in reverse order of declaration, so the symbol subscription,
// whose callback uses the tray item, is destroyed before that item.
CorvaGateAgentApp::~CorvaGateAgentApp() = default;

void CorvaGateAgentApp::startStatusItem() {
    statusItem_ = std::move(services_.statusItem);
    if (!statusItem_) return;
    if (statusItem_->isAvailable()) {
        showStatusItem();
        return;
    }
    bootstrap_.logger.notice("The desktop offers no tray; the CorvaGate agent runs without its tray item.");
    // At login the panel may start after the agent: its tray is the one way to the dashboard.
    statusItem_->whenAvailable([this] {
        // Checked when the tray appears, not when the callback is registered: after a shutdown in
        // between, no item is shown.
        if (!running_) return;
        bootstrap_.logger.notice("The desktop's tray appeared; showing the CorvaGate agent's tray item.");
        showStatusItem();
    });
}

// Title, symbol and click handler are all in place before the item is shown.
void CorvaGateAgentApp::showStatusItem() {
    statusItem_->setTitle("CorvaGate Agent");
    statusItem_->setSymbol(coordinator_->menuBarSymbol());
    // The published value is ignored; each change of the queue asks the coordinator for the symbol
    // afresh.
    symbolSubscription_ = coordinator_->activePrompts().subscribe(
        [this](const auto&) { statusItem_->setSymbol(coordinator_->menuBarSymbol()); });
    statusItem_->setActivationHandler([this] {
        if (services_.openStatusView) services_.openStatusView(*coordinator_, bootstrap_.featureFlags);
    });
    statusItem_->show();
}

void CorvaGateAgentApp::shutdown() {
    // Clearing the flag first makes a second call, such as a quit after a signal, return without
    // logging or stopping the host again.
    if (!running_) return;
    running_ = false;
    bootstrap_.logger.notice("Shutting down the CorvaGate agent.");
    serviceHost_->shutdown();
}

}  // namespace corvagate
