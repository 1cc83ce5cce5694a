/*
 * Runs the application shell over fake services and checks how the bundle's update keys,
 * environment variables and stored defaults steer the updater, and how shell and view model talk
 * through notifications. Each test builds its app through AppHarness, which keeps a view of the
 * updater the app made and the texts of the started notes. Variables and defaults have to be set
 * before make(), because the app reads them while it is constructed. settle() runs the waiting
 * work before a test reads what the view model made of it.
 */
#include "CorvaGate/app/CorvaGateApp.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppNotificationNames.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "foundation/Base64.hpp"
#include "testing/FakeSoftwareUpdater.hpp"

namespace corvagate {
namespace {

using Dictionary = platform::PropertyListObject::Dictionary;

// With both entries present the app counts as configured; the key is the Base64 text of 32 bytes,
// 44 characters long.
Dictionary configuredBundle() {
    return {{"CGUpdateFeedURL", platform::PropertyListObject("https://updates.example.org/appcast.xml")},
            {"CGUpdatePublicKey", platform::PropertyListObject(base64Encode(Bytes(32, 7)))}};
}

// The app holds pointers to the harness's fakes, so the harness has to outlive it. The tests
// declare the harness first, which destroys the app before it.
struct AppHarness {
    ViewModelHarness viewModel;
    // Owned by the app: null until make() has run, and valid only while that app lives.
    platform::FakeSoftwareUpdater* updater = nullptr;
    std::vector<std::string> started;
    SubscriptionToken startedObserver;

