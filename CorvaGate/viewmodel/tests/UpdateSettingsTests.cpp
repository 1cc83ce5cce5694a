/*
 * Tests the update settings of the view model through a harness that stands in for the bundle,
 * environment, stored defaults and notifications. The override from the environment or the caller
 * is tested first, then its effect on whether updates count as configured, then the texts and
 * notifications that follow from that. Bundle values and variables are put into the harness before
 * the model is made, because the harness copies the bundle values into the services at that point.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppNotificationNames.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "foundation/Base64.hpp"

namespace corvagate {
namespace {

using Dictionary = platform::PropertyListObject::Dictionary;
using Object = platform::PropertyListObject;

// The summary and the settings status word the same condition differently. This text is what the
// summary returns, while the next one is set as the status when a check is requested without a
// configuration.
const std::string unavailableSummary =
    "Update checks are unavailable because the CorvaGate Update feed configuration is missing from this build.";
const std::string missingConfigurationStatus =
    "This build is missing the CorvaGate Update feed configuration, so update checks are unavailable.";

// Takes objects rather than strings so that a case can put a number or a list where a text
// belongs.
Dictionary updateKeys(Object feed, Object key) {
    return {{"CGUpdateFeedURL", std::move(feed)}, {"CGUpdatePublicKey", std::move(key)}};
}

// The smallest bundle that counts as configured: an https feed and a key that decodes to exactly
// 32 bytes.
Dictionary configuredBundle() {
    return updateKeys(Object("https://updates.example.org/appcast.xml"), Object(base64Encode(Bytes(32, 3))));
}

TEST(UpdateSettingsOverride, ExplicitFirstThenTheEnvironmentsWords) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<bool> explicitOverride;
        std::optional<bool> expected;
    };
    // Words are trimmed and compared without regard to case, so "  YES \n" gives true and
    // "\tFALSE" gives false. An unknown word or an empty text gives no override at all, which is
    // not the same as false: the decision then falls to the bundle. An explicit value beats the
    // variable in both directions.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"1", std::nullopt, true},
        {"  YES \n", std::nullopt, true},
        {"True", std::nullopt, true},
        {"0", std::nullopt, false},
        {"no", std::nullopt, false},
        {"\tFALSE", std::nullopt, false},
        {"maybe", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"1", false, false},
        {"no", true, true},
        {std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> environment;
        if (c.variable) environment["CORVAGATE_AUTOMATION_FORCE_UPDATES_CONFIGURED"] = *c.variable;
        EXPECT_EQ(AppShellViewModel::updatesConfiguredOverride(environment, c.explicitOverride), c.expected)
            << c.variable.value_or("<unset>") << " explicit=" << c.explicitOverride.value_or(-1);
    }
}

// Without an override the shell's own test decides, so the view model offers a check only where the
// shell answers it; anything else in the update keys turns updates off.
TEST(UpdateSettingsConfigured, OverrideOrTheShellsTestOfTheBundle) {
    struct Case {
        const char* name;
        std::optional<Dictionary> info;
        std::optional<std::string> variable;
        std::optional<bool> explicitOverride;
        bool expected;
    };
    // The rows with a blank key, a wrong type or placeholders must come out false without any
    // override. The forced rows show that the bundle is then not consulted: " YES " turns updates
    // on with no bundle values, and "0" turns them off with good ones.
    const Case cases[] = {
        {"configured", configuredBundle(), std::nullopt, std::nullopt, true},
        {"no bundle values", std::nullopt, std::nullopt, std::nullopt, false},
        {"blank key", updateKeys(Object("https://u.example.org/f"), Object("  ")), std::nullopt, std::nullopt, false},
        {"key a number", updateKeys(Object("https://u.example.org/f"), Object(std::int64_t{32})), std::nullopt,
         std::nullopt, false},
        {"feed a list",
         updateKeys(Object(Object::Array{Object("https://u.example.org/f")}), Object(base64Encode(Bytes(32, 3)))),
         std::nullopt, std::nullopt, false},
        {"placeholders", updateKeys(Object("$(FEED_URL)"), Object("$(PUBLIC_KEY)")), std::nullopt, std::nullopt, false},
        {"texts the shell refuses", updateKeys(Object("feed"), Object("key")), std::nullopt, std::nullopt, false},
        {"forced on without keys", std::nullopt, " YES ", std::nullopt, true},
        {"forced off with keys", configuredBundle(), "0", std::nullopt, false},
        {"maybe leaves the bundle to decide", configuredBundle(), "maybe", std::nullopt, true},
        {"explicit false wins over 1", configuredBundle(), "1", false, false},
    };
    for (const Case& c : cases) {
        // A new harness for each case keeps variables and stored defaults of one row from reaching
        // the next.
        ViewModelHarness harness;
        harness.mainBundleInfo = c.info;
        if (c.variable) harness.process.setVariable("CORVAGATE_AUTOMATION_FORCE_UPDATES_CONFIGURED", *c.variable);
        const auto model = harness.make(c.explicitOverride);
        EXPECT_EQ(model->updatesConfigured(), c.expected) << c.name;
        // Only the unconfigured rows share one summary. With a configuration the text depends on
        // the automatic setting, which the summary test covers.
        if (!c.expected) {
            EXPECT_EQ(model->updatesStatusSummary(), unavailableSummary) << c.name;
        }
    }
}

TEST(UpdateSettingsSummary, VersionsAndTheAutomaticSetting) {
    struct Case {
        const char* name;
        std::optional<Dictionary> info;
        std::string expected;
    };
    // A missing value and a value that is not a text both read as "Unknown". The number 42 as
    // build version therefore gives "1.2 (Unknown)", not "1.2 (42)".
    const Case cases[] = {
        {"both", Dictionary{{"CFBundleShortVersionString", Object("1.2")}, {"CFBundleVersion", Object("42")}},
         "1.2 (42)"},
        {"no build version", Dictionary{{"CFBundleShortVersionString", Object("1.2")}}, "1.2 (Unknown)"},
        {"build version a number",
         Dictionary{{"CFBundleShortVersionString", Object("1.2")}, {"CFBundleVersion", Object(std::int64_t{42})}},
         "1.2 (Unknown)"},
        {"no bundle values", std::nullopt, "Unknown (Unknown)"},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        harness.mainBundleInfo = c.info;
        EXPECT_EQ(harness.make()->appVersionSummary(), c.expected) << c.name;
    }

    ViewModelHarness harness;
    // Without a valid configuration the summary would stay at the unavailable text and the
    // automatic setting would never show in it.
    harness.mainBundleInfo = configuredBundle();
    const auto model = harness.make();
    EXPECT_EQ(model->updatesStatusSummary(), "Automatic update checks are enabled.");
    model->setAutoCheckUpdatesEnabled(false);
    EXPECT_EQ(model->updatesStatusSummary(), "Automatic update checks are disabled.");
}

TEST(UpdateSettingsAutomaticChecks, EveryCallSetsStoresPostsAndReportsInOrder) {
    ViewModelHarness harness;
    const auto model = harness.make();
    std::vector<std::string> seen;
    // The callback reads the published value, the stored value and the status at the moment of
    // delivery, so each recorded string shows which steps of the setter had already happened by
    // then.
    const auto observer = harness.notifications.observe(corvaGateAutoCheckUpdatesChanged, [&](const auto& note) {
        const std::optional<bool> stored = harness.defaults.boolean("autoCheckUpdatesEnabled");
        seen.push_back(std::string(note.boolean() ? (*note.boolean() ? "true" : "false") : "<none>") +
                       " published=" + (model->autoCheckUpdatesEnabled().value() ? "true" : "false") +
                       " stored=" + (stored ? (*stored ? "true" : "false") : "<none>") +
                       " status=" + model->settingsStatus().value());
    });
    // Taken before the first call, because the first notification is expected to still see this
    // status.
    const std::string initialStatus = model->settingsStatus().value();

    model->setAutoCheckUpdatesEnabled(false);
    EXPECT_EQ(model->settingsStatus().value(), "Automatic CorvaGate update checks are disabled.");
    // Setting the same value again must still post. A setter that returned early on an unchanged
    // value would leave two entries in the list instead of three.
    model->setAutoCheckUpdatesEnabled(false);
    model->setAutoCheckUpdatesEnabled(true);
    // In each entry the published and stored values are already new while the status is still that
    // of the call before. The third entry has true for both and yet the status "disabled", so the
    // setter publishes and stores, then posts, and sets the status last. The executor is not run
    // in between, so delivery happens inside the call.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "false published=false stored=false status=" + initialStatus,
                        "false published=false stored=false status=Automatic CorvaGate update checks are disabled.",
                        "true published=true stored=true status=Automatic CorvaGate update checks are disabled.",
                    }));
    EXPECT_EQ(model->settingsStatus().value(), "Automatic CorvaGate update checks are enabled.");
}

TEST(UpdateSettingsCheckRequest, StatusThenOneRequestOnlyWhenConfigured) {
    struct Case {
        const char* name;
        std::optional<Dictionary> info;
        std::optional<std::string> mode;
        std::string status;
        int requests;
    };
    // The mode changes only the status text; a configured model posts one request either way. "
    // Simulate\n" matches after trimming and ignoring case, while "simulated" is a different word
    // and counts as live. The last row asks for simulation without a usable key and shows that the
    // missing configuration is decided first.
    const Case cases[] = {
        {"live", configuredBundle(), std::nullopt, "Requesting a manual CorvaGate update check\u2026", 1},
        {"simulate in any case, trimmed", configuredBundle(), " Simulate\n",
         "Started a simulated CorvaGate update check.", 1},
        {"another mode is live", configuredBundle(), "simulated", "Requesting a manual CorvaGate update check\u2026",
         1},
        {"unconfigured", updateKeys(Object("https://u.example.org/f"), Object(" ")), "simulate",
         missingConfigurationStatus, 0},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        harness.mainBundleInfo = c.info;
        if (c.mode) harness.process.setVariable("CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE", *c.mode);
        const auto model = harness.make();
        int requests = 0;
        const auto observer = harness.notifications.observe(corvaGateCheckForUpdatesRequested, [&](const auto& note) {
            // The request must carry no object, so an observer cannot learn from it whether the
            // check is simulated.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(note.object)) << c.name;
            ++requests;
        });
        model->requestCheckForUpdates();
        EXPECT_EQ(model->settingsStatus().value(), c.status) << c.name;
        EXPECT_EQ(requests, c.requests) << c.name;
    }
}

}  // namespace
}  // namespace corvagate
