/*
 * Tests how the selector picks one rule snapshot from the vendor configuration, the shared file,
 * the console-user file and an in-memory prompt snapshot, and how it compiles the winner together
 * with the bootstrap rules. The fixture writes real files into a temporary directory, moves time
 * by hand and captures log lines, so a test can check the chosen rules, the reported errors and
 * the reuse of earlier results. `select` yields a snapshot, which `compiledRules` turns into a
 * rule set. The selector remembers decoded files, first-seen times and the last compilation
 * between calls, so the order of calls within a test matters.
 */
#include "flow-filter-extension/RuleSnapshotSelector.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/FileSystem.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using platform::PropertyListValue;
using platform::VendorConfiguration;

// Each call draws a new random id, so two rules with the same name are still different rules.
// Tests that need ids to match set them afterwards.
Rule namedRule(const std::string& name) {
    Rule rule;
    rule.id = Uuid::random();
    rule.enabled = true;
    rule.name = name;
    rule.action = RuleAction::drop;
    rule.destination = {RuleDestination::hostnameExact(name + ".example.com")};
    return rule;
}

// A count of 0 gives a snapshot that has a stamp but no rules, which is still a candidate and can
// win the selection.
RuleSnapshotEnvelope envelope(const std::string& name, Timestamp generatedAt, std::size_t ruleCount = 1) {
    RuleSnapshotEnvelope result{generatedAt, {}};
    for (std::size_t index = 0; index < ruleCount; ++index) result.rules.push_back(namedRule(name));
    return result;
}

std::string json(const RuleSnapshotEnvelope& snapshot) { return writeJsonPretty(toJson(snapshot)); }

// The time stored copies carry: whole seconds.
constexpr Timestamp t0 = platform::ManualClock::defaultStart;

class RuleSnapshotSelectorTest : public ::testing::Test {
protected:
    // Calls within one test go to the same selector, so what it kept from an earlier call is still
    // in play. A `vendor` of `std::nullopt` stands for having no vendor configuration at all.
    std::shared_ptr<const RuleSnapshotEnvelope> select(const CorvaGateFilterVendorConfiguration::Dictionary& vendor,
                                                       std::shared_ptr<const RuleSnapshotEnvelope> prompt = nullptr) {
        return selector.select({vendor, sharedStore, consoleStore, std::move(prompt)});
    }

    // The parent directory is made first because the table test deletes it between cases. The
    // write returns an error value, so false means success. A failed assertion here leaves only
    // this helper, and the calling test runs on with the failure recorded.
    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_FALSE(platform::LinuxFileSystem::shared().writeAtomically(path, text));
    }

    // Keeps the messages of the error and default levels in the order they were logged. Records of
    // other levels are left out, so the line counts expected by the tests do not include them.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const auto& record : sink->records()) {
            if (record.level == LogLevel::error || record.level == LogLevel::defaultLevel)
                result.push_back(record.message);
        }
        return result;
    }

    // The order of these members matters, since C++ initialises them as declared: the paths need
    // the directory, the stores need the paths and the clock, and the selector needs the clock and
    // the sink.
    platform::TemporaryDirectory directory{"rule-selection"};
    std::filesystem::path sharedPath = directory.path() / "shared" / "RuleSnapshot.json";
    std::filesystem::path consolePath = directory.path() / "console" / "RuleSnapshot.json";
    // Starting 10 seconds after t0 puts snapshots stamped t0 in the past, and leaves t0 + 10s as
    // the stamp that equals the present.
    platform::ManualClock clock{t0 + 10s};
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    RuleSnapshotStore sharedStore{sharedPath, platform::LinuxFileSystem::shared(), clock};
    std::optional<RuleSnapshotStore> consoleStore{
        RuleSnapshotStore(consolePath, platform::LinuxFileSystem::shared(), clock)};
    RuleSnapshotSelector selector{CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter, sink), clock,
                                  platform::LinuxFileSystem::shared(), BootstrapRuleCatalog::developerBootstrapRules()};
};

