/*
 * Assembles a prompt coordinator and a service host over fake platform objects and runs them on
 * real serial queues. Both are built, shut down and released on the main queue, and the destructor
 * goes through stop() first. An empty sync on the bridge queue follows each of these steps, so
 * work already queued there has run before the caller continues.
 */
#include "testing/AgentServiceUnderTest.hpp"

namespace corvagate {

AgentServiceUnderTest::AgentServiceUnderTest(const std::filesystem::path& container, Options options)
    : process_(std::move(options.environment)) {
    groupContainer_.setContainerDirectory("group.com.tovrel.CorvaGate.shared", container);
    fileManager_.processInformation = &process_;
    fileManager_.groupContainer = &groupContainer_;
    fileManager_.consoleUser = &consoleUser_;
    AgentPromptCoordinator::Collaborators coordinatorCollaborators;
    coordinatorCollaborators.userDefaults = &defaults_;
    coordinatorCollaborators.fileManager = fileManager_;
    coordinatorCollaborators.logSink = options.logSink;
    CorvaGateAgentPromptServiceHost::Collaborators hostCollaborators;
    hostCollaborators.fileManager = fileManager_;
    hostCollaborators.logSink = options.logSink;
    hostCollaborators.loopbackNetwork = &network_;
    // Port 0 lets the system pick a free port, which port() then reports.
    hostCollaborators.loopbackPort = 0;
    hostCollaborators.statusQueue = &status_;
    main_.sync([&] {
        coordinator_ = std::make_shared<AgentPromptCoordinator>(main_, process_, coordinatorCollaborators);
        // Subscribed before the host starts, so no prompt from the host can come ahead of the
        // subscription.
        if (options.userAnswer) {
            user_ = coordinator_->activePrompts().subscribe([this, preset = *options.userAnswer](const auto& sessions) {
                if (sessions.empty()) return;
                // Resolves in a later main-queue task, not inside the notification itself; the
                // coordinator may have been released by then, hence the check.
                main_.async([this, id = sessions.front().id(), preset] {
                    if (coordinator_) coordinator_->resolvePrompt(id, preset);
                });
            });
        }
        host_ = CorvaGateAgentPromptServiceHost::make(coordinator_, main_, bridge_, process_, hostCollaborators);
        host_->start();
    });
    bridge_.sync([] {});
}

AgentServiceUnderTest::~AgentServiceUnderTest() {
    stop();
    main_.sync([&] {
        host_.reset();
        coordinator_.reset();
    });
    bridge_.sync([] {});
}

std::optional<std::uint16_t> AgentServiceUnderTest::port() const {
    const auto address = host_->loopbackListenerAddress();
    return address ? std::optional(address->port) : std::nullopt;
}

void AgentServiceUnderTest::stop() {
    main_.sync([&] {
        if (host_) host_->shutdown();
        user_.reset();
    });
    bridge_.sync([] {});
}

}  // namespace corvagate
