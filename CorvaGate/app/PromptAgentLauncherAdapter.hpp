#pragma once

// The prompt agent launcher behind the view model's port, wired as the program runs it: the
// process's environment, the home in which the agent publishes its endpoint, and waits for old
// agents to end that keep the Qt event loop running.

#include <filesystem>
#include <memory>
#include <optional>

#include "CorvaGate/launcher/CorvaGatePromptAgentLauncher.hpp"
#include "CorvaGate/viewmodel/PromptAgentLauncherPort.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/Clock.hpp"

namespace corvagate {

class PromptAgentLauncherAdapter final : public PromptAgentLauncherPort {
public:
    explicit PromptAgentLauncherAdapter(std::unique_ptr<CorvaGatePromptAgentLauncher> launcher)
        : launcher_(std::move(launcher)) {}

    std::optional<std::string> registerIfAppropriate() override { return launcher_->registerIfAppropriate(); }
    std::optional<std::string> ensureRegisteredIfPromptEndpointMissing() override {
        return launcher_->ensureRegisteredIfPromptEndpointMissing();
    }

private:
    std::unique_ptr<CorvaGatePromptAgentLauncher> launcher_;
};

// Runs the calling thread's Qt event loop for `slice`: timers and sources that fall due meanwhile
// run, and it returns when the slice is over.
void runQtEventLoopFor(platform::Duration slice);

// Makes the launcher with the process information, the container's file manager and home the
// view model's own stores use (so it looks for the endpoint where the agent publishes it), the
// termination waits running the Qt event loop, and every other setting at its default.
PromptAgentLauncherFactory promptAgentLauncherFactory(SharedContainerFileManager fileManager,
                                                      std::optional<std::filesystem::path> homeDirectoryURL);

}  // namespace corvagate