// On equal stamps the in-memory snapshot beats the console-user file, which beats the shared file,
// which beats the vendor configuration. Stamps are compared in whole seconds: an in-memory one at
// t0 + 900ms counts as t0 and ties with the console, while t0 - 1ms falls into the second before
// and loses.
TEST_F(RuleSnapshotSelectorTest, NewestCandidateWinsWithTiesByPrecedence) {
    struct Case {
        const char* name;
        // Held as a property list value rather than as text, so that a case can supply a value of
        // the wrong type, such as the number 7.
        std::optional<PropertyListValue> vendor;  // the value under "ruleSnapshotJSON"
        std::optional<std::string> shared;        // file contents
        std::optional<std::string> console;
        std::optional<Timestamp> prompt;
        std::string winner;                      // the name of the selected rules; "" for an empty snapshot
        std::vector<std::string> expectedLines;  // each the start of one error or default line, in order
    };
    // Only the start of the line. Cases append as much of the file description as they can
    // predict: all of it for a missing file, but not the size or the modification time of an
    // existing one.
    const std::string emptyLine =
        "Selected rule snapshot is empty. Inspecting shared rule snapshot. path=" + sharedPath.string();
    const std::string vendorLoaded =
        "Loaded shared rule snapshot from the NEFilterManager vendor configuration. rules=1";
    const std::string vendorFailed = "Failed to decode rules from the NEFilterManager vendor configuration.";
    const std::string ahead =
        "Rule snapshot is stamped more than 5 minutes ahead of the clock; it counts as the time it was first seen";
    // In the last two cases the clock stands at t0 + 10s. A shared stamp of t0 + 24h is over the 5
    // minute limit, counts as t0 + 10s and so loses the tie to the console. One 4 minutes ahead is
    // within the limit, keeps its own time and wins.
    const std::vector<Case> cases{
        {"nothing anywhere", {}, {}, {}, {}, "", {emptyLine + " exists=false size=0 modified=<none>"}},
        {"only the in-memory snapshot", {}, {}, {}, t0, "prompt", {}},
        {"vendor ties shared",
         json(envelope("vendor", t0)),
         json(envelope("shared", t0)),
         {},
         {},
         "shared",
         {vendorLoaded}},
        {"vendor a second newer",
         json(envelope("vendor", t0 + 1s)),
         json(envelope("shared", t0)),
         {},
         {},
         "vendor",
         {vendorLoaded}},
        {"console ties the stored winner",
         json(envelope("vendor", t0 + 1s)),
         json(envelope("shared", t0)),
         json(envelope("console", t0 + 1s)),
         {},
         "console",
         {vendorLoaded}},
        {"older console", {}, json(envelope("shared", t0)), json(envelope("console", t0 - 1s)), {}, "shared", {}},
        {"in-memory ties within its second", {}, {}, json(envelope("console", t0)), t0 + 900ms, "prompt", {}},
        {"in-memory a millisecond older", {}, {}, json(envelope("console", t0)), t0 - 1ms, "console", {}},
        {"empty vendor newer than shared",
         json(envelope("vendor", t0 + 5s, 0)),
         json(envelope("shared", t0)),
         {},
         {},
         "",
         {emptyLine + " exists=true size="}},
        {"vendor text that is no JSON",
         PropertyListValue("{not json"),
         json(envelope("shared", t0)),
         {},
         {},
         "shared",
         {vendorFailed}},
        {"vendor number", PropertyListValue(7), {}, json(envelope("console", t0)), {}, "console", {vendorFailed}},
        {"broken shared file",
         json(envelope("vendor", t0)),
         "{\"rules\": [",
         json(envelope("console", t0 - 1s)),
         {},
         "vendor",
         {
             vendorLoaded,
             "Failed to load shared rule snapshot: ",
         }},
        {"broken console file",
         {},
         json(envelope("shared", t0)),
         "[]",
         {},
         "shared",
         {"Failed to load the console-user rule snapshot: "}},
        {"shared stamped far ahead counts as the time it is first seen",
         {},
         json(envelope("shared", t0 + 24h)),
         json(envelope("console", t0 + 10s)),
         {},
         "console",
         {ahead}},
        {"shared a little ahead stays ahead",
         {},
         json(envelope("shared", t0 + 10s + 4min)),
         json(envelope("console", t0 + 10s)),
         {},
         "shared",
         {}},
    };
    // The cases run through one selector, so they also check that a file decoded for an earlier
    // case does not leak into a later one.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Both directories go first, because a case without a file must not find the one written
        // by the case before.
        std::filesystem::remove_all(directory.path() / "shared");
        std::filesystem::remove_all(directory.path() / "console");
        if (testCase.shared) write(sharedPath, *testCase.shared);
        if (testCase.console) write(consolePath, *testCase.console);
        // The unrelated entry keeps the configuration present and non-empty even when a case gives
        // no rules. A configuration without the snapshot key must not be logged as an error.
        VendorConfiguration vendor{{"unknownTrafficMode", "blocking"}};
        if (testCase.vendor) vendor.emplace("ruleSnapshotJSON", *testCase.vendor);
        std::shared_ptr<const RuleSnapshotEnvelope> prompt;
        if (testCase.prompt)
            prompt = std::make_shared<const RuleSnapshotEnvelope>(envelope("prompt", *testCase.prompt));
        // Cleared just before the selection, so that the lines checked below come from this call
        // alone.
        sink->clear();

        const auto selected = select(vendor, prompt);
        ASSERT_TRUE(selected);
        if (testCase.winner.empty()) {
            EXPECT_TRUE(selected->rules.empty());
            // Without a vendor value, an empty result means that no candidate was found, and the
            // snapshot made in its place is stamped with the current time. An empty vendor
            // snapshot that wins brings its own stamp, so it is left out of this check.
            if (!testCase.vendor) {
                EXPECT_EQ(selected->generatedAt, clock.now());
            }
        } else {
            ASSERT_FALSE(selected->rules.empty());
            EXPECT_EQ(selected->rules[0].name.str(), testCase.winner);
        }
        const auto logged = lines();
        // The count has to match before the loop, which uses one index for both lists.
        ASSERT_EQ(logged.size(), testCase.expectedLines.size()) << (logged.empty() ? "" : logged[0]);
        for (std::size_t index = 0; index < logged.size(); ++index) {
            // `rfind` with position 0 can match only at the very start, so this is a prefix test.
            EXPECT_EQ(logged[index].rfind(testCase.expectedLines[index], 0), 0U) << logged[index];
        }
    }
}

