#pragma once

// The tray popup's dashboard and the idle prompt window as plain values, worked out afresh from the
// coordinator's published state.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaGateAgent/AgentPromptSession.hpp"
#include "CorvaGateAgent/AgentResolvedPrompt.hpp"

namespace corvagate {

struct AgentStatusPromptRow {
    Uuid id{};
    std::string destination;  // "host:port", "?" for an unknown host
    std::string detail;       // "process · PROTO"
    std::string receivedAt;
    AgentPromptDecisionPreset selectedPreset = AgentPromptDecisionPreset::allowOnce;
    // Whether the session and permanent presets are offered: not for a flow without a process, of
    // which no rule can be made.
    bool offersLastingPresets = true;
    bool separatorBelow = false;  // between rows, never after the last

    friend bool operator==(const AgentStatusPromptRow&, const AgentStatusPromptRow&) = default;
};

struct AgentStatusViewState {
    std::string statusSummary;
    std::string stubsText;  // "stubs: on" or "stubs: off"
    std::string listenerStatus;
    std::string endpointPath;
    std::string activeCount;
    std::vector<AgentStatusPromptRow> prompts;  // empty: "No queued prompts."
    std::string recentCount;
    std::vector<AgentResolvedPrompt> recentResponses;  // empty: "No responses yet."

    friend bool operator==(const AgentStatusViewState&, const AgentStatusViewState&) = default;
};

struct AgentIdleViewState {
    std::string listenerStatus;
    std::string endpointPath;
    std::vector<AgentResolvedPrompt> recent;  // the first four answers; empty: no RECENT block

    friend bool operator==(const AgentIdleViewState&, const AgentIdleViewState&) = default;
};

namespace AgentStatusViewModel {

AgentStatusViewState state(const std::vector<AgentPromptSession>& queue, const std::vector<AgentResolvedPrompt>& recent,
                           std::string statusSummary, std::string listenerStatus, std::string endpointPath,
                           bool stubExtensionsEnabled, const std::function<std::string(Timestamp)>& time);

AgentIdleViewState idleState(std::string listenerStatus, std::string endpointPath,
                             const std::vector<AgentResolvedPrompt>& recent);

}  // namespace AgentStatusViewModel

}  // namespace corvagate
