#pragma once

// What the prompt view shows about the first queued prompt, and the host scopes its picker offers:
// pure functions of the prompt's flow context and rule selection, worked out afresh on every read.
// Missing facts read as a fixed word ("unknown", "Unknown", "No path", "none", port 0), never as an
// empty text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"
#include "ipc-contracts/FlowPromptSignerChangeCandidate.hpp"

namespace corvagate {

struct HostScopeOption {
    std::string id;     // "any", "exact:<host>" or "suffix:.<suffix>"
    std::string title;  // "Any host", the host, or "*.<suffix>"
    FlowPromptHostMatchMode mode = FlowPromptHostMatchMode::none;
    std::optional<std::string> pattern;  // what the option writes into hostPatternOverride

    friend bool operator==(const HostScopeOption&, const HostScopeOption&) = default;
};

namespace TrafficPromptFacts {

std::string host(const FlowContext& context);
std::string port(const FlowContext& context);
std::string proto(const FlowContext& context);
std::string processTitle(const FlowContext& context);
std::string processPath(const FlowContext& context);
std::string signerTitle(const FlowContext& context);
std::string tagsTitle(const FlowContext& context);
// The ancestors, nearest first, or "none"; a chain cut short ends in "…" and why, so that it never
// reads as the whole lineage.
std::string ancestorSummary(const FlowContext& context);
std::optional<std::string> signerChangeSummary(const FlowContext& context,
                                               const std::optional<FlowPromptSignerChangeCandidate>& candidate);

// "Any host", then the host's proper suffixes from the shortest (names only, never address
// literals), then the exact host.
std::vector<HostScopeOption> hostScopeOptions(const FlowContext& context);
std::string selectedHostScopeID(const FlowContext& context, const FlowPromptRuleSelection& selection);
// The option the picker names; absent when the id names none (then nothing is to change).
std::optional<HostScopeOption> hostScopeOption(const FlowContext& context, std::string_view id);

// Only numeric characters, "." and ":" (an empty text too): an address, not a name.
bool isLiteralIPAddress(std::string_view text);

}  // namespace TrafficPromptFacts

// The rule an answer would store, in one line: "allow [exec=/usr/bin/git] -> [host=example.com,
// port=443] scope=persistent"; a one-time answer stores none and says so.
std::string rulePreviewText(const std::optional<Rule>& suggestedRule);

}  // namespace corvagate
