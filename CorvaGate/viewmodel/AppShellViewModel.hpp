#pragma once

// The main application's one view model: it starts the application's services at launch, holds
// every piece of state the screens show (each a Published value), and carries out every operation
// they call. Plain C++: the views observe it and call it; nothing here knows of a window.
//
// It lives on the main executor: its state is read and written there only, and every asynchronous
// piece of work it starts comes back there before it touches that state. Subsystem 9 is reached
// only through the ports the program hands in. Callbacks from timers, notifications, the
// coordinator and the importer hold the view model weakly and do nothing once it is gone; only the
// start-up load of the unknown-traffic mode holds it until that load has ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaGate/viewmodel/ActivationCoordinatorPort.hpp"
#include "CorvaGate/viewmodel/AppDateFormatters.hpp"
#include "CorvaGate/viewmodel/AppSection.hpp"
#include "CorvaGate/viewmodel/AutomationBridgeEvent.hpp"
#include "CorvaGate/viewmodel/AutomationRuleProfile.hpp"
#include "CorvaGate/viewmodel/CorvaGateOnboardingStep.hpp"
#include "CorvaGate/viewmodel/CounterViewModel.hpp"
#include "CorvaGate/viewmodel/EditableRuleDraft.hpp"
#include "CorvaGate/viewmodel/InstalledRuleSummary.hpp"
#include "CorvaGate/viewmodel/ProcessGraphImporterPort.hpp"
#include "CorvaGate/viewmodel/PromptAgentDiagnostics.hpp"
#include "CorvaGate/viewmodel/PromptAgentLauncherPort.hpp"
#include "CorvaGate/viewmodel/PromptAgentProbe.hpp"
#include "CorvaGate/viewmodel/PromptAgentReadiness.hpp"
#include "CorvaGate/viewmodel/PromptPreview.hpp"
#include "CorvaGate/viewmodel/RuleEditorDraftChange.hpp"
#include "core-models/RuleList.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/Published.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/PropertyListObject.hpp"
#include "platform/base/UserDefaults.hpp"
#include "platform/base/UuidSource.hpp"
#include "platform/base/WorkerReturn.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/system/RunningApplications.hpp"
#include "platform/system/Workspace.hpp"
#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// What the view model is built from. The program passes the real services; tests fakes.
struct AppShellViewModelServices {
    // Required: the main executor and the program's standard defaults.
    platform::Executor* mainExecutor = nullptr;
    platform::UserDefaults* userDefaults = nullptr;
    const platform::ProcessInformation* processInformation = &platform::SystemProcessInformation::shared();
    // Shared with the application shell.
    NotificationCenter* notificationCenter = &NotificationCenter::defaultCenter();
    const platform::Clock* clock = &platform::SystemClock::shared();
    platform::UuidSource* uuidSource = &platform::RandomUuidSource::shared();
    AppDateFormatters dateFormatters = AppDateFormatters::localized();
    // Where the stores and the prompt client find the shared container.
    SharedContainerFileManager fileManager{};
    std::optional<std::filesystem::path> homeDirectoryURL{};
    // Nothing: the default log sink.
    std::shared_ptr<platform::LogSink> logSink{};
    // Subsystem 9. The coordinator is made with the resolved flags; required, as is the launcher.
    std::function<std::unique_ptr<ActivationCoordinatorPort>(const CorvaGateFeatureFlags& featureFlags)>
        makeActivationCoordinator;
    PromptAgentLauncherFactory makePromptAgentLauncher;
    // Nothing: no importer is ever made.
    ProcessGraphImporterFactory makeAutomationProcessGraphSnapshotImporter;
    // Where the user is sent to approve the extensions.
    platform::Workspace* workspace = &platform::LinuxWorkspace::shared();
    // The prompt agent's probe: the running agents, and the workers its file and process work runs
    // on (never the main executor).
    const platform::RunningApplications* runningApplications = &platform::ProcRunningApplications::shared();
    platform::WorkerThreads* probeWorkers = &platform::OnDemandWorkerThreads::shared();
    // Where RuleSnapshot.json is read and written for Save and Refresh, and the rules turned into
    // drafts and summaries and back (never the main executor: 100,000 rules take seconds).
    platform::WorkerThreads* ruleWorkers = &platform::OnDemandWorkerThreads::shared();
    // The bundle the application runs from; nothing: the running program's.
    std::optional<std::filesystem::path> mainBundleURL{};
    // Where the prompt client's exchanges run and what they use; the real ones by default.
    CorvaGatePromptAgentClientServices promptAgentClientServices{};
    // The main bundle's Info.plist, read again by every question on updates and versions; nothing
    // when it cannot be read.
    std::optional<platform::PropertyListObject::Dictionary> mainBundleInfo{};
};

class AppShellViewModel : public std::enable_shared_from_this<AppShellViewModel> {
public:
    using Services = AppShellViewModelServices;

    static constexpr std::string_view selectedUnknownTrafficModeKey = "CorvaGate.SelectedUnknownTrafficMode";
    static constexpr std::string_view autoCheckUpdatesEnabledKey = "autoCheckUpdatesEnabled";
    static constexpr std::string_view startedManualUpdateCheckStatus = "Started a manual CorvaGate update check.";
    static constexpr std::string_view automationBridgeReadyTitle =
        "Automation bridge ready for debug-only command injection.";
    static constexpr std::size_t automationEventCapacity = 8;

