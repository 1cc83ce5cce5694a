/*
 * Walks AppShellViewModel through the first-run setup, using a fake coordinator, process
 * environment and user defaults. Whether the setup shows is decided when the view model is made,
 * so the environment and defaults have to be filled before that. The third advance from the first
 * step stores completion, closes the setup and asks the coordinator for a refresh. Unanswered
 * requests keep the view model alive, so a test that needs it gone answers them first. The
 * permission texts are driven separately, by publishing activation snapshots.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"

namespace corvagate {
namespace {

constexpr std::string_view completedKey = AppShellViewModel::onboardingCompletedKey;

// A first launch outside the test runner, with no automation variables.
std::shared_ptr<AppShellViewModel> makeFirstLaunch(ViewModelHarness& harness,
                                                   std::map<std::string, std::string> environment = {}) {
    // Both inputs must be in place before make, which decides whether to show the setup. A test
    // runner variable left in the environment would hide the screen by its mere presence.
    harness.process.setEnvironment(std::move(environment));
    harness.defaults.removeValue(completedKey);
    return harness.make();
}

// Ends the start-up load so that the view model it holds can go.
void finishStartUp(ViewModelHarness& harness) {
    // The load is tried first, and a refresh only when no load is waiting. Settling lets the view
    // model react before the next pass looks for more; the loop ends once both calls return false.
    // The load is answered with alerting, so that is the mode in force afterwards.
    while (harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting) ||
           harness.coordinator->completeRefresh()) {
        harness.settle();
    }
}

TEST(OnboardingState, StepsHaveTheirRawValuesTitlesAndOrder) {
    const auto steps = allCases<CorvaGateOnboardingStep>();
    // Stops the test on any other count, since a fourth step would read past the end of titles.
    ASSERT_EQ(steps.size(), 3u);
    const char* titles[] = {"Welcome", "Permissions", "Protection Mode"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const int raw = static_cast<int>(i);
        EXPECT_EQ(rawValue(steps[i]), raw);
        EXPECT_EQ(fromRawValue<CorvaGateOnboardingStep>(raw), steps[i]);
        EXPECT_EQ(title(steps[i]), titles[i]);
        EXPECT_EQ(isFirst(steps[i]), i == 0);
    }
    // The three steps take 0 to 2, so these are the nearest values outside; they give nullopt and
    // are not clamped to a step.
    EXPECT_EQ(fromRawValue<CorvaGateOnboardingStep>(3), std::nullopt);
    EXPECT_EQ(fromRawValue<CorvaGateOnboardingStep>(-1), std::nullopt);
    EXPECT_EQ(subtitle(CorvaGateOnboardingStep::permissions),
              "Activate the extension and finish the required macOS approval steps.");
}

TEST(OnboardingState, ShouldPresentOnboardingTakesTheFirstRuleThatHolds) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool bridge;
        std::optional<bool> completed;
        bool expected;
    };
    const std::string show = "CORVAGATE_AUTOMATION_SHOW_ONBOARDING";
    const std::string skip = "CORVAGATE_AUTOMATION_SKIP_ONBOARDING";
    const std::string testRunner = "XCTestConfigurationFilePath";
    // Show wins over skip, the bridge and completion. Show and skip count for the exact text "1"
    // alone: with show "true" and skip "1", show is passed over and skip answers false, while skip
    // " 1" leaves the fresh answer, true. The test runner variable counts even when empty. A
    // stored false gives the same answer as no stored value.
    const Case cases[] = {
        {"fresh", {}, false, std::nullopt, true},
        {"show wins over skip", {{show, "1"}, {skip, "1"}}, false, std::nullopt, true},
        {"show wins over the bridge and completion", {{show, "1"}}, true, true, true},
        {"skip", {{skip, "1"}}, false, std::nullopt, false},
        {"show \"true\" counts as absent", {{show, "true"}, {skip, "1"}}, false, std::nullopt, false},
        {"skip \" 1\" counts as absent", {{skip, " 1"}}, false, std::nullopt, true},
        {"bridge on", {}, true, std::nullopt, false},
        {"test runner, empty value", {{testRunner, ""}}, false, std::nullopt, false},
        {"completed", {}, false, true, false},
        {"stored false", {}, false, false, true},
    };
    for (const Case& c : cases) {
        // New defaults for each row, so that a completion stored for one cannot decide the next.
        platform::FakeUserDefaults defaults;
        if (c.completed) defaults.setBoolean(completedKey, *c.completed);
        CorvaGateFeatureFlags flags;
        flags.automationBridgeEnabled = c.bridge;
        EXPECT_EQ(AppShellViewModel::shouldPresentOnboarding(c.environment, defaults, flags), c.expected) << c.name;
    }

    // A launch decides it once, and the first page is then the overview whatever is asked.
    ViewModelHarness harness;
    const auto model = makeFirstLaunch(harness, {{"CORVAGATE_AUTOMATION_INITIAL_SECTION", "rules"}});
    EXPECT_TRUE(model->showOnboarding().value());
    EXPECT_EQ(model->selectedSection().value(), AppSection::overview);
}

TEST(OnboardingState, ThreeAdvancesCompleteTheSetupAndApplyTheChosenMode) {
    ViewModelHarness harness;
    auto model = makeFirstLaunch(harness);
    finishStartUp(harness);
    ASSERT_TRUE(model->showOnboarding().value());
    // Leaves the overview, so that finding it selected at the end shows that finishing moved
    // there.
    model->openSettings();
    EXPECT_EQ(model->onboardingCompletionSummary(),
              "Not completed yet. CorvaGate will show guided setup on next launch.");

    std::vector<CorvaGateOnboardingStep> steps;
    // Subscribing does not deliver the current value: the list checked below starts at
    // permissions, not at the welcome step in force now.
    auto subscription = model->onboardingStep().subscribe([&](auto step) { steps.push_back(step); });
    EXPECT_EQ(model->onboardingPrimaryActionTitle(), "Continue");
    model->advanceOnboarding();
    model->advanceOnboarding();
    EXPECT_EQ(model->onboardingPrimaryActionTitle(), "Finish Setup");
    // Nothing is remembered before the end.
    EXPECT_FALSE(harness.defaults.hasValue(completedKey));
    harness.coordinator->calls.clear();
    model->advanceOnboarding();

    // The last entry comes from finishing, which puts the step back to welcome as the screen
    // closes.
    EXPECT_EQ(steps, (std::vector{CorvaGateOnboardingStep::permissions, CorvaGateOnboardingStep::modeSelection,
                                  CorvaGateOnboardingStep::welcome}));
    EXPECT_EQ(harness.defaults.boolean(completedKey), true);
    EXPECT_EQ(model->onboardingCompletionSummary(), "Completed on this Mac.");
    EXPECT_FALSE(model->showOnboarding().value());
    EXPECT_EQ(model->selectedSection().value(), AppSection::overview);
    // Alerting is applied already: the apply replaces "Applying Alerting mode." with its own text,
    // which calls it active only while the filter runs.
    EXPECT_EQ(model->unknownTrafficModeStatus().value(),
              "Alerting mode is already set and takes effect once CorvaGate protection is on.");
    // With the mode already in force there is no call to change it. Nothing is settled after the
    // last advance, so the refresh must have reached the coordinator before advanceOnboarding
    // returned.
    EXPECT_EQ(harness.coordinator->calls, std::vector<std::string>{"refresh"});

    // The refresh holds the view model until it answers.
    const std::weak_ptr<AppShellViewModel> weak = model;
    // Stays valid after the reset below because the pending refresh keeps the view model, and with
    // it the coordinator, alive. Once the refresh is answered and settled it must not be used.
    auto* coordinator = harness.coordinator;
    model.reset();
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(coordinator->completeRefresh());
    harness.settle();
    EXPECT_TRUE(weak.expired());
}

TEST(OnboardingState, FinishingWithBlockingChosenAsksForTheConfirmation) {
    ViewModelHarness harness;
    const auto model = makeFirstLaunch(harness);
    finishStartUp(harness);
    model->advanceOnboarding();
    model->advanceOnboarding();
    // The start-up load answered alerting, so unlike in the test above the last advance has a
    // change to apply.
    model->selectUnknownTrafficMode(UnknownTrafficMode::blocking);
    model->advanceOnboarding();
    // The apply stops at the question, so the status keeps its in-progress text. Completion is
    // stored without waiting for the answer.
    EXPECT_TRUE(model->showBlockingModeConfirmation().value());
    EXPECT_EQ(model->unknownTrafficModeStatus().value(), "Applying Blocking mode.");
    EXPECT_EQ(harness.defaults.boolean(completedKey), true);
    // Finishing asked for a refresh here too; left unanswered, it would hold the view model past
    // the end of the test.
    ASSERT_TRUE(harness.coordinator->completeRefresh());
    harness.settle();
}

TEST(OnboardingState, BackStepsAndPublishesNothingOnTheFirstStep) {
    ViewModelHarness harness;
    const auto model = makeFirstLaunch(harness);
    // Counted because publishing welcome again would leave the value unchanged and go unnoticed.
    int publications = 0;
    auto subscription = model->onboardingStep().subscribe([&](auto) { ++publications; });
    model->goBackOnboarding();
    EXPECT_EQ(publications, 0);
    EXPECT_EQ(model->onboardingStep().value(), CorvaGateOnboardingStep::welcome);

    model->advanceOnboarding();
    model->advanceOnboarding();
    model->goBackOnboarding();
    EXPECT_EQ(model->onboardingStep().value(), CorvaGateOnboardingStep::permissions);
    model->goBackOnboarding();
    EXPECT_EQ(model->onboardingStep().value(), CorvaGateOnboardingStep::welcome);
    // Two advances and two steps back, one publication each; the step back at the start added
    // none.
    EXPECT_EQ(publications, 4);
    EXPECT_TRUE(model->showOnboarding().value());
    EXPECT_FALSE(harness.defaults.hasValue(completedKey));
}

TEST(OnboardingState, ReopenShowsTheScreenButARelaunchDoesNot) {
    ViewModelHarness harness;
    auto model = makeFirstLaunch(harness);
    finishStartUp(harness);
    for (int i = 0; i < 3; ++i) model->advanceOnboarding();
    // Completion selected the overview, so another section is opened to show that reopening moves
    // back to it.
    model->openRules();

    model->reopenOnboarding();
    EXPECT_TRUE(model->showOnboarding().value());
    EXPECT_EQ(model->onboardingStep().value(), CorvaGateOnboardingStep::welcome);
    EXPECT_EQ(model->selectedSection().value(), AppSection::overview);
    EXPECT_EQ(model->settingsStatus().value(), "Reopened onboarding. Complete setup again or quit and relaunch later.");
    EXPECT_EQ(harness.defaults.boolean(completedKey), true);

    // Answers the refresh that completing asked for, so that the reset really lets the first view
    // model go. The relaunch uses the same harness and the same empty environment; the stored
    // completion is what now hides the screen.
    finishStartUp(harness);
    model.reset();
    const auto relaunched = harness.make();
    EXPECT_FALSE(relaunched->showOnboarding().value());
}

TEST(OnboardingState, PermissionTextsFollowTheFlowFilterAndTheChecklist) {
    using S = CorvaGateActivationState;
    const std::string notActivated = "CorvaGate has not activated its system extension on this Mac yet.";
    const std::string attention =
        "CorvaGate is present, but setup still needs attention before protection is reliable.";
    const std::pair<std::optional<S>, std::string> cases[] = {
        {std::nullopt, notActivated},
        {S::notInstalled, notActivated},
        {S::waitingForApproval,
         "macOS still needs your approval in System Settings before CorvaGate can start filtering."},
        {S::running, "CorvaGate is installed and actively filtering traffic on this Mac."},
        {S::disabled, "The extension is installed. Turn on protection when you are ready to start filtering traffic."},
        {S::degraded, attention},
        {S::error, attention},
        {S::notRunning,
         "CorvaGate's system extension is installed and enabled, but not running. Install Extensions starts it again."},
    };
    ViewModelHarness harness;
    const auto model = harness.make();
    for (const auto& [state, text] : cases) {
        CorvaGateActivationSnapshot snapshot;
        if (state) snapshot = snapshotWithFlowFilter(*state);
        // Only the flow filter counts.
        CorvaGateComponentStatus observer;
        observer.component = CorvaGateProtectedComponent::processObserver;
        observer.state = S::running;
        // A running observer in front means that a summary read from the first component, or from
        // whichever one runs, would give the filtering text. With no flow filter it is the sole
        // component, and the text still says not activated.
        snapshot.components.insert(snapshot.components.begin(), observer);
        harness.coordinator->publish(snapshot);
        EXPECT_EQ(model->onboardingPermissionSummary(), text) << (state ? rawValue(*state) : "none");
    }

    CorvaGateActivationSnapshot snapshot;
    // Three of the seven ids are kept, in their order of appearance. "Install" is dropped while
    // "install" stays, so case matters.
    for (const char* id : {"entitlements", "filter", "observer", "install", "Install", "approve", "agent"}) {
        snapshot.manualSetupSteps.push_back({id, std::string("title of ") + id, "detail", {}});
    }
    harness.coordinator->publish(snapshot);
    std::vector<std::string> ids;
    for (const auto& step : model->onboardingPermissionSteps()) ids.push_back(step.id.str());
    EXPECT_EQ(ids, (std::vector<std::string>{"filter", "install", "approve"}));
    // The selection applies to the onboarding list alone; the full checklist keeps its seven
    // steps.
    EXPECT_EQ(model->manualSetupSteps(), snapshot.manualSetupSteps);
}

}  // namespace
}  // namespace corvagate