    std::unique_ptr<CorvaGateApp> make(std::optional<Dictionary> info) {
        // Observes before the app exists, so no started note can be missed. This is also the one
        // observer left at the end of the shutdown test.
        startedObserver = viewModel.notifications.observe(corvaGateCheckForUpdatesStarted, [this](const auto& note) {
            started.push_back(note.text() ? *note.text() : "<none>");
        });
        CorvaGateApp::Services services;
        services.mainExecutor = &viewModel.executor;
        services.userDefaults = &viewModel.defaults;
        services.processInformation = &viewModel.process;
        services.notificationCenter = &viewModel.notifications;
        services.mainBundleInfo = std::move(info);
        services.makeUpdater = [this] {
            auto made = std::make_unique<platform::FakeSoftwareUpdater>();
            // Taken before ownership passes to the app, as the tests have no other way to reach
            // the fake.
            updater = made.get();
            return made;
        };
        services.viewModel = viewModel.services();
        return std::make_unique<CorvaGateApp>(std::move(services));
    }
};

// The four update modes: whether the updater starts (with the stored setting), whether the shell
// answers the view model's requests, and whether the menu offers a check.
TEST(CorvaGateApp, UpdateModesFollowConfigurationAutomationAndCheckMode) {
    struct Row {
        const char* name;
        bool configured;
        std::map<std::string, std::string> environment;
        std::vector<std::string> startCalls;
        bool observers;
        bool menu;
        std::vector<std::string> afterRequests;  // after a setting change to false and a check request
        std::vector<std::string> started;
    };
    // In the order of the posts below: first the setting change, then the check.
    const std::vector<std::string> live{"setAutomaticallyChecks(false)", "checkForUpdates"};
    // A single automation variable, even with the value "0", keeps the updater from starting and
    // hides the menu command, yet requests are still answered. In simulate mode a check produces
    // the started text without reaching the updater, while a setting change still does. Without
    // keys and without simulate nothing is observed at all.
    const Row rows[] = {
        {"configured",
         true,
         {},
         {"start", "setAutomaticallyChecks(true)"},
         true,
         true,
         live,
         {"Started a manual CorvaGate update check."}},
        {"configured, automation launch",
         true,
         {{"CORVAGATE_VERBOSE_LOGGING", "0"}},
         {},
         true,
         false,
         live,
         {"Started a manual CorvaGate update check."}},
        {"unconfigured, simulate",
         false,
         {{"CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE", " Simulate "}},
         {},
         true,
         false,
         {"setAutomaticallyChecks(false)"},
         {"Started a simulated CorvaGate update check."}},
        {"unconfigured, live", false, {}, {}, false, false, {}, {}},
    };
    for (const Row& row : rows) {
        // A new harness for each row, so that no calls or variables carry over from the row
        // before.
        AppHarness harness;
        for (const auto& [name, value] : row.environment) harness.viewModel.process.setVariable(name, value);
        const auto app = harness.make(row.configured ? std::optional(configuredBundle()) : std::nullopt);
        // The updater is made in all four modes, also in those that never start it.
        ASSERT_NE(harness.updater, nullptr) << row.name;
        EXPECT_EQ(harness.updater->calls, row.startCalls) << row.name;
        EXPECT_EQ(app->observesUpdateRequests(), row.observers) << row.name;
        EXPECT_EQ(app->showsCheckForUpdatesCommand(), row.menu) << row.name;
        EXPECT_FALSE(app->hasModel()) << row.name << ": the view model waits for the scenes";

        // Drops the start-up calls, so that the comparison below sees only the answers to the
        // posted notes.
        harness.updater->calls.clear();
        // The payload must be a Boolean: the text "false" and a note without a value leave the
        // updater alone, and only the third post gets through.
        harness.viewModel.notifications.post(corvaGateAutoCheckUpdatesChanged, std::string("false"));  // ignored
        harness.viewModel.notifications.post(corvaGateAutoCheckUpdatesChanged);                        // ignored
        harness.viewModel.notifications.post(corvaGateAutoCheckUpdatesChanged, false);
        harness.viewModel.notifications.post(corvaGateCheckForUpdatesRequested);
        EXPECT_EQ(harness.updater->calls, row.afterRequests) << row.name;
        EXPECT_EQ(harness.started, row.started) << row.name;
    }
}

// Only a stored Boolean false turns automatic checks off; a missing value and one of the wrong
// type, such as the text "false", both count as true.
TEST(CorvaGateApp, StoredSettingDecidesTheAutomaticFlagAtStart) {
    struct Case {
        const char* name;
        std::function<void(platform::FakeUserDefaults&)> store;
        std::string expected;
    };
    const Case cases[] = {
        {"absent", [](auto&) {}, "setAutomaticallyChecks(true)"},
        {"false", [](auto& d) { d.setBoolean("autoCheckUpdatesEnabled", false); }, "setAutomaticallyChecks(false)"},
        {"a string", [](auto& d) { d.setString("autoCheckUpdatesEnabled", "false"); }, "setAutomaticallyChecks(true)"},
    };
    for (const Case& c : cases) {
        AppHarness harness;
        c.store(harness.viewModel.defaults);
        const auto app = harness.make(configuredBundle());
        // The exact list also fixes the order: the updater is started first and told the setting
        // afterwards.
        EXPECT_EQ(harness.updater->calls, (std::vector<std::string>{"start", c.expected})) << c.name;
    }
}

TEST(CorvaGateApp, MenuCommandChecksDirectlyAndTheViewModelHearsOfIt) {
    AppHarness harness;
    const auto app = harness.make(configuredBundle());
    AppShellViewModel& model = app->model();
    // The first call to model() makes the view model and later calls return the same one.
    EXPECT_EQ(&app->model(), &model) << "one view model";
    harness.updater->calls.clear();
    app->checkForUpdates();
    EXPECT_EQ(harness.updater->calls, std::vector<std::string>{"checkForUpdates"});
    // The updater was called directly, but the status text reaches the view model through a note,
    // so the waiting work has to run first.
    harness.viewModel.settle();
    EXPECT_EQ(model.settingsStatus().value(), "Started a manual CorvaGate update check.");
    // Its start-up came after the shell's: the updater was made and started first.
    EXPECT_EQ(harness.viewModel.launcher->registerCalls, 1);
}

// The view model's request reaches the shell, which answers with its started text: a real check on
// a configured bundle, a simulated one when forced on without update keys.
TEST(UpdateSettingsShell, RequestsFromTheViewModelAreAnsweredByTheShell) {
    struct Case {
        const char* name;
        std::optional<Dictionary> info;
        std::map<std::string, std::string> environment;
        std::vector<std::string> updaterCalls;
        std::string status;
    };
    // Both cases make the same two requests. The live one hands both to the updater; the simulated
    // one hands over only the setting change, as its check ends in the status text.
    const Case cases[] = {
        {"live",
         configuredBundle(),
         {},
         {"checkForUpdates", "setAutomaticallyChecks(false)"},
         "Started a manual CorvaGate update check."},
        {"simulate",
         std::nullopt,
         {{"CORVAGATE_AUTOMATION_FORCE_UPDATES_CONFIGURED", "1"},
          {"CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE", "simulate"}},
         {"setAutomaticallyChecks(false)"},
         "Started a simulated CorvaGate update check."},
    };
    for (const Case& c : cases) {
        AppHarness harness;
        for (const auto& [name, value] : c.environment) harness.viewModel.process.setVariable(name, value);
        const auto app = harness.make(c.info);
        AppShellViewModel& model = app->model();
        harness.updater->calls.clear();
        model.requestCheckForUpdates();
        harness.viewModel.settle();
        EXPECT_EQ(model.settingsStatus().value(), c.status) << c.name;
        // No settle() follows: the updater has to hear of the setting change within this very
        // call.
        model.setAutoCheckUpdatesEnabled(false);
        EXPECT_EQ(harness.updater->calls, c.updaterCalls) << c.name;
    }
}

// What counts is the variable's name, not its value: the bare prefix "CORVAGATE_" with an empty
// value is enough. The prefix is case-sensitive and must stand at the start, so
// "XCORVAGATE_BRIDGE" does not match.
TEST(CorvaGateApp, AnyCorvaGateVariableOrTheTestRunnerMakesAnAutomationLaunch) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{{"HOME", "/home/u"}, {"PATH", "/bin"}}, false},
        {{{"CORVAGATE_VERBOSE_LOGGING", "0"}}, true},
        {{{"CORVAGATE_", ""}}, true},
        {{{"CORVAGATE_ANYTHING_AT_ALL", ""}}, true},
        {{{"corvagate_verbose_logging", "1"}}, false},
        {{{"XCORVAGATE_BRIDGE", "1"}}, false},
        {{{"XCTestConfigurationFilePath", ""}}, true},
    };
    for (const Case& c : cases) {
        const platform::FakeProcessInformation process(c.environment);
        // The label names only the first variable in the map's sorted order, "HOME" for the case
        // with two.
        EXPECT_EQ(CorvaGateApp::isAutomationLaunch(process), c.expected)
            << (c.environment.empty() ? "<empty>" : c.environment.begin()->first);
    }
}

