#pragma once

#include <vector>

#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"

namespace corvagate::RuleCompiler {

// Turns a rule list, in any order, into the set that decides flows: disabled rules are listed by
// id, enabled rules with validation issues are recorded with their issues, and the rest are put in
// precedence order and indexed by their exact-host, host-suffix, host-glob, CIDR and exact-port
// selectors; rules with none of those are fallbacks, candidates for every flow. Never fails.
// The set shares the rules of the list it is given.
CompiledRuleSet compile(const RuleList& rules);

// The same set, all but the time it was made, taking from `previous` what it already knows of
// the rules that are in it unchanged, byte for byte: that they are valid and where they stand in
// precedence order. Only new and changed rules are validated and sorted. Worth it when most rules
// were in the set compiled before, as after a stored rule set gains or loses a rule.
CompiledRuleSet compile(const RuleList& rules, const CompiledRuleSet& previous);

}  // namespace corvagate::RuleCompiler
