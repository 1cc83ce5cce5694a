/*
 * Sets up the coordinator, locates embedded extension bundles, reads the content filter's
 * preferences for readers outside the mutation lock, and publishes snapshots. Preference reads
 * pass through three layers: loadFilterConfigurationState adds a deadline and turns the result
 * into a state, readFilterManager lets readers share one load, and loadFilterManager asks the
 * store. Callbacks that cross an asynchronous wait are wrapped by boundToCoordinator, so they run
 * at most once and not after destruction. Statuses travel the other way: updateSnapshot stores
 * them and publishCurrentSnapshot hands the result to the observer. The shared state has no lock
 * of its own; the methods rely on running on the main executor.
 */
#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace corvagate {
namespace {

// The runner is built on the first call, so a coordinator given its own runner does not cause one
// to be made here. Static storage keeps it alive for the reference the constructor stores in
// commandRunner_.
platform::CommandRunner& systemCommandRunner() {
    static platform::SystemCommandRunner runner;
    return runner;
}

}  // namespace

// Apart from commandRunner, every collaborator pointer is dereferenced unchecked and must not be
// null. The objects behind them are kept as references and have to outlive the coordinator.
CorvaGateActivationCoordinator::CorvaGateActivationCoordinator(platform::Executor& mainExecutor,
                                                               platform::SystemExtensionService& systemExtensionService,
                                                               platform::FilterPreferenceStore& filterPreferenceStore,
                                                               CorvaGateFeatureFlags featureFlags,
                                                               Collaborators collaborators)
    : mainExecutor_(mainExecutor),
      systemExtensionService_(systemExtensionService),
      filterPreferenceStore_(filterPreferenceStore),
      entitlementsReader_(*collaborators.entitlementsReader),
      bundleInformation_(*collaborators.bundleInformation),
      fileSystem_(*collaborators.fileSystem),
      mainBundleURL_(collaborators.mainBundleURL ? std::move(*collaborators.mainBundleURL)
                                                 : platform::runningMainBundleLocation()),
      clock_(*collaborators.clock),
      processInformation_(*collaborators.processInformation),
      commandRunner_(collaborators.commandRunner ? *collaborators.commandRunner : systemCommandRunner()),
      extensionControlToolURL_(std::move(collaborators.extensionControlToolURL)),
      compositionWorkers_(*collaborators.compositionWorkers),
      composedReturn_(std::make_shared<platform::WorkerReturn>(mainExecutor)),
      lifetime_(std::make_shared<int>(0)),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::diagnostics, std::move(collaborators.logSink))),
      featureFlags_(std::move(featureFlags)),
      managedExtensions_(defaultManagedExtensions()),
      filterPreferencesMutationLock_(mainExecutor) {
    // One placeholder per managed extension, in table order, so the snapshot has a status for each
    // before any refresh has run.
    for (const ManagedExtension& descriptor : managedExtensions_) {
        snapshot_.components.push_back(CorvaGateComponentStatus{
            descriptor.component, CorvaGateActivationState::notInstalled, Text(initialSummary), Text(initialDetail),
            std::nullopt, Text(descriptor.bundleIdentifier), false, false, std::nullopt, false});
    }
    makeRequestDelegate();
}

// Closing in the destructor's body matters: the members are destroyed only after it, so they are
// all still intact while a composition under way is waited for.
CorvaGateActivationCoordinator::~CorvaGateActivationCoordinator() { composedReturn_->close(); }

// The reference follows later publications; a caller that needs the values of this moment has to
// copy them.
const CorvaGateActivationSnapshot& CorvaGateActivationCoordinator::currentSnapshot() const {
    CG_DCHECK_ON(mainExecutor_);
    return snapshot_;
}

const CorvaGateActivationCoordinator::SnapshotObserver& CorvaGateActivationCoordinator::onSnapshotChange() const {
    CG_DCHECK_ON(mainExecutor_);
    return onSnapshotChange_;
}

