#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/FlowDecision.hpp"
#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"

namespace corvagate {

// Decides one flow: the first rule, in precedence order, whose every subject and destination
// selector matches gives the decision (allow, drop, or prompt for an ask rule; reason
// "matched_rule", or "prompt_resolved_drop_<scope>_rule" for a drop rule made from a prompt
// answer); with no match the unknown-traffic mode decides ("default_alerting_prompt",
// "default_permissive_allow", "default_blocking_drop"). Latency is always 0 and there is never a
// prompt id. Stateless and pure: any number of threads may evaluate at once, and nothing the rules
// or the flow hold can make it fail; a selector it cannot interpret simply does not match.
struct RuleEngine {
    // The filter's entry: only the set's candidate rules for this flow are tested, in order.
    FlowDecision evaluate(const FlowContext& context, const CompiledRuleSet& compiledRuleSet,
                          UnknownTrafficMode unknownTrafficMode) const;
    // The same with some of the set's rules left out: `admits` is asked of each candidate (a rule of
    // compiledRuleSet.orderedRules()) before its selectors are tested, and one it refuses decides
    // nothing.
    FlowDecision evaluate(const FlowContext& context, const CompiledRuleSet& compiledRuleSet,
                          UnknownTrafficMode unknownTrafficMode, CompiledRuleSet::RuleTest admits) const;

    // The same decision from a plain list in any order: enabled rules without validation issues,
    // sorted into precedence order, then tested one by one.
    FlowDecision evaluate(const FlowContext& context, const RuleList& rules,
                          UnknownTrafficMode unknownTrafficMode) const;

    // The first match over rules already in precedence order, each one tested in turn, with no
    // filtering, sorting or look-up: the walk that both entries must agree with.
    FlowDecision evaluateOrderedRules(const FlowContext& context, const RuleList& orderedRules,
                                      UnknownTrafficMode unknownTrafficMode) const;

    friend bool operator==(const RuleEngine&, const RuleEngine&) = default;
};

}  // namespace corvagate
