/*
 * Pins how the filter's settings are merged into a configuration dictionary and read back from it.
 * Some tests drive mergedConfiguration through the merge() helper and look at the result both as
 * stored values and through the decoding functions; others build dictionaries by hand to show what
 * those functions refuse. A value of the wrong kind reads as absent and does not throw, and a
 * merge carries over an earlier setting only if it still reads.
 */
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

using Config = CorvaGateFilterVendorConfiguration;

// A whole second, because the stored text drops fractions: only so can a decoded snapshot equal
// the one put in.
const Timestamp kTime = *parseIso8601("2026-03-01T08:30:05Z");

// Serves both as the input of the merges and as the expected value after decoding, so it must give
// the same envelope at every call; a random rule id here would break the comparisons.
RuleSnapshotEnvelope snapshot() {
    Rule rule;
    rule.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    rule.enabled = true;
    rule.name = "Allow git";
    rule.subject = {RuleSubject::exactExecutable("/usr/bin/git")};
    return RuleSnapshotEnvelope{kTime, {rule}};
}

// Fixes the mode text and the snapshot, so that a test states just the settings it is about. `{}`
// in a call means an absent argument.
VendorConfiguration merge(const Config::Dictionary& existing, std::optional<UnknownTrafficMode> mode = std::nullopt,
                          std::optional<std::string> graph = std::nullopt,
                          std::optional<std::string> home = std::nullopt,
                          std::optional<std::string> response = std::nullopt,
                          std::optional<FlowPromptAutomationFocus> focus = std::nullopt,
                          std::optional<bool> shadow = std::nullopt) {
    return Config::mergedConfiguration(existing, "live", snapshot(), mode, graph, home, response, focus, shadow);
}

std::set<std::string> keysOf(const VendorConfiguration& configuration) {
    std::set<std::string> keys;
    for (const auto& [key, value] : configuration) keys.insert(key);
    return keys;
}

// With neither earlier values nor arguments, no key appears for an optional setting: absence is
// expressed by leaving the key out.
TEST(CorvaGateFilterVendorConfiguration, MergingIntoNothingGivesModeAndTheRuleSnapshot) {
    const VendorConfiguration merged = merge(std::nullopt);
    EXPECT_EQ(keysOf(merged), (std::set<std::string>{"mode", "ruleTransport", "ruleSnapshotJSON"}));
    EXPECT_EQ(merged.at("mode"), PropertyListValue("live"));
    EXPECT_EQ(merged.at("ruleTransport"), PropertyListValue("rule_snapshot_json_v1"));
    EXPECT_EQ(Config::decodedRuleSnapshot(merged), snapshot());
    ASSERT_TRUE(merged.at("ruleSnapshotJSON").text());
    EXPECT_EQ(merged.at("ruleSnapshotJSON").text()->find('\n'), std::string::npos);
}

