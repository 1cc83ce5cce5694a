// "Reset Everything": the content filter back to alerting with no rules, the shared container's
// documents and the prompt bridge removed, the first-launch state back.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/PromptAgentAutomationCommandStore.hpp"
#include "storage/DocumentFile.hpp"

namespace corvagate {

namespace {

// Runs the step; what it throws becomes the label + its description.
void collect(std::vector<std::string>& warnings, std::string_view label, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        warnings.push_back(std::string(label) + error.what());
    }
}

// The prompt bridge with everything in it but the agent's lock file: a running agent holds it, and
// stays the one agent that is found (and that a second one defers to) until it ends. Every entry is
// tried; the first failure is thrown. Anything but a directory at the bridge's place goes as itself.
void removeBridgeSessions(platform::FileSystem& fileSystem, const std::optional<std::filesystem::path>& bridge) {
    if (!bridge) return;
    std::error_code error;
    const platform::FileStatus status = fileSystem.status(*bridge, error);
    if (!error && !status.exists) return;
    platform::Directory directory;
    std::vector<platform::DirectoryEntry> entries;
    if (!error && status.kind != platform::FileKind::directory) {
        error = fileSystem.removeFile(*bridge);
    } else if (!error) {
        directory = fileSystem.openDirectory(*bridge, error);
        if (!error) entries = fileSystem.listDirectoryAt(directory, error);
    }
    if (error && !platform::isMissing(error)) throw DocumentFileError("Failed to remove", *bridge, error);
    std::optional<std::pair<std::string, std::error_code>> failure;
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.name == CorvaGatePromptEndpointStore::agentLockFilename && entry.kind == platform::FileKind::regular)
            continue;
        std::error_code removal;
        if (entry.kind == platform::FileKind::directory) {
            const platform::Directory opened = fileSystem.openDirectoryAt(directory, entry.name, false, 0, removal);
            if (!removal) removal = fileSystem.removeTreeAt(directory, entry.name, opened);
        } else {
            removal = fileSystem.removeFileAt(directory, entry.name);
        }
        if (removal && !platform::isMissing(removal) && !failure) failure.emplace(entry.name, removal);
    }
    if (failure) throw DocumentFileError("Failed to remove", *bridge / failure->first, failure->second);
}

std::string joined(const std::vector<std::string>& warnings) {
    std::string text;
    for (const auto& warning : warnings) {
        if (!text.empty()) text += " | ";
        text += warning;
    }
    return text;
}

}  // namespace

void AppShellViewModel::promptResetEverything() { showResetEverythingConfirmation_.set(true); }

void AppShellViewModel::cancelResetEverything() {
    showResetEverythingConfirmation_.set(false);
    settingsStatus_.set("Reset cancelled.");
}

void AppShellViewModel::confirmResetEverything() {
    showResetEverythingConfirmation_.set(false);
    if (isResettingEverything_.value()) return;
    isResettingEverything_.set(true);
    settingsStatus_.set("Resetting CorvaGate state...");
    mainExecutor_.async([self = shared_from_this()] { self->runResetEverything(); });
}

void AppShellViewModel::exportSupportBundle() { recordAutomationEvent("Prepared a stub support-bundle manifest."); }

// Suspends while the mode is written, and then until the rule operations asked for before it have
// ended (a save under way would write its rules after the reset removed them); everything after
// runs in one go. The rule sync is a task of its own that starts after this one: the reset does not
// wait for it, and its outcome shows in the rule sync status.
void AppShellViewModel::runResetEverything() {
    // A mode waiting for protection would undo the reset's alerting once the filter runs, even while
    // the reset waits for its own change.
    pendingLocalUnknownTrafficMode_.reset();
    activationCoordinator_->syncUnknownTrafficMode(
        UnknownTrafficMode::alerting,
        [self = shared_from_this()](std::optional<platform::FilterPreferencesError> error) {
            std::vector<std::string> warnings;
            if (error) warnings.push_back("mode: " + error->localizedDescription);
            self->queueRuleOperation({[model = self.get(), warnings = std::move(warnings)]() mutable {
                                          model->finishResetEverything(std::move(warnings));
                                          return false;
                                      },
                                      true});
            self->mainExecutor_.async([last = self] { static_cast<void>(last); });
        });
}

