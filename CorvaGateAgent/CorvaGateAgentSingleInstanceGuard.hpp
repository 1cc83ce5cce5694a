#pragma once

// At most one prompt agent per user: an exclusive, non-blocking flock on
// "<container>/CorvaGatePromptBridge/CorvaGateAgent.lock", held for the life of the process. Where
// the lock file cannot be prepared the agent runs anyway; only another live agent holding the lock
// refuses this one.
//
// Without a shared container the lock lives in a directory private to the user: $XDG_RUNTIME_DIR,
// else "corvagate-<uid>" (0700, ours, no link) in the temporary directory, never a directory that
// other users can write into.

#include <filesystem>
#include <optional>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

class CorvaGateAgentSingleInstanceGuard {
public:
    static constexpr std::string_view lockFilename = CorvaGatePromptEndpointStore::agentLockFilename;
    static constexpr std::string_view bridgeDirectoryName = "CorvaGatePromptBridge";

    explicit CorvaGateAgentSingleInstanceGuard(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);
    ~CorvaGateAgentSingleInstanceGuard();
    CorvaGateAgentSingleInstanceGuard(const CorvaGateAgentSingleInstanceGuard&) = delete;
    CorvaGateAgentSingleInstanceGuard& operator=(const CorvaGateAgentSingleInstanceGuard&) = delete;

    int fileDescriptor() const { return fileDescriptor_; }
    bool shouldActivateCurrentInstance() const { return shouldActivateCurrentInstance_; }
    const std::optional<std::filesystem::path>& lockFilePath() const { return lockFilePath_; }

    // The lock file's place; absent only when neither the container nor a private directory can be
    // had.
    static std::optional<std::filesystem::path> lockFileURL(
        const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL);

private:
    int fileDescriptor_ = -1;
    bool shouldActivateCurrentInstance_ = true;
    std::optional<std::filesystem::path> lockFilePath_;
};

}  // namespace corvagate
