#include "CorvaGate/app/ActivationCoordinatorAdapter.hpp"

#include <string>
#include <utility>

namespace corvagate {

ActivationCoordinatorAdapter::ActivationCoordinatorAdapter(platform::Executor& mainExecutor,
                                                           std::unique_ptr<CorvaGateActivationCoordinator> coordinator)
    : mainExecutor_(mainExecutor),
      coordinator_(std::move(coordinator)),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::app)) {}

ActivationCoordinatorAdapter::~ActivationCoordinatorAdapter() = default;

const CorvaGateActivationSnapshot& ActivationCoordinatorAdapter::currentSnapshot() const {
    return coordinator_->currentSnapshot();
}

void ActivationCoordinatorAdapter::setOnSnapshotChange(SnapshotObserver observer) {
    coordinator_->setOnSnapshotChange(std::move(observer));
}

void ActivationCoordinatorAdapter::later(std::function<void()> task) {
    mainExecutor_.async([alive = std::weak_ptr<int>(lifetime_), task = std::move(task)] {
        if (!alive.expired()) task();
    });
}

void ActivationCoordinatorAdapter::refresh(Completion completion) {
    later([this, completion = std::move(completion)] {
        if (const auto& observer = coordinator_->onSnapshotChange()) observer(coordinator_->currentSnapshot());
        completion();
    });
}

void ActivationCoordinatorAdapter::loadUnknownTrafficMode(ModeCompletion completion) {
    coordinator_->loadUnknownTrafficMode(std::move(completion));
}

void ActivationCoordinatorAdapter::syncUnknownTrafficMode(UnknownTrafficMode mode, FailableCompletion completion) {
    coordinator_->syncUnknownTrafficMode(mode, std::move(completion));
}

void ActivationCoordinatorAdapter::syncFlowFilterRules(std::vector<Rule> rules, FailableCompletion completion) {
    coordinator_->syncFlowFilterRules(std::move(rules), std::move(completion));
}

void ActivationCoordinatorAdapter::syncFlowFilterProcessGraphSnapshotJSON(std::string json,
                                                                          FailableCompletion completion) {
    coordinator_->syncFlowFilterProcessGraphSnapshotJSON(std::move(json), std::move(completion));
}

void ActivationCoordinatorAdapter::activateExtensions(CorvaGateActivationScope scope) {
    logger_.notice("Activating the system extensions is not available in this build. scope=" +
                   std::string(rawValue(scope)));
}

void ActivationCoordinatorAdapter::ensureExtensionsActive(CorvaGateActivationScope scope, Completion completion) {
    activateExtensions(scope);
    later(std::move(completion));
}

void ActivationCoordinatorAdapter::enableContentFilter(Completion completion) {
    coordinator_->enableContentFilter(std::move(completion));
}

void ActivationCoordinatorAdapter::disableContentFilter(Completion completion) {
    coordinator_->disableContentFilter(std::move(completion));
}

}  // namespace corvagate
