/*
 * Turns the coordinator's queue, recent answers and status strings into plain display values for
 * the dashboard and for the idle prompt window. Nothing is kept here between calls, so a caller
 * asks again after each change and replaces its old state whole. Queue and answers keep the order
 * in which they come in.
 */
#include "CorvaGateAgent/AgentStatusViewState.hpp"

#include <algorithm>
#include <utility>

#include "CorvaGateAgent/TrafficPromptFacts.hpp"
#include "core-models/FlowDestination.hpp"
#include "ipc-contracts/FlowPromptResolution.hpp"

namespace corvagate::AgentStatusViewModel {

namespace {

// An upper bound for the idle window only; the dashboard's state passes on every answer it is
// given.
constexpr std::size_t kIdleRecentRows = 4;

}  // namespace

AgentStatusViewState state(const std::vector<AgentPromptSession>& queue, const std::vector<AgentResolvedPrompt>& recent,
                           std::string statusSummary, std::string listenerStatus, std::string endpointPath,
                           bool stubExtensionsEnabled, const std::function<std::string(Timestamp)>& time) {
    AgentStatusViewState view;
    view.statusSummary = std::move(statusSummary);
    view.stubsText = stubExtensionsEnabled ? "stubs: on" : "stubs: off";
    view.listenerStatus = std::move(listenerStatus);
    view.endpointPath = std::move(endpointPath);
    view.activeCount = std::to_string(queue.size());
    // The index is needed for the separator: with three prompts, rows 0 and 1 get one, and row 2
    // does not, as 3 < 3 is false.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const AgentPromptSession& session = queue[i];
        const FlowContext& context = session.request.context;
        // The dashboard writes an unknown host as "?", the prompt window as "unknown".
        const std::string host = FlowDestination::host(context) != nullptr ? TrafficPromptFacts::host(context) : "?";
        // The values follow the field order of AgentStatusPromptRow, so a field moved there must
        // move here too. An empty time formatter gives an empty string, since calling it would
        // throw.
        view.prompts.push_back(
            {session.id(), host + ":" + TrafficPromptFacts::port(context),
             TrafficPromptFacts::processTitle(context) + " \u00b7 " + TrafficPromptFacts::proto(context),
             time ? time(session.receivedAt) : std::string(), session.selectedPreset,
             FlowPromptResolution::flowHasProcess(session.request), i + 1 < queue.size()});
    }
    view.recentCount = std::to_string(recent.size());
    view.recentResponses = recent;
    return view;
}

AgentIdleViewState idleState(std::string listenerStatus, std::string endpointPath,
                             const std::vector<AgentResolvedPrompt>& recent) {
    AgentIdleViewState view{std::move(listenerStatus), std::move(endpointPath), {}};
    // The smaller count keeps the end iterator inside the vector: six answers give the first four,
    // two give both, none gives an empty list.
    view.recent.assign(recent.begin(),
                       recent.begin() + static_cast<std::ptrdiff_t>(std::min(recent.size(), kIdleRecentRows)));
    return view;
}

}  // namespace corvagate::AgentStatusViewModel
