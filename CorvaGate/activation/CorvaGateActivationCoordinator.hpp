#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

#include "CorvaGate/activation/CorvaGateActivationScope.hpp"
#include "CorvaGate/activation/EntitlementSnapshot.hpp"
#include "CorvaGate/activation/FilterConfigurationState.hpp"
#include "CorvaGate/activation/FilterPreferencesMutationLock.hpp"
#include "CorvaGate/activation/ManagedExtension.hpp"
#include "CorvaGate/activation/UnknownTrafficModeLoadResult.hpp"
#include "core-models/RuleList.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "foundation/Dates.hpp"
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"
#include "ipc-contracts/PropertyListValue.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/CommandRunner.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/SequenceChecker.hpp"
#include "platform/base/WorkerReturn.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"
#include "platform/system/BundleInformation.hpp"
#include "platform/system/EntitlementsReader.hpp"
#include "platform/system/SystemExtensionService.hpp"
#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// Everything a test replaces; the defaults are the real services.
struct CorvaGateActivationCoordinatorCollaborators {
    const platform::EntitlementsReader* entitlementsReader = &platform::SidecarEntitlementsReader::shared();
    const platform::BundleInformation* bundleInformation = &platform::InfoPropertyListBundleInformation::shared();
    platform::FileSystem* fileSystem = &platform::LinuxFileSystem::shared();
    // The application bundle the extensions are embedded in; nothing: the one this program runs from.
    std::optional<std::filesystem::path> mainBundleURL{};
    const platform::Clock* clock = &platform::SystemClock::shared();
    // The running user's home directory ($HOME, else the user database's) and the environment the
    // automation focus is read from.
    const platform::ProcessInformation* processInformation = &platform::SystemProcessInformation::shared();
    // Nothing: the default log sink.
    std::shared_ptr<platform::LogSink> logSink{};
    // Runs the tool that lists the extensions systemd has activated; nothing: the system's runner.
    platform::CommandRunner* commandRunner = nullptr;
    std::filesystem::path extensionControlToolURL = "/usr/bin/corvagate-extctl";
    // Where a change of the content filter's preferences composes the new configuration, never the
    // main executor: it decodes and encodes rule snapshots as large as one system-bus message.
    platform::WorkerThreads* compositionWorkers = &platform::OnDemandWorkerThreads::shared();
};

// The main application's one owner of what it knows about its two system extensions: it reads what
// the system-extension service, the bundles' entitlements and the content filter's preferences say,
// turns that into one status per extension and a setup checklist, and publishes the result as a
// CorvaGateActivationSnapshot. It is also the only writer of the content filter's preferences, one
// change at a time under its mutation lock, and composes the configuration the filter reads.
//
// No status is stored between refreshes: each refresh recomputes them all. Everything runs on the
// main executor (checked in debug builds); asynchronous operations take a completion that is called
// exactly once there, and not at all once the coordinator is gone. Construction publishes nothing
// and asks no service anything.
class CorvaGateActivationCoordinator {
public:
    using Collaborators = CorvaGateActivationCoordinatorCollaborators;
    using SnapshotObserver = std::function<void(CorvaGateActivationSnapshot snapshot)>;
    // No error: the change was saved.
    using PreferenceChangeCompletion = std::function<void(std::optional<platform::FilterPreferencesError> error)>;

    static constexpr std::string_view initialSummary = "Status not loaded yet.";
    static constexpr std::string_view initialDetail = "Refreshing bundled system-extension state.";
    // The last event once enableContentFilter has saved the filter's configuration as on.
    static constexpr std::string_view contentFilterEnabledEvent = "Enabled the CorvaGate content filter preference.";

    // The services must outlive the coordinator.
    CorvaGateActivationCoordinator(platform::Executor& mainExecutor,
                                   platform::SystemExtensionService& systemExtensionService,
                                   platform::FilterPreferenceStore& filterPreferenceStore,
                                   CorvaGateFeatureFlags featureFlags = {}, Collaborators collaborators = {});
    ~CorvaGateActivationCoordinator();
    CorvaGateActivationCoordinator(const CorvaGateActivationCoordinator&) = delete;
    CorvaGateActivationCoordinator& operator=(const CorvaGateActivationCoordinator&) = delete;

