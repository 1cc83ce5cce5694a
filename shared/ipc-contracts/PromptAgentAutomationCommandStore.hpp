#pragma once

#include <filesystem>
#include <optional>

#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/JsonDocumentStore.hpp"
#include "ipc-contracts/PromptAgentAutomationCommand.hpp"
#include "platform/base/FileSystem.hpp"

namespace corvagate {

// "PromptAgentAutomationCommand.json": written by an outside test driver, read and then removed by
// the agent. Read like the other small exchange files: at most 4 MiB.
class PromptAgentAutomationCommandStore {
public:
    // The container's "PromptAgentAutomationCommand.json"; no location without a container.
    PromptAgentAutomationCommandStore(const SharedContainerFileManager& fileManager,
                                      const std::optional<std::filesystem::path>& homeDirectoryURL);
    PromptAgentAutomationCommandStore()
        : PromptAgentAutomationCommandStore(SharedContainerFileManager{}, std::nullopt) {}
    // A command file elsewhere, such as the one the agent looks for in its bridge session directory.
    explicit PromptAgentAutomationCommandStore(std::optional<std::filesystem::path> commandURL,
                                               platform::FileSystem& fileSystem = platform::LinuxFileSystem::shared());

    const std::optional<std::filesystem::path>& commandURL() const noexcept { return store_.file().path(); }

    // Nothing without a location or file; unreadable files, corrupt JSON, a missing key or a preset
    // outside the six throw (std::system_error, JsonReadError).
    std::optional<PromptAgentAutomationCommand> loadIfPresent() const { return store_.loadIfPresent(); }
    void save(const PromptAgentAutomationCommand& command) const { store_.save(command); }
    void clear() const { store_.clear(); }

private:
    JsonDocumentStore<PromptAgentAutomationCommand> store_;
};

}  // namespace corvagate
