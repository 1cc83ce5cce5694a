/*
 * Sets up the store for the agent's status document, in the shared container or at a path given by
 * the caller. Both constructors pass the same options, so size cap, file mode and durability do
 * not depend on the location.
 */
#include "ipc-contracts/PromptAgentStatusStore.hpp"

#include <string>
#include <utility>

namespace corvagate {

namespace {

// Rewritten whenever the agent's status changes: a lost last write is rewritten with the next one.
DocumentOptions statusOptions() {
    // Mode 0600 lets only the owner read and write the file. Saving compares the indented text
    // with this cap and switches to compact JSON when it is larger.
    return {"the prompt agent status", platform::containerDocumentSizeCap, 0600, platform::Durability::replaceOnly};
}

}  // namespace

PromptAgentStatusStore::PromptAgentStatusStore(const SharedContainerFileManager& fileManager,
                                               const std::optional<std::filesystem::path>& homeDirectoryURL)
    : store_(DocumentFile(CorvaGateSharedContainer::containerLocation(fileManager, homeDirectoryURL),
                          std::string(CorvaGateSharedContainer::promptAgentStatusFilename), *fileManager.fileSystem,
                          platform::SystemClock::shared(), statusOptions())) {}

// Keeps a reference-style dependency on the caller's file system instead of taking one from a
// container manager.
PromptAgentStatusStore::PromptAgentStatusStore(std::optional<std::filesystem::path> snapshotURL,
                                               platform::FileSystem& fileSystem)
    : store_(DocumentFile::atPath(snapshotURL, fileSystem, platform::SystemClock::shared(), statusOptions())) {}

}  // namespace corvagate
