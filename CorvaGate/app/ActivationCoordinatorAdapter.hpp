#pragma once

// The activation coordinator behind the view model's port. What the coordinator already does
// (its snapshot and its publication, the content filter's preferences) is forwarded; the
// operations it does not have yet are stand-ins here, each completing as the port promises:
// refresh republishes the current snapshot, and activation requests are logged and do nothing.

#include <memory>
#include <string_view>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "CorvaGate/viewmodel/ActivationCoordinatorPort.hpp"
#include "platform/Executor.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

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
    void syncFlowFilterRules(std::vector<Rule> rules, FailableCompletion completion) override;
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
    Logger logger_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace corvagate