// Nothing is published here: a new observer first hears of the next publication and reads
// currentSnapshot() for what came before. An empty function stops the notifications.
void CorvaGateActivationCoordinator::setOnSnapshotChange(SnapshotObserver observer) {
    CG_DCHECK_ON(mainExecutor_);
    onSnapshotChange_ = std::move(observer);
}

// The reference points into managedExtensions_, so it stays valid only while that vector is left
// unchanged.
const ManagedExtension& CorvaGateActivationCoordinator::flowFilterDescriptor() const {
    const auto found = std::find_if(managedExtensions_.begin(), managedExtensions_.end(), [](const auto& descriptor) {
        return descriptor.component == CorvaGateProtectedComponent::flowFilter;
    });
    return *found;  // the table always holds one
}

std::optional<EntitlementSnapshot> CorvaGateActivationCoordinator::entitlements(
    const std::filesystem::path& code) const {
    CG_DCHECK_ON(mainExecutor_);
    auto values = entitlementsReader_.entitlements(code);
    if (!values) return std::nullopt;
    return EntitlementSnapshot(std::move(*values));
}

std::optional<std::filesystem::path> CorvaGateActivationCoordinator::embeddedBundleURL(
    const ManagedExtension& descriptor) const {
    CG_DCHECK_ON(mainExecutor_);
    static constexpr std::string_view suffix = ".systemextension";
    const std::filesystem::path folder = mainBundleURL_ / "Contents" / "Library" / "SystemExtensions";
    std::error_code error;
    const auto entries = fileSystem_.listDirectory(folder, error);
    if (!error) {
        for (const platform::DirectoryEntry& entry : entries) {
            // The size test drops an item named just ".systemextension", which has the suffix but
            // no name before it.
            if (entry.isHidden || entry.name.size() <= suffix.size() || !entry.name.ends_with(suffix)) continue;
            const std::filesystem::path candidate = folder / entry.name;
            const auto identifier = bundleInformation_.infoDictionaryValue(candidate, "CFBundleIdentifier");
            if (identifier && identifier->text() != nullptr && *identifier->text() == descriptor.bundleIdentifier) {
                return candidate;
            }
        }
    }
    // Reached when the folder cannot be listed or no listed bundle gave the wanted identifier.
    // Only existence is checked here, so a bundle whose Info.plist could not be read is still
    // found by its name.
    const std::filesystem::path fallback = folder / (descriptor.bundleIdentifier + std::string(suffix));
    if (fileSystem_.exists(fallback)) return fallback;
    return std::nullopt;
}

std::optional<platform::SystemExtensionProperties> CorvaGateActivationCoordinator::preferredProperty(
    const std::vector<platform::SystemExtensionProperties>& properties) {
    // The order of the tests decides for entries with several flags: one both enabled and
    // uninstalling ranks 3, not 0.
    const auto rank = [](const platform::SystemExtensionProperties& property) {
        if (property.isEnabled) return 3;
        if (property.isAwaitingUserApproval) return 2;
        if (property.isUninstalling) return 0;
        return 1;
    };
    std::optional<platform::SystemExtensionProperties> preferred;
    // Below the lowest rank, so a list holding only an uninstalling entry still yields it. The
    // strict comparison keeps the earliest of equals: ranks 1, 3, 3 give the second entry.
    int preferredRank = -1;
    for (const auto& property : properties) {
        if (rank(property) > preferredRank) {
            preferred = property;
            preferredRank = rank(property);
        }
    }
    return preferred;
}

void CorvaGateActivationCoordinator::loadFilterManager(
    std::function<void(platform::FilterPreferencesLoadResult result)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    filterPreferenceStore_.load(boundToCoordinator(std::move(completion)));
}

// Owned by sharedLoad_ and by the callback of its load, so a load that a newer one has replaced
// still keeps its readers until it answers.
struct CorvaGateActivationCoordinator::SharedLoad {
    std::uint64_t savesSentBefore = 0;
    std::vector<std::function<void(platform::FilterPreferencesLoadResult)>> readers;
};

