#include "rules/rule-compiler/RuleCompiler.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "rules/rule-compiler/CandidateLookup.hpp"
#include "rules/rule-compiler/RuleOrdering.hpp"
#include "rules/rule-compiler/RulePositionsByID.hpp"
#include "rules/rule-dsl/RuleDSLValidator.hpp"

namespace corvagate::RuleCompiler {
namespace {

using detail::RulePositionsByID;
using detail::RulePositionsByIDOnce;

// Written with the same bytes. Texts equal byte for byte are canonically equal too, so this is
// equality with every text compared as bytes alone: a rule is kept from the previous set only when
// nothing at all about it changed.
bool sameBytes(const Text& a, const Text& b) { return a.str() == b.str(); }

template <class T>
bool sameBytes(const T& a, const T& b) {
    return a == b;
}

template <class T>
bool sameBytes(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || sameBytes(*a, *b));
}

template <class S>
requires requires(const S& s) { s.hasTextPayload(); }
bool sameBytes(const std::vector<S>& a, const std::vector<S>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind() != b[i].kind()) return false;
        if (a[i].hasTextPayload() ? !sameBytes(a[i].text(), b[i].text()) : !(a[i] == b[i])) return false;
    }
    return true;
}

bool unchanged(const Rule& before, const Rule& rule) {
    if (&before == &rule) return true;  // the very same rule, shared by both lists
    return std::apply(
        [&](const auto&... field) { return (sameBytes(before.*(field.member), rule.*(field.member)) && ...); },
        Rule::fields());
}

CompiledRuleSet finish(RuleList orderedRules, std::vector<Uuid> disabledRuleIDs,
                       RuleValidationIssueMap validationIssuesByRuleID) {
    RulePositionsByID made(orderedRules);
    auto positions = made.distinct() ? std::make_shared<const RulePositionsByIDOnce>(std::move(made)) : nullptr;
    return detail::CompilerAccess::fromOrderedRules(std::move(orderedRules), std::move(disabledRuleIDs),
                                                    std::move(validationIssuesByRuleID), std::move(positions));
}

}  // namespace

CompiledRuleSet compile(const RuleList& rules) {
    std::vector<Uuid> disabledRuleIDs;
    RuleValidationIssueMap validationIssuesByRuleID;
    RuleList kept;
    kept.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!rule.enabled) {
            disabledRuleIDs.push_back(rule.id);
            continue;
        }
        if (auto issues = RuleDSLValidator::validate(rule); !issues.empty()) {
            // A later rule with the same id replaces what an earlier one recorded.
            validationIssuesByRuleID.insert_or_assign(Text(rule.id.string()), std::move(issues));
            continue;
        }
        kept.appendShared(rules, i);
    }
    return finish(RuleOrdering::sorted(kept), std::move(disabledRuleIDs), std::move(validationIssuesByRuleID));
}

CompiledRuleSet compile(const RuleList& rules, const CompiledRuleSet& previous) {
    // Only a set that compile made holds rules known to be valid and in order, each id once.
    if (!detail::CompilerAccess::compiledFromRules(previous)) return compile(rules);
    const RuleList& before = previous.orderedRules();
    // The earlier set's own table; only a set moved from has lost it.
    std::optional<RulePositionsByID> made;
    const RulePositionsByID* table = detail::CompilerAccess::positionsByID(previous);
    const RulePositionsByID& earlier = table ? *table : made.emplace(before);

    constexpr std::uint32_t none = detail::dropped;
    // For each rule of `before`, the input rule that repeats it.
    std::vector<std::uint32_t> repeatedBy(before.size(), none);
    std::vector<std::uint32_t> fresh;  // input positions of the valid rules to sort
    std::vector<Uuid> disabledRuleIDs;
    RuleValidationIssueMap validationIssuesByRuleID;
    for (std::uint32_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!rule.enabled) {
            disabledRuleIDs.push_back(rule.id);
            continue;
        }
        if (const auto at = earlier.first(rule.id, before);
            at && repeatedBy[*at] == none && unchanged(before[*at], rule)) {
            repeatedBy[*at] = i;
            continue;
        }
        if (auto issues = RuleDSLValidator::validate(rule); !issues.empty()) {
            validationIssuesByRuleID.insert_or_assign(Text(rule.id.string()), std::move(issues));
            continue;
        }
        fresh.push_back(i);
    }

    // Merging two runs gives the sorted order only when no two rules tie, that is when no id is
    // kept twice; otherwise the order among equals is the input's, which the runs do not keep.
    std::vector<Uuid> freshIDs;
    freshIDs.reserve(fresh.size());
    for (std::uint32_t i : fresh) {
        const auto at = earlier.first(rules[i].id, before);
        if (at && repeatedBy[*at] != none) return compile(rules);
        freshIDs.push_back(rules[i].id);
    }
    std::sort(freshIDs.begin(), freshIDs.end());
    if (std::adjacent_find(freshIDs.begin(), freshIDs.end()) != freshIDs.end()) return compile(rules);

    RuleList freshRules;
    freshRules.reserve(fresh.size());
    for (std::uint32_t i : fresh) freshRules.appendShared(rules, i);
    const RuleList added = RuleOrdering::sorted(freshRules);

    RuleList ordered;
    ordered.reserve(before.size() + added.size());
    std::size_t next = 0;
    // Each entry turns from the input rule that repeats an earlier rule into the place it takes.
    std::vector<std::uint32_t>& placeOfEarlier = repeatedBy;
    for (std::uint32_t& input : repeatedBy) {
        if (input == none) continue;
        const std::uint32_t kept = input;
        for (; next < added.size() && RuleOrdering::compare(added[next], rules[kept]); ++next) {
            ordered.appendShared(added, next);
        }
        input = static_cast<std::uint32_t>(ordered.size());
        ordered.appendShared(rules, kept);
    }
    for (; next < added.size(); ++next) ordered.appendShared(added, next);
    // Ids are distinct here: each earlier rule is repeated at most once, and fresh ids are checked.
    const detail::EarlierSet previousSet{previous, placeOfEarlier};
    return detail::CompilerAccess::fromOrderedRules(std::move(ordered), std::move(disabledRuleIDs),
                                                    std::move(validationIssuesByRuleID),
                                                    std::make_shared<const RulePositionsByIDOnce>(), &previousSet);
}

}  // namespace corvagate::RuleCompiler
