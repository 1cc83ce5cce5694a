#pragma once

// Fakes of the view model's ports, and a view model made of fakes throughout: manual executor and
// clock, in-memory defaults, a notification centre of its own and fixed date texts.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaGate/viewmodel/ActivationCoordinatorPort.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/ProcessGraphImporterPort.hpp"
#include "CorvaGate/viewmodel/PromptAgentLauncherPort.hpp"
#include "foundation/NotificationCenter.hpp"
#include "testing/FakeAgentLaunchServices.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeUserDefaults.hpp"
#include "testing/FakeWorkspace.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/ScriptedUuidSource.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {

// Records every call; asynchronous calls wait until the test completes them, in any order, and
// then complete by a task on the executor, as the real coordinator does.
class FakeActivationCoordinator final : public ActivationCoordinatorPort {
public:
    explicit FakeActivationCoordinator(platform::Executor& executor, CorvaGateFeatureFlags flags)
        : featureFlags(std::move(flags)), executor_(executor) {}
    ~FakeActivationCoordinator() override {
        if (onDestroy) onDestroy();
    }

    const CorvaGateActivationSnapshot& currentSnapshot() const override { return snapshot; }
    void setOnSnapshotChange(SnapshotObserver observer) override { observer_ = std::move(observer); }
    void refresh(Completion completion) override;
    void loadUnknownTrafficMode(ModeCompletion completion) override;
    void syncUnknownTrafficMode(UnknownTrafficMode mode, FailableCompletion completion) override;
    void syncFlowFilterRules(RuleList rules, FailableCompletion completion) override;
    void syncFlowFilterProcessGraphSnapshotJSON(std::string json, FailableCompletion completion) override;
    void activateExtensions(CorvaGateActivationScope scope) override;
    void ensureExtensionsActive(CorvaGateActivationScope scope, Completion completion) override;
    void enableContentFilter(Completion completion) override;
    void disableContentFilter(Completion completion) override;

    // Publishes the snapshot as the coordinator does: stored, then handed to the observer.
    void publish(CorvaGateActivationSnapshot next);
    // Complete the waiting mode load at that position (0: the oldest) with the mode read or with the
    // error of a failed read; false when there is none there.
    bool completeLoadUnknownTrafficMode(UnknownTrafficModeLoadResult result, std::size_t position = 0);
    // Complete the oldest waiting refresh; false when none waits.
    bool completeRefresh();
    // Complete the waiting rule sync at that position (0: the oldest) with the error or success;
    // false when there is none there.
    bool completeRuleSync(std::optional<platform::FilterPreferencesError> error = std::nullopt,
                          std::size_t position = 0);
    // The same for mode syncs.
    bool completeModeSync(std::optional<platform::FilterPreferencesError> error = std::nullopt,
                          std::size_t position = 0);

    bool hasSnapshotObserver() const { return static_cast<bool>(observer_); }
    std::size_t pendingModeLoads() const { return modeLoads_.size(); }
    std::size_t pendingRefreshes() const { return refreshes_.size(); }
    std::size_t pendingRuleSyncs() const { return ruleSyncs_.size(); }
    std::size_t pendingModeSyncs() const { return modeSyncs_.size(); }
    // Complete the oldest held process-graph sync; false when none waits.
    bool completeProcessGraphSync(std::optional<platform::FilterPreferencesError> error = std::nullopt);
    std::size_t pendingProcessGraphSyncs() const { return processGraphSyncs_.size(); }

    CorvaGateFeatureFlags featureFlags;
    CorvaGateActivationSnapshot snapshot;
    std::vector<std::string> calls;
    // Every rule list handed to syncFlowFilterRules, in call order.
    std::vector<RuleList> syncedRuleLists;
    // What syncFlowFilterProcessGraphSnapshotJSON completes with.
    std::optional<platform::FilterPreferencesError> processGraphSyncError;
    // Process-graph syncs wait for the test instead.
    bool holdProcessGraphSyncs = false;
    // Every process-graph text handed over, in call order.
    std::vector<std::string> syncedProcessGraphs;
    std::function<void()> onDestroy;

private:
    platform::Executor& executor_;
    SnapshotObserver observer_;
    std::deque<ModeCompletion> modeLoads_;
    std::deque<Completion> refreshes_;
    std::deque<FailableCompletion> ruleSyncs_;
    std::deque<FailableCompletion> modeSyncs_;
    std::deque<FailableCompletion> processGraphSyncs_;
    std::deque<Completion> otherCompletions_;
};

