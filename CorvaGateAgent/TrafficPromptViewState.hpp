#pragma once

// Everything the prompt view shows and does, as plain values: the view state is worked out afresh
// from the first queued session whenever the queue changes, and each control turns into a new
// session value (written back into the queue) or an answer for that session's id. The Qt view only
// lays these out.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaGateAgent/AgentPromptSession.hpp"
#include "CorvaGateAgent/TrafficPromptFacts.hpp"

namespace corvagate {

struct PromptChoice {
    std::string title;
    bool selected = false;
    bool enabled = true;

    friend bool operator==(const PromptChoice&, const PromptChoice&) = default;
};

struct PromptPickerOption {
    std::string tag;
    std::string title;

    friend bool operator==(const PromptPickerOption&, const PromptPickerOption&) = default;
};

struct TrafficPromptViewState {
    Uuid sessionID{};
    // Header.
    std::string destination;                 // "host:port"
    std::optional<std::string> pendingText;  // "3 pending", from two queued prompts on
    std::string proto;
    std::string direction;  // "Outbound", or "Inbound" for an inbound flow
    std::string processTitle;
    std::optional<std::string> rememberedText;  // "Remembered: Allow Permanently"
    std::string receivedAtText;
    // Duration chips: Once, Session, Always; only Once for a flow without a process, of which no
    // rule can be made.
    std::array<PromptChoice, 3> durations;
    // Process details: Path, Signer, Tags, Ancestors.
    std::vector<std::pair<std::string, std::string>> processDetails;
    // Scope options.
    std::vector<PromptPickerOption> hostOptions;
    std::string selectedHostOption;
    std::vector<PromptPickerOption> portOptions;
    std::string selectedPortOption;
    std::vector<PromptPickerOption> protocolOptions;
    std::string selectedProtocolOption;
    bool includeExactProcess = false;
    bool includeAncestorApp = false;
    bool includeProcessTag = false;
    // Signer change card.
    std::optional<std::string> signerChangeSummary;
    bool reuseExistingSignerRule = false;
    bool signerChoiceEnabled = false;  // not for a one-time answer
    // Rule preview and footer.
    std::string previewText;
    bool showsCancelAll = false;
    std::string blockTitle;  // "Block Session"
    std::string allowTitle;  // "Allow Session"

    friend bool operator==(const TrafficPromptViewState&, const TrafficPromptViewState&) = default;
};

namespace TrafficPromptViewModel {

using TimeFormatter = std::function<std::string(Timestamp)>;

TrafficPromptViewState state(const AgentPromptSession& session, std::size_t queuedCount, const TimeFormatter& time);

// The session after a control changed it; the caller writes it back into the queue. A duration the
// view does not offer changes nothing.
AgentPromptSession choosingDuration(AgentPromptSession session, RuleScope scope);
// Mode first, then pattern; an id that names no option changes nothing.
AgentPromptSession choosingHostScope(AgentPromptSession session, std::string_view optionID);
AgentPromptSession choosingPort(AgentPromptSession session, std::string_view tag);
AgentPromptSession choosingProtocol(AgentPromptSession session, std::string_view tag);
// The answer buttons keep the chosen duration and set the action.
AgentPromptDecisionPreset answerPreset(const AgentPromptSession& session, RuleAction action);

}  // namespace TrafficPromptViewModel

}  // namespace corvagate