// Surrounding white space and letter case do not matter, but the whole word must match: "
// Simulate\n" selects the simulated check, while "simulated" and "sim" stay live.
TEST(CorvaGateApp, OnlyTheWordSimulateSelectsASimulatedCheck) {
    struct Case {
        std::optional<std::string> value;
        ManualUpdateCheckMode expected;
    };
    const Case cases[] = {
        {std::nullopt, ManualUpdateCheckMode::live},
        {"simulate", ManualUpdateCheckMode::simulate},
        {" Simulate\n", ManualUpdateCheckMode::simulate},
        {"SIMULATE", ManualUpdateCheckMode::simulate},
        {"simulated", ManualUpdateCheckMode::live},
        {"sim", ManualUpdateCheckMode::live},
        {"", ManualUpdateCheckMode::live},
    };
    for (const Case& c : cases) {
        platform::FakeProcessInformation process;
        // Without a value the variable stays unset, which keeps that case apart from the one with
        // an empty string.
        if (c.value) process.setVariable("CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE", *c.value);
        EXPECT_EQ(CorvaGateApp::manualUpdateCheckMode(process), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(CorvaGateApp, ShutdownTearsTheViewModelDown) {
    AppHarness harness;
    const auto app = harness.make(std::nullopt);
    // Called only to bring the view model into being; without it there would be nothing to tear
    // down.
    app->model();
    // One observer is the harness's own from make(), the other belongs to the view model.
    EXPECT_EQ(harness.viewModel.notifications.observerCount(corvaGateCheckForUpdatesStarted), 2u);
    app->shutdown();
    // The mode load still holds it; once that ends, it is gone.
    harness.viewModel.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    // Each completion is followed by settle(), so that the work it sets off has run before the
    // next step.
    harness.viewModel.settle();
    harness.viewModel.coordinator->completeRefresh();
    harness.viewModel.settle();
    // Only the harness's observer is left, which shows that the view model was really destroyed
    // and not merely let go by the app.
    EXPECT_EQ(harness.viewModel.notifications.observerCount(corvaGateCheckForUpdatesStarted), 1u);
    EXPECT_FALSE(app->hasModel());
}

}  // namespace
}  // namespace corvagate