    // The snapshot last built: until the first publication, both extensions not loaded (isLoaded
    // false; not installed with "Status not loaded yet."), no setup steps, no event.
    const CorvaGateActivationSnapshot& currentSnapshot() const;
    // Called synchronously, with a copy, at every publication.
    const SnapshotObserver& onSnapshotChange() const;
    void setOnSnapshotChange(SnapshotObserver observer);

    // --- Changes of the content filter's preferences ---
    //
    // Each change holds the mutation lock from its load to its last save and frees it before it
    // logs, records an event, refreshes or reports an error. The completion is called once, on the
    // main executor, when the operation is over. Enabling, disabling and the two syncs compose the
    // new configuration on a composition worker between the load and the save.

    // Stores the composed configuration (made on first use) with filtering on. Never fails: a failure
    // is logged and becomes the event; both outcomes end with a refresh.
    void enableContentFilter(std::function<void()> completion = {});
    // Turns filtering off and keeps the stored configuration. Never fails, as above.
    void disableContentFilter(std::function<void()> completion = {});
    // Stores the rules, in this order, as the configuration's rule snapshot; the switch is kept. A
    // failure is handed to the completion and leaves the event as it was.
    void syncFlowFilterRules(RuleList rules, PreferenceChangeCompletion completion);
    // Stores the mode. On an enabled filter it saves twice, off and then on again, so the running
    // filter restarts with it; should the second save fail, it saves once more with filtering on,
    // so protection is not left off unseen (a failure mended so is still logged); should that fail
    // too, it records the failure as the event and refreshes. Failures reach the completion as above.
    void syncUnknownTrafficMode(UnknownTrafficMode mode, PreferenceChangeCompletion completion);
    // Stores the process-graph document beside the stored rules; the switch is kept. As above.
    void syncFlowFilterProcessGraphSnapshotJSON(std::string processGraphSnapshotJSON,
                                                PreferenceChangeCompletion completion);
    // The stored mode, read without the lock; alerting when there is none. When the preferences
    // cannot be loaded, the load's error, with an error line: a failed read never reads as a mode.
    void loadUnknownTrafficMode(std::function<void(UnknownTrafficModeLoadResult result)> completion);

    // Gathers what the service, the bundles and the preferences say of every extension, rebuilds every
    // status and publishes; `completion` (may be empty) runs after the publication. The units and the
    // preferences are read side by side: should the units answer first, their states are published
    // at once, the enabled flow filter's as awaiting its configuration (not loaded). Never fails, and
    // never waits longer than filterConfigurationLoadDeadline for the preferences, whose load it
    // shares with the other readers.
    void refresh(std::function<void()> completion = {});
    // Longer than the preferences client waits for a Load, so that its own failure is what shows.
    static constexpr platform::Duration filterConfigurationLoadDeadline =
        std::chrono::milliseconds(platform::FilterPreferencesBus::loadWaitMilliseconds) + std::chrono::seconds(5);
    // Submits an activation request for each extension of the scope, marks them in flight, records
    // the event and publishes, with each extension in flight shown as a refresh would show it (the
    // request submitted). No refresh follows.
    void activateExtensions(CorvaGateActivationScope scope);
    // For automation runs: activates, as above, only the extensions of the scope that the
    // extension-control tool does not list as activated and enabled with the embedded build, then
    // records the event, publishes and calls `completion` (may be empty). Holds the main executor for
    // the tool's one run. Never fails.
    void ensureExtensionsActive(CorvaGateActivationScope scope, std::function<void()> completion = {});

private:
    friend struct CorvaGateActivationCoordinatorTesting;
    class RequestDelegate;

    // What a request submitted to the system-extension service is for.
    enum class RequestKind { properties, activate, deactivate };
    struct PendingRequest {
        CorvaGateProtectedComponent component = CorvaGateProtectedComponent::flowFilter;
        RequestKind kind = RequestKind::properties;
    };
    using PropertiesContinuation = std::function<void(std::vector<platform::SystemExtensionProperties>)>;

    // --- What is known of one extension ---

