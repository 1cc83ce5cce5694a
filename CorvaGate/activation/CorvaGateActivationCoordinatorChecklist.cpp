// The setup checklist: five fixed steps whose states follow from the component statuses alone.

#include <algorithm>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {

namespace {

using Step = CorvaGateChecklistState;
using State = CorvaGateActivationState;

// Steps "filter" and "endpoint-security" follow one component each.
Step stepStateOf(const std::vector<CorvaGateComponentStatus>& statuses, CorvaGateProtectedComponent component) {
    const auto found = std::find_if(statuses.begin(), statuses.end(),
                                    [component](const auto& status) { return status.component == component; });
    // A unit whose configuration is still being read may not filter yet.
    if (found == statuses.end() || !found->isLoaded) return Step::pending;
    switch (found->state) {
        case State::running:
            return Step::completed;
        case State::degraded:
        case State::error:
        case State::notRunning:
            return Step::attentionRequired;
        case State::notInstalled:
        case State::waitingForApproval:
        case State::disabled:
            return Step::pending;
    }
    return Step::pending;
}

}  // namespace

std::vector<CorvaGateManualSetupStep> CorvaGateActivationCoordinator::buildChecklist(
    const std::vector<CorvaGateComponentStatus>& statuses) {
    const auto any = [&](auto predicate) { return std::any_of(statuses.begin(), statuses.end(), predicate); };
    const auto all = [&](auto predicate) { return std::all_of(statuses.begin(), statuses.end(), predicate); };
    const auto inState = [&](State state) {
        return any([state](const auto& status) { return status.state == state; });
    };

    const Step embed =
        all([](const auto& status) { return status.isBundled; }) ? Step::completed : Step::attentionRequired;
    // A unit that stopped is still installed and enabled: what it needs is a start, its own step says so.
    const bool installedAndEnabled = all([](const auto& status) {
        return status.state == State::running || status.state == State::disabled || status.state == State::notRunning;
    });
    Step install = Step::pending;
    if (inState(State::degraded) || inState(State::error)) {
        install = Step::attentionRequired;
    } else if (installedAndEnabled) {
        install = Step::completed;
    }
    // On Linux the administrator's approval is given while the units are installed and enabled, so it
    // is done only once they are, not merely while nothing waits for it.
    Step approve = Step::pending;
    if (inState(State::waitingForApproval)) {
        approve = Step::attentionRequired;
    } else if (installedAndEnabled) {
        approve = Step::completed;
    }

    std::vector<CorvaGateManualSetupStep> steps{
        {"embed", "Embed system extensions in the app bundle",
         "The built CorvaGate app should contain Flow Filter and Process Observer bundles under "
         "Contents/Library/SystemExtensions.",
         embed},
        {"install", "Install system extensions",
         "Submit activation requests from CorvaGate so macOS can register the embedded extensions on this machine.",
         install},
        {"approve", "Approve system extensions in System Settings",
         "When macOS requests approval, allow CorvaGate in Login Items & Extensions and then refresh diagnostics.",
         approve},
        {"filter", "Enable the content filter preference",
         "Turn on the `NEFilterManager` preference so the active flow-filter system extension begins receiving and "
         "enforcing traffic decisions.",
         stepStateOf(statuses, CorvaGateProtectedComponent::flowFilter)},
        {"endpoint-security", "Approve Endpoint Security access if macOS prompts",
         "The process observer may require an additional approval step on clean machines before it is fully healthy.",
         stepStateOf(statuses, CorvaGateProtectedComponent::processObserver)},
    };
    for (auto& step : steps) {
        step.title = Text(withLinuxCounterparts(step.title.str()));
        step.detail = Text(withLinuxCounterparts(step.detail.str()));
    }
    return steps;
}

}  // namespace corvagate