    // Builds the view model and runs its start-up, on the main executor; the asynchronous load of
    // the unknown-traffic mode is under way when it returns.
    static std::shared_ptr<AppShellViewModel> make(Services services,
                                                   std::optional<bool> explicitUpdatesOverride = std::nullopt);
    // Teardown: the readiness timer stops, the update-check observer goes, then everything held.
    ~AppShellViewModel();
    AppShellViewModel(const AppShellViewModel&) = delete;
    AppShellViewModel& operator=(const AppShellViewModel&) = delete;

    // --- State, in declaration order ---

    const Published<std::optional<AppSection>>& selectedSection() const { return selectedSection_; }
    const Published<bool>& showOnboarding() const { return showOnboarding_; }
    const Published<CorvaGateOnboardingStep>& onboardingStep() const { return onboardingStep_; }
    const Published<std::string>& staticRuleHost() const { return staticRuleHost_; }
    const Published<std::string>& staticRulePort() const { return staticRulePort_; }
    const Published<UnknownTrafficMode>& selectedUnknownTrafficMode() const { return selectedUnknownTrafficMode_; }
    const Published<bool>& showBlockingModeConfirmation() const { return showBlockingModeConfirmation_; }
    const Published<CorvaGateFeatureFlags>& featureFlags() const { return featureFlags_; }
    const Published<std::vector<PromptPreview>>& recentPrompts() const { return recentPrompts_; }
    const Published<std::vector<AutomationBridgeEvent>>& automationEvents() const { return automationEvents_; }
    const Published<CorvaGateActivationSnapshot>& activationSnapshot() const { return activationSnapshot_; }
    const Published<PromptAgentReadiness>& promptAgentReadiness() const { return promptAgentReadiness_; }
    const Published<PromptAgentDiagnostics>& promptAgentDiagnostics() const { return promptAgentDiagnostics_; }
    // What the last Repair did, for the place it was pressed; empty once the agent is ready.
    const Published<std::string>& promptAgentRepairStatus() const { return promptAgentRepairStatus_; }
    const Published<std::vector<InstalledRuleSummary>>& installedRules() const { return installedRules_; }
    const Published<std::string>& ruleSyncStatus() const { return ruleSyncStatus_; }
    const Published<std::vector<EditableRuleDraft>>& ruleEditorDrafts() const { return ruleEditorDrafts_; }
    const Published<std::string>& ruleEditorStatus() const { return ruleEditorStatus_; }
    const Published<UnknownTrafficMode>& appliedUnknownTrafficMode() const { return appliedUnknownTrafficMode_; }
    const Published<std::string>& unknownTrafficModeStatus() const { return unknownTrafficModeStatus_; }
    const Published<bool>& isApplyingUnknownTrafficMode() const { return isApplyingUnknownTrafficMode_; }
    const Published<std::string>& settingsStatus() const { return settingsStatus_; }
    const Published<bool>& autoCheckUpdatesEnabled() const { return autoCheckUpdatesEnabled_; }
    const Published<bool>& isResettingEverything() const { return isResettingEverything_; }
    const Published<bool>& showResetEverythingConfirmation() const { return showResetEverythingConfirmation_; }
    CounterViewModel& counter() { return counter_; }
    const CounterViewModel& counter() const { return counter_; }
    const std::optional<bool>& updatesConfiguredOverride() const { return updatesConfiguredOverride_; }
    bool hasAutomationProcessGraphSnapshotImporter() const {
        return automationProcessGraphSnapshotImporter_ != nullptr;
    }

    // --- Navigation and fixed texts ---

    void setSelectedSection(std::optional<AppSection> section);
    void openSettings();
    void openRules();
    static std::string_view headline();
    // By the selected mode.
    std::string_view overviewSummary() const;
    std::string_view unknownTrafficModeDescription() const;
    static std::string_view diagnosticsSummary();
    void incrementSmokeCounter();

    // The first page: the overview while onboarding shows; else the page named by
    // CORVAGATE_AUTOMATION_INITIAL_SECTION (trimmed, any case), the overview for any other value.
    static AppSection initialSection(const std::map<std::string, std::string>& environment, bool showOnboarding);

    // --- The main window's two confirmation alerts ---

    // The alerts' two-way bindings: closing an alert writes its flag false.
    void setShowBlockingModeConfirmation(bool shown) { showBlockingModeConfirmation_.set(shown); }
    void setShowResetEverythingConfirmation(bool shown) { showResetEverythingConfirmation_.set(shown); }
    // Cancelling and confirming the reset: see the reset below.

    // --- Rule editing and persistence ---
    //
    // Refresh, Save and Clear are operations on RuleSnapshot.json that run one at a time, in the
    // order they were asked for: each starts once the one before it has ended. Refresh and Save read
    // and write the file, and turn rules into drafts and summaries and back, on a rule worker, and
    // show their outcome later on the main executor; Clear removes the file when its turn comes.
    // Drafts stay editable meanwhile. Refresh and Clear replace the drafts: each applies to what it
    // shows the edits made after it was asked for, in their order, as they were applied when such an
    // operation held the window and the edits waited for it; a Save keeps edits made while it runs
    // as unsaved changes. The reset waits its turn too. Nothing is shown once the view model is gone.

