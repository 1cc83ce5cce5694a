#pragma once

#include <filesystem>
#include <optional>

#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/JsonDocumentStore.hpp"
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"
#include "platform/base/FileSystem.hpp"

namespace corvagate {

// "PromptAgentStatus.json": written by the agent whenever its status changes, read by the main
// application's diagnostics.
class PromptAgentStatusStore {
public:
    // The container's "PromptAgentStatus.json", reached by the verified walk from the home it lies
    // in; no location without a container. File operations go through the file manager's file system.
    PromptAgentStatusStore(const SharedContainerFileManager& fileManager,
                           const std::optional<std::filesystem::path>& homeDirectoryURL);
    PromptAgentStatusStore() : PromptAgentStatusStore(SharedContainerFileManager{}, std::nullopt) {}
    explicit PromptAgentStatusStore(std::optional<std::filesystem::path> snapshotURL,
                                    platform::FileSystem& fileSystem = platform::LinuxFileSystem::shared());

    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return store_.file().path(); }
    const DocumentFile& file() const noexcept { return store_.file(); }

    // Nothing without a location or file; unreadable or undecodable files throw (std::system_error,
    // JsonReadError). Files over 64 MiB are unreadable.
    std::optional<PromptAgentStatusSnapshot> loadIfPresent() const { return store_.loadIfPresent(); }
    void save(const PromptAgentStatusSnapshot& snapshot) const { store_.save(snapshot); }
    void clear() const { store_.clear(); }

private:
    JsonDocumentStore<PromptAgentStatusSnapshot> store_;
};

}  // namespace corvagate
