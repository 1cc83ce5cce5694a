#include "rules/rule-compiler/RuleOrdering.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

namespace corvagate::RuleOrdering {
namespace {

int actionRank(RuleAction action) {
    switch (action) {
        case RuleAction::drop:
            return 0;
        case RuleAction::allow:
            return 1;
        case RuleAction::ask:
            return 2;
    }
    return 3;
}

// Three-way name order: canonical equivalence ties, otherwise scalar order of the NFC forms. For
// two ASCII names that is plain byte order, without building normal forms.
int compareNames(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    if (isAscii(a) && isAscii(b)) return a < b ? -1 : 1;
    return compareCanonical(a, b);
}

// The keys of one rule, computed once per rule for a sort instead of once per comparison.
struct SortKey {
    std::int64_t priority;
    std::int64_t specificity;
    int rank;
    std::string_view normalizedName;  // the name itself when ASCII, else its NFC form
    const Uuid* id;
    std::size_t position;
};

bool precedes(const SortKey& a, const SortKey& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.specificity != b.specificity) return a.specificity > b.specificity;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.normalizedName != b.normalizedName) return a.normalizedName < b.normalizedName;
    return *a.id < *b.id;
}

}  // namespace

std::int64_t specificity(const Rule& rule) {
    return static_cast<std::int64_t>(rule.subject.size()) + static_cast<std::int64_t>(rule.destination.size());
}

bool compare(const Rule& a, const Rule& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    const std::int64_t specificityA = specificity(a);
    const std::int64_t specificityB = specificity(b);
    if (specificityA != specificityB) return specificityA > specificityB;
    const int rankA = actionRank(a.action);
    const int rankB = actionRank(b.action);
    if (rankA != rankB) return rankA < rankB;
    if (const int names = compareNames(a.name.view(), b.name.view()); names != 0) return names < 0;
    return a.id < b.id;
}

RuleList sorted(const RuleList& rules) {
    // Normal forms of the non-ASCII names; reserved up front so the views into it stay valid.
    std::vector<std::string> normalForms;
    normalForms.reserve(rules.size());
    std::vector<SortKey> keys;
    keys.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        std::string_view name = rule.name.view();
        if (!isAscii(name)) name = normalForms.emplace_back(canonicalForm(name));
        keys.push_back({rule.priority, specificity(rule), actionRank(rule.action), name, &rule.id, i});
    }
    std::stable_sort(keys.begin(), keys.end(), precedes);

    RuleList result;
    result.reserve(rules.size());
    for (const SortKey& key : keys) result.appendShared(rules, key.position);
    return result;
}

}  // namespace corvagate::RuleOrdering
