#include "ipc-contracts/PromptAgentStatusStore.hpp"

#include <utility>

namespace corvagate {

PromptAgentStatusStore::PromptAgentStatusStore(const SharedContainerFileManager& fileManager,
                                               const std::optional<std::filesystem::path>& homeDirectoryURL)
    : store_(CorvaGateSharedContainer::promptAgentStatusURL(fileManager, homeDirectoryURL), *fileManager.fileSystem,
             platform::containerDocumentSizeCap) {}

PromptAgentStatusStore::PromptAgentStatusStore(std::optional<std::filesystem::path> snapshotURL,
                                               platform::FileSystem& fileSystem)
    : store_(std::move(snapshotURL), fileSystem, platform::containerDocumentSizeCap) {}

}  // namespace corvagate