    // Re-reads RuleSnapshot.json into the summaries, the drafts and their baseline.
    void refreshInstalledRules();
    // The same for the Rules page: its status says the rules were reloaded.
    void refreshRuleEditor();
    // A new draft at the end, aimed at the static rule host and port; the baseline stays.
    void addRuleDraft();
    // addRuleDraft(), then the id of the first draft in list order that was not there before; nothing
    // when no draft was added.
    std::optional<Uuid> addRuleDraftReturningID();
    // Every draft with that id goes; the file is not touched. The status says whether Save applies
    // the change: with no draft left it does not (Save writes no empty list), and the saved rules go
    // only through Clear.
    void deleteRuleDraft(const Uuid& id);
    // Changes the draft with that id in place (its id stays); a vanished id changes nothing. The
    // change is kept and may be made again, later and on a rule worker, to the same draft read afresh
    // or rebuilt for a Save: it holds what it needs by value. When Save refused that draft and the
    // status line still says why, the line follows the draft as it now is.
    void updateDraft(const Uuid& id, const std::function<void(EditableRuleDraft&)>& change);
    // Validates every draft, then in one locked read-modify-write of RuleSnapshot.json writes the
    // drafts' rules in draft order followed by every stored rule the editor has not seen (neither in
    // the baseline nor among the drafts), so that rules the agent or the filter added meanwhile
    // survive while rules deleted here stay deleted; then syncs the content filter, and the status
    // line, once the sync has ended, says how. The drafts are taken when the save starts; one asked
    // for while another operation runs writes nothing when by then the drafts are what was saved.
    void saveRuleEditorChanges();
    // The same save; `ended` (may be empty) then runs on the main executor with whether it wrote the
    // drafts (or found them written by a save before it), once the file is written or the save
    // refused a draft or failed. Not at all once the view model is gone.
    void saveRuleEditorChanges(std::function<void(bool written)> ended);
    // Edits that Save would write: the drafts differ from what was last loaded or saved, and some are
    // left (as canSaveRuleEditorChanges). Deleting every draft is none: the saved rules stay until Clear.
    bool hasUnsavedRuleEdits() const;
    // Removes RuleSnapshot.json and syncs the content filter back to no rules.
    void clearInstalledRules();

    // What the last change of ruleEditorDrafts was, for an observer that repaints one row.
    const RuleEditorDraftChange& lastRuleEditorDraftChange() const { return lastRuleEditorDraftChange_; }

    // "No Custom Rules", else the count + " Active" while the flow filter runs, + " Saved" otherwise.
    std::string installedRuleCountSummary() const;
    // What having no rules means under the mode in force (visibleOverviewUnknownTrafficMode), once
    // protection is on while it is off; a sentence naming no mode while that is unknown; that the
    // rules could not be read when they could not.
    std::string_view emptyInstalledRulesText() const;
    bool hasRuleSyncError() const;
    // Whether the Rules page's status line reports a failure (a draft that does not validate, a save
    // or a load that failed) rather than what was done.
    bool hasRuleEditorError() const;
    // Drafts exist and differ from the baseline.
    bool canSaveRuleEditorChanges() const;
    // Saved rules remain, or the file could not be read: Clear is the way to replace it.
    bool canClearInstalledRules() const;
    // The title of the Rules page's empty list and the line under it: an invitation to a first rule,
    // or, with every draft deleted while saved rules remain, that those stay in force until Clear.
    std::string_view emptyRuleEditorTitle() const;
    std::string_view emptyRuleEditorText() const;

    // The stored rules with `rule` in place of the first of the same name or of the same action,
    // process selectors and destination selectors; else with `rule` appended.
    static RuleList mergedVisibleRules(RuleList stored, const Rule& rule);

    // --- Rule drafts: the conversions between rules, drafts, summaries and texts (pure) ---

    static EditableRuleDraft makeRuleDraft(const Rule& rule);
    // Throws RuleEditorError for the first check that fails: name, priority, host, port.
    static Rule makeRule(const EditableRuleDraft& draft, std::int64_t fallbackPriority);
    static std::string summarizeDestinations(const std::vector<RuleDestination>& destinations);
    static InstalledRuleSummary makeInstalledRuleSummary(const Rule& rule);

    // --- Automation event log ---

    // Newest first, at most eight; nothing at all while the automation bridge is off.
    void recordAutomationEvent(std::string title);

    // --- Unknown-traffic mode ---