// First stores all settings, then merges twice with no arguments. The automation answer is the one
// setting that has to be given again at each merge; the focus given with it stays, as do the other
// settings.
TEST(CorvaGateFilterVendorConfiguration, AbsentArgumentsKeepPreviousValuesExceptTheAutomationAnswer) {
    const VendorConfiguration first = merge(std::nullopt, UnknownTrafficMode::blocking, "", "/home/b", " Block-Once ",
                                            FlowPromptAutomationFocus::make(" [FE80::1] ", 8443), false);
    EXPECT_EQ(first.at("processGraphSnapshotJSON"), PropertyListValue(""));
    EXPECT_EQ(first.at("processGraphTransport"), PropertyListValue("process_graph_snapshot_json_v1"));
    // Only the blanks around the answer are removed for storing, while the host is stored in
    // normal form, without brackets and in lower case. The directive read below still finds
    // blockOnce, since matching the preset ignores case.
    EXPECT_EQ(first.at("promptAutomationResponse"), PropertyListValue("Block-Once"));
    EXPECT_EQ(first.at("promptAutomationHost"), PropertyListValue("fe80::1"));
    EXPECT_EQ(first.at("promptAutomationPort"), PropertyListValue(std::int64_t{8443}));
    EXPECT_EQ(first.at("shadowPromptDropEnabled"), PropertyListValue(false));
    const auto directive = Config::decodedPromptAutomationDirective(first);
    ASSERT_TRUE(directive);
    EXPECT_EQ(directive->preset, FlowPromptAutomationPreset::blockOnce);
    EXPECT_EQ(directive->focus, FlowPromptAutomationFocus::make("fe80::1", 8443));

    VendorConfiguration withForeignKey = first;
    withForeignKey.emplace("vendorNote", PropertyListValue(std::int64_t{7}));
    // The second pass shows that merging is stable: values read and written once come out the same
    // when that is done again.
    const VendorConfiguration second = merge(merge(withForeignKey));
    std::set<std::string> expectedKeys = keysOf(withForeignKey);
    expectedKeys.erase("promptAutomationResponse");
    EXPECT_EQ(keysOf(second), expectedKeys);
    for (const auto& [key, value] : second) EXPECT_EQ(value, withForeignKey.at(key)) << key;
}

// Earlier values have to read before they are carried over. "Alerting" is no mode as spelled,
// 70000 exceeds the largest port, 65535, and the path, graph and shadow values are of a kind their
// readers do not take; the host alone reads, and it is rewritten as "fe80::1".
TEST(CorvaGateFilterVendorConfiguration, MergeDropsWhatDoesNotReadBack) {
    const VendorConfiguration previous = {
        {"unknownTrafficMode", "Alerting"},
        {"promptAutomationHost", " [FE80::1] "},
        {"promptAutomationPort", std::int64_t{70000}},
        {"consoleUserHomeDirectoryPath", std::int64_t{1}},
        {"processGraphSnapshotJSON", true},
        {"shadowPromptDropEnabled", "true"},
    };
    const VendorConfiguration merged = merge(previous);
    EXPECT_EQ(keysOf(merged),
              (std::set<std::string>{"mode", "ruleTransport", "ruleSnapshotJSON", "promptAutomationHost"}));
    EXPECT_EQ(merged.at("promptAutomationHost"), PropertyListValue("fe80::1"));

    EXPECT_FALSE(merge(std::nullopt, {}, {}, "", "  \n").contains("consoleUserHomeDirectoryPath"));
    EXPECT_FALSE(merge(std::nullopt, {}, {}, "", "  \n").contains("promptAutomationResponse"));
    const VendorConfiguration withPort = merge(std::nullopt, {}, {}, {}, {}, FlowPromptAutomationFocus::make("h", 1));
    // A given focus replaces host and port together: the stored port 1 goes because the new focus
    // names none, where an absent focus would have kept it.
    const VendorConfiguration withoutPort = merge(withPort, {}, {}, {}, {}, FlowPromptAutomationFocus::make("h", {}));
    EXPECT_FALSE(withoutPort.contains("promptAutomationPort"));
    EXPECT_EQ(withoutPort.at("promptAutomationHost"), PropertyListValue("h"));
}

TEST(CorvaGateFilterVendorConfiguration, EveryReaderGivesNothingForAMissingOrEmptyDictionary) {
    for (const Config::Dictionary& dictionary : {Config::Dictionary(), Config::Dictionary(VendorConfiguration{})}) {
        EXPECT_FALSE(Config::decodedRuleSnapshot(dictionary));
        EXPECT_FALSE(Config::decodedUnknownTrafficMode(dictionary));
        EXPECT_FALSE(Config::decodedProcessGraphSnapshotJSON(dictionary));
        EXPECT_FALSE(Config::decodedConsoleUserHomeDirectoryPath(dictionary));
        EXPECT_FALSE(Config::decodedPromptAutomationResponseRawValue(dictionary));
        EXPECT_FALSE(Config::decodedShadowPromptDropEnabled(dictionary));
        EXPECT_FALSE(Config::decodedPromptAutomationFocus(dictionary));
        EXPECT_FALSE(Config::decodedPromptAutomationDirective(dictionary));
    }
}

