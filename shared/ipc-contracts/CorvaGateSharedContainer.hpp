#pragma once

// Where the programs meet: the shared container directory and the documents in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ConsoleUser.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "storage/VerifiedDirectory.hpp"

namespace corvagate {

// The platform services that finding the container asks: existence tests, the running user's home,
// the system's group container and the console user. The defaults are the real ones.
struct SharedContainerFileManager {
    platform::FileSystem* fileSystem = &platform::LinuxFileSystem::shared();
    const platform::ProcessInformation* processInformation = &platform::SystemProcessInformation::shared();
    const platform::GroupContainer* groupContainer = &platform::LinuxGroupContainer::shared();
    const platform::ConsoleUser* consoleUser = &platform::LinuxConsoleUser::shared();
};

// Constants and look-ups only: nothing here creates, checks or caches anything on disk beyond
// existence tests, so a directory created between two calls is found by the second.
struct CorvaGateSharedContainer {
    static constexpr std::string_view appGroupIdentifier = "group.com.tovrel.CorvaGate.shared";
    static constexpr std::string_view ruleSnapshotFilename = "RuleSnapshot.json";
    static constexpr std::string_view flowFilterMonitorSnapshotFilename = "FlowFilterMonitorSnapshot.json";
    static constexpr std::string_view processGraphSnapshotFilename = "ProcessGraphSnapshot.json";
    static constexpr std::string_view promptAgentStatusFilename = "PromptAgentStatus.json";
    static constexpr std::string_view promptAgentAutomationCommandFilename = "PromptAgentAutomationCommand.json";

    // The container directory: the system's group container when there is one; otherwise the
    // fallback directory under `homeDirectoryURL` when given, else under the console user's home,
    // else under the running user's home. Absent only when no home at all can be found.
    static std::optional<std::filesystem::path> containerURL(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);

    // The container as the verified walk reaches it: from the home it lies in (the given, else the
    // console user's, else the running user's), component by component; a system group container
    // is taken as it stands. Absent when the container is.
    static std::optional<DirectoryLocation> containerLocation(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);
    // Any directory of the container or below it (a candidate of the endpoint store, a bridge
    // directory): walked from the home it lies in, when it lies in one of the homes above; else taken
    // as it stands.
    static DirectoryLocation locationOf(const std::filesystem::path& directory,
                                        const SharedContainerFileManager& fileManager = {},
                                        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);

    // The container + the document's file name; absent when the container is.
    static std::optional<std::filesystem::path> ruleSnapshotURL(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);
    static std::optional<std::filesystem::path> flowFilterMonitorSnapshotURL(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);
    static std::optional<std::filesystem::path> processGraphSnapshotURL(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);
    static std::optional<std::filesystem::path> promptAgentStatusURL(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);
    static std::optional<std::filesystem::path> promptAgentAutomationCommandURL(
        const SharedContainerFileManager& fileManager = {},
        const std::optional<std::filesystem::path>& homeDirectoryURL = std::nullopt);

    // Directory names tried under "Library/Group Containers" in a home: the app-group identifier,
    // then the identifier without its "group." prefix, with repeats left out.
    static std::vector<std::string> fallbackPromptBridgeDirectoryNames();

    // The first of those directories that exists under the home's "Library/Group Containers", else
    // the one named by the full identifier. Nothing is created.
    static std::filesystem::path fallbackPromptBridgeDirectoryURL(const std::filesystem::path& home,
                                                                  const SharedContainerFileManager& fileManager = {});
};

}  // namespace corvagate