class FakePromptAgentLauncher final : public PromptAgentLauncherPort {
public:
    std::optional<std::string> registerIfAppropriate() override {
        ++registerCalls;
        return registerMessage;
    }
    std::optional<std::string> ensureRegisteredIfPromptEndpointMissing() override {
        ++ensureCalls;
        return ensureMessage;
    }

    std::optional<std::string> registerMessage;
    std::optional<std::string> ensureMessage;
    int registerCalls = 0;
    int ensureCalls = 0;
};

class FakeProcessGraphImporter final : public ProcessGraphImporterPort {
public:
    explicit FakeProcessGraphImporter(Callback onImported) : callback(std::move(onImported)) {}
    Callback callback;
};

// A snapshot whose flow filter is in the given state.
CorvaGateActivationSnapshot snapshotWithFlowFilter(CorvaGateActivationState state);

// Everything a view model under test is made of; the fakes it was handed stay reachable here.
struct ViewModelHarness {
    platform::ManualClock clock;
    platform::ManualExecutor executor{clock};
    platform::FakeProcessInformation process;
    platform::FakeUserDefaults defaults;
    NotificationCenter notifications;
    platform::ScriptedUuidSource uuids;
    platform::TemporaryDirectory home{"view-model-home"};
    // The stores' file system: the real one, with failures a test injects.
    platform::FakeFileSystem files{home.path()};
    platform::FakeWorkspace workspace;
    // The agent's probe: its workers run when the test says, over these running applications.
    platform::ManualWorkerThreads probeWorkers;
    platform::FakeRunningApplications runningApplications;
    // Where Save and Refresh read and write the rules: they run when the test says (settle() does).
    platform::ManualWorkerThreads ruleWorkers;
    // Filled when the view model makes them.
    FakeActivationCoordinator* coordinator = nullptr;
    FakePromptAgentLauncher* launcher = nullptr;
    FakeProcessGraphImporter* importer = nullptr;
    // What the launcher made next says at registration.
    std::optional<std::string> launcherRegisterMessage;
    // What the coordinator made next holds before its first refresh, when not its own empty snapshot.
    std::optional<CorvaGateActivationSnapshot> activationSnapshotAtStart;
    // Whether the importer factory makes an importer when asked.
    bool importerStarts = true;
    int importerRequests = 0;
    // The main bundle's values the view model is given.
    std::optional<platform::PropertyListObject::Dictionary> mainBundleInfo;

    ViewModelHarness();
    // Lets a start-up load that a test left waiting end, so that the view model it holds goes too.
    ~ViewModelHarness();
    // "T<seconds of the clock's wall time>": two times in the same second read the same.
    static std::string fixedTime(Timestamp time);
    AppShellViewModel::Services services();
    // A store of the view model's RuleSnapshot.json, as another program reaches it.
    RuleSnapshotStore ruleSnapshotStore();
    std::shared_ptr<AppShellViewModel> make(std::optional<bool> explicitUpdatesOverride = std::nullopt);
    // This bundle's agent as it runs once ready: its status document (listening, loopback ready) and
    // its manifest written now, and this home's lock held by it. Killing it is marking it terminated
    // and freeing the lock at agentLockPath(); its files stay.
    std::shared_ptr<platform::FakeRunningApplication> startReadyAgent(pid_t pid);
    std::filesystem::path agentLockPath();
    // Runs the rule workers and the main executor until neither has work ready.
    void settle() {
        while (ruleWorkers.runPending() + executor.runReady() > 0) {
        }
    }
    // Runs the waiting probes, then the main executor, until neither has work.
    void settleProbes() {
        while (probeWorkers.runPending() + executor.runReady() > 0) {
        }
    }
    // Where the view model runs from, and where its agent bundle lies.
    std::filesystem::path mainBundle() const { return home.path() / "Applications" / "CorvaGate.app"; }
    std::filesystem::path agentBundle() const {
        return mainBundle() / "Contents" / "Library" / "LoginItems" / "CorvaGateAgent.app";
    }
};

}  // namespace corvagate