    // The entitlements of the bundle at the location; absent when it has none that can be read.
    std::optional<EntitlementSnapshot> entitlements(const std::filesystem::path& code) const;
    // The extension's bundle in <main bundle>/Contents/Library/SystemExtensions: the first item in
    // name order, hidden ones skipped, named "*.systemextension" whose Info.plist reads and names the
    // extension's bundle identifier; else "<bundle identifier>.systemextension" there when something
    // exists at that path. An unlistable folder counts as empty.
    std::optional<std::filesystem::path> embeddedBundleURL(const ManagedExtension& descriptor) const;
    // The entry that stands for the extension: enabled before awaiting approval before any other
    // before uninstalling; the earliest of equals. Absent for an empty list.
    static std::optional<platform::SystemExtensionProperties> preferredProperty(
        const std::vector<platform::SystemExtensionProperties>& properties);
    // The content filter's preferences as the store loads them.
    void loadFilterManager(std::function<void(platform::FilterPreferencesLoadResult result)> completion);
    // Saves the preferences through the store.
    void saveFilterManager(platform::FilterPreferences preferences,
                           std::function<void(std::optional<platform::FilterPreferencesError> error)> completion);
    // The preferences as a reader outside the mutation lock sees them: one load answers every reader
    // that asks while it is under way, unless a save was sent since it was, so that a load nobody
    // answers is waited for once, not once per reader.
    void readFilterManager(std::function<void(platform::FilterPreferencesLoadResult result)> completion);
    // What the preferences say now, without the mutation lock (readFilterManager). Never fails: a
    // failed load gives a disabled state carrying the error's description and whether it timed out,
    // and nothing is logged; so does a load still unanswered at filterConfigurationLoadDeadline, as
    // timed out, whose answer is then dropped.
    void loadFilterConfigurationState(std::function<void(FilterConfigurationState state)> completion);

    // --- Requests to the system-extension service ---

    // The entries an activation of the scope covers, in table order.
    std::vector<ManagedExtension> extensionsOf(CorvaGateActivationScope scope) const;
    // One activation request for the entry, recorded as pending; the caller has marked it in flight
    // and records the event and publishes itself.
    void submitActivationRequest(const ManagedExtension& descriptor);
    // Every entry the service reports for the extension (possibly none); never fails.
    void loadProperties(const ManagedExtension& descriptor,
                        std::function<void(std::vector<platform::SystemExtensionProperties>)> completion);
    // One refresh: what it has read so far.
    struct RefreshRun;
    // The refresh's property reads from the entry at `index` on, one after the other.
    void readPropertiesFrom(std::size_t index, const std::shared_ptr<RefreshRun>& run);
    // Every status from what the refresh read.
    std::vector<CorvaGateComponentStatus> statusesOf(const RefreshRun& run) const;
    // The units read while the preferences have not answered: published as they are, the enabled
    // flow filter's as awaiting its configuration.
    void showUnitsRead(const RefreshRun& run);
    // Everything read: the new snapshot, then the refresh's completion.
    void finishRefresh(RefreshRun& run);
    void makeRequestDelegate();
    // Bundle identifier -> build, for each managed extension the tool lists as activated and enabled
    // (the empty text when its line carries no version pair). Every failure gives the empty map.
    std::map<std::string, std::string> activeSystemExtensionBuildVersions() const;
    // "CFBundleVersion" of the embedded bundle; absent when missing, not text or empty.
    std::optional<std::string> embeddedBundleBuildVersion(const ManagedExtension& descriptor) const;
    // The delegate's bodies, each run as a task of its own on the main executor.
    void requestNeedsUserApproval(platform::SystemExtensionRequestID request);
    void requestFoundProperties(platform::SystemExtensionRequestID request,
                                std::vector<platform::SystemExtensionProperties> properties);
    void requestDidFinish(platform::SystemExtensionRequestID request, platform::SystemExtensionRequestResult result);
    void requestDidFail(platform::SystemExtensionRequestID request, const platform::SystemExtensionError& error);

    // --- Statuses, checklist and publication ---

