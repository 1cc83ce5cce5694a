/*
 * Collects one PromptAgentDiagnostics from the lock holder, the file system and the two documents
 * the agent writes. run() finds the process first, then checks that the files exist, then loads
 * them; a load that throws is kept as error text and the probe goes on. These reads happen one
 * after another, not at one instant, so an agent starting or stopping meanwhile can leave fields
 * that disagree.
 */
#include "CorvaGate/viewmodel/PromptAgentProbe.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "CorvaGate/viewmodel/PromptAgentLauncherPort.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"

namespace corvagate {

namespace fs = std::filesystem;

namespace {

// Lexically normal, without a trailing separator, so that "/a/b.app/" and "/a/./b.app" compare equal.
std::string standardizedPath(const fs::path& path) {
    // Works on the text alone and follows no symbolic links, so two links to one bundle compare as
    // different. The size check below keeps "/" itself from becoming empty.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// The status store is built from the members, not the parameters, since homeDirectoryURL has been
// moved from by then. This relies on statusStore_ being declared after both members it reads.
PromptAgentProbe::PromptAgentProbe(SharedContainerFileManager fileManager, std::optional<fs::path> homeDirectoryURL,
                                   const platform::RunningApplications& runningApplications,
                                   std::optional<fs::path> helperBundleURL)
    : fileManager_(fileManager),
      homeDirectoryURL_(std::move(homeDirectoryURL)),
      runningApplications_(runningApplications),
      helperBundleURL_(std::move(helperBundleURL)),
      statusStore_(fileManager_, homeDirectoryURL_) {}

PromptAgentProbe::FileProbe PromptAgentProbe::fileProbe(platform::FileSystem& fileSystem,
                                                        const std::optional<fs::path>& url) {
    if (!url) return {"<unavailable>", false, std::nullopt};
    FileProbe probe{url->string(), fileSystem.exists(*url), std::nullopt};
    if (probe.exists) {
        std::error_code error;
        const platform::FileStatus status = fileSystem.status(*url, error);
        // The file can vanish after the exists() call; the probe then still says it exists, but
        // carries no date.
        if (!error && status.exists) probe.modifiedAt = status.modificationTime;
    }
    return probe;
}

PromptAgentDiagnostics PromptAgentProbe::run() const {
    platform::FileSystem& fileSystem = *fileManager_.fileSystem;
    PromptAgentDiagnostics diagnostics;

    diagnostics.helperBundlePath = helperBundleURL_ ? helperBundleURL_->string() : "<missing>";
    diagnostics.helperBundleExists = helperBundleURL_ && fileSystem.exists(*helperBundleURL_);

    // The running agent holds its single-instance lock: its holder is the one process looked at, so
    // the probe's cost does not grow with the machine's processes.
    std::vector<std::shared_ptr<platform::RunningApplication>> running;
    // Without a sessions directory there is no lock to look for, and the agent counts as not
    // running.
    if (const auto sessions =
            CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(fileManager_, homeDirectoryURL_)) {
        try {
            if (auto holder = runningApplications_.applicationHoldingLock(
                    PromptAgentLauncherPort::helperBundleIdentifier,
                    *sessions / PromptAgentLauncherPort::agentLockFilename)) {
                running.push_back(std::move(holder));
            }
        } catch (const std::exception&) {
            // An unreadable lock table finds no agent; the next tick looks again.
        }
    }
    // Done before paths and PIDs are collected, so that a holder already known to have ended
    // appears in neither list.
    std::erase_if(running, [](const auto& application) { return application->isTerminated(); });
    for (const auto& application : running) {
        if (const auto bundle = application->bundleURL())
            diagnostics.runningHelperBundlePaths.push_back(standardizedPath(*bundle));
    }
    // Both sides go through standardizedPath(), so a trailing slash on the embedded bundle's path
    // does not spoil the match. Stays false without an embedded bundle or without a known path for
    // the process.
    diagnostics.runningHelperMatchesCurrentBundle =
        helperBundleURL_ &&
        std::find(diagnostics.runningHelperBundlePaths.begin(), diagnostics.runningHelperBundlePaths.end(),
                  standardizedPath(*helperBundleURL_)) != diagnostics.runningHelperBundlePaths.end();

    const FileProbe status = fileProbe(fileSystem, statusStore_.snapshotURL());
    const FileProbe endpoint =
        fileProbe(fileSystem, CorvaGatePromptEndpointStore::listenerEndpointURL(fileManager_, homeDirectoryURL_));
    diagnostics.statusFilePath = status.path;
    diagnostics.statusFileExists = status.exists;
    diagnostics.statusFileModifiedAt = status.modifiedAt;
    diagnostics.endpointPath = endpoint.path;
    diagnostics.endpointFileExists = endpoint.exists;
    diagnostics.endpointFileModifiedAt = endpoint.modifiedAt;

    // Each document has its own try block, so an unreadable status document does not keep the
    // manifest from being loaded. No snapshot and no error together mean "Missing"; an error means
    // "Unreadable".
    try {
        diagnostics.statusSnapshot = statusStore_.loadIfPresent();
    } catch (const std::exception& error) {
        diagnostics.statusSnapshotError = error.what();
    }
    try {
        diagnostics.endpointRecord = CorvaGatePromptEndpointStore::load(fileManager_, homeDirectoryURL_);
    } catch (const std::exception& error) {
        diagnostics.endpointError = error.what();
    }

    for (const auto& application : running) diagnostics.runningHelperPIDs.push_back(application->processIdentifier());
    return diagnostics;
}

}  // namespace corvagate
