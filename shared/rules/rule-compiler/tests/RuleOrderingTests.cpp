/*
 * Checks how RuleOrdering ranks rules: priority, then number of selectors, action, name and
 * finally id, each key counting only when the earlier ones tie. Hand-written pairs pin down the
 * keys one at a time, and a generated set of near-ties then tests the comparator as a whole, for
 * one result from many input orders and for the laws a sort relies on. The last test covers rules
 * that tie on every key, which must stay in input order. Rules come from one small builder, so a
 * case spells out just the keys it is about.
 */
#include "rules/rule-compiler/RuleOrdering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace corvagate {
namespace {

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
Uuid id(const char* text) { return *Uuid::parse(text); }

// Selectors alternate between the two lists, so a count exercises both: 3 gives subjects b0 and b2
// and destination port 1. Calls that leave out the identifier share one id, so such rules can tie
// on the last key too.
Rule rule(std::int64_t priority, std::size_t selectors, RuleAction action, std::string name,
          const char* identifier = "00000000-0000-0000-0000-000000000001") {
    Rule r;
    r.id = id(identifier);
    r.enabled = true;
    r.name = std::move(name);
    r.action = action;
    r.priority = priority;
    for (std::size_t i = 0; i < selectors; ++i) {
        if (i % 2 == 0) {
            r.subject.push_back(RuleSubject::bundleID("b" + std::to_string(i)));
        } else {
            r.destination.push_back(RuleDestination::portExact(static_cast<std::uint16_t>(i)));
        }
    }
    return r;
}

// The same visible name in two spellings: one code point for the accented letter, or a plain e
// followed by a combining accent. The bytes differ but the names are canonically equivalent.
const std::string precomposed = "caf\u00E9";
const std::string decomposed = "cafe\u0301";

// In many cases the later keys favour `second`, so a comparator that read the keys in another
// order would fail. In the first case, priority 5 beats 0 although the other rule has 4 selectors,
// a drop action and the name "a".
TEST(RuleOrdering, EachKeyDecidesWhenTheEarlierOnesTie) {
    using A = RuleAction;
    struct Case {
        std::string label;
        Rule first;
        Rule second;
    };
    // Names compare by scalar value, not as a reader would sort them: "rule 10" precedes "rule 9"
    // because 1 is below 9, and "cafz" precedes the accented name because z is U+007A and the
    // accented letter U+00E9.
    const std::vector<Case> cases{
        {"higher priority first", rule(5, 0, A::ask, "z"), rule(0, 4, A::drop, "a")},
        {"zero before negative", rule(0, 0, A::ask, "z"), rule(-10000, 4, A::drop, "a")},
        {"more selectors first, also against a drop", rule(0, 3, A::ask, "z"), rule(0, 2, A::drop, "a")},
        {"one selector before none", rule(-10000, 1, A::allow, "z"), rule(-10000, 0, A::drop, "a")},
        {"drop before allow", rule(0, 1, A::drop, "z"), rule(0, 1, A::allow, "a")},
        {"allow before ask", rule(0, 1, A::allow, "z"), rule(0, 1, A::ask, "a")},
        {"upper case before lower case", rule(0, 1, A::allow, "Alpha"), rule(0, 1, A::allow, "alpha")},
        {"Z before a", rule(0, 1, A::allow, "Z"), rule(0, 1, A::allow, "a")},
        {"prefix first", rule(0, 1, A::allow, "a"), rule(0, 1, A::allow, "ab")},
        {"no numeric ordering", rule(0, 1, A::allow, "rule 10"), rule(0, 1, A::allow, "rule 9")},
        {"scalar order beyond ASCII", rule(0, 1, A::allow, "caf\u00E9"), rule(0, 1, A::allow, "caf\u00EA")},
        {"ASCII before accented", rule(0, 1, A::allow, "cafz"), rule(0, 1, A::allow, precomposed)},
        {"equivalent names fall through to the id",
         rule(0, 1, A::allow, decomposed, "0A000000-0000-0000-0000-000000000000"),
         rule(0, 1, A::allow, precomposed, "1B000000-0000-0000-0000-000000000000")},
        {"equivalent names, other way round", rule(0, 1, A::allow, precomposed, "0A000000-0000-0000-0000-000000000000"),
         rule(0, 1, A::allow, decomposed, "1B000000-0000-0000-0000-000000000000")},
        {"digits before letters in ids", rule(0, 1, A::allow, "n", "9F000000-0000-0000-0000-000000000000"),
         rule(0, 1, A::allow, "n", "A0000000-0000-0000-0000-000000000000")},
        {"last id byte", rule(0, 1, A::allow, "n", "00000000-0000-0000-0000-0000000000FE"),
         rule(0, 1, A::allow, "n", "00000000-0000-0000-0000-0000000000FF")},
    };
    for (const auto& c : cases) {
        // Asking both ways round tells a real "less" from a tie, which would be false in both
        // directions.
        EXPECT_TRUE(RuleOrdering::compare(c.first, c.second)) << c.label;
        EXPECT_FALSE(RuleOrdering::compare(c.second, c.first)) << c.label;
        // The reversed input needs a swap and the ordered input must be left alone, so both are
        // sorted.
        EXPECT_EQ(RuleOrdering::sorted({c.second, c.first}), (std::vector{c.first, c.second})) << c.label;
        EXPECT_EQ(RuleOrdering::sorted({c.first, c.second}), (std::vector{c.first, c.second})) << c.label;
    }
}

// A selector counts as one however much it matches: the range covers two ports yet scores 1. The
// last rule has 3 subjects and 2 destinations, which shows that both lists are added up.
TEST(RuleOrdering, SpecificityCountsSelectorsOfAnyKind) {
    Rule host = rule(0, 0, RuleAction::allow, "h");
    host.destination = {RuleDestination::hostnameExact("a.test")};
    Rule range = rule(0, 0, RuleAction::allow, "r");
    range.destination = {RuleDestination::portRange(1, 2)};
    EXPECT_EQ(RuleOrdering::specificity(host), 1);
    EXPECT_EQ(RuleOrdering::specificity(range), 1);
    EXPECT_EQ(RuleOrdering::specificity(rule(0, 5, RuleAction::allow, "x")), 5);
}

// A set with many near-ties: the sort must come out the same from every input order, and the
// result must agree with `compare` on every pair, which an unstable or inconsistent comparator
// would not.
std::vector<Rule> nearTies() {
    // The loops give 3 x 3 x 3 x 4 = 108 rules and the two added below make 110. No two of them
    // tie on every key, which the strict pair check in the shuffle test depends on.
    std::vector<Rule> rules;
    const std::int64_t priorities[] = {10, 0, -10000};
    const RuleAction actions[] = {RuleAction::ask, RuleAction::allow, RuleAction::drop};
    const std::string names[] = {"alpha", "Alpha", precomposed, "b"};
    int serial = 0;
    for (auto priority : priorities) {
        for (std::size_t selectors : {0u, 1u, 3u}) {
            for (auto action : actions) {
                for (const auto& name : names) {
                    char identifier[40];
                    // The multiplication wraps in unsigned arithmetic and scatters the ids, so id
                    // order does not follow insertion order: serial 0 gives 00000000 and serial 1
                    // gives 9E3779B1.
                    std::snprintf(identifier, sizeof identifier, "%08X-0000-0000-0000-000000000000",
                                  static_cast<unsigned>((static_cast<unsigned>(serial) * 2654435761u) % 0xFFFFFFFFu));
                    rules.push_back(rule(priority, selectors, action, name, identifier));
                    ++serial;
                }
            }
        }
    }
    // Same keys as a neighbour apart from the id, and a name only canonically equal to another.
    rules.push_back(rule(0, 1, RuleAction::allow, decomposed, "00000000-0000-0000-0000-000000000000"));
    // With the rule before it and the one from the loops that has the same priority, count, action
    // and name, this makes three rules that only the id separates: the zero id goes first and the
    // all-F id last.
    rules.push_back(rule(0, 1, RuleAction::allow, precomposed, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"));
    return rules;
}

TEST(RuleOrdering, ShuffledInputAlwaysSortsToTheSameOrder) {
    const std::vector<Rule> rules = nearTies();
    const RuleList reference = RuleOrdering::sorted(rules);
    ASSERT_EQ(reference.size(), rules.size());
    // Compares each pair, not just neighbours, so a comparator that is right locally but
    // inconsistent over a distance is caught.
    for (std::size_t i = 0; i < reference.size(); ++i) {
        for (std::size_t j = i + 1; j < reference.size(); ++j) {
            ASSERT_FALSE(RuleOrdering::compare(reference[j], reference[i])) << i << " " << j;
            ASSERT_TRUE(RuleOrdering::compare(reference[i], reference[j])) << i << " " << j;  // ids all differ
        }
    }
    // The fixed seed repeats the same shuffles on each run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(20240601);
    for (int round = 0; round < 50; ++round) {
        std::vector<Rule> shuffled = rules;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        ASSERT_EQ(RuleOrdering::sorted(shuffled), reference) << "round " << round;
        // std::sort does not promise to keep equal elements in order, so matching the reference
        // here shows that `compare` alone settles the order of this set.
        std::sort(shuffled.begin(), shuffled.end(), RuleOrdering::compare);
        ASSERT_EQ(shuffled, reference) << "round " << round;
    }
}

TEST(RuleOrdering, CompareIsAStrictWeakOrdering) {
    std::vector<Rule> rules = nearTies();
    rules.push_back(rules.front());  // an exact duplicate: equal, not less
    for (const Rule& a : rules) {
        EXPECT_FALSE(RuleOrdering::compare(a, a));
        for (const Rule& b : rules) {
            if (RuleOrdering::compare(a, b)) {
                EXPECT_FALSE(RuleOrdering::compare(b, a));
            }
        }
    }
    // Transitivity over a sample of triples.
    std::mt19937 random(7);
    // Both bounds are inclusive, hence size() - 1. The 111 rules would give 1,367,631 triples, so
    // 20,000 are drawn instead.
    std::uniform_int_distribution<std::size_t> pick(0, rules.size() - 1);
    for (int n = 0; n < 20000; ++n) {
        const Rule& a = rules[pick(random)];
        const Rule& b = rules[pick(random)];
        const Rule& c = rules[pick(random)];
        // Only triples that form a chain test anything; a draw that repeats a rule next to itself
        // fails the condition and is skipped.
        if (RuleOrdering::compare(a, b) && RuleOrdering::compare(b, c)) {
            EXPECT_TRUE(RuleOrdering::compare(a, c));
        }
    }
}

TEST(RuleOrdering, RulesThatCompareEqualKeepTheirInputOrder) {
    EXPECT_TRUE(RuleOrdering::sorted({}).empty());
    const Rule single = rule(3, 1, RuleAction::ask, "only");
    EXPECT_EQ(RuleOrdering::sorted({single}), std::vector{single});

    // Same id and keys, told apart by their notes (which the order does not read).
    Rule first = rule(0, 1, RuleAction::allow, precomposed);
    first.notes = Text("first");
    Rule second = rule(0, 1, RuleAction::allow, decomposed);
    second.notes = Text("second");
    Rule third = first;
    third.notes = Text("third");
    // Its second selector puts this rule ahead of the tied three, although its name and id would
    // place it last.
    const Rule before = rule(0, 2, RuleAction::allow, "x", "FFFFFFFF-0000-0000-0000-000000000000");
    EXPECT_EQ(RuleOrdering::sorted({first, second, before, third}), (std::vector{before, first, second, third}));
    // Reversing the tied rules must reverse the result, which rules out a hidden tie-break.
    EXPECT_EQ(RuleOrdering::sorted({third, second, first, before}), (std::vector{before, third, second, first}));

    // The same id does not tie rules that differ in priority.
    Rule higher = first;
    higher.priority = 1;
    EXPECT_EQ(RuleOrdering::sorted({first, higher}), (std::vector{higher, first}));
}

}  // namespace
}  // namespace corvagate