    // The user's pick in the selector; nothing is applied or cached.
    void selectUnknownTrafficMode(UnknownTrafficMode mode);
    // Applies the selection; blocking asks for confirmation first. A selection the filter's
    // configuration already holds, or one saved in this run to apply once protection is live, is not
    // written again: the status says whether it is active (only while the filter runs) or waits for
    // protection.
    void applySelectedUnknownTrafficMode();
    void confirmBlockingModeSelection();
    void cancelBlockingModeSelection();
    // The raw value with its first letter in upper case: "Alerting", "Permissive", "Blocking".
    static std::string unknownTrafficModeTitle(UnknownTrafficMode mode);
    std::string selectedUnknownTrafficModeTitle() const;
    // The mode in force, the one every page shows (the Overview's summary, Diagnostics' "Current
    // Mode", Settings): the applied mode, never a selection not applied; nothing until the start-up
    // read of the mode the filter holds has answered, and while it could not be read.
    std::optional<UnknownTrafficMode> visibleOverviewUnknownTrafficMode() const;
    // Its title; "Unknown" for nothing.
    std::string visibleOverviewUnknownTrafficModeTitle() const;
    // The same title.
    std::string appliedUnknownTrafficModeTitle() const;
    // Not while applying; otherwise when the selection differs from the applied mode, or any
    // selection while the mode in force is unknown.
    bool canApplyUnknownTrafficMode() const;
    std::optional<std::string_view> unknownTrafficModeWarningText() const;
    std::optional<std::string_view> shadowPromptDropDiagnosticText() const;
    // Title + " mode is saved locally and will apply live when CorvaGate protection is turned on."
    static std::string pendingUnknownTrafficModeStatus(UnknownTrafficMode mode);
    // Title + " mode was saved locally in an earlier session and will not apply by itself; apply it
    // again once CorvaGate protection is turned on."
    static std::string rememberedUnknownTrafficModeStatus(UnknownTrafficMode mode);

    // --- Protection status and controls ---

    const std::vector<CorvaGateComponentStatus>& componentStatuses() const {
        return activationSnapshot_.value().components;
    }
    std::optional<CorvaGateComponentStatus> flowFilterStatus() const;
    // The snapshot's last event, or "Awaiting the first activation refresh.".
    std::string lastActivationEvent() const;
    // The snapshot's last event when it tells of a failure: an extension request, or a change of the
    // content filter's configuration, that failed. Nothing otherwise.
    std::optional<std::string> lastActivationFailure() const;
    // "Needs Setup", "Needs Approval", "Protection On", "Protection Off" or "Needs Attention", by the
    // flow filter's state; "Checking Status" while its status is not loaded.
    std::string_view extensionStatus() const;
    // "<completed>/<all> setup steps complete".
    std::string checklistSummary() const;
    // Some extension is not running and has no activation request under way, other than a running
    // flow filter whose preferences could not be read.
    bool canInstallExtensions() const;
    bool canEnableContentFilter() const;
    // Only a flow filter whose loaded status says it runs.
    bool canDisableContentFilter() const;
    // Each records that it starts, then asks the coordinator; the outcome comes back as a snapshot.
    void activateExtensions();
    void enableContentFilter();
    void disableContentFilter();
    // Refreshes the activation status and reads the mode in force again.
    void refreshDiagnostics();
    // The first settings location the workspace opens, else its settings application; false when
    // nothing opened (always on Linux, which has no such pane).
    bool openSystemSettings();
    // Whether the workspace names a settings location or application to open (never on Linux).
    bool canOpenSystemSettings() const;

    // --- Onboarding ---

    static constexpr std::string_view onboardingCompletedKey = "CorvaGate.OnboardingCompleted";

    // Whether the onboarding screen shows at launch: forced by CORVAGATE_AUTOMATION_SHOW_ONBOARDING
    // "1", suppressed by CORVAGATE_AUTOMATION_SKIP_ONBOARDING "1", the automation bridge or the test
    // runner's variable, else shown until setup was completed on this machine.
    static bool shouldPresentOnboarding(const std::map<std::string, std::string>& environment,
                                        const platform::UserDefaults& userDefaults,
                                        const CorvaGateFeatureFlags& featureFlags);
    // The next step; on the last one, completeOnboarding().
    void advanceOnboarding();
    // The previous step; nothing at all on the first.
    void goBackOnboarding();
    // Remembers the completion, returns to the overview, applies the chosen mode and refreshes the
    // activation status.
    void completeOnboarding();
    // Shows the onboarding screen again from its first step; the stored completion stays.
    void reopenOnboarding();
    static void persistOnboardingCompleted(bool completed, platform::UserDefaults& userDefaults);
    // Forgets the completion and the cached unknown-traffic mode.
    static void clearPersistedOnboardingState(platform::UserDefaults& userDefaults);
    // "Finish Setup" on the last step, else "Continue".
    std::string_view onboardingPrimaryActionTitle() const;
    // One sentence on the flow filter's state.
    std::string_view onboardingPermissionSummary() const;
    // Once Turn On Protection has saved the filter's configuration as on while the flow filter is not
    // installed, which starts it: that protection waits for Install Extensions. Nothing otherwise.
    std::optional<std::string_view> onboardingProtectionNote() const;
    // The checklist rows "install", "approve" and "filter", in the checklist's order.
    std::vector<CorvaGateManualSetupStep> onboardingPermissionSteps() const;
    const std::vector<CorvaGateManualSetupStep>& manualSetupSteps() const {
        return activationSnapshot_.value().manualSetupSteps;
    }
    // Read from the defaults on every call.
    std::string_view onboardingCompletionSummary() const;

    // --- Reset of persistent state ---

    // Shows the confirmation.
    void promptResetEverything();
    void cancelResetEverything();
    // Hides the confirmation and, unless a reset runs already, starts one: the content filter back
    // to alerting with no rules, the shared container's documents and the prompt bridge removed, the
    // onboarding and mode choices forgotten, the published state back to its first-launch values.
    // Every failure becomes a warning in settingsStatus; none stops the reset.
    void confirmResetEverything();
    // Only records an automation event.
    void exportSupportBundle();