    // The status of one extension from what one refresh learned about it: the first of thirteen
    // rules that applies decides its state and texts. No filter state: the preferences have not
    // answered yet, and an enabled flow filter awaits its configuration.
    CorvaGateComponentStatus buildStatus(const ManagedExtension& descriptor,
                                         const std::optional<platform::SystemExtensionProperties>& property,
                                         const std::optional<EntitlementSnapshot>& hostEntitlements,
                                         const std::optional<EntitlementSnapshot>& extensionEntitlements,
                                         const std::optional<FilterConfigurationState>& filterState,
                                         const std::optional<std::filesystem::path>& bundleURL) const;
    // The five setup steps, always in the same order, from the statuses alone.
    static std::vector<CorvaGateManualSetupStep> buildChecklist(const std::vector<CorvaGateComponentStatus>& statuses);
    // Rebuilds the shown status of every extension with a request in flight as a refresh would build
    // it, so that a request submitted, or waiting for approval, shows at once; the others stay.
    void showRequestsInFlight();
    // A new snapshot of these statuses, then publishCurrentSnapshot().
    void updateSnapshot(std::vector<CorvaGateComponentStatus> components, std::optional<std::string> lastEvent);
    // Rebuilds the checklist, puts the recorded event (when there is one) and the time into the
    // snapshot, and hands a copy to the observer.
    void publishCurrentSnapshot();

    // --- The configuration the content filter reads ---

    // What a composition reads besides the stored configuration, read on the main executor: with it
    // the composition is pure and runs on a worker.
    struct CompositionInputs {
        std::string flowFilterBundleIdentifier;
        // "stub" or "live", by the start-up flags.
        std::string modeWord;
        // The running user's home directory, standardised; nothing when the user has none.
        std::optional<std::string> runningUserHome;
        std::optional<std::string> automationAnswer;
        std::optional<FlowPromptAutomationFocus> automationFocus;
        bool shadowPromptDropEnabled = false;
        // Stamps a rule snapshot made now.
        Timestamp now;
    };
    CompositionInputs compositionInputs() const;

    // The stored provider configuration (a new one when none is stored), filtering sockets, not
    // packets, with the flow filter as its provider and the vendor dictionary recomposed; its other
    // fields are kept.
    platform::FilterProviderConfiguration configuredFilterProviderConfiguration(
        std::optional<platform::FilterProviderConfiguration> stored,
        std::optional<UnknownTrafficMode> unknownTrafficMode) const;
    static platform::FilterProviderConfiguration configuredFilterProviderConfiguration(
        const CompositionInputs& inputs, std::optional<platform::FilterProviderConfiguration> stored,
        std::optional<UnknownTrafficMode> unknownTrafficMode);
    // The stored dictionary with every key the main application supplies set from the arguments, the
    // stored values and the start-up flags; through CorvaGateFilterVendorConfiguration's merge only.
    VendorConfiguration mergedFlowFilterVendorConfiguration(const std::optional<VendorConfiguration>& existing,
                                                            const RuleSnapshotEnvelope& ruleSnapshot,
                                                            const std::optional<std::string>& processGraphSnapshotJSON,
                                                            std::optional<UnknownTrafficMode> unknownTrafficMode) const;
    static VendorConfiguration mergedFlowFilterVendorConfiguration(
        const CompositionInputs& inputs, const std::optional<VendorConfiguration>& existing,
        const RuleSnapshotEnvelope& ruleSnapshot, const std::optional<std::string>& processGraphSnapshotJSON,
        std::optional<UnknownTrafficMode> unknownTrafficMode);
    // The running user's home directory as the whole application takes it (platform::userHomeDirectory),
    // standardised; the stored path only when the running user has none.
    std::optional<std::string> currentConsoleUserHomeDirectoryPath(
        const std::optional<VendorConfiguration>& existing) const;
    static std::optional<std::string> currentConsoleUserHomeDirectoryPath(
        const CompositionInputs& inputs, const std::optional<VendorConfiguration>& existing);
    // The stored mode; alerting when none can be read.
    static UnknownTrafficMode currentUnknownTrafficMode(const std::optional<VendorConfiguration>& configuration);
    static std::string currentUnknownTrafficModeRawValue(const std::optional<VendorConfiguration>& configuration);
    // The stored dictionary with the mode named exactly by the text (the stored one when it names
    // none) and the stored rule snapshot kept.
    VendorConfiguration mergedUnknownTrafficModeVendorConfiguration(
        const std::optional<VendorConfiguration>& existing,
        const std::optional<std::string>& unknownTrafficModeRawValue) const;

    // --- Changes of the content filter's preferences ---

