#pragma once

// The activation coordinator behind the view model's port: every operation is the coordinator's
// own, forwarded. The build check alone ends inside its call, so its completion is posted after it,
// as the port promises.

#include <memory>
#include <string>
#include <vector>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "CorvaGate/viewmodel/ActivationCoordinatorPort.hpp"
#include "platform/base/Executor.hpp"

namespace corvagate {

class ActivationCoordinatorAdapter final : public ActivationCoordinatorPort {
public:
    // Owns the coordinator; completes on `mainExecutor`, never after it is gone.
    ActivationCoordinatorAdapter(platform::Executor& mainExecutor,
                                 std::unique_ptr<CorvaGateActivationCoordinator> coordinator);
    ~ActivationCoordinatorAdapter() override;

    const CorvaGateActivationSnapshot& currentSnapshot() const override;
    void setOnSnapshotChange(SnapshotObserver observer) override;
    void refresh(Completion completion) override;
    void loadUnknownTrafficMode(ModeCompletion completion) override;
    void syncUnknownTrafficMode(UnknownTrafficMode mode, FailableCompletion completion) override;
    void syncFlowFilterRules(RuleList rules, FailableCompletion completion) override;
    void syncFlowFilterProcessGraphSnapshotJSON(std::string json, FailableCompletion completion) override;
    void activateExtensions(CorvaGateActivationScope scope) override;
    void ensureExtensionsActive(CorvaGateActivationScope scope, Completion completion) override;
    void enableContentFilter(Completion completion) override;
    void disableContentFilter(Completion completion) override;

private:
    // Runs the task on the main executor while the adapter exists.
    void later(std::function<void()> task);

    platform::Executor& mainExecutor_;
    std::unique_ptr<CorvaGateActivationCoordinator> coordinator_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace corvagate