// Puts each value under five keys in turn. The mode needs an exact spelling, so "blocking " with
// its trailing blank is refused, while the text readers return text untouched. The shadow switch
// takes booleans and numbers equal to 0 or 1, 1.0 included, but not 0.5 or the text "false".
TEST(CorvaGateFilterVendorConfiguration, ValuesOfAnotherKindReadAsAbsent) {
    struct ScalarCase {
        PropertyListValue value;
        std::optional<UnknownTrafficMode> mode;
        std::optional<bool> shadow;
        std::optional<std::string> text;
    };
    const std::vector<ScalarCase> cases = {
        {"blocking", UnknownTrafficMode::blocking, std::nullopt, "blocking"},
        {"BLOCKING", std::nullopt, std::nullopt, "BLOCKING"},
        {"blocking ", std::nullopt, std::nullopt, "blocking "},
        {"", std::nullopt, std::nullopt, ""},
        {"false", std::nullopt, std::nullopt, "false"},
        {std::int64_t{2}, std::nullopt, std::nullopt, std::nullopt},
        {false, std::nullopt, false, std::nullopt},
        {true, std::nullopt, true, std::nullopt},
        {std::int64_t{1}, std::nullopt, true, std::nullopt},
        {std::int64_t{0}, std::nullopt, false, std::nullopt},
        {1.0, std::nullopt, true, std::nullopt},
        {0.5, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const ScalarCase& c : cases) {
        // The cases have no label, so the trace shows which kind of value the variant holds,
        // followed by its text if it has one.
        SCOPED_TRACE(::testing::PrintToString(c.value.value.index()) + " " + (c.value.text() ? *c.value.text() : ""));
        const auto under = [&](const char* key) { return Config::Dictionary(VendorConfiguration{{key, c.value}}); };
        EXPECT_EQ(Config::decodedUnknownTrafficMode(under("unknownTrafficMode")), c.mode);
        EXPECT_EQ(Config::decodedShadowPromptDropEnabled(under("shadowPromptDropEnabled")), c.shadow);
        EXPECT_EQ(Config::decodedProcessGraphSnapshotJSON(under("processGraphSnapshotJSON")), c.text);
        EXPECT_EQ(Config::decodedConsoleUserHomeDirectoryPath(under("consoleUserHomeDirectoryPath")), c.text);
        EXPECT_EQ(Config::decodedPromptAutomationResponseRawValue(under("promptAutomationResponse")), c.text);
    }
}

TEST(CorvaGateFilterVendorConfiguration, FocusNormalisesTheHostAndTakesOnlyNumericPorts) {
    struct FocusCase {
        const char* label;
        std::optional<PropertyListValue> host;
        std::optional<PropertyListValue> port;
        std::optional<FlowPromptAutomationFocus> expected;
    };
    const auto focus = [](const char* host, std::optional<std::uint16_t> port) {
        return FlowPromptAutomationFocus::make(host, port);
    };
    const std::vector<FocusCase> cases = {
        {"bracketed IPv6 and integer port", " [FE80::1] ", std::int64_t{8443}, focus("fe80::1", 8443)},
        {"port as text", "Api.Vendor.TEST", "443", focus("api.vendor.test", {})},
        {"port above range", "h", std::int64_t{70000}, focus("h", {})},
        {"negative port", "h", std::int64_t{-1}, focus("h", {})},
        {"port 0", "h", std::int64_t{0}, focus("h", 0)},
        {"fractional port", "h", 443.9, focus("h", 443)},
        {"whole real beyond range", "h", 70000.0, focus("h", {})},
        {"not a number", "h", std::numeric_limits<double>::quiet_NaN(), focus("h", {})},
        {"a boolean is no port", "h", true, focus("h", {})},
        {"no port", "h", std::nullopt, focus("h", {})},
        {"blank host", "   ", std::int64_t{443}, std::nullopt},
        {"brackets only", "[]", std::int64_t{443}, std::nullopt},
        {"host not text", std::int64_t{1}, std::int64_t{443}, std::nullopt},
        {"port without host", std::nullopt, std::int64_t{443}, std::nullopt},
    };
    for (const FocusCase& c : cases) {
        SCOPED_TRACE(c.label);
        VendorConfiguration configuration;
        if (c.host) configuration.emplace("promptAutomationHost", *c.host);
        if (c.port) configuration.emplace("promptAutomationPort", *c.port);
        EXPECT_EQ(Config::decodedPromptAutomationFocus(configuration), c.expected);
    }
}

// The answer is trimmed and matched without regard to case, so "\tALLOW-session\n" gives
// allowSession, but the hyphen is part of the spelling and "allowSession" is refused. An unknown
// answer leaves no directive even with a host present.
TEST(CorvaGateFilterVendorConfiguration, DirectiveNeedsOneOfTheSixPresets) {
    const auto directiveFor = [](PropertyListValue response) {
        return Config::decodedPromptAutomationDirective(
            VendorConfiguration{{"promptAutomationResponse", std::move(response)}, {"promptAutomationHost", "h"}});
    };
    EXPECT_EQ(directiveFor("\tALLOW-session\n"),
              (FlowPromptAutomationDirective{FlowPromptAutomationPreset::allowSession,
                                             FlowPromptAutomationFocus::make("h", {})}));
    EXPECT_FALSE(directiveFor("allow-forever"));
    EXPECT_FALSE(directiveFor("allowSession"));
    EXPECT_FALSE(directiveFor(std::int64_t{1}));
    // The host is optional for a directive: without it the preset stands alone, with no focus.
    EXPECT_EQ(
        Config::decodedPromptAutomationDirective(VendorConfiguration{{"promptAutomationResponse", "block-permanent"}}),
        (FlowPromptAutomationDirective{FlowPromptAutomationPreset::blockPermanent, std::nullopt}));
}

// Each bad text is tried both bare and inside a dictionary, as the two entry points must agree.
// Well-formed JSON without generatedAt fails as well, because both keys are required.
TEST(CorvaGateFilterVendorConfiguration, RuleSnapshotReadsOnlyFromWellFormedText) {
    const std::string encoded = *Config::encodedRuleSnapshot(snapshot());
    EXPECT_EQ(Config::decodedRuleSnapshot(encoded), snapshot());
    for (const std::string& bad : {std::string("{"), encoded.substr(0, encoded.size() / 2), std::string("\xff"),
                                   std::string(R"({"rules":[]})"), std::string()}) {
        EXPECT_FALSE(Config::decodedRuleSnapshot(bad)) << bad;
        EXPECT_FALSE(Config::decodedRuleSnapshot(VendorConfiguration{{"ruleSnapshotJSON", bad}})) << bad;
    }
    EXPECT_FALSE(Config::decodedRuleSnapshot(VendorConfiguration{{"ruleSnapshotJSON", std::int64_t{1}}}));
    // The format marker is not consulted.
    EXPECT_EQ(Config::decodedRuleSnapshot(VendorConfiguration{{"ruleSnapshotJSON", encoded}, {"ruleTransport", "v9"}}),
              snapshot());

    RuleSnapshotEnvelope fractional = snapshot();
    // Rounding would turn the 750 ms into 08:30:06; the expected 08:30:05 shows that the fraction
    // is cut off.
    fractional.generatedAt += std::chrono::milliseconds(750);
    // Dates travel as whole seconds.
    EXPECT_EQ(Config::decodedRuleSnapshot(
                  Config::mergedConfiguration(std::nullopt, "live", fractional, {}, {}, {}, {}, {}, {})),
              snapshot());
}

}  // namespace
}  // namespace corvagate