TEST_F(RuleSnapshotSelectorTest, AFarFutureStampDoesNotOutrankLaterChanges) {
    write(sharedPath, json(envelope("shared", t0 + 24h)));
    // The shared stamp is first seen in this selection, at t0 + 10s, and counts as that. The
    // in-memory snapshot has the same second and wins the tie.
    const auto answered = std::make_shared<const RuleSnapshotEnvelope>(envelope("prompt", t0 + 10s));
    EXPECT_EQ(select(VendorConfiguration{}, answered)->rules.at(0).name.str(), "prompt") << "same second";
    // The clock now reads t0 + 12s. If the far stamp counted as the current time on every call, it
    // would move up to t0 + 12s and beat the in-memory snapshot. It has to stay at t0 + 10s, where
    // it was first seen.
    clock.advance(2s);
    EXPECT_EQ(select(VendorConfiguration{}, answered)->rules.at(0).name.str(), "prompt")
        << "two seconds later the answered rules still decide flows";
    // A change made after the stamp was first seen outranks it; one made before does not.
    EXPECT_GT(selector.comparisonTime(envelope("later", t0 + 11s), "test"),
              selector.comparisonTime(envelope("far", t0 + 24h), "test"));
    // The far stamp still counts as t0 + 10s, between t0 + 9s and t0 + 11s. This envelope has a
    // newly made rule, so the first-seen time must hold for the stamp and not depend on the rules
    // that come with it.
    EXPECT_LT(selector.comparisonTime(envelope("earlier", t0 + 9s), "test"),
              selector.comparisonTime(envelope("far", t0 + 24h), "test"));
}

