/*
 * Finds the shared container directory and builds the paths of the documents in it, keeping no
 * state between calls. containerURL chooses the directory with the services in
 * SharedContainerFileManager, and the document look-ups append a file name to its result.
 * containerLocation hands that result to locationOf, which looks for the home the directory lies
 * in and starts the walk there. A caller that gives a home to containerURL must give locationOf
 * the same one, or that home may not be recognised.
 */
#include "ipc-contracts/CorvaGateSharedContainer.hpp"

#include <algorithm>

namespace corvagate {

namespace {

constexpr std::string_view groupPrefix = "group.";

// The file itself is not looked for, so a path comes back even for a document that has not been
// written yet.
std::optional<std::filesystem::path> fileInContainer(const SharedContainerFileManager& fileManager,
                                                     const std::optional<std::filesystem::path>& homeDirectoryURL,
                                                     std::string_view filename) {
    auto container = CorvaGateSharedContainer::containerURL(fileManager, homeDirectoryURL);
    if (!container) return std::nullopt;
    return *container / filename;
}

// Normalising works on the text alone: "/home/ana/../ben" becomes "/home/ben" without touching the
// disk or following symbolic links.
std::optional<std::filesystem::path> standardized(const std::optional<std::string>& home) {
    if (!home) return std::nullopt;
    return std::filesystem::path(*home).lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> CorvaGateSharedContainer::containerURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    const std::optional<std::filesystem::path> currentHome =
        standardized(fileManager.processInformation->homeDirectory());
    // The system extensions run as root: the container they share with the desktop programs lies
    // in the console user's home, not in root's.
    const std::optional<std::filesystem::path> resolvedHome =
        homeDirectoryURL ? std::optional(homeDirectoryURL->lexically_normal())
                         : standardized(fileManager.consoleUser->homeDirectory());

    // The system's container wins even over a home given by the caller; the homes matter only when
    // there is none.
    if (auto groupContainer = fileManager.groupContainer->containerDirectory(appGroupIdentifier)) {
        return groupContainer;
    }
    // A given home has already displaced the console user's in resolvedHome, so the running user's
    // home is reached only when neither of those two is there.
    if (resolvedHome) return fallbackPromptBridgeDirectoryURL(*resolvedHome, fileManager);
    if (currentHome) return fallbackPromptBridgeDirectoryURL(*currentHome, fileManager);
    return std::nullopt;
}

std::optional<DirectoryLocation> CorvaGateSharedContainer::containerLocation(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    const auto container = containerURL(fileManager, homeDirectoryURL);
    if (!container) return std::nullopt;
    return locationOf(*container, fileManager, homeDirectoryURL);
}

DirectoryLocation CorvaGateSharedContainer::locationOf(const std::filesystem::path& directory,
                                                       const SharedContainerFileManager& fileManager,
                                                       const std::optional<std::filesystem::path>& homeDirectoryURL) {
    // The same homes in the same order as in containerURL, so a fallback directory is tried first
    // against the home it was built from.
    const std::optional<std::filesystem::path> homes[] = {
        homeDirectoryURL ? std::optional(homeDirectoryURL->lexically_normal())
                         : standardized(fileManager.consoleUser->homeDirectory()),
        standardized(fileManager.processInformation->homeDirectory()),
    };
    const std::filesystem::path normal = directory.lexically_normal();
    for (const auto& home : homes) {
        // An empty or relative home gives no fixed starting point, so the next one is tried.
        if (!home || home->empty() || home->is_relative()) continue;
        if (auto location = DirectoryLocation::below(*home, normal)) {
            // A missing home is made as the old path-based creation made it.
            location->createAnchor = true;
            return *location;
        }
    }
    // The directory goes on as it was given, not as normal: dropping ".." by text can name another
    // place when a symbolic link comes before it.
    return DirectoryLocation::fromPath(directory);
}

std::optional<std::filesystem::path> CorvaGateSharedContainer::ruleSnapshotURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    return fileInContainer(fileManager, homeDirectoryURL, ruleSnapshotFilename);
}

std::optional<std::filesystem::path> CorvaGateSharedContainer::flowFilterMonitorSnapshotURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    return fileInContainer(fileManager, homeDirectoryURL, flowFilterMonitorSnapshotFilename);
}

std::optional<std::filesystem::path> CorvaGateSharedContainer::processGraphSnapshotURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    return fileInContainer(fileManager, homeDirectoryURL, processGraphSnapshotFilename);
}

std::optional<std::filesystem::path> CorvaGateSharedContainer::promptAgentStatusURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    return fileInContainer(fileManager, homeDirectoryURL, promptAgentStatusFilename);
}

std::optional<std::filesystem::path> CorvaGateSharedContainer::promptAgentAutomationCommandURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    return fileInContainer(fileManager, homeDirectoryURL, promptAgentAutomationCommandFilename);
}

std::vector<std::string> CorvaGateSharedContainer::fallbackPromptBridgeDirectoryNames() {
    std::vector<std::string> candidates{std::string(appGroupIdentifier)};
    if (appGroupIdentifier.starts_with(groupPrefix)) {
        candidates.emplace_back(appGroupIdentifier.substr(groupPrefix.size()));
    }
    std::vector<std::string> names;
    // The linear search keeps the first of equal names in its place. The order counts, because the
    // directory look-up takes the first name that exists.
    for (auto& name : candidates) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::filesystem::path CorvaGateSharedContainer::fallbackPromptBridgeDirectoryURL(
    const std::filesystem::path& home, const SharedContainerFileManager& fileManager) {
    const std::filesystem::path base = home / "Library" / "Group Containers";
    const std::vector<std::string> names = fallbackPromptBridgeDirectoryNames();
    for (const std::string& name : names) {
        std::filesystem::path candidate = base / name;
        if (fileManager.fileSystem->exists(candidate)) return candidate;
    }
    // With no candidate on disk a path still comes back, so a result does not prove that the
    // directory exists. front() is the full identifier.
    return base / (names.empty() ? std::string(appGroupIdentifier) : names.front());
}

}  // namespace corvagate
