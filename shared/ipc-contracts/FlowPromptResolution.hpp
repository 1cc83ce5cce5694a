#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core-models/FlowDecision.hpp"
#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "foundation/Dates.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/Clock.hpp"

namespace corvagate {

// A prompt answer turned into the flow's verdict and, where the answer persists, the rule merged
// into the rule set.
struct FlowPromptResolutionOutcome {
    FlowDecision decision{};
    std::optional<RuleSnapshotEnvelope> updatedSnapshot{};  // present exactly when a rule was persisted
    std::optional<Rule> persistedRule{};

    friend bool operator==(const FlowPromptResolutionOutcome&, const FlowPromptResolutionOutcome&) = default;
};

// Pure functions over values; the callers store the updated snapshot themselves.
struct FlowPromptResolution {
    FlowPromptResolution() = delete;

    // Given to a persisted rule whose priority is 0.
    static constexpr std::int64_t defaultPromptRulePriority = 10000;

    // The vendor copy when it is strictly newer than the shared one, else the shared one; the one
    // present when only one is; else an empty set stamped now.
    static RuleSnapshotEnvelope preferredRuleSnapshot(const std::optional<RuleSnapshotEnvelope>& vendorSnapshot,
                                                      const std::optional<RuleSnapshotEnvelope>& sharedSnapshot,
                                                      const platform::Clock& clock = platform::SystemClock::shared());

    // The decision carries "prompt_resolved_<action>_<scope>_<rule|decision>", the persisted rule's
    // id when there is one, the request's id and a latency of 0. A rule is persisted for the
    // persistent scope, and for the session scope when `persistSessionRules`; it is the answer's
    // suggested rule, else the one built from its selection, with the answer's action and scope,
    // `persistedRuleOrigin` and, for priority 0, defaultPromptRulePriority. The updated snapshot is
    // the existing rules without any of the same id, then the new rule, stamped `generatedAt`.
    static FlowPromptResolutionOutcome resolve(const FlowPromptRequest& request, const FlowPromptResponse& response,
                                               const RuleSnapshotEnvelope& existingSnapshot, bool persistSessionRules,
                                               RuleOrigin persistedRuleOrigin, Timestamp generatedAt);

    // Whether the prompted flow has a process. One without (a raw socket's, an echo's, one whose
    // process went unseen) offers nothing a rule could name it by: an answer about it holds for that
    // flow only.
    static bool flowHasProcess(const FlowPromptRequest& request) noexcept;
    // Whether the rule an answer to `request` makes may be stored: it names the process of a flow
    // that has one. A rule that names no process decides every program's flows to its destination,
    // and one about a flow without a process could only name another program. Every program that
    // stores answers asks this, so that none stores what another refuses.
    static bool mayPersist(const FlowPromptRequest& request, const Rule& rule) noexcept;

private:
    friend struct FlowPromptResolutionTestAccess;

    static std::optional<Rule> persistedPromptRule(const FlowPromptRequest& request, const FlowPromptResponse& response,
                                                   bool persistSessionRules, RuleOrigin persistedRuleOrigin);
    static RuleList mergedRules(const RuleList& existingRules, const Rule& newRule);
};

}  // namespace corvagate
