#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"

#include <chrono>
#include <utility>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"

namespace corvagate {

// The completion waits here until completeRefresh() takes it, so a test can look at the model
// while a refresh is still under way.
void FakeActivationCoordinator::refresh(Completion completion) {
    calls.push_back("refresh");
    refreshes_.push_back(std::move(completion));
}

void FakeActivationCoordinator::loadUnknownTrafficMode(ModeCompletion completion) {
    calls.push_back("loadUnknownTrafficMode");
    modeLoads_.push_back(std::move(completion));
}

void FakeActivationCoordinator::syncUnknownTrafficMode(UnknownTrafficMode mode, FailableCompletion completion) {
    calls.push_back("syncUnknownTrafficMode(" + std::string(rawValue(mode)) + ")");
    modeSyncs_.push_back(std::move(completion));
}

void FakeActivationCoordinator::syncFlowFilterRules(RuleList rules, FailableCompletion completion) {
    calls.push_back("syncFlowFilterRules(" + std::to_string(rules.size()) + ")");
    // The count in the log has to be taken before this line, since the list is moved away here.
    syncedRuleLists.push_back(std::move(rules));
    ruleSyncs_.push_back(std::move(completion));
}

void FakeActivationCoordinator::syncFlowFilterProcessGraphSnapshotJSON(std::string json,
                                                                       FailableCompletion completion) {
    calls.push_back("syncFlowFilterProcessGraphSnapshotJSON");
    syncedProcessGraphs.push_back(std::move(json));
    // By default the sync answers itself through the executor with processGraphSyncError as it
    // stands now. While holding is on, the completion waits for completeProcessGraphSync()
    // instead, and the error is chosen there.
    if (holdProcessGraphSyncs) {
        processGraphSyncs_.push_back(std::move(completion));
        return;
    }
    executor_.async([completion = std::move(completion), error = processGraphSyncError] { completion(error); });
}

// Answers the oldest held sync and returns false when none waits, so a test can assert that a sync
// was really pending.
bool FakeActivationCoordinator::completeProcessGraphSync(std::optional<platform::FilterPreferencesError> error) {
    if (processGraphSyncs_.empty()) return false;
    executor_.async(
        [completion = std::move(processGraphSyncs_.front()), error = std::move(error)] { completion(error); });
    processGraphSyncs_.pop_front();
    return true;
}

void FakeActivationCoordinator::activateExtensions(CorvaGateActivationScope scope) {
    calls.push_back("activateExtensions(" + std::string(rawValue(scope)) + ")");
}

void FakeActivationCoordinator::ensureExtensionsActive(CorvaGateActivationScope scope, Completion completion) {
    calls.push_back("ensureExtensionsActive(" + std::string(rawValue(scope)) + ")");
    // Needs no answer from the test: the completion is passed to the executor at once, and success
    // is implied because it takes no error.
    executor_.async(std::move(completion));
}

void FakeActivationCoordinator::enableContentFilter(Completion completion) {
    calls.push_back("enableContentFilter");
    executor_.async(std::move(completion));
}

void FakeActivationCoordinator::disableContentFilter(Completion completion) {
    calls.push_back("disableContentFilter");
    executor_.async(std::move(completion));
}

void FakeActivationCoordinator::publish(CorvaGateActivationSnapshot next) {
    // The stored snapshot is replaced before the observer is called, so both agree if the observer
    // looks at the coordinator. The call is direct and does not wait for the executor.
    snapshot = std::move(next);
    if (observer_) observer_(snapshot);
}

// The position counts only the calls still waiting, oldest first from zero. Answering position 1
// of three moves the third call to position 1, so a test that answers several out of order must
// count anew after each.
bool FakeActivationCoordinator::completeLoadUnknownTrafficMode(UnknownTrafficModeLoadResult result,
                                                               std::size_t position) {
    // Must come before the iterator is formed, because an iterator beyond the end is undefined
    // behaviour.
    if (position >= modeLoads_.size()) return false;
    const auto waiting = modeLoads_.begin() + static_cast<std::ptrdiff_t>(position);
    executor_.async([completion = std::move(*waiting), result = std::move(result)] { completion(result); });
    // Erased only after the completion has been moved into the task; the iterator is invalid from
    // here on.
    modeLoads_.erase(waiting);
    return true;
}

bool FakeActivationCoordinator::completeRefresh() {
    if (refreshes_.empty()) return false;
    // The observer gets the snapshot as it is when the task runs, not when it was queued, and gets
    // it before the completion. Code waiting for the refresh thus already sees the new state. The
    // task uses this object, which must still exist when it runs.
    executor_.async([this, completion = std::move(refreshes_.front())] {
        if (observer_) observer_(snapshot);
        completion();
    });
    refreshes_.pop_front();
    return true;
}

namespace {

// Shared by the rule and mode syncs, which wait in separate queues, so a position in one says
// nothing about the other.
bool completeWaiting(std::deque<ActivationCoordinatorPort::FailableCompletion>& waitingCalls,
                     platform::Executor& executor, std::optional<platform::FilterPreferencesError> error,
                     std::size_t position) {
    if (position >= waitingCalls.size()) return false;
    const auto waiting = waitingCalls.begin() + static_cast<std::ptrdiff_t>(position);
    executor.async([completion = std::move(*waiting), error = std::move(error)] { completion(error); });
    waitingCalls.erase(waiting);
    return true;
}

}  // namespace

bool FakeActivationCoordinator::completeRuleSync(std::optional<platform::FilterPreferencesError> error,
                                                 std::size_t position) {
    return completeWaiting(ruleSyncs_, executor_, std::move(error), position);
}

bool FakeActivationCoordinator::completeModeSync(std::optional<platform::FilterPreferencesError> error,
                                                 std::size_t position) {
    return completeWaiting(modeSyncs_, executor_, std::move(error), position);
}

// The flow filter is the only component listed; a test that needs others has to add them.
CorvaGateActivationSnapshot snapshotWithFlowFilter(CorvaGateActivationState state) {
    CorvaGateActivationSnapshot snapshot;
    CorvaGateComponentStatus status;
    status.component = CorvaGateProtectedComponent::flowFilter;
    status.state = state;
    snapshot.components.push_back(status);
    return snapshot;
}

// Setup counts as completed, so that the onboarding screen stays away unless a test asks for it.
ViewModelHarness::ViewModelHarness() {
    process.setHomeDirectory(home.path().string());
    defaults.setBoolean(AppShellViewModel::onboardingCompletedKey, true);
}

ViewModelHarness::~ViewModelHarness() {
    // Answers what is still waiting, one call per round, since the first success ends the
    // condition. Running the executor may start further calls, which later rounds pick up. It may
    // also destroy the coordinator, whose onDestroy clears the pointer, so the pointer is tested
    // afresh each time.
    while (coordinator != nullptr && (coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting) ||
                                      coordinator->completeRefresh() || coordinator->completeModeSync())) {
        executor.runReady();
    }
}

