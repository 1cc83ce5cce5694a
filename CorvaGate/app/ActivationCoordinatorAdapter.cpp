/*
 * Passes each call on to the coordinator it owns, moving completions along so that the coordinator
 * decides when they run. It keeps no activation state of its own: snapshots are read from the
 * coordinator and observers are set on it. The one mechanism added here is later(), which ties a
 * posted task to the adapter's lifetime.
 */
#include "CorvaGate/app/ActivationCoordinatorAdapter.hpp"

#include <utility>

namespace corvagate {

// The executor is held by reference and must outlive the adapter. The coordinator must not be
// null, as the methods below use it without checking.
ActivationCoordinatorAdapter::ActivationCoordinatorAdapter(platform::Executor& mainExecutor,
                                                           std::unique_ptr<CorvaGateActivationCoordinator> coordinator)
    : mainExecutor_(mainExecutor), coordinator_(std::move(coordinator)) {}

ActivationCoordinatorAdapter::~ActivationCoordinatorAdapter() = default;

const CorvaGateActivationSnapshot& ActivationCoordinatorAdapter::currentSnapshot() const {
    return coordinator_->currentSnapshot();
}

void ActivationCoordinatorAdapter::setOnSnapshotChange(SnapshotObserver observer) {
    coordinator_->setOnSnapshotChange(std::move(observer));
}

void ActivationCoordinatorAdapter::later(std::function<void()> task) {
    // The task holds a weak reference to `lifetime_`, so waiting in the queue does not keep the
    // adapter alive. Once the adapter is destroyed the reference has expired and the task is
    // dropped uncalled. Check and task run in one go, which relies on the adapter being destroyed
    // on the main executor too.
    mainExecutor_.async([alive = std::weak_ptr<int>(lifetime_), task = std::move(task)] {
        if (!alive.expired()) task();
    });
}

void ActivationCoordinatorAdapter::refresh(Completion completion) { coordinator_->refresh(std::move(completion)); }

void ActivationCoordinatorAdapter::loadUnknownTrafficMode(ModeCompletion completion) {
    coordinator_->loadUnknownTrafficMode(std::move(completion));
}

void ActivationCoordinatorAdapter::syncUnknownTrafficMode(UnknownTrafficMode mode, FailableCompletion completion) {
    coordinator_->syncUnknownTrafficMode(mode, std::move(completion));
}

void ActivationCoordinatorAdapter::syncFlowFilterRules(RuleList rules, FailableCompletion completion) {
    coordinator_->syncFlowFilterRules(std::move(rules), std::move(completion));
}

void ActivationCoordinatorAdapter::syncFlowFilterProcessGraphSnapshotJSON(std::string json,
                                                                          FailableCompletion completion) {
    coordinator_->syncFlowFilterProcessGraphSnapshotJSON(std::move(json), std::move(completion));
}

void ActivationCoordinatorAdapter::activateExtensions(CorvaGateActivationScope scope) {
    coordinator_->activateExtensions(scope);
}

void ActivationCoordinatorAdapter::ensureExtensionsActive(CorvaGateActivationScope scope, Completion completion) {
    // The check itself ends inside the call; the port completes later.
    coordinator_->ensureExtensionsActive(scope);
    later(std::move(completion));
}

void ActivationCoordinatorAdapter::enableContentFilter(Completion completion) {
    coordinator_->enableContentFilter(std::move(completion));
}

void ActivationCoordinatorAdapter::disableContentFilter(Completion completion) {
    coordinator_->disableContentFilter(std::move(completion));
}

}  // namespace corvagate