    // The provider configuration with the description and grade that go with it.
    static void writeProviderConfiguration(platform::FilterPreferences& preferences,
                                           platform::FilterProviderConfiguration configuration);
    // A change of the loaded preferences, run on a composition worker: it reads nothing of the
    // coordinator's but the inputs read for it.
    using Composition = std::function<void(platform::FilterPreferences& preferences, const CompositionInputs& inputs)>;
    // The lock held: load, change the loaded preferences, save, then free the lock and hand the
    // outcome on.
    void changeFilterPreferences(Composition change, PreferenceChangeCompletion completion);
    // Runs `change` on the preferences on a composition worker with the inputs as they are now, then
    // `then` with the changed preferences, or with the error of a change that threw, back on the main
    // executor; nothing once the coordinator is gone.
    void composeOnWorker(platform::FilterPreferences preferences, Composition change,
                         std::function<void(platform::FilterPreferencesLoadResult composed)> then);
    // The second and third saves of a mode change on an enabled filter; the lock is held.
    void reenableAfterModeChange(platform::FilterPreferences preferences, UnknownTrafficMode mode,
                                 PreferenceChangeCompletion completion);

    // --- Helpers ---

    const ManagedExtension& flowFilterDescriptor() const;
    // The completion, run only while the coordinator exists and only the first time it is called. It
    // is let go of as it runs: a copy that lost a race (a deadline still pending, say) holds nothing of
    // what it captured.
    template <class... Arguments>
    std::function<void(Arguments...)> boundToCoordinator(std::function<void(Arguments...)> completion);

    platform::Executor& mainExecutor_;
    platform::SystemExtensionService& systemExtensionService_;
    platform::FilterPreferenceStore& filterPreferenceStore_;
    const platform::EntitlementsReader& entitlementsReader_;
    const platform::BundleInformation& bundleInformation_;
    platform::FileSystem& fileSystem_;
    std::filesystem::path mainBundleURL_;
    const platform::Clock& clock_;
    const platform::ProcessInformation& processInformation_;
    platform::CommandRunner& commandRunner_;
    std::filesystem::path extensionControlToolURL_;
    platform::WorkerThreads& compositionWorkers_;
    // The way back from the composition workers, closed when the coordinator goes: a composition
    // under way is waited for, and none is saved after that.
    std::shared_ptr<platform::WorkerReturn> composedReturn_;
    // Expires with the coordinator: what waits on a service holds it weakly.
    std::shared_ptr<int> lifetime_;

    Logger logger_;
    CorvaGateFeatureFlags featureFlags_;
    std::vector<ManagedExtension> managedExtensions_;
    FilterPreferencesMutationLock filterPreferencesMutationLock_;
    CorvaGateActivationSnapshot snapshot_;
    std::optional<std::string> lastEvent_;
    // Keyed by the service's request ids, which are never reused.
    std::map<platform::SystemExtensionRequestID, PendingRequest> pendingContexts_;
    std::map<platform::SystemExtensionRequestID, PropertiesContinuation> pendingPropertyContinuations_;
    std::map<platform::SystemExtensionRequestID, std::vector<platform::SystemExtensionProperties>>
        pendingPropertyResults_;
    std::set<CorvaGateProtectedComponent> activationRequestsInFlight_;
    // The load of the preferences that readers share, while it is under way, and how many saves were
    // sent: a reader joins the shared load only when none was sent after it.
    struct SharedLoad;
    std::shared_ptr<SharedLoad> sharedLoad_;
    std::uint64_t savesSent_ = 0;
    // Refreshes are numbered as they start; the units a refresh read before its preferences answered
    // are not shown over what a later one showed in full.
    std::uint64_t refreshesStarted_ = 0;
    std::uint64_t lastRefreshShownInFull_ = 0;
    SnapshotObserver onSnapshotChange_;
    // What the service calls back; it holds the delegate weakly, so nothing reaches a gone coordinator.
    std::shared_ptr<RequestDelegate> requestDelegate_;
};

template <class... Arguments>
std::function<void(Arguments...)> CorvaGateActivationCoordinator::boundToCoordinator(
    std::function<void(Arguments...)> completion) {
    struct Once {
        bool called = false;
        std::function<void(Arguments...)> completion;
    };
    return [this, alive = std::weak_ptr<int>(lifetime_),
            once = std::make_shared<Once>(Once{false, std::move(completion)})](Arguments... arguments) {
        if (once->called || alive.expired()) return;
        once->called = true;
        CG_DCHECK_ON(mainExecutor_);
        const std::function<void(Arguments...)> run = std::exchange(once->completion, nullptr);
        if (run) run(std::forward<Arguments>(arguments)...);
    };
}

}  // namespace corvagate