    // --- Settings and updates ---

    static std::optional<bool> updatesConfiguredOverride(const std::map<std::string, std::string>& environment,
                                                         std::optional<bool> explicitOverride);
    // Sets, stores, tells the shell and reports, in that order, every time it is called.
    void setAutoCheckUpdatesEnabled(bool enabled);
    // Without configuration only a status; otherwise a requesting (or simulated) status, then the
    // request to the shell.
    void requestCheckForUpdates();
    // The override when there is one; otherwise the shell's own test of the bundle's update keys,
    // so that a check is offered only where the shell will answer it.
    bool updatesConfigured() const;
    std::string updatesStatusSummary() const;
    // "<short version> (<build version>)", "Unknown" for either when missing or not a text.
    std::string appVersionSummary() const;

    // --- Prompt agent readiness ---

    // How long this bundle's agent may run without its manifest before it counts as needing repair.
    static constexpr platform::Duration promptAgentManifestWait = std::chrono::seconds(10);

    // Probes the agent on a worker and then publishes the readiness, then the diagnostics, on the
    // main executor. One probe at a time: a refresh asked meanwhile runs once after it.
    void refreshPromptAgentReadiness();
    // Asks the launcher to register or start the agent when its manifest is missing, says what it
    // did (in promptAgentRepairStatus and settingsStatus), and refreshes now and a second later.
    void repairPromptAgent();
    // Nothing while the manifest is visible and the loopback listener healthy.
    std::optional<std::string_view> promptAgentWarningText() const;
    // The diagnostics page's date text, "Missing" without a date.
    std::string promptAgentDiagnosticsTimestamp(std::optional<Timestamp> date) const;
    // The main bundle + "Contents/Library/LoginItems/CorvaGateAgent.app".
    std::filesystem::path helperBundleURL() const;

    // --- Simulated prompt ---

    static constexpr std::size_t recentPromptCapacity = 4;
    static constexpr std::string_view simulatedPromptHost = "repo1.maven.org";
    static constexpr std::string_view simulatedPromptProjectDirectory = "/home/dev/src/app";

    // Sends one synthetic prompt to the agent; returns at once. The outcome becomes a preview at the
    // top of recentPrompts and an automation event, on the main executor.
    void simulatePrompt();
    // A Java build launcher under a shell in Warp connecting to the package repository; new
    // identifiers and times on every call.
    FlowPromptRequest makeSimulatedPromptRequest() const;
    // "Decision <action> <scope>" and what happens to the suggested rule.
    static std::string promptResolutionSummary(const FlowPromptResponse& response);

private:
    void simulatedPromptFinished(const FlowPromptRequest& request, const CorvaGatePromptResult& result);
    void insertRecentPrompt(PromptPreview preview);

    AppShellViewModel(Services services, std::optional<bool> explicitUpdatesOverride);
    // Steps 14 to 23 of the start-up, once the view model is owned.
    void startUp();

