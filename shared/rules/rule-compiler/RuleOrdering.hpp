#pragma once

#include <cstdint>
#include <vector>

#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"

namespace corvagate::RuleOrdering {

// The one precedence order in which rules are tried against a flow. Keys, from cheapest to
// dearest, and the first that differs decides:
//   1. priority, higher first;
//   2. specificity (number of selectors), more first;
//   3. action rank: drop, then allow, then ask;
//   4. name: canonically equivalent names tie, otherwise Unicode scalar order of the NFC forms
//      (no locale, no case folding: "Zeta" before "alpha", "rule 10" before "rule 9");
//   5. identifier bytes as one unsigned big-endian number (the order of the upper-case texts).
// Rules with different identifiers never compare equal, so the order of the input never matters
// for them.

// True when `a` must be tried before `b`. A strict weak ordering, usable as the less-than of any sort.
bool compare(const Rule& a, const Rule& b);

// Subject count plus destination count; the kind of selector plays no part.
std::int64_t specificity(const Rule& rule);

// The rules in precedence order, by a stable sort with `compare`: rules that compare equal (same
// identifier, tied on every key) keep their input order. The result shares the input's rules.
RuleList sorted(const RuleList& rules);

}  // namespace corvagate::RuleOrdering
