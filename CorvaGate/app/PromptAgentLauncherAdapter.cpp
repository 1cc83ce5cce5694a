/*
 * Connects the prompt agent launcher to the Qt event loop: the factory hands every launcher it
 * makes the wait defined here.
 */
#include "CorvaGate/app/PromptAgentLauncherAdapter.hpp"

#include <chrono>
#include <utility>

#include <QEventLoop>
#include <QTimer>

namespace corvagate {

void runQtEventLoopFor(platform::Duration slice) {
    QEventLoop loop;
    // Rounding up keeps the wait from ending early: 1.5 ms becomes 2 ms, and a positive slice
    // below 1 ms does not become 0.
    QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(slice), &loop, &QEventLoop::quit);
    loop.exec();
}

PromptAgentLauncherFactory promptAgentLauncherFactory(SharedContainerFileManager fileManager,
                                                      std::optional<std::filesystem::path> homeDirectoryURL) {
    return [fileManager, homeDirectoryURL = std::move(homeDirectoryURL)](
               const platform::ProcessInformation& processInfo) -> std::unique_ptr<PromptAgentLauncherPort> {
        CorvaGatePromptAgentLauncher::Arguments arguments;
        // Only the address is passed, so the caller's object must live as long as the launcher
        // reads through it.
        arguments.processInfo = &processInfo;
        arguments.fileManager = fileManager;
        arguments.homeDirectoryURL = homeDirectoryURL;
        CorvaGatePromptAgentLauncher::Collaborators collaborators;
        collaborators.runMainLoopFor = runQtEventLoopFor;
        return std::make_unique<PromptAgentLauncherAdapter>(
            std::make_unique<CorvaGatePromptAgentLauncher>(std::move(arguments), std::move(collaborators)));
    };
}

}  // namespace corvagate
