#pragma once

#include <vector>

#include "core-models/Rule.hpp"
#include "rules/rule-dsl/RuleValidationIssue.hpp"

namespace corvagate::RuleDSLValidator {

// Every authoring problem of the rule, in a fixed order: name, persistent ask rule without
// destination, then each subject and each destination selector in list order (at most one issue
// per selector). An empty list means the rule may take part in decisions. Values are trimmed of
// white space only for the checks; the rule itself is never changed. Never fails.
std::vector<RuleValidationIssue> validate(const Rule& rule);

}  // namespace corvagate::RuleDSLValidator