void AppShellViewModel::finishResetEverything(std::vector<std::string> warnings) {
    syncFlowFilterRules({}, &AppShellViewModel::clearedRulesSynced, "reset the active content-filter rules",
                        "Cleared all exported rules as part of a full app reset.");
    resetPersistentAppState(warnings);
    isResettingEverything_.set(false);
    settingsStatus_.set(warnings.empty() ? "CorvaGate reset complete. Quit and reopen to see onboarding again."
                                         : "Reset completed with warnings: " + joined(warnings));
}

void AppShellViewModel::resetPersistentAppState(std::vector<std::string>& resetErrors) {
    clearPersistedOnboardingState(userDefaults_);

    selectedUnknownTrafficMode_.set(UnknownTrafficMode::alerting);
    appliedUnknownTrafficMode_.set(UnknownTrafficMode::alerting);
    hasUserSelectedUnknownTrafficMode_ = false;
    pendingLocalUnknownTrafficMode_.reset();
    undecidedLoadedUnknownTrafficMode_.reset();
    appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::unconfirmed;
    ++unknownTrafficModeChanges_;
    unknownTrafficModeStatus_.set("Alerting mode restored as the reset default.");

    showOnboarding_.set(false);
    onboardingStep_.set(CorvaGateOnboardingStep::welcome);
    selectedSection_.set(AppSection::settings);

    recentPrompts_.set(placeholderPrompts());
    automationEvents_.set(initialAutomationEvents());

    rebaseDrafts(noDrafts(), std::vector<EditableRuleDraft>{}, expectDraftRebase(), {});
    ruleEditorStatus_.set(
        "No saved rules yet. Add one to control a host, domain, or exact connection from the Rules screen.");

    const SharedContainerFileManager& fileManager = services_.fileManager;
    const auto& home = services_.homeDirectoryURL;
    collect(resetErrors, "rule snapshot: ", [&] { ruleSnapshotStore_->clear(); });
    collect(resetErrors, "prompt status: ", [&] { promptAgentStatusStore_->clear(); });
    collect(resetErrors, "prompt command: ", [&] { PromptAgentAutomationCommandStore(fileManager, home).clear(); });
    collect(resetErrors, "prompt endpoint: ", [&] { CorvaGatePromptEndpointStore::clear(fileManager, home); });

    // Removed relative to directory descriptors, never following a symlink: one planted in the
    // bridge goes as itself and what it points at stays.
    platform::FileSystem& fileSystem = *fileManager.fileSystem;
    const auto removeIfPresent = [&](const std::optional<std::filesystem::path>& path) {
        if (!path) return;
        std::error_code error;
        const platform::FileStatus status = fileSystem.status(*path, error);
        if (!error && !status.exists) return;
        if (!error) error = fileSystem.removeFile(*path);
        if (error && !platform::isMissing(error)) throw DocumentFileError("Failed to remove", *path, error);
    };
    const auto processGraphSnapshot = CorvaGateSharedContainer::processGraphSnapshotURL(fileManager, home);
    collect(resetErrors, "prompt sessions: ", [&] {
        removeBridgeSessions(fileSystem, CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(fileManager, home));
    });
    collect(resetErrors, "flow snapshot: ", [&] {
        removeIfPresent(CorvaGateSharedContainer::flowFilterMonitorSnapshotURL(fileManager, home));
    });
    collect(resetErrors, "process graph: ", [&] { removeIfPresent(processGraphSnapshot); });
    collect(resetErrors, "process import status: ", [&] {
        if (!processGraphSnapshot) return;
        removeIfPresent(processGraphSnapshot->parent_path() /
                        AutomationProcessGraphSnapshotImporter::statusLogFilename);
    });

    reloadRulesAtOnce();
    refreshPromptAgentReadiness();
}

}  // namespace corvagate
