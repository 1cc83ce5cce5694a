#pragma once

// What the view model asks of the activation coordinator: the extensions' status, their activation
// and the content filter's configuration. The program hands in the coordinator behind this
// interface, tests a fake. Everything runs on the main executor: every asynchronous operation
// returns at once and completes exactly once, later, by a task there (never inside the call). An
// operation that can fail completes with the platform's error (nothing: it succeeded).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaGate/activation/CorvaGateActivationScope.hpp"
#include "CorvaGate/activation/UnknownTrafficModeLoadResult.hpp"
#include "core-models/RuleList.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"
#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

namespace corvagate {

class ActivationCoordinatorPort {
public:
    using SnapshotObserver = std::function<void(CorvaGateActivationSnapshot snapshot)>;
    using Completion = std::function<void()>;
    using ModeCompletion = std::function<void(UnknownTrafficModeLoadResult result)>;
    using FailableCompletion = std::function<void(std::optional<platform::FilterPreferencesError> error)>;

    virtual ~ActivationCoordinatorPort() = default;

    virtual const CorvaGateActivationSnapshot& currentSnapshot() const = 0;
    // Called on the main executor with every snapshot the coordinator publishes.
    virtual void setOnSnapshotChange(SnapshotObserver observer) = 0;

    // Never fails; publishes the new snapshot before completing.
    virtual void refresh(Completion completion) = 0;
    // The stored mode, alerting when nothing is stored; the error when the preferences cannot be
    // loaded (a deadline passed, the helper refused), never a mode in its place.
    virtual void loadUnknownTrafficMode(ModeCompletion completion) = 0;
    virtual void syncUnknownTrafficMode(UnknownTrafficMode mode, FailableCompletion completion) = 0;
    virtual void syncFlowFilterRules(RuleList rules, FailableCompletion completion) = 0;
    virtual void syncFlowFilterProcessGraphSnapshotJSON(std::string json, FailableCompletion completion) = 0;
    // Synchronous: submits the requests; their outcome arrives through the snapshots.
    virtual void activateExtensions(CorvaGateActivationScope scope) = 0;
    virtual void ensureExtensionsActive(CorvaGateActivationScope scope, Completion completion) = 0;
    // Never fail: the outcome is the snapshot's last event.
    virtual void enableContentFilter(Completion completion) = 0;
    virtual void disableContentFilter(Completion completion) = 0;
};

}  // namespace corvagate