    // Rules. What a read of the file, or a save, gives the pages; made on a rule worker.
    struct LoadedRules;
    struct SavedRules;
    // A rule operation: its start, on the main executor, true when it goes on on a rule worker and
    // ends with endRuleOperation(), false when it ended within the call; and whether it changes the
    // file, as such an operation still waiting at teardown is carried out then.
    struct RuleOperation {
        std::function<bool()> start;
        bool writes = false;
    };
    using DraftEdit = std::function<void(std::vector<EditableRuleDraft>& drafts)>;
    using SharedDrafts = std::shared_ptr<const std::vector<EditableRuleDraft>>;
    // Queues the operation behind those asked for before it; it starts at once when none runs.
    void queueRuleOperation(RuleOperation operation);
    void startNextRuleOperation();
    void endRuleOperation();
    // Runs `work` on a rule worker, then what it returns on the main executor, and ends the operation;
    // at teardown, runs it at once and shows nothing.
    void runRuleWork(std::function<std::function<void(AppShellViewModel&)>()> work);
    // Teardown: waits for the rule work under way, then carries out the waiting operations that
    // change the file, in order: the window has gone, but what was asked of it is not lost.
    void finishRuleOperations();
    // Reads the file and prepares what it shows; on any thread.
    static LoadedRules loadRules(const RuleSnapshotStore& store);
    // Makes the drafts from the baseline and the edits made since it, validates them and writes them
    // (see saveRuleEditorChanges); on any thread. `skipUnchanged`: nothing when they are the baseline.
    static SavedRules saveRules(const RuleSnapshotStore& store, const platform::Clock& clock,
                                const SharedDrafts& baseline, const std::vector<DraftEdit>& edits, bool skipUnchanged);
    // Shows the load: the summaries, and as the drafts' baseline the rules read, with the edits made
    // from `editsFrom` on replayed on them for the drafts. Whether it read the file.
    bool showLoadedRules(LoadedRules loaded, bool recordEvent, std::uint64_t editsFrom);
    // The same for a save that took the drafts at `editsFrom`.
    void showSavedRules(SavedRules saved, std::uint64_t editsFrom, const std::function<void(bool)>& ended);
    void refreshInstalledRules(bool recordEvent, bool editorAsked);
    // Reads and shows the file within the call, without an event: at start-up, before the window
    // shows, and in the reset, once the file is gone.
    void reloadRulesAtOnce();
    void clearInstalledRules(bool recordEvent);
    // Clear's work when its turn comes.
    void clearRuleSnapshot(bool recordEvent, std::uint64_t editsFrom);
    // Draft edits are counted from the view model's start; how many were made so far.
    std::uint64_t draftEditCount() const;
    // An operation that will rebase the drafts was asked for or started: the edits from now on are
    // kept for it until it does, or forgetDraftRebase(). Returns where they start.
    std::uint64_t expectDraftRebase();
    // Every edit of the drafts goes through here, and is kept while it may be needed again.
    void editDrafts(DraftEdit edit, RuleEditorDraftChange change);
    std::vector<DraftEdit> draftEditsSinceBaseline() const;
    // The baseline becomes `baseline`, and the drafts `drafts` (a copy of it) with the edits from
    // `editsFrom` on replayed on them; nothing: the drafts are that already. Ends the rebase expected
    // at `editsFrom`.
    void rebaseDrafts(SharedDrafts baseline, std::optional<std::vector<EditableRuleDraft>> drafts,
                      std::uint64_t editsFrom, RuleEditorDraftChange change);
    void forgetDraftRebase(std::uint64_t editsFrom);
    static SharedDrafts noDrafts();
    // One locked read-modify-write: `makeRules` turns the stored rules into the rules to store
    // (under the lock, so nothing another program writes meanwhile is lost). Then the summaries,
    // drafts and baseline show them and the content filter is synced. Throws what the store throws
    // (an unreadable or undecodable file is never overwritten); nothing changes then.
    using RuleListChange = std::function<RuleList(const RuleList& stored)>;
    // What ruleSyncStatus says once a sync has ended well, made then: whether the rules reached live
    // protection depends on whether the flow filter runs at that moment.
    using RuleSyncedText = std::function<std::string(const AppShellViewModel&)>;
    void persistVisibleRules(const RuleListChange& makeRules, RuleSyncedText successMessage, std::string failureContext,
                             std::optional<std::string> recordEventTitle);
    // The Rules page's status line while the sync of a save runs: what it says meanwhile, and what of
    // that it keeps when the sync's outcome follows. `save` numbers the saves of this run.
    struct RuleEditorSyncLine {
        std::string shownWhileSyncing;
        std::string saved;
        std::uint64_t save = 0;
    };
    // Starts a task that pushes the rules into the content filter's configuration and reports in
    // ruleSyncStatus, and on the Rules page's status line when it is given one that still shows;
    // it holds the view model weakly.
    void syncFlowFilterRules(RuleList rules, RuleSyncedText successMessage, std::string failureContext,
                             std::optional<std::string> recordEventTitle,
                             std::optional<RuleEditorSyncLine> editorLine = std::nullopt);
    void syncFlowFilterRules(RuleList rules, std::string successMessage, std::string failureContext,
                             std::optional<std::string> recordEventTitle);
    // How a save's sync into the content filter ended well, on the Rules page: live protection while
    // the flow filter runs; else the configuration, which takes effect once protection is on.
    std::string syncedRulesOutcome() const;
    // What ruleSyncStatus says once a clear's or a reset's sync has ended well.
    std::string clearedRulesSynced() const;
    // The Rules page's status line reporting a failure; `refusedDraft`: the draft Save refused.
    void setRuleEditorError(std::string text, std::optional<Uuid> refusedDraft = std::nullopt);
    // After an edit of that draft: when it is the one Save refused and the line still says why, the
    // line follows what the draft is now (valid, or refused for another reason).
    void reviewRefusedDraft(const Uuid& id);
    // The summaries and the drafts shown; what was shown before is let go on a rule worker.
    void showInstalledRules(std::vector<InstalledRuleSummary> summaries);
    void setRuleEditorDrafts(std::vector<EditableRuleDraft> drafts, RuleEditorDraftChange change);
    std::optional<std::uint16_t> parsedStaticRulePort() const;
    void seedAutomationRules();
    void installStaticDropRule(bool recordEvent);
    void installStaticAskRule(bool recordEvent);
    void installParentChildShellDropRule(bool recordEvent);
    void installWarpShellGradleJavaDropRule(bool recordEvent);
    void installAutomationSeedRule(AutomationRuleProfile profile);

    // Reset: the task, its end once the rule operations before it have ended, and its local part,
    // which appends a labelled warning for each failing step.
    void runResetEverything();
    void finishResetEverything(std::vector<std::string> warnings);
    void resetPersistentAppState(std::vector<std::string>& resetErrors);

    // Start-up, automation hooks.
    void configureAutomationActivationFlags(const platform::ProcessInformation& processInfo);
    // Writes AutomationBridgeStatus.log beside the process graph (else the rule snapshot); every
    // failure is silent.
    void recordAutomationBootstrapStatus(const platform::ProcessInformation& processInfo,
                                         const std::optional<std::filesystem::path>& ruleSnapshotURL,
                                         const std::optional<std::filesystem::path>& processGraphSnapshotURL,
                                         bool importerCreated);
    // Called on the importer's queue, never on the main executor (there it refuses at once with a log
    // line): hands the snapshot to a main-executor task and waits until that task has synced it into
    // the content filter and acknowledged it. False when either failed or the view model went.
    bool syncImportedProcessGraphSnapshot(const ImportedProcessGraphSnapshot& snapshot);
    // The importer's callback; it holds the view model only weakly, also while it waits.
    ProcessGraphImporterPort::Callback importCallback();
    class ImportHandOff;
    struct PendingImport;
    void applyImportedProcessGraphSnapshot(const ImportedProcessGraphSnapshot& snapshot,
                                           const std::shared_ptr<PendingImport>& pending);
    // Teardown, before the importer goes: every import still waiting gets false, so an importer
    // that waits for its queue never waits on a main thread that waits on it.
    void releaseWaitingImports();

