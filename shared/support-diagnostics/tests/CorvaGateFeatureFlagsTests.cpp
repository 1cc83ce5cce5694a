/*
 * Tests how environment variables become feature flags and how flags and runtime diagnostics look
 * as JSON. The environment tests go through one helper that resolves a map of variables, so each
 * case states its whole environment. Tables of values then pin where trimming, letter case and
 * empty strings matter, which differs from one variable to the next.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/ProcessInformation.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "testing/FakeProcessInformation.hpp"

namespace corvagate {
namespace {

// Passing a fake process keeps the real environment out: without an argument, resolve would read
// the system's.
CorvaGateFeatureFlags resolved(std::map<std::string, std::string> environment) {
    const platform::FakeProcessInformation process(std::move(environment));
    return CorvaGateFeatureFlags::resolve(process);
}

TEST(CorvaGateFeatureFlags, EmptyEnvironmentGivesTheDefaults) {
    const CorvaGateFeatureFlags flags = resolved({});
    EXPECT_FALSE(flags.automationBridgeEnabled);
    EXPECT_EQ(flags.automationPromptResponseRawValue, std::nullopt);
    EXPECT_TRUE(flags.shadowPromptDropEnabled);
    EXPECT_FALSE(flags.verboseLoggingEnabled);
    EXPECT_FALSE(flags.stubExtensionsEnabled);
    // Compares with a default-constructed value as well, so the initialisers in the struct and the
    // result of resolve can't drift apart.
    EXPECT_EQ(flags, CorvaGateFeatureFlags{});
}

TEST(CorvaGateFeatureFlags, OneSwitchesAcceptOnlyAnUntrimmedOne) {
    const char* names[] = {"CORVAGATE_AUTOMATION_BRIDGE", "CORVAGATE_VERBOSE_LOGGING", "CORVAGATE_STUB_EXTENSIONS"};
    // Maps an index to the flag of the variable at the same index in names; the two orders must
    // stay in step.
    auto pick = [](const CorvaGateFeatureFlags& flags, int which) {
        return which == 0   ? flags.automationBridgeEnabled
               : which == 1 ? flags.verboseLoggingEnabled
                            : flags.stubExtensionsEnabled;
    };
    for (int which = 0; which < 3; ++which) {
        EXPECT_TRUE(pick(resolved({{names[which], "1"}}), which)) << names[which];
        // Near misses of "1". A trailing line end is enough to leave the switch off, although the
        // other two variables would have it trimmed away.
        for (const char* value : {"true", "01", " 1", "1 ", "1\n", "yes", "", "2"}) {
            EXPECT_FALSE(pick(resolved({{names[which], value}}), which)) << names[which] << "='" << value << "'";
        }
    }
    // Names are case-sensitive.
    EXPECT_FALSE(resolved({{"corvagate_verbose_logging", "1"}}).verboseLoggingEnabled);
    // The switches are independent of each other.
    const CorvaGateFeatureFlags onlyStub = resolved({{"CORVAGATE_STUB_EXTENSIONS", "1"}});
    // The stub switch alone is set, so neither of the other "1" switches may follow it.
    EXPECT_FALSE(onlyStub.automationBridgeEnabled);
    EXPECT_FALSE(onlyStub.verboseLoggingEnabled);
}

TEST(CorvaGateFeatureFlags, ShadowSwitchIsOnUnlessTrimmedLowerCasedNo) {
    struct Case {
        const char* value;
        bool enabled;
    };
    // Trimming covers Unicode white space too: U+3000 before and U+2029 after "no" are removed,
    // and the switch goes off. Inner spaces stay, so "n o" matches nothing and the switch remains
    // on, as it does for "off" and the empty string.
    const Case cases[] = {
        {" FALSE\n", false}, {"No", false},      {"0", false}, {"false", false}, {"\u3000no\u2029", false},
        {"off", true},       {"disabled", true}, {"2", true},  {"", true},       {"   ", true},
        {"n o", true},       {"0 0", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolved({{"CORVAGATE_SHADOW_PROMPT_DROP", c.value}}).shadowPromptDropEnabled, c.enabled)
            << "'" << c.value << "'";
    }
}

TEST(CorvaGateFeatureFlags, AutomationResponseIsTrimmedButNotLowerCased) {
    struct Case {
        const char* value;
        std::optional<Text> expected;
    };
    // Capitals survive, U+00A0 is trimmed like a plain space, and the space inside "allow session"
    // is kept. Blank and empty values both give nullopt. Text that matches no preset is still
    // passed on, since resolve does not judge the content.
    const Case cases[] = {
        {"  allow-once\n", Text("allow-once")},
        {"Block-Permanent", Text("Block-Permanent")},
        {"\u00a0allow session\t", Text("allow session")},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"not-a-preset", Text("not-a-preset")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolved({{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", c.value}}).automationPromptResponseRawValue,
                  c.expected)
            << "'" << c.value << "'";
    }
    // Independent of the bridge switch.
    EXPECT_EQ(resolved({{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"}, {"CORVAGATE_AUTOMATION_BRIDGE", "0"}})
                  .automationPromptResponseRawValue,
              Text("block-once"));
    // Bytes that are not UTF-8 are repaired rather than carried on.
    EXPECT_EQ(resolved({{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow\xff"}}).automationPromptResponseRawValue,
              Text("allow\xEF\xBF\xBD"));
}

// Pins the exact JSON text, with keys in the order of fields(), and shows that the response is the
// one key that may be absent.
TEST(CorvaGateFeatureFlags, JsonLeavesOutAnAbsentResponseAndRequiresTheBooleans) {
    const CorvaGateFeatureFlags flags{.automationBridgeEnabled = true,
                                      .automationPromptResponseRawValue = std::nullopt,
                                      .shadowPromptDropEnabled = false,
                                      .verboseLoggingEnabled = true,
                                      .stubExtensionsEnabled = false};
    // There is no automationPromptResponseRawValue key at all, not even a null one.
    EXPECT_EQ(encodeJsonCompact(flags),
              R"({"automationBridgeEnabled":true,"shadowPromptDropEnabled":false,"verboseLoggingEnabled":true,)"
              R"("stubExtensionsEnabled":false})");
    EXPECT_EQ(decodeJson<CorvaGateFeatureFlags>(encodeJsonCompact(flags)), flags);
    CorvaGateFeatureFlags withResponse = flags;
    withResponse.automationPromptResponseRawValue = "allow-once";
    EXPECT_EQ(decodeJson<CorvaGateFeatureFlags>(encodeJsonCompact(withResponse)), withResponse);

    for (const char* key :
         {"automationBridgeEnabled", "shadowPromptDropEnabled", "verboseLoggingEnabled", "stubExtensionsEnabled"}) {
        // A fresh object on each pass, so exactly one key is missing when the read has to throw.
        Json object = toJson(flags);
        object.erase(key);
        EXPECT_THROW((void)decodeJson<CorvaGateFeatureFlags>(writeJsonCompact(object)), JsonReadError) << key;
    }
}

// Checks the exact text and the round trip for the diagnostics, including the enum written as its
// raw value.
TEST(CorvaGateRuntimeDiagnostics, JsonUnderFieldNames) {
    const CorvaGateRuntimeDiagnostics diagnostics{.unknownTrafficMode = UnknownTrafficMode::permissive,
                                                  .promptAgentReady = true,
                                                  .shadowPromptDropEnabled = false,
                                                  .bootstrapAllowlistEnabled = true};
    EXPECT_EQ(encodeJsonCompact(diagnostics),
              R"({"unknownTrafficMode":"permissive","promptAgentReady":true,"shadowPromptDropEnabled":false,)"
              R"("bootstrapAllowlistEnabled":true})");
    EXPECT_EQ(decodeJson<CorvaGateRuntimeDiagnostics>(encodeJsonCompact(diagnostics)), diagnostics);
    // The other fields are valid, so the capital in "Permissive" alone causes the refusal: raw
    // values are case-sensitive.
    EXPECT_THROW(
        (void)decodeJson<CorvaGateRuntimeDiagnostics>(
            R"({"unknownTrafficMode":"Permissive","promptAgentReady":true,"shadowPromptDropEnabled":false,"bootstrapAllowlistEnabled":true})"),
        JsonReadError);
}

}  // namespace
}  // namespace corvagate
