/*
 * Checks RuleList, a list that behaves like a vector of rules while its copies share rule objects
 * until one of them is changed. Sharing is tested by comparing addresses, isolation by comparing
 * the untouched list with a freshly built one. Reads that must not disturb the sharing go through
 * a const list, because mutable access can give a list its own copy of the rule. Two tables, one
 * of ways to reach a rule and one of ways to change the list, drive the isolation tests, and the
 * last test holds JSON, hashes and errors against a plain vector.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "core-models/RuleList.hpp"
#include "foundation/Hashing.hpp"

namespace corvagate {
namespace {

using testing::readFailure;

// The number decides the fields, so a rule can be told by its priority or name. It is added to 10
// to supply the last two digits of the id, 10 for rule 0 and 17 for rule 7, so it must stay within
// 0 to 89 for the id to parse. Even numbers are enabled, and only rule 1 has notes.
Rule listedRule(int number) {
    Rule rule;
    rule.id = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7" + std::to_string(10 + number));
    rule.enabled = number % 2 == 0;
    rule.name = Text("Rule " + std::to_string(number));
    rule.subject = {RuleSubject::signingID("com.example.tool" + std::to_string(number))};
    rule.destination = {RuleDestination::portExact(static_cast<std::uint16_t>(400 + number))};
    rule.priority = number;
    if (number == 1) rule.notes = Text("caf\u00e9");
    return rule;
}

// Builds new objects on each call, so the result serves as an untouched reference for equality and
// shares no rule with an earlier one.
std::vector<Rule> listedRules() { return {listedRule(0), listedRule(1), listedRule(2)}; }

// The same object behind both lists' rule at `position`.
bool sharedAt(const RuleList& a, const RuleList& b, std::size_t position) { return &a[position] == &b[position]; }

TEST(RuleList, CopiesShareTheirRulesAndOtherListsRangesAreShared) {
    const RuleList original = listedRules();
    const RuleList copy = original;
    EXPECT_EQ(copy, original);
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_TRUE(sharedAt(copy, original, i)) << i;

    RuleList joined = {listedRule(7)};
    // Iterators of another RuleList carry the sharing along: rules 1 and 2 land behind rule 7 as
    // the same objects, not as copies.
    joined.insert(joined.end(), original.begin() + 1, original.end());
    ASSERT_EQ(joined.size(), 3U);
    EXPECT_EQ(&std::as_const(joined)[1], &original[1]);
    EXPECT_EQ(&std::as_const(joined)[2], &original[2]);
    RuleList picked;
    picked.appendShared(original, 2);
    EXPECT_EQ(&std::as_const(picked)[0], &original[2]);

    // A vector's rules are copies, equal but not the same objects.
    const std::vector<Rule> plain = listedRules();
    const RuleList fromRange(plain.begin(), plain.end());
    EXPECT_EQ(fromRange, plain);
    EXPECT_EQ(static_cast<std::vector<Rule>>(fromRange), plain);
}

// Every way of reaching a rule that may change it, with the position of the rule each reaches.
struct MutablePath {
    const char* name;
    // Also the priority the reached rule must have, since listedRules numbers priorities by
    // position.
    std::size_t position;
    std::function<Rule&(RuleList&)> reach;
};

const MutablePath mutablePaths[] = {
    {"operator[]", 1, [](RuleList& list) -> Rule& { return list[1]; }},
    {"front", 0, [](RuleList& list) -> Rule& { return list.front(); }},
    {"back", 2, [](RuleList& list) -> Rule& { return list.back(); }},
    {"iterator", 1, [](RuleList& list) -> Rule& { return *(list.begin() + 1); }},
    {"iterator subscript", 2, [](RuleList& list) -> Rule& { return list.begin()[2]; }},
    {"iterator arrow", 1, [](RuleList& list) -> Rule& { return *std::next(list.begin()).operator->(); }},
    {"range for", 1,
     [](RuleList& list) -> Rule& {
         Rule* found = nullptr;
         for (Rule& rule : list) {
             if (rule.priority == 1) found = &rule;
         }
         return *found;
     }},
    {"algorithm", 2,
     [](RuleList& list) -> Rule& {
         return *std::find_if(list.begin(), list.end(), [](const Rule& rule) { return rule.priority == 2; });
     }},
};

TEST(RuleList, AChangeThroughOneListIsNeverSeenThroughAnother) {
    for (const MutablePath& path : mutablePaths) {
        SCOPED_TRACE(path.name);
        const RuleList original = listedRules();
        RuleList copy = original;

        Rule& changed = path.reach(copy);
        ASSERT_EQ(changed.priority, static_cast<std::int64_t>(path.position));
        changed.name = Text("changed");
        // The destination list lies inside the rule, so a copy that still shared it would let this
        // change show in original.
        changed.destination.push_back(RuleDestination::hostnameExact("example.com"));

        EXPECT_EQ(original, listedRules());
        EXPECT_EQ(std::as_const(copy)[path.position].name.str(), "changed");
        // The rule is this list's own now: changed again in place, with no further copy.
        EXPECT_EQ(&path.reach(copy), &changed);
        EXPECT_EQ(original, listedRules());
    }
}

// A copy shares the list itself as well as its rules: whichever of the two changes, the other
// keeps every rule it had, in place.
TEST(RuleList, ChangingTheListItselfLeavesItsCopiesAlone) {
    // An entry must leave the list unequal to rules 0, 1 and 2, as the loop below expects a
    // difference. Inserting the list's own range at position 1 gives 0, 0, 1, 2, 1, 2, with the
    // source being the very list that changes; erase_if removes the two enabled rules, 0 and 2.
    const std::vector<std::pair<const char*, std::function<void(RuleList&)>>> changes = {
        {"push_back", [](RuleList& list) { list.push_back(listedRule(5)); }},
        {"emplace_back", [](RuleList& list) { list.emplace_back(listedRule(5)).name = Text("new"); }},
        {"pop_back", [](RuleList& list) { list.pop_back(); }},
        {"appendShared", [](RuleList& list) { list.appendShared(RuleList{listedRule(5)}, 0); }},
        {"insert", [](RuleList& list) { list.insert(list.begin(), listedRule(5)); }},
        {"insert its own range", [](RuleList& list) { list.insert(list.begin() + 1, list.cbegin(), list.cend()); }},
        {"erase", [](RuleList& list) { list.erase(list.begin() + 1); }},
        {"erase_if", [](RuleList& list) { EXPECT_EQ(erase_if(list, [](const Rule& r) { return r.enabled; }), 2U); }},
        {"clear", [](RuleList& list) { list.clear(); }},
        {"reserve, then push_back",
         [](RuleList& list) {
             // Reserving alone changes no rule, so a push follows to make the two lists differ.
             list.reserve(100);
             list.push_back(listedRule(5));
         }},
        {"assign", [](RuleList& list) { list = RuleList{listedRule(5)}; }},
        {"swap",
         [](RuleList& list) {
             // After the swap the old rules sit in other, which is destroyed on return; the kept
             // list must hold on to them regardless.
             RuleList other{listedRule(5)};
             list.swap(other);
         }},
    };
    for (const bool changeTheCopy : {true, false}) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(std::string(name) + (changeTheCopy ? " on the copy" : " on the original"));
            RuleList original = listedRules();
            RuleList copy = original;
            std::vector<const Rule*> rulesBefore;
            // Read through a const view, so that taking the addresses does not itself separate the
            // lists.
            for (const Rule& rule : std::as_const(original)) rulesBefore.push_back(&rule);
            RuleList& changed = changeTheCopy ? copy : original;
            const RuleList& kept = changeTheCopy ? original : copy;
            change(changed);
            EXPECT_NE(changed, kept);
            EXPECT_EQ(kept, listedRules());
            // The addresses came from original but hold for either list, since both shared the
            // same rules before the change.
            for (std::size_t i = 0; i < rulesBefore.size(); ++i) EXPECT_EQ(&kept[i], rulesBefore[i]) << i;
        }
    }
}

TEST(RuleList, JsonAndHashAreThoseOfTheVector) {
    const std::vector<Rule> plain = listedRules();
    const RuleList list = plain;
    EXPECT_EQ(writeJsonCompact(toJson(list)), writeJsonCompact(toJson(plain)));
    EXPECT_EQ(writeJsonPretty(toJson(RuleList{})), writeJsonPretty(toJson(std::vector<Rule>{})));
    EXPECT_EQ(decodeJson<RuleList>(encodeJsonCompact(plain)), plain);

    const auto hashOf = [](const auto& value) {
        Hasher hasher;
        hasher.combine(value);
        return hasher.value();
    };
    EXPECT_EQ(hashOf(list), hashOf(plain));
    EXPECT_EQ(hashOf(RuleList{}), hashOf(std::vector<Rule>{}));
    EXPECT_NE(hashOf(RuleList{listedRule(0)}), hashOf(list));

    // A failure names the same element and key, with the same message.
    Json document = toJson(plain);
    // Two elements are damaged, and list and vector must report the same one, so the order of
    // reading matters as well as the checks.
    document[1]["priority"] = "high";
    document[2].erase("name");
    for (const std::string& text : {writeJsonCompact(document), std::string("{}"), std::string("[1]")}) {
        SCOPED_TRACE(text);
        const JsonReadError fromList = readFailure<RuleList>(text);
        const JsonReadError fromVector = readFailure<std::vector<Rule>>(text);
        EXPECT_EQ(fromList.kind(), fromVector.kind());
        EXPECT_EQ(fromList.path(), fromVector.path());
        EXPECT_EQ(fromList.message(), fromVector.message());
    }
}

}  // namespace
}  // namespace corvagate