    // Start-up, the agent.
    void startPromptAgentStatusRefreshTimer();
    void preparePromptAgentProbe();
    void closePromptAgentProbe();
    void publishPromptAgentDiagnostics(PromptAgentDiagnostics diagnostics);
    // Whether the running agent the probe found has gone without its manifest for longer than
    // promptAgentManifestWait; remembers since when.
    bool promptAgentManifestOverdue(const PromptAgentDiagnostics& diagnostics, const PromptAgentReadiness& readiness);

    // Runs a coordinator operation that completes by a task, holding the view model until then.
    void holdWhile(const std::function<void(std::function<void()> completion)>& operation);

    // Start-up, the unknown-traffic mode.
    void startUnknownTrafficModeLoad(bool cachedModeWasStored);
    void adoptLoadedUnknownTrafficMode(const UnknownTrafficModeLoadResult& loaded, bool cachedModeWasStored);
    void decideLoadedUnknownTrafficMode();
    void persistUnknownTrafficModeCache(UnknownTrafficMode mode);
    void applyUnknownTrafficMode(UnknownTrafficMode mode);
    // `readBack`: the applied mode was not known to be the filter's before this application, so a
    // failure while the filter runs shows what the filter holds instead.
    void finishUnknownTrafficModeApply(UnknownTrafficMode requested,
                                       std::optional<platform::FilterPreferencesError> error, bool readBack);
    void adoptAppliedUnknownTrafficMode(UnknownTrafficMode effective);
    // A mode the person applied in this run, saved locally while protection was not live, is applied
    // once the flow filter runs.
    void applyPendingLocalUnknownTrafficModeIfLive();
    // A cached choice shown as waiting for protection, never applied in this run, gives way to the
    // mode the filter holds once the flow filter runs.
    void replaceWaitingCachedUnknownTrafficModeIfLive();
    // The live mode could not be read: it is unknown, and the status says why.
    void showUnreadableUnknownTrafficMode(const platform::FilterPreferencesError& error);
    // Reads the mode in force again when it was read from the filter or could not be read (not while
    // an application or another such read is under way, nor over a choice that waits for
    // protection): a read that fails shows it unknown with the reason, one that succeeds shows it.
    void reloadUnknownTrafficMode();
    // The flow filter runs: its loaded status says so, or its extension is enabled and only its
    // configuration could not be read (it then runs with a mode nobody knows). Not while that
    // configuration is still being read.
    bool flowFilterRunning() const;
    // flowFilterRunning(), or nothing while the flow filter's state is not known yet.
    std::optional<bool> protectionLive() const;

    std::vector<PromptPreview> placeholderPrompts() const;
    std::vector<AutomationBridgeEvent> initialAutomationEvents() const;
    std::string timestampText() const;

    Services services_;
    platform::Executor& mainExecutor_;

