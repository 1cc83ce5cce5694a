/*
 * Sets up the automation command's document store, either at its place in the shared container or
 * at a path given by the caller. Both constructors take their options from one helper, so the size
 * cap and file mode are the same wherever the file lies.
 */
#include "ipc-contracts/PromptAgentAutomationCommandStore.hpp"

#include <string>
#include <utility>

namespace corvagate {

namespace {

DocumentOptions commandOptions() {
    // The cap also shapes saving: JsonDocumentStore::save drops the indentation when the pretty
    // text would exceed it.
    return {"the prompt agent automation command", platform::manifestSizeCap, 0600, platform::Durability::replaceOnly};
}

}  // namespace

// The manager's file system is dereferenced here, so it must not be null.
PromptAgentAutomationCommandStore::PromptAgentAutomationCommandStore(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL)
    : store_(DocumentFile(CorvaGateSharedContainer::containerLocation(fileManager, homeDirectoryURL),
                          std::string(CorvaGateSharedContainer::promptAgentAutomationCommandFilename),
                          *fileManager.fileSystem, platform::SystemClock::shared(), commandOptions())) {}

PromptAgentAutomationCommandStore::PromptAgentAutomationCommandStore(std::optional<std::filesystem::path> commandURL,
                                                                     platform::FileSystem& fileSystem)
    : store_(DocumentFile::atPath(commandURL, fileSystem, platform::SystemClock::shared(), commandOptions())) {}

}  // namespace corvagate