TEST_F(RuleSnapshotSelectorTest, ABrokenSharedFileIsDescribedInItsErrorLine) {
    // This is valid JSON that does not decode as a snapshot, so the failure comes from the decoder
    // and its description can name a key.
    write(sharedPath, "{\"generatedAt\": 1}");
    select(std::nullopt);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2U);
    // The size is taken from the file, so the expected text stays right if the content written
    // above changes.
    const std::string size = std::to_string(std::filesystem::file_size(sharedPath));
    EXPECT_NE(logged[0].find(" Inspecting shared rule snapshot. path=" + sharedPath.string() +
                             " exists=true size=" + size + " modified="),
              std::string::npos)
        << logged[0];
    EXPECT_EQ(logged[0].find("modified=<none>"), std::string::npos);
    EXPECT_NE(logged[0].find("generatedAt"), std::string::npos) << "the decoder's description names the key";
    // Nothing left to select: the empty snapshot, described by the same file.
    EXPECT_EQ(logged[1].rfind("Selected rule snapshot is empty.", 0), 0U);
}

TEST_F(RuleSnapshotSelectorTest, AConsoleUserStoreOnTheSharedFileReadsItOnceAndReportsBoth) {
    // Both stores now point at one path, so a single broken file makes two sources fail.
    consoleStore.emplace(sharedPath, platform::LinuxFileSystem::shared(), clock);
    write(sharedPath, "not json");
    select(std::nullopt);
    const auto logged = lines();
    // One line for each of the two sources, and a last one for the empty snapshot that is selected
    // when neither can be decoded.
    ASSERT_EQ(logged.size(), 3U);
    EXPECT_EQ(logged[0].rfind("Failed to load shared rule snapshot: ", 0), 0U);
    EXPECT_EQ(logged[1].rfind("Failed to load the console-user rule snapshot: ", 0), 0U);

    write(sharedPath, json(envelope("shared", t0)));
    EXPECT_EQ(select(std::nullopt)->rules.at(0).name.str(), "shared");
}

TEST_F(RuleSnapshotSelectorTest, ADecodedFileIsReusedUntilItIsReplacedEvenWithinTheSameSecond) {
    write(sharedPath, json(envelope("first", t0)));
    const auto first = select(std::nullopt);
    // This compares the shared pointers, not the contents: the second selection must hand back the
    // very object decoded by the first.
    EXPECT_EQ(select(std::nullopt), first) << "an unchanged file is not decoded again";

    // Same size, same modification time, same second: only the inode tells the new version apart.
    struct stat before {};
    // The times have to be taken before the file is replaced, as they are put back on the new
    // version afterwards.
    ASSERT_EQ(::stat(sharedPath.c_str(), &before), 0);
    // "first" and "other" both have five letters, so the two JSON texts have the same length.
    write(sharedPath, json(envelope("other", t0)));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, sharedPath.c_str(), times, 0), 0);
    // Guards the setup: if the sizes differed, the change could be noticed by size and the test
    // would no longer prove that the inode is compared.
    ASSERT_EQ(std::filesystem::file_size(sharedPath), static_cast<std::uintmax_t>(before.st_size));

    const auto second = select(std::nullopt);
    ASSERT_EQ(second->rules.size(), 1U);
    EXPECT_EQ(second->rules[0].name.str(), "other");
    EXPECT_NE(second->rules[0].id, first->rules[0].id);

    // The decoded rules of the last version may still be held at this point, but they must not be
    // used once the file is gone.
    std::filesystem::remove(sharedPath);
    EXPECT_TRUE(select(std::nullopt)->rules.empty()) << "a removed file is no candidate";
}