    // The 39 properties, in their order.
    Published<std::optional<AppSection>> selectedSection_{AppSection::overview};
    Published<bool> showOnboarding_{false};
    Published<CorvaGateOnboardingStep> onboardingStep_{CorvaGateOnboardingStep::welcome};
    Published<std::string> staticRuleHost_;
    Published<std::string> staticRulePort_;
    Published<UnknownTrafficMode> selectedUnknownTrafficMode_{UnknownTrafficMode::alerting};
    Published<bool> showBlockingModeConfirmation_{false};
    Published<CorvaGateFeatureFlags> featureFlags_;
    Published<std::vector<PromptPreview>> recentPrompts_;
    Published<std::vector<AutomationBridgeEvent>> automationEvents_;
    Published<CorvaGateActivationSnapshot> activationSnapshot_;
    Published<PromptAgentReadiness> promptAgentReadiness_;
    Published<PromptAgentDiagnostics> promptAgentDiagnostics_;
    Published<std::string> promptAgentRepairStatus_;
    Published<std::vector<InstalledRuleSummary>> installedRules_;
    // The last read of the rules failed (shown as none); a read, a save or a clear ends it.
    bool installedRulesUnreadable_ = false;
    Published<std::string> ruleSyncStatus_;
    Published<std::vector<EditableRuleDraft>> ruleEditorDrafts_;
    Published<std::string> ruleEditorStatus_;
    // The last failure the status line was given: it reports one while it still shows that text.
    // Every other status is set as it is and so ends the failure's time on the line.
    std::string ruleEditorErrorText_;
    // The draft that failure refused, when it was a draft Save refused.
    std::optional<Uuid> ruleEditorRefusedDraft_;
    // Counts the saves from the Rules page: only the latest one's sync outcome goes on its line.
    std::uint64_t ruleEditorSaves_ = 0;
    Published<UnknownTrafficMode> appliedUnknownTrafficMode_{UnknownTrafficMode::alerting};
    Published<std::string> unknownTrafficModeStatus_;
    Published<bool> isApplyingUnknownTrafficMode_{false};
    Published<std::string> settingsStatus_;
    Published<bool> autoCheckUpdatesEnabled_{true};
    Published<bool> isResettingEverything_{false};
    Published<bool> showResetEverythingConfirmation_{false};
    CounterViewModel counter_;
    std::unique_ptr<ActivationCoordinatorPort> activationCoordinator_;
    Logger logger_;
    std::unique_ptr<ProcessGraphImporterPort> automationProcessGraphSnapshotImporter_;
    std::unique_ptr<RuleSnapshotStore> ruleSnapshotStore_;
    std::unique_ptr<PromptAgentStatusStore> promptAgentStatusStore_;
    std::unique_ptr<CorvaGatePromptAgentClient> promptAgentClient_;
    std::unique_ptr<PromptAgentLauncherPort> promptAgentLauncher_;
    platform::UserDefaults& userDefaults_;
    std::optional<bool> updatesConfiguredOverride_;
    SubscriptionToken updateCheckStartedObserver_;
    platform::RepeatingTimer promptAgentStatusRefreshTimer_;
    bool promptAgentRegistrationAttempted_ = false;
    bool hasUserSelectedUnknownTrafficMode_ = false;
    // The drafts are always the baseline with the draft edits from number baselineEdits_ on applied
    // (every change of the drafts is an edit, or sets the baseline as well), and nobody changes a
    // baseline: so a worker makes the drafts a Save takes, without a copy of every draft here.
    SharedDrafts ruleEditorBaseline_ = noDrafts();
    std::uint64_t baselineEdits_ = 0;
    RuleEditorDraftChange lastRuleEditorDraftChange_;
    // The mode applied in this run and saved locally while protection was not live; applied for
    // real with the first snapshot that shows the flow filter running.
    std::optional<UnknownTrafficMode> pendingLocalUnknownTrafficMode_;
    // The mode the start-up load found, while a selection that differs from it waits for the first
    // refresh to say whether the filter runs.
    std::optional<UnknownTrafficMode> undecidedLoadedUnknownTrafficMode_;
    // What appliedUnknownTrafficMode_ rests on.
    enum class AppliedUnknownTrafficModeBasis {
        // The cache at start, until the start-up read of the filter's mode has answered: the mode
        // in force is not known yet.
        awaitingFirstRead,
        // A value nobody read from the filter: a mode saved locally, the reset's.
        unconfirmed,
        // The cached choice, shown as waiting for protection; the live mode replaces it once the
        // filter runs.
        awaitingProtection,
        // What the filter's configuration holds, as read back or as just saved.
        filterConfiguration,
        // Reading the filter's mode failed: the mode in force is unknown.
        unreadable,
    };
    AppliedUnknownTrafficModeBasis appliedUnknownTrafficModeBasis_ = AppliedUnknownTrafficModeBasis::awaitingFirstRead;
    // Counts the changes of the mode made in this run (applications, the reset): a read of the live
    // mode that started before one of them answers too late to be shown.
    std::uint64_t unknownTrafficModeChanges_ = 0;
    // The probe a worker runs, and the way back from the worker to the main executor, closed at
    // teardown: a probe under way is waited for (its reads use services that may end with the view
    // model, or with the process), and nothing it finds is published after that.
    std::shared_ptr<const PromptAgentProbe> promptAgentProbe_;
    std::shared_ptr<platform::WorkerReturn> promptAgentProbeReturn_;
    bool promptAgentProbeRunning_ = false;
    bool promptAgentProbeRequestedAgain_ = false;
    // The process identifier of this bundle's agent that the probes find running without its
    // manifest, and since when.
    std::optional<std::pair<int, platform::MonotonicTime>> agentWithoutManifest_;
    // Whether the defaults held any value at all under the mode's key at start-up.
    bool cachedModeWasStored_ = false;
    // A read of the mode in force that Refresh started is under way.
    bool unknownTrafficModeReloadRunning_ = false;
    // Between the importer's queue and the main executor; made at start-up.
    std::shared_ptr<ImportHandOff> importHandOff_;
    // Rule operations asked for and not yet started, oldest first, and whether one runs.
    std::deque<RuleOperation> waitingRuleOperations_;
    bool ruleOperationRunning_ = false;
    bool tearingDown_ = false;
    // The work the operation under way handed to a rule worker; a worker takes it once it begins.
    struct RuleWork {
        std::function<std::function<void(AppShellViewModel&)>()> work;
        std::atomic<bool> taken{false};
    };
    std::shared_ptr<RuleWork> ruleWorkUnderWay_;
    bool ruleWorkUnderWayWrites_ = false;
    // The way back from the rule workers, closed at teardown: a read or write under way is waited
    // for (it uses the view model's store), and nothing it found is shown after that.
    std::shared_ptr<platform::WorkerReturn> ruleWorkReturn_;
    // The draft edits from number draftEditsBase_ on: those since the baseline, and since the oldest
    // rebase still to come (a Refresh or Clear asked for, the Save under way) when that is older.
    std::deque<DraftEdit> draftEdits_;
    std::uint64_t draftEditsBase_ = 0;
    std::multiset<std::uint64_t> expectedDraftRebases_;
};

}  // namespace corvagate