void CorvaGateActivationCoordinator::readFilterManager(
    std::function<void(platform::FilterPreferencesLoadResult result)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    // A load begun when savesSent_ was 4 may answer with what was stored before save 5. A reader
    // asking after that save therefore starts a new load instead of joining.
    if (sharedLoad_ && sharedLoad_->savesSentBefore == savesSent_) {
        sharedLoad_->readers.push_back(std::move(completion));
        return;
    }
    auto load = std::make_shared<SharedLoad>();
    load->savesSentBefore = savesSent_;
    load->readers.push_back(std::move(completion));
    // Set before the load is sent: were the store to answer within the call, the callback would
    // have to find this load here to clear it. Otherwise later readers would join a finished load
    // and wait in vain.
    sharedLoad_ = load;
    loadFilterManager([this, load](platform::FilterPreferencesLoadResult result) {
        // A newer load may have taken the place since, and its readers must stay joinable, so only
        // this load's own entry is cleared. Clearing comes before the readers run, so one that
        // asks again starts a new load.
        if (sharedLoad_ == load) sharedLoad_.reset();
        // Each reader may join a load of its own from here: the list is taken first.
        const auto readers = std::move(load->readers);
        for (const auto& reader : readers) reader(result);
    });
}

void CorvaGateActivationCoordinator::loadFilterConfigurationState(
    std::function<void(FilterConfigurationState state)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    // The answer or the deadline, whichever comes first; the other is dropped. A load that never
    // answers would otherwise hold the refresh before it reads the units, with the last status shown
    // for good.
    completion = boundToCoordinator(std::move(completion));
    mainExecutor_.asyncAfter(filterConfigurationLoadDeadline, [completion] {
        FilterConfigurationState state;
        state.loadErrorDescription =
            "The content filter configuration was not read within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(filterConfigurationLoadDeadline).count()) +
            " seconds.";
        state.loadTimedOut = true;
        completion(std::move(state));
    });
    readFilterManager([completion](platform::FilterPreferencesLoadResult result) {
        FilterConfigurationState state;
        if (const auto* preferences = std::get_if<platform::FilterPreferences>(&result)) {
            state.isEnabled = preferences->isEnabled;
            // Preferences without a provider configuration still count as a successful load: the
            // identifier stays unset and no error is recorded.
            if (preferences->providerConfiguration) {
                state.providerBundleIdentifier = preferences->providerConfiguration->filterDataProviderBundleIdentifier;
            }
        } else {
            const auto& error = std::get<platform::FilterPreferencesError>(result);
            state.loadErrorDescription = error.localizedDescription;
            state.loadTimedOut = error.timedOut;
            state.loadRefused = error.refused;
        }
        if (completion) completion(std::move(state));
    });
}

// The lastEvent argument shows only while lastEvent_ is empty, because publishCurrentSnapshot
// writes the recorded event over it. With "A" passed and "B" recorded, the observer sees "B".
void CorvaGateActivationCoordinator::updateSnapshot(std::vector<CorvaGateComponentStatus> components,
                                                    std::optional<std::string> lastEvent) {
    CG_DCHECK_ON(mainExecutor_);
    snapshot_.manualSetupSteps = buildChecklist(components);
    snapshot_.components = std::move(components);
    snapshot_.lastEvent = lastEvent ? std::optional<Text>(std::move(*lastEvent)) : std::nullopt;
    snapshot_.lastUpdatedAt = clock_.now();
    publishCurrentSnapshot();
}

// Can be called alone once statuses in snapshot_ were changed in place, since the checklist is
// derived from them again here. Without a recorded event, the snapshot keeps the event it already
// had.
void CorvaGateActivationCoordinator::publishCurrentSnapshot() {
    CG_DCHECK_ON(mainExecutor_);
    snapshot_.manualSetupSteps = buildChecklist(snapshot_.components);
    if (lastEvent_) snapshot_.lastEvent = Text(*lastEvent_);
    snapshot_.lastUpdatedAt = clock_.now();
    // A copy of the observer: it may replace itself while it runs.
    if (const SnapshotObserver observer = onSnapshotChange_) observer(snapshot_);
}

}  // namespace corvagate
