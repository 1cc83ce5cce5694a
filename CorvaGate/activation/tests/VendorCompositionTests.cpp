/*
 * Checks how the dictionary handed to the flow filter is put together from what was stored before,
 * the caller's arguments, the feature flags, the environment and the running user's home. The
 * first test compares whole dictionaries row by row; the others follow one value through a real
 * save and call the merge and mode helpers one at a time. Each harness brings its own coordinator
 * surroundings, and coordinator methods are called inside onMain(). Flags, environment and home
 * must be set before the composition runs, since the result is made from them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ActivationTestSupport.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using Access = CorvaGateActivationCoordinatorTesting;
using Vendor = CorvaGateFilterVendorConfiguration;

// Becomes part of the stored envelopes' encoded text, so it is a fixed time and not one read from
// a clock.
const Timestamp storedAt{std::chrono::seconds{1767139200}};  // 2025-12-31T00:00:00Z

// Expected rule texts go through the same encoder the configuration uses, so the tests can compare
// whole strings without spelling out the JSON by hand.
std::string encodedRules(const RuleSnapshotEnvelope& envelope) { return *Vendor::encodedRuleSnapshot(envelope); }

// The dictionary with the given keys set and the listed keys removed.
VendorConfiguration changed(VendorConfiguration dictionary, const VendorConfiguration& set,
                            const std::vector<std::string>& removed = {}) {
    // insert_or_assign replaces a key the base already has, where a plain insert would keep the
    // old value. The dictionary came in by value, so `fresh` stays as it was for the next row.
    for (const auto& [key, value] : set) dictionary.insert_or_assign(key, value);
    // Removal comes last, so a key that is both set and listed here ends up absent. Erasing a key
    // that is not there does nothing.
    for (const auto& key : removed) dictionary.erase(key);
    return dictionary;
}

// The whole dictionary is compared, so a key left over from the stored one, or added without
// cause, fails a row just as a wrong value does.
TEST(VendorComposition, EveryKeyFromTheArgumentsTheStoredValuesAndTheFlags) {
    const std::string storedRules = encodedRules({storedAt, {RuleBuilder("stored rule")}});
    // The empty rule list carries the manual clock's start time because the row loop never moves
    // the harness's clock. Advancing it before composing would call for another expected text.
    const std::string emptyRules = encodedRules({platform::ManualClock::defaultStart, {}});
    const std::string runningHome = "/home/ada";  // every row names the running user's home
    // What a configuration composed for the first time holds.
    const VendorConfiguration fresh{
        {"mode", "live"},
        {"ruleTransport", "rule_snapshot_json_v1"},
        {"ruleSnapshotJSON", emptyRules},
        {"unknownTrafficMode", "alerting"},
        {"consoleUserHomeDirectoryPath", runningHome},
        {"shadowPromptDropEnabled", true},
    };
    // Both flags go against what their row has stored: mode "live" has to become "stub", and a
    // stored shadow value of true has to become false. The stored answer "allow-once" must vanish
    // as well, since these flags carry none.
    CorvaGateFeatureFlags stubAndNoShadow;
    stubAndNoShadow.stubExtensionsEnabled = true;
    stubAndNoShadow.shadowPromptDropEnabled = false;
    CorvaGateFeatureFlags answering;
    // The blank in front and the line break behind are there to be trimmed; the row expects a bare
    // "block-once".
    answering.automationPromptResponseRawValue = Text(" block-once\n");

    struct Row {
        const char* name;
        std::optional<VendorConfiguration> stored;  // absent: no provider configuration stored
        // The mode is settled in order: the one given here, then a stored one that is spelled
        // exactly, then "alerting". Given permissive over a stored "blocking" yields "permissive",
        // while a stored "Blocking" with nothing given yields "alerting".
        std::optional<UnknownTrafficMode> mode{};
        CorvaGateFeatureFlags flags{};
        // Host and port are replaced as a pair. " [Example.ORG] " is trimmed, loses its brackets
        // and is put in lower case, giving "example.org"; the port "none" is no number, so the
        // port key goes, and the stored 443 must not stay behind beside the new host.
        std::map<std::string, std::string> environment{};
        // Wins over a stored home whenever it is present, and is tidied first: "/home/./ada/" is
        // saved as "/home/ada". Without a value the stored "/home/bob" is kept.
        std::optional<std::string> home{};  // the running user's
        VendorConfiguration expected{};
    };
    const Row rows[] = {
        {"never configured", std::nullopt, {}, {}, {}, runningHome, fresh},
        {"stored rules and mode kept",
         VendorConfiguration{{"ruleSnapshotJSON", storedRules}, {"unknownTrafficMode", "blocking"}},
         {},
         {},
         {},
         runningHome,
         changed(fresh, {{"ruleSnapshotJSON", storedRules}, {"unknownTrafficMode", "blocking"}})},
        {"a mode in the wrong case is none",
         VendorConfiguration{{"unknownTrafficMode", "Blocking"}},
         {},
         {},
         {},
         runningHome,
         fresh},
        {"the given mode wins",
         VendorConfiguration{{"unknownTrafficMode", "blocking"}},
         UnknownTrafficMode::permissive,
         {},
         {},
         runningHome,
         changed(fresh, {{"unknownTrafficMode", "permissive"}})},
        {"undecodable stored rules become an empty list",
         VendorConfiguration{{"ruleSnapshotJSON", "[1,"}},
         {},
         {},
         {},
         runningHome,
         fresh},
        {"other keys kept; answer and shadow follow the flags; stub mode",
         VendorConfiguration{{"customKey", 7},
                             {"promptAutomationResponse", "allow-once"},
                             {"shadowPromptDropEnabled", true},
                             {"mode", "live"}},
         {},
         stubAndNoShadow,
         {},
         runningHome,
         changed(fresh, {{"customKey", 7}, {"mode", "stub"}, {"shadowPromptDropEnabled", false}})},
        {"the automation answer, trimmed",
         std::nullopt,
         {},
         answering,
         {},
         runningHome,
         changed(fresh, {{"promptAutomationResponse", "block-once"}})},
        {"a stored focus survives an environment without one",
         VendorConfiguration{{"promptAutomationHost", "example.com"}, {"promptAutomationPort", 443}},
         {},
         {},
         {},
         runningHome,
         changed(fresh, {{"promptAutomationHost", "example.com"}, {"promptAutomationPort", 443}})},
        {"the environment's focus replaces it",
         VendorConfiguration{{"promptAutomationHost", "example.com"}, {"promptAutomationPort", 443}},
         {},
         {},
         {{"CORVAGATE_AUTOMATION_RULE_HOST", " [Example.ORG] "}, {"CORVAGATE_AUTOMATION_RULE_PORT", "none"}},
         runningHome,
         changed(fresh, {{"promptAutomationHost", "example.org"}})},
        {"a stored process graph is kept",
         VendorConfiguration{{"processGraphTransport", "process_graph_snapshot_json_v1"},
                             {"processGraphSnapshotJSON", "{\"nodes\":[]}"}},
         {},
         {},
         {},
         runningHome,
         changed(fresh, {{"processGraphTransport", "process_graph_snapshot_json_v1"},
                         {"processGraphSnapshotJSON", "{\"nodes\":[]}"}})},
        {"the running user's home replaces a stored one",
         VendorConfiguration{{"consoleUserHomeDirectoryPath", "/home/bob"}},
         {},
         {},
         {},
         "/home/./ada/",
         fresh},
        {"the stored home when the running user has none",
         VendorConfiguration{{"consoleUserHomeDirectoryPath", "/home/bob"}},
         {},
         {},
         {},
         std::nullopt,
         changed(fresh, {{"consoleUserHomeDirectoryPath", "/home/bob"}})},
        {"no home at all",
         VendorConfiguration{{"consoleUserHomeDirectoryPath", ""}},
         {},
         {},
         {},
         std::nullopt,
         changed(fresh, {}, {"consoleUserHomeDirectoryPath"})},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness for each row, so no flag, variable or home of one row can reach the next.
        testing::ActivationHarness harness;
        harness.featureFlags = row.flags;
        harness.process.setEnvironment(row.environment);
        harness.process.setHomeDirectory(row.home);
        std::optional<platform::FilterProviderConfiguration> stored;
        // Only the dictionary matters here, so the other fields hold plain values. A row without
        // one passes no provider configuration at all, which is not the same as passing one with
        // an empty dictionary.
        if (row.stored) stored = platform::FilterProviderConfiguration{false, false, std::nullopt, row.stored};
        const auto configuration = harness.onMain(
            [&] { return Access::configuredFilterProviderConfiguration(harness.get(), stored, row.mode); });
        EXPECT_EQ(configuration.vendorConfiguration, row.expected);
    }
}

// The application keeps its files under $HOME where that is the user's own directory; the filter must
// be told the same home, not the user database's.
TEST(VendorComposition, TheSavedHomeIsTheOneTheApplicationKeepsItsFilesUnder) {
    testing::ActivationHarness harness;
    const std::filesystem::path home = harness.directory.path() / "home";
    // The directory has to exist before composing, as HOME counts only where it is the user's own
    // directory.
    std::filesystem::create_directories(home);
    // The slash at the end is deliberate: the saved path is expected without it.
    harness.process.setVariable("HOME", home.string() + "/");  // the user database says /home/ada
    harness.onMain([&] { harness.get().enableContentFilter(); });
    // Runs the work that enabling the filter has posted, so the preferences are read after the
    // save and not before it.
    harness.main.runReady();
    const auto& saved = harness.filterPreferences.stored().providerConfiguration;
    // Stops the test here if nothing was saved, since the next line dereferences both levels.
    ASSERT_TRUE(saved && saved->vendorConfiguration);
    EXPECT_EQ(saved->vendorConfiguration->at("consoleUserHomeDirectoryPath"), PropertyListValue(home.string()));
}

TEST(VendorComposition, ProviderConfigurationAndModeHelpers) {
    testing::ActivationHarness harness;
    auto& coordinator = harness.get();
    const std::string storedRules = encodedRules({storedAt, {RuleBuilder("stored rule")}});
    // Holds "blocking" and not the default "alerting", so a helper that dropped the stored mode
    // would show up in the checks below.
    const VendorConfiguration stored{{"ruleSnapshotJSON", storedRules}, {"unknownTrafficMode", "blocking"}};

    harness.onMain([&] {
        // Sockets on, packets off, the flow filter as provider, whatever was stored before.
        const auto configuration = Access::configuredFilterProviderConfiguration(
            coordinator, platform::FilterProviderConfiguration{false, true, "com.example.OtherFilter", stored},
            std::nullopt);
        // The configuration passed in had sockets off, packets on and another provider, so each of
        // these three checks sees a value that had to change. The rules checked after them had to
        // stay.
        EXPECT_TRUE(configuration.filterSockets);
        EXPECT_FALSE(configuration.filterPackets);
        EXPECT_EQ(configuration.filterDataProviderBundleIdentifier, "com.tovrel.CorvaGate.FlowFilterExtension");
        // A failed ASSERT returns from this lambda alone; the checks after onMain() still run.
        ASSERT_TRUE(configuration.vendorConfiguration.has_value());
        EXPECT_EQ(configuration.vendorConfiguration->at("ruleSnapshotJSON"), PropertyListValue(storedRules));

        // The rules and process graph passed in are what is stored.
        const RuleSnapshotEnvelope synced{harness.clock.now(), {RuleBuilder("a"), RuleBuilder("b")}};
        // The stored dictionary has rules of its own, which the synced ones must replace. No mode
        // is given, so the stored "blocking" has to come through.
        const auto merged = Access::mergedFlowFilterVendorConfiguration(coordinator, stored, synced, "", std::nullopt);
        EXPECT_EQ(merged.at("ruleSnapshotJSON"), PropertyListValue(encodedRules(synced)));
        EXPECT_EQ(merged.at("unknownTrafficMode"), PropertyListValue("blocking"));
        EXPECT_EQ(merged.at("processGraphTransport"), PropertyListValue("process_graph_snapshot_json_v1"));
        EXPECT_EQ(merged.at("processGraphSnapshotJSON"), PropertyListValue(""));

        // A mode text names a mode exactly or not at all; the stored rules stay.
        const std::pair<std::optional<std::string>, const char*> modeTexts[] = {
            {"permissive", "permissive"}, {"Permissive", "blocking"}, {" permissive", "blocking"},
            {"bogus", "blocking"},        {std::nullopt, "blocking"},
        };
        // Each text is merged into the same stored dictionary, so a rejected one shows as
        // "blocking". " permissive" is rejected for its leading blank: mode texts are not trimmed,
        // unlike the automation answer.
        for (const auto& [text, expected] : modeTexts) {
            const auto withMode = Access::mergedUnknownTrafficModeVendorConfiguration(coordinator, stored, text);
            EXPECT_EQ(withMode.at("unknownTrafficMode"), PropertyListValue(expected)) << text.value_or("none");
            EXPECT_EQ(withMode.at("ruleSnapshotJSON"), PropertyListValue(storedRules));
        }
    });

    // The process graph in the running user's shared container is never taken: any program of the
    // user can write it.
    testing::ActivationHarness withContainer;
    const auto container =
        withContainer.directory.path() / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    std::filesystem::create_directories(container);
    std::ofstream(container / "ProcessGraphSnapshot.json") << R"({"generatedAt":"2030-01-01T00:00:00Z"})";
    // Makes the folder above lie in the running user's own home. Otherwise the graph could be
    // missing simply because nobody looked there.
    withContainer.process.setHomeDirectory(withContainer.directory.path().string());
    // Nothing is stored and no mode is given, so process graph keys in the result could have come
    // only from the file.
    const auto composed = withContainer.onMain(
        [&] { return Access::configuredFilterProviderConfiguration(withContainer.get(), std::nullopt, std::nullopt); });
    ASSERT_TRUE(composed.vendorConfiguration.has_value());
    EXPECT_FALSE(composed.vendorConfiguration->contains("processGraphSnapshotJSON"));
    EXPECT_FALSE(composed.vendorConfiguration->contains("processGraphTransport"));
    // Shows that the home set above really was the one in use, which gives the two absent keys
    // their meaning.
    EXPECT_EQ(composed.vendorConfiguration->at("consoleUserHomeDirectoryPath"),
              PropertyListValue(withContainer.directory.path().string()));

    // Reading a mode never fails: a missing dictionary, or a number such as 2 where a text
    // belongs, reads as "alerting".
    EXPECT_EQ(Access::currentUnknownTrafficMode(stored), UnknownTrafficMode::blocking);
    EXPECT_EQ(Access::currentUnknownTrafficModeRawValue(stored), "blocking");
    EXPECT_EQ(Access::currentUnknownTrafficModeRawValue(std::nullopt), "alerting");
    EXPECT_EQ(Access::currentUnknownTrafficModeRawValue(VendorConfiguration{{"unknownTrafficMode", 2}}), "alerting");
}

}  // namespace
}  // namespace corvagate