// A new set is expected only when the selected snapshot changes. A change to a candidate that
// loses anyway must leave the compiled set as it is.
TEST_F(RuleSnapshotSelectorTest, TheCompiledSetIsKeptUntilAnInputOfItChanges) {
    write(sharedPath, json(envelope("shared", t0)));
    VendorConfiguration vendor{{"ruleSnapshotJSON", json(envelope("vendor", t0 - 5s))}};
    auto compiled = selector.compiledRules(select(vendor));
    // The selector got its bootstrap rules from a separate call, so finding this id later relies
    // on the catalog giving the same ids each time.
    const auto bootstrapID = BootstrapRuleCatalog::developerBootstrapRules()[0].id;

    struct Step {
        const char* name;
        std::function<void()> change;
        bool recompiled;
        std::string winner;
    };
    std::shared_ptr<const RuleSnapshotEnvelope> prompt;
    // The steps build on each other. The vendor snapshot at t0 - 4s still loses to the shared one
    // at t0, so nothing is compiled. The replaced shared file has the same stamp but new rules,
    // which must be compiled. From vendor3 on, the stamps are equal at t0 + 1s, and each new
    // source wins by precedence.
    const std::vector<Step> steps{
        {"nothing changed", [] {}, false, "shared"},
        {"an older vendor snapshot changed",
         [&] { vendor.insert_or_assign("ruleSnapshotJSON", json(envelope("vendor2", t0 - 4s))); }, false, "shared"},
        {"the shared file replaced", [&] { write(sharedPath, json(envelope("shared2", t0))); }, true, "shared2"},
        {"a newer vendor snapshot",
         [&] { vendor.insert_or_assign("ruleSnapshotJSON", json(envelope("vendor3", t0 + 1s))); }, true, "vendor3"},
        {"a console-user file of the same time", [&] { write(consolePath, json(envelope("console", t0 + 1s))); }, true,
         "console"},
        {"an in-memory snapshot",
         [&] { prompt = std::make_shared<const RuleSnapshotEnvelope>(envelope("prompt", t0 + 1s)); }, true, "prompt"},
        {"the same in-memory snapshot again", [] {}, false, "prompt"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto snapshot = select(vendor, prompt);
        const auto next = selector.compiledRules(snapshot);
        // Pointers are compared, so a set with equal contents that was built again counts as
        // recompiled.
        EXPECT_EQ(next != compiled, step.recompiled);
        EXPECT_EQ(next->sharedSnapshot(), snapshot);
        const Rule& selectedRule = snapshot->rules.at(0);
        EXPECT_EQ(selectedRule.name.str(), step.winner);
        const Rule* found = next->evaluationRule(selectedRule.id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, selectedRule.name);
        ASSERT_TRUE(next->evaluationRule(bootstrapID));
        const RuleList& ordered = next->compiledRuleSet().orderedRules();
        // The snapshots in this test hold one rule each, hence the bootstrap rules plus one.
        EXPECT_EQ(ordered.size(), BootstrapRuleCatalog::developerBootstrapRules().size() + 1);
        // The compiled set holds the snapshot's rule itself, not a copy of it.
        EXPECT_TRUE(
            std::any_of(ordered.begin(), ordered.end(), [&](const Rule& rule) { return &rule == &selectedRule; }));
        // The next step is measured against this result, not against the set from before the loop.
        compiled = next;
    }
}

TEST_F(RuleSnapshotSelectorTest, SnapshotsWithoutRulesShareTheBootstrapCompilation) {
    const auto first = selector.compiledRules(select(std::nullopt));
    // Moving the clock gives the second empty snapshot a stamp of its own, so the two snapshots
    // differ while their rules do not.
    clock.advance(1s);
    const auto emptyAgain = select(std::nullopt);
    const auto second = selector.compiledRules(emptyAgain);
    EXPECT_EQ(second->sharedSnapshot(), emptyAgain) << "the snapshot handed on is this call's";
    // The rule set is a new pairing of snapshot and compilation: the snapshot belongs to this
    // call, while the compilation is the same object as before.
    EXPECT_EQ(second->compiled(), first->compiled());

    // A snapshot rule that reuses a bootstrap id never shadows the bootstrap rule in the look-up.
    auto clash = envelope("clash", t0);
    clash.rules[0].id = BootstrapRuleCatalog::developerBootstrapRules()[0].id;
    const auto withClash = selector.compiledRules(std::make_shared<const RuleSnapshotEnvelope>(clash));
    EXPECT_NE(withClash->compiled(), first->compiled());
    // The id now belongs to two rules, and the origin shows which one was found.
    EXPECT_EQ(withClash->evaluationRule(clash.rules[0].id)->origin, RuleOrigin::bootstrap);
    EXPECT_EQ(withClash->evaluationRule(Uuid{}), nullptr);
}

// The look-up of a matched rule by id gives the first evaluation rule with that id, whether the
// compiled set's own table answers (ids used once) or not: a disabled rule or one with issues that
// comes first and shares an enabled rule's id is the one given, in a set compiled afresh and in one
// compiled from the version before.
TEST_F(RuleSnapshotSelectorTest, ARuleLookedUpByIDIsTheFirstEvaluationRuleWithIt) {
    // Takes the id from outside, so that a case can give two rules the same one.
    const auto rule = [](const std::string& name, bool enabled, const Uuid& id) {
        Rule made = namedRule(name);
        made.enabled = enabled;
        made.id = id;
        if (name.empty()) made.destination.clear();  // no name: a rule with issues
        return made;
    };
    const Uuid shared = Uuid::random();
    struct Case {
        std::string label;
        std::vector<Rule> rules;
        std::string found;  // the name of the rule the shared id gives
    };
    const std::vector<Case> cases{
        {"ids used once", {rule("other", true, Uuid::random()), rule("enabled", true, shared)}, "enabled"},
        {"a disabled rule first", {rule("disabled", false, shared), rule("enabled", true, shared)}, "disabled"},
        {"a disabled rule after", {rule("enabled", true, shared), rule("disabled", false, shared)}, "enabled"},
        {"a rule with issues first", {rule("", true, shared), rule("enabled", true, shared)}, ""},
        {"ids used once again", {rule("enabled", true, shared), rule("other", true, Uuid::random())}, "enabled"},
    };
    // The second pass sends the cases through the fixture's selector one after another, so from
    // the second case on each set follows an earlier one. The list starts and ends with ids used
    // once, which covers the change to shared ids and the change back.
    for (const bool afresh : {true, false}) {
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const Case& testCase = cases[index];
            SCOPED_TRACE(testCase.label + (afresh ? ", compiled afresh" : ", compiled from the version before"));
            RuleSnapshotSelector fresh{CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter, sink), clock,
                                       platform::LinuxFileSystem::shared(),
                                       BootstrapRuleCatalog::developerBootstrapRules()};
            // In the first pass each case gets a selector that has compiled nothing yet. In the
            // second, the fixture's selector carries its last set from case to case.
            RuleSnapshotSelector& compiling = afresh ? fresh : selector;
            // The index is added in seconds, so each version is stamped later than the one before:
            // t0, t0 + 1s and so on up to t0 + 4s.
            const auto rules = compiling.compiledRules(std::make_shared<const RuleSnapshotEnvelope>(
                RuleSnapshotEnvelope{t0 + std::chrono::seconds(index), testCase.rules}));
            const Rule* found = rules->evaluationRule(shared);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->name.str(), testCase.found);
            const auto& snapshotRules = rules->snapshot().rules;
            // Addresses are compared, because a copy would have the same name and id and could not
            // be told apart by value.
            EXPECT_TRUE(std::any_of(snapshotRules.begin(), snapshotRules.end(), [&](const Rule& candidate) {
                return &candidate == found;
            })) << "the rule itself, not a copy";
            EXPECT_EQ(rules->evaluationRule(Uuid{}), nullptr);
        }
    }
}

TEST_F(RuleSnapshotSelectorTest, ReplacedRulesAreRetired) {
    // Declared before the selector, whose callback holds a reference to it, so that it is
    // destroyed after the selector.
    std::vector<std::shared_ptr<const SelectedRuleSet>> retired;
    RuleSnapshotSelector retiring{
        CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter, sink),
        clock,
        platform::LinuxFileSystem::shared(),
        {},
        [&retired](std::shared_ptr<const SelectedRuleSet> replaced) { retired.push_back(std::move(replaced)); }};
    const auto first = retiring.compiledRules(std::make_shared<const RuleSnapshotEnvelope>(envelope("first", t0)));
    // The first compilation replaces nothing, so the callback must not run.
    EXPECT_TRUE(retired.empty());

    // The stamp is t0 again, but the snapshot is another object with another rule, and that is
    // enough to replace the set.
    const auto second = retiring.compiledRules(std::make_shared<const RuleSnapshotEnvelope>(envelope("next", t0)));
    ASSERT_EQ(retired.size(), 1U) << "the replaced set goes to the retirer, not released where it was replaced";
    EXPECT_EQ(retired[0], first);
    EXPECT_NE(second, first);
}

}  // namespace
}  // namespace corvagate