std::string ViewModelHarness::fixedTime(Timestamp time) {
    // Rounds down to whole seconds since the epoch: 1.9 seconds gives "T1". Both date formatters
    // use it, so expected texts do not depend on locale or time zone.
    return "T" + std::to_string(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

AppShellViewModel::Services ViewModelHarness::services() {
    AppShellViewModel::Services services;
    services.mainExecutor = &executor;
    services.userDefaults = &defaults;
    services.processInformation = &process;
    services.notificationCenter = &notifications;
    services.clock = &clock;
    services.uuidSource = &uuids;
    services.dateFormatters = {&fixedTime, &fixedTime};
    services.fileManager.processInformation = &process;
    services.fileManager.fileSystem = &files;
    services.workspace = &workspace;
    services.runningApplications = &runningApplications;
    services.probeWorkers = &probeWorkers;
    services.ruleWorkers = &ruleWorkers;
    services.mainBundleURL = mainBundle();
    services.homeDirectoryURL = home.path();
    // Copied at this point, so changing the harness member later does not reach a model already
    // made.
    services.mainBundleInfo = mainBundleInfo;
    services.makeActivationCoordinator = [this](const CorvaGateFeatureFlags& flags) {
        auto made = std::make_unique<FakeActivationCoordinator>(executor, flags);
        // The model owns the fake and the harness keeps only a plain pointer, which has to be
        // cleared when the fake goes away.
        made->onDestroy = [this] { coordinator = nullptr; };
        // Set before the fake is handed over, so that the model finds this state from its first
        // look.
        if (activationSnapshotAtStart) made->snapshot = *activationSnapshotAtStart;
        coordinator = made.get();
        return made;
    };
    services.makePromptAgentLauncher = [this](const platform::ProcessInformation&) {
        auto made = std::make_unique<FakePromptAgentLauncher>();
        made->registerMessage = launcherRegisterMessage;
        launcher = made.get();
        return made;
    };
    services.makeAutomationProcessGraphSnapshotImporter =
        [this](const platform::ProcessInformation&,
               ProcessGraphImporterPort::Callback callback) -> std::unique_ptr<ProcessGraphImporterPort> {
        // Counted before the refusal below, so a test can tell an importer that was asked for and
        // refused from one never asked for.
        ++importerRequests;
        if (!importerStarts) return nullptr;
        auto made = std::make_unique<FakeProcessGraphImporter>(std::move(callback));
        importer = made.get();
        return made;
    };
    return services;
}

RuleSnapshotStore ViewModelHarness::ruleSnapshotStore() {
    SharedContainerFileManager fileManager;
    fileManager.processInformation = &process;
    return RuleSnapshotStore(fileManager, home.path());
}

// Sets up the signs of a working agent together: a status with all three readiness flags, an
// endpoint record, a running application and the lock held by that same application. The status is
// stamped with the harness clock, the one the model uses, so its age is zero until a test moves
// the clock.
std::shared_ptr<platform::FakeRunningApplication> ViewModelHarness::startReadyAgent(pid_t pid) {
    SharedContainerFileManager fileManager;
    fileManager.processInformation = &process;
    PromptAgentStatusSnapshot snapshot;
    snapshot.updatedAt = clock.now();
    snapshot.listenerReady = snapshot.loopbackListenerReady = snapshot.manifestPublished = true;
    snapshot.statusText = "Listening.";
    PromptAgentStatusStore(fileManager, home.path()).save(snapshot);
    CorvaGatePromptEndpointStore::save(CorvaGatePromptListenerRecord::fileRequestResponseRecord("/r", "/s"),
                                       fileManager, home.path());
    auto agent =
        runningApplications.add(std::string(PromptAgentLauncherPort::helperBundleIdentifier), pid, agentBundle());
    runningApplications.holdLock(agentLockPath(), agent);
    return agent;
}

// Built from the same process information and home folder as the endpoint record, so the lock lies
// in the sessions directory that belongs to this harness. The directory has to resolve, because
// the result is used directly.
std::filesystem::path ViewModelHarness::agentLockPath() {
    SharedContainerFileManager fileManager;
    fileManager.processInformation = &process;
    return *CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(fileManager, home.path()) /
           PromptAgentLauncherPort::agentLockFilename;
}

// The services are gathered anew on each call, so bundle values must be set before it. An explicit
// override takes precedence over the environment variable.
std::shared_ptr<AppShellViewModel> ViewModelHarness::make(std::optional<bool> explicitUpdatesOverride) {
    return AppShellViewModel::make(services(), explicitUpdatesOverride);
}

}  // namespace corvagate
