#pragma once

// The prompt agent's shell: builds the coordinator, the single-instance guard, the window presenter
// and the prompt service host in a fixed order, refuses to go on when another agent runs, then
// starts the host and the presenter and seeds preview prompts when asked to. It also keeps the tray
// item, whose symbol follows the queue and whose click opens the status dashboard.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentPromptWindowPresenter.hpp"
#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "CorvaGateAgent/CorvaGateAgentSingleInstanceGuard.hpp"
#include "foundation/Published.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UserHomeDirectory.hpp"
#include "platform/desktop/PromptWindowPort.hpp"
#include "platform/desktop/StatusItemPort.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

class QWidget;

namespace corvagate {

struct CorvaGateAgentBootstrap {
    CorvaGateFeatureFlags featureFlags;
    Logger logger;

    explicit CorvaGateAgentBootstrap(const platform::ProcessInformation& processInformation);
    void logLaunch() const;
};

class CorvaGateAgentApp {
public:
    struct Services {
        platform::Executor* mainExecutor = nullptr;
        // The prompt service host's bridge queue; nothing: a queue of the app's own, with real sockets
        // for the loopback listener, and another one for the host's status file.
        platform::Executor* bridgeQueue = nullptr;
        // The loopback listener's network on a given bridge queue; nothing there: no listener.
        platform::LoopbackNetwork* loopbackNetwork = nullptr;
        // 0: an ephemeral port (tests).
        std::uint16_t loopbackPort = CorvaGatePromptEndpointStore::defaultLoopbackPort;
        const platform::ProcessInformation* processInformation = &platform::SystemProcessInformation::shared();
        SharedContainerFileManager fileManager{};
        // Nothing: the agent's own home (platform::userHomeDirectory).
        std::optional<std::filesystem::path> homeDirectoryURL{};
        AgentPromptCoordinator::Collaborators coordinator{};
        // The decision window, built by the presenter on first use around the given content.
        std::function<std::unique_ptr<platform::PromptWindowPort>(AgentPromptCoordinator&)> buildPromptWindow;
        // The tray item; none where the program runs without a desktop (tests).
        std::unique_ptr<platform::StatusItemPort> statusItem;
        // Opens the dashboard near the tray item; none in tests.
        std::function<void(AgentPromptCoordinator&, const CorvaGateFeatureFlags&)> openStatusView;
        // Ends the process; std::exit by default. Tests record the call instead.
        std::function<void(int)> exitProcess;
    };

    explicit CorvaGateAgentApp(Services services);
    ~CorvaGateAgentApp();

    bool isRunning() const { return running_; }
    AgentPromptCoordinator& coordinator() { return *coordinator_; }
    CorvaGateAgentPromptServiceHost& serviceHost() { return *serviceHost_; }
    const CorvaGateAgentSingleInstanceGuard& singleInstanceGuard() const { return *singleInstanceGuard_; }
    AgentPromptWindowPresenter& presenter() { return *promptWindowPresenter_; }
    const CorvaGateAgentBootstrap& bootstrap() const { return bootstrap_; }

    // On quit and on SIGTERM, SIGINT or SIGHUP: what the agent published goes away.
    void shutdown();

private:
    // Shows the tray item now, or once the desktop's tray appears.
    void startStatusItem();
    void showStatusItem();

    Services services_;
    CorvaGateAgentBootstrap bootstrap_;
    // Declared first, so destroyed last: they outlive the host, whose work they run, and everything
    // that may still hold a piece of that work, such as the coordinator's pending replies.
    std::unique_ptr<platform::AsioSerialQueue> ownBridgeQueue_;
    std::unique_ptr<platform::AsioLoopbackNetwork> ownLoopbackNetwork_;
    std::unique_ptr<platform::AsioSerialQueue> ownStatusQueue_;
    std::shared_ptr<AgentPromptCoordinator> coordinator_;
    std::unique_ptr<CorvaGateAgentSingleInstanceGuard> singleInstanceGuard_;
    std::unique_ptr<AgentPromptWindowPresenter> promptWindowPresenter_;
    std::shared_ptr<CorvaGateAgentPromptServiceHost> serviceHost_;
    std::unique_ptr<platform::StatusItemPort> statusItem_;
    SubscriptionToken symbolSubscription_;
    bool running_ = false;
};

}  // namespace corvagate
