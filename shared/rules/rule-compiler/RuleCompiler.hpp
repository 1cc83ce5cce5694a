#pragma once

#include <vector>

#include "core-models/Rule.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"

namespace corvagate::RuleCompiler {

// Turns a rule list, in any order, into the set that decides flows: disabled rules are listed by
// id, enabled rules with validation issues are recorded with their issues, and the rest are put in
// precedence order and indexed by their exact-host, host-suffix, host-glob, CIDR and exact-port
// selectors; rules with none of those are fallbacks, candidates for every flow. Never fails.
// Pass an rvalue to compile without copying the rules.
CompiledRuleSet compile(std::vector<Rule> rules);

}  // namespace corvagate::RuleCompiler
