#include "ipc-contracts/PromptAgentAutomationCommandStore.hpp"

#include <utility>

namespace corvagate {

PromptAgentAutomationCommandStore::PromptAgentAutomationCommandStore(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL)
    : store_(CorvaGateSharedContainer::promptAgentAutomationCommandURL(fileManager, homeDirectoryURL),
             *fileManager.fileSystem, platform::manifestSizeCap) {}

PromptAgentAutomationCommandStore::PromptAgentAutomationCommandStore(std::optional<std::filesystem::path> commandURL,
                                                                     platform::FileSystem& fileSystem)
    : store_(std::move(commandURL), fileSystem, platform::manifestSizeCap) {}

}  // namespace corvagate
