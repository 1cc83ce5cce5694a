/*
 * Plays through the view model's start, the unknown-traffic mode, the automation variables and its
 * end, against a fake coordinator that leaves each request open until the test answers it. A call
 * on the view model starts the work, a complete... call answers it, and settle lets the view model
 * take the answer in. Because the test picks the order of the answers, it can make an old read
 * arrive after a newer save. Variables, stored defaults and launcher texts must be set before
 * harness.make(), which reads them. For the mode, the tests compare the selection, the applied
 * mode, the status text and the cached value.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppNotificationNames.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"

namespace corvagate {
namespace {

// The key under which the last known mode is cached; taken from the view model so that the tests
// store and read exactly what it uses.
constexpr std::string_view modeKey = AppShellViewModel::selectedUnknownTrafficModeKey;

// No load or refresh is answered here, so the values checked are those that the window shows
// first. Only what start-up does without waiting, such as loading the rules and registering the
// agent, has already left its mark.
TEST(AppShellViewModel, StartsWithTheDeclaredValuesAndLoadsTheModeWithoutWaiting) {
    ViewModelHarness harness;
    const auto model = harness.make();
    ASSERT_NE(harness.coordinator, nullptr);
    ASSERT_NE(harness.launcher, nullptr);

    EXPECT_EQ(model->selectedSection().value(), AppSection::overview);
    EXPECT_FALSE(model->showOnboarding().value());
    EXPECT_EQ(model->onboardingStep().value(), CorvaGateOnboardingStep::welcome);
    EXPECT_EQ(model->staticRuleHost().value(), "127.0.0.1");
    EXPECT_EQ(model->staticRulePort().value(), "18081");
    EXPECT_EQ(model->selectedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
    EXPECT_EQ(model->appliedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
    EXPECT_FALSE(model->showBlockingModeConfirmation().value());
    EXPECT_EQ(model->featureFlags().value(), CorvaGateFeatureFlags{});
    ASSERT_EQ(model->recentPrompts().value().size(), 2u);
    EXPECT_EQ(model->recentPrompts().value()[0].title, "No prompt decisions yet");
    EXPECT_EQ(model->recentPrompts().value()[0].status, "Idle");
    EXPECT_EQ(model->recentPrompts().value()[1].title, "Saved prompt rules stay visible");
    EXPECT_EQ(model->recentPrompts().value()[1].status, "Ready");
    // The two sample entries need different identities, or a list that tells its rows apart by id
    // would mix them up.
    EXPECT_NE(model->recentPrompts().value()[0].id, model->recentPrompts().value()[1].id);
    EXPECT_TRUE(model->automationEvents().value().empty());
    EXPECT_EQ(model->activationSnapshot().value(), harness.coordinator->snapshot);
    // Default readiness plus the starting text: no probe has reported yet, so each flag must still
    // have its initial value.
    PromptAgentReadiness startingReadiness;
    startingReadiness.statusText = "Starting prompt bridge...";
    EXPECT_EQ(model->promptAgentReadiness().value(), startingReadiness);
    EXPECT_EQ(model->promptAgentDiagnostics().value(), PromptAgentDiagnostics::placeholder());
    EXPECT_EQ(model->promptAgentDiagnostics().value().endpointPath, "<unavailable>");
    EXPECT_TRUE(model->installedRules().value().empty());
    // Start-up has loaded the (missing) rule snapshot, replacing the declared texts.
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "No custom rules are installed. CorvaGate will use the selected unknown-traffic mode for unmatched "
              "traffic while keeping the built-in Codex/bootstrap allowlist outside the visible rule list.");
    EXPECT_TRUE(model->ruleEditorDrafts().value().empty());
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "No saved rules yet. Add one to control a host, domain, or exact connection from the Rules screen.");
    EXPECT_EQ(model->unknownTrafficModeStatus().value(), "Loading the current unknown-traffic mode.");
    EXPECT_FALSE(model->isApplyingUnknownTrafficMode().value());
    EXPECT_EQ(model->settingsStatus().value(), "Use Settings to revisit onboarding or clear local CorvaGate state.");
    EXPECT_TRUE(model->autoCheckUpdatesEnabled().value());
    EXPECT_FALSE(model->isResettingEverything().value());
    EXPECT_FALSE(model->showResetEverythingConfirmation().value());
    EXPECT_EQ(model->counter().tapCount().value(), 0);
    EXPECT_EQ(model->updatesConfiguredOverride(), std::nullopt);

    // Started, not awaited: the agent registered once, the coordinator observed and asked for the mode,
    // and the first refresh began beside that read, not after it.
    EXPECT_EQ(harness.launcher->registerCalls, 1);
    EXPECT_TRUE(harness.coordinator->hasSnapshotObserver());
    // The order is part of the check: the mode is asked for first, then the refresh, and both
    // stand in the log although neither has been answered.
    EXPECT_EQ(harness.coordinator->calls, (std::vector<std::string>{"loadUnknownTrafficMode", "refresh"}));
    EXPECT_EQ(harness.notifications.observerCount(corvaGateCheckForUpdatesStarted), 1u);
    // The default mode shown at first is not cached. Until a load answers it is a guess, and
    // storing it would make the next start take it for a choice of the user.
    EXPECT_FALSE(harness.defaults.hasValue(modeKey));

    // A published snapshot reaches the view model.
    harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::degraded));
    EXPECT_EQ(model->flowFilterStatus()->state, CorvaGateActivationState::degraded);
}

// Stored defaults can hold the wrong type or an unknown text. Each such value must count as
// absent, so that the view model starts with alerting and automatic checks on.
TEST(AppShellViewModel, ReadsItsCachedChoicesAndFallsBackOnMistypedValues) {
    struct Case {
        const char* name;
        std::function<void(platform::FakeUserDefaults&)> store;
        UnknownTrafficMode mode;
        bool autoCheck;
    };
    const Case cases[] = {
        {"empty", [](auto&) {}, UnknownTrafficMode::alerting, true},
        {"permissive, checks off",
         [](auto& d) {
             d.setString(modeKey, "permissive");
             d.setBoolean("autoCheckUpdatesEnabled", false);
         },
         UnknownTrafficMode::permissive, false},
        {"mistyped",
         [](auto& d) {
             // Types are swapped between the two keys. The text "false" must not be read as the
             // boolean false: the check for updates stays on.
             d.setBoolean(modeKey, true);
             d.setString("autoCheckUpdatesEnabled", "false");
         },
         UnknownTrafficMode::alerting, true},
        {"unknown text, unreadable setting",
         [](auto& d) {
             // Mode names are matched exactly, so the capital letter makes this no mode at all,
             // and alerting is used instead of blocking.
             d.setString(modeKey, "Blocking");
             d.setUnreadableValue("autoCheckUpdatesEnabled");
         },
         UnknownTrafficMode::alerting, true},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        c.store(harness.defaults);
        const auto model = harness.make();
        // Before the live mode is known, the cached one serves as both selection and applied mode.
        EXPECT_EQ(model->selectedUnknownTrafficMode().value(), c.mode) << c.name;
        EXPECT_EQ(model->appliedUnknownTrafficMode().value(), c.mode) << c.name;
        EXPECT_EQ(model->autoCheckUpdatesEnabled().value(), c.autoCheck) << c.name;
    }
}

// The start-up load of the live mode, by what is cached, what the filter configuration holds, whether
// the first refresh finds the filter running and whether the user picked a mode while the load was
// under way. As in the program, the load answers before that refresh; a mode nobody applied in this
// run is never written into the filter later, not even once it runs.
TEST(AppShellViewModel, ModeLoadAdoptsTheLiveModeOrKeepsTheCachedChoicePending) {
    // A row gives the state before the start (cached, stored, filterRunning), what the user does
    // meanwhile (userSelects), and the four results. Here stored is the mode in the filter's
    // configuration, not the cached one.
    struct Case {
        const char* name;
        std::optional<std::string> cached;  // absent: nothing stored
        UnknownTrafficMode stored;
        bool filterRunning;
        std::optional<UnknownTrafficMode> userSelects;
        UnknownTrafficMode selected;
        UnknownTrafficMode applied;
        std::string status;
        std::optional<std::string> cacheAfter;
    };
    using M = UnknownTrafficMode;
    // The text for a cached choice that differs from the filter's mode while the filter is off. It
    // says plainly that the choice will not take effect by itself.
    const std::string rememberedBlocking =
        "Blocking mode was saved locally in an earlier session and will not apply by itself; apply it again once "
        "CorvaGate protection is turned on.";
    // Take blocking cached and permissive stored. With the filter off, the window keeps blocking,
    // also as the applied mode, and the cache stays. With the filter running, permissive is what
    // really applies, so it becomes the applied mode and replaces the cached value, while blocking
    // stays selected. The text "bogus" is no mode, so alerting takes its place on screen, but the
    // cache is left as it was.
    const Case cases[] = {
        {"first launch", std::nullopt, M::alerting, false, std::nullopt, M::alerting, M::alerting,
         "Alerting mode loaded.", "alerting"},
        {"first launch, permissive stored", std::nullopt, M::permissive, false, std::nullopt, M::permissive,
         M::permissive, "Permissive mode loaded.", "permissive"},
        {"cached blocking, filter off", "blocking", M::permissive, false, std::nullopt, M::blocking, M::blocking,
         rememberedBlocking, "blocking"},
        {"cached blocking, filter running", "blocking", M::permissive, true, std::nullopt, M::blocking, M::permissive,
         "Permissive mode loaded.", "permissive"},
        {"cached value of no mode", "bogus", M::permissive, false, std::nullopt, M::alerting, M::alerting,
         "Alerting mode was saved locally in an earlier session and will not apply by itself; apply it again once "
         "CorvaGate protection is turned on.",
         "bogus"},
        {"cached equals stored", "permissive", M::permissive, false, std::nullopt, M::permissive, M::permissive,
         "Permissive mode loaded.", "permissive"},
        // A pick was never saved: nothing waits for protection, and Apply offers it.
        {"user picks during the load", std::nullopt, M::permissive, false, M::blocking, M::blocking, M::permissive,
         "Permissive mode loaded.", "permissive"},
        {"user picks during the load, filter running", std::nullopt, M::permissive, true, M::blocking, M::blocking,
         M::permissive, "Permissive mode loaded.", "permissive"},
        {"user picks the stored mode", std::nullopt, M::permissive, false, M::permissive, M::permissive, M::permissive,
         "Permissive mode loaded.", "permissive"},
    };
    // The first refresh runs beside the load: either may end first, and the outcome is the same.
    for (const bool refreshEndsFirst : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(refreshEndsFirst ? "the refresh ends first" : "the load ends first");
            ViewModelHarness harness;
            if (c.cached) harness.defaults.setString(modeKey, *c.cached);
            const auto model = harness.make();
            // Picked after the start and before any answer, so the load finds a selection it must
            // not overwrite. The pick is not an Apply: the applied mode and the cache still follow
            // the filter.
            if (c.userSelects) model->selectUnknownTrafficMode(*c.userSelects);
            // Kept as a function because it runs before or after the refresh, depending on the
            // outer loop. A failed assertion in it leaves only the function, not the test.
            const auto load = [&] {
                ASSERT_TRUE(harness.coordinator->completeLoadUnknownTrafficMode(c.stored)) << c.name;
                harness.settle();
            };
            if (!refreshEndsFirst) load();
            // The refresh delivers whatever snapshot the coordinator holds when it is answered, so
            // the filter's state has to be set first.
            harness.coordinator->snapshot = snapshotWithFlowFilter(
                c.filterRunning ? CorvaGateActivationState::running : CorvaGateActivationState::disabled);
            ASSERT_TRUE(harness.coordinator->completeRefresh()) << c.name;
            harness.settle();
            if (refreshEndsFirst) load();

            EXPECT_EQ(model->selectedUnknownTrafficMode().value(), c.selected) << c.name;
            EXPECT_EQ(model->appliedUnknownTrafficMode().value(), c.applied) << c.name;
            EXPECT_EQ(model->unknownTrafficModeStatus().value(), c.status) << c.name;
            EXPECT_EQ(harness.defaults.string(modeKey), c.cacheAfter) << c.name;

            // Protection on later in the run changes nothing of the filter's mode.
            harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
            // The snapshot alone must not start a save: no mode sync may be waiting, and the cache
            // must hold the same value as before.
            harness.settle();
            EXPECT_EQ(harness.coordinator->pendingModeSyncs(), 0u) << c.name;
            EXPECT_EQ(harness.defaults.string(modeKey), c.cacheAfter) << c.name;
        }
}

// A cached choice shown as waiting for protection was never applied in this run: once the filter
// runs, the window shows the mode the filter holds, says so, and offers to apply the choice; a read
// of the live mode that an Apply overtakes is dropped.
TEST(AppShellViewModel, ACachedChoiceWaitingForProtectionGivesWayToTheLiveModeOnceTheFilterRuns) {
    using M = UnknownTrafficMode;
    // Brings a new view model to the state that both halves start from: blocking cached,
    // permissive in the filter, the filter off. The call log is cleared at the end, so later
    // checks see only what the filter's start causes.
    const auto waitingForProtection = [](ViewModelHarness& harness) {
        harness.defaults.setString(modeKey, "blocking");
        auto model = harness.make();
        harness.coordinator->completeLoadUnknownTrafficMode(M::permissive);
        harness.settle();
        harness.coordinator->snapshot = snapshotWithFlowFilter(CorvaGateActivationState::disabled);
        harness.coordinator->completeRefresh();
        harness.settle();
        EXPECT_EQ(model->unknownTrafficModeStatus().value(),
                  "Blocking mode was saved locally in an earlier session and will not apply by itself; apply it "
                  "again once CorvaGate protection is turned on.");
        harness.coordinator->calls.clear();
        return model;
    };
    {
        ViewModelHarness harness;
        const auto model = waitingForProtection(harness);
        // The filter is reported as running twice before the read is answered. The second report
        // must not start another read, so the log holds a single load.
        harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
        harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
        EXPECT_EQ(harness.coordinator->calls, std::vector<std::string>{"loadUnknownTrafficMode"}) << "read once";
        ASSERT_TRUE(harness.coordinator->completeLoadUnknownTrafficMode(M::permissive));
        harness.settle();

        // The selection keeps the user's old choice while the applied mode and the cache move to
        // permissive. That difference is what makes Apply available again.
        EXPECT_EQ(model->selectedUnknownTrafficMode().value(), M::blocking);
        EXPECT_EQ(model->appliedUnknownTrafficMode().value(), M::permissive);
        EXPECT_EQ(model->visibleOverviewUnknownTrafficModeTitle(), "Permissive");
        EXPECT_EQ(model->unknownTrafficModeStatus().value(),
                  "Permissive mode is live now that CorvaGate protection is on; Blocking mode was only saved locally "
                  "and was not applied.");
        EXPECT_EQ(harness.defaults.string(modeKey), "permissive");
        EXPECT_EQ(harness.coordinator->pendingModeSyncs(), 0u) << "nothing is written on its own";
        EXPECT_TRUE(model->canApplyUnknownTrafficMode());
        // Blocking is not applied straight away but asks for confirmation first. That the question
        // appears shows that the choice is seen as different from the live mode.
        model->applySelectedUnknownTrafficMode();
        EXPECT_TRUE(model->showBlockingModeConfirmation().value()) << "not \"already active\"";
    }
    {
        ViewModelHarness harness;
        const auto model = waitingForProtection(harness);
        // Starts the read of the live mode and leaves it open on purpose, so that the Apply below
        // overtakes it.
        harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
        model->selectUnknownTrafficMode(M::alerting);
        model->applySelectedUnknownTrafficMode();
        harness.settle();
        harness.coordinator->completeModeSync();
        harness.settle();
        // The Apply's own read back answers first, the read of the live mode it overtook after it.
        ASSERT_TRUE(harness.coordinator->completeLoadUnknownTrafficMode(M::alerting, 1));
        harness.settle();
        // The late answer still says permissive, the mode from before the Apply. It must change
        // nothing, or the window and the cache would go back to a mode that is no longer in force.
        ASSERT_TRUE(harness.coordinator->completeLoadUnknownTrafficMode(M::permissive));
        harness.settle();
        harness.coordinator->completeRefresh();
        harness.settle();
        EXPECT_EQ(model->appliedUnknownTrafficMode().value(), M::alerting);
        EXPECT_EQ(model->unknownTrafficModeStatus().value(), "Alerting mode applied.");
        EXPECT_EQ(harness.defaults.string(modeKey), "alerting");
    }
}

// The start-up load may answer before the Apply starts, while its save is under way or after it;
// in each order the Apply's outcome stands.
TEST(AppShellViewModel, AnApplyIsNeverOverwrittenByTheStartUpLoad) {
    // The three moments at which the old answer can arrive. In each round exactly one of the calls
    // to stale below does something.
    enum class LoadAnswers { beforeTheApply, duringTheSave, afterTheSave };
    for (const LoadAnswers order :
         {LoadAnswers::beforeTheApply, LoadAnswers::duringTheSave, LoadAnswers::afterTheSave}) {
        SCOPED_TRACE(static_cast<int>(order));
        ViewModelHarness harness;
        const auto model = harness.make();
        FakeActivationCoordinator& coordinator = *harness.coordinator;
        // The start-up load read the filter's configuration before the Apply's save: alerting.
        const auto stale = [&](LoadAnswers when) {
            if (order != when) return;
            ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting));
            harness.settle();
        };
        model->selectUnknownTrafficMode(UnknownTrafficMode::permissive);
        stale(LoadAnswers::beforeTheApply);
        model->applySelectedUnknownTrafficMode();
        harness.settle();
        stale(LoadAnswers::duringTheSave);
        ASSERT_TRUE(coordinator.completeModeSync());
        harness.settle();
        stale(LoadAnswers::afterTheSave);
        // The first refresh finds the filter running with what the Apply saved.
        coordinator.snapshot = snapshotWithFlowFilter(CorvaGateActivationState::running);
        // Answers everything still open, refreshes first. Mode loads are answered only when no
        // refresh waits, and the loop goes on because taking in one answer can start the next
        // request. Each of these loads reports permissive, as the save has gone through by now.
        while (coordinator.completeRefresh() ||
               coordinator.completeLoadUnknownTrafficMode(UnknownTrafficMode::permissive))
            harness.settle();

        EXPECT_EQ(model->selectedUnknownTrafficMode().value(), UnknownTrafficMode::permissive);
        EXPECT_EQ(model->appliedUnknownTrafficMode().value(), UnknownTrafficMode::permissive);
        EXPECT_EQ(model->unknownTrafficModeStatus().value(), "Permissive mode applied.");
        EXPECT_EQ(harness.defaults.string(modeKey), "permissive");
    }
}

// A choice saved locally while protection was off is replaced by a later Apply, even one that fails
// once the filter runs: the older choice is never applied on its own afterwards.
TEST(AppShellViewModel, AFailedApplyLeavesNoEarlierLocalChoiceToApplyLater) {
    using M = UnknownTrafficMode;
    // The same refusal answers both saves. What follows differs only by whether the filter is
    // running when the answer is taken in.
    const platform::FilterPreferencesError refused{"Not authorized."};
    ViewModelHarness harness;
    const auto model = harness.make();
    FakeActivationCoordinator& coordinator = *harness.coordinator;
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(M::permissive));
    harness.settle();
    coordinator.snapshot = snapshotWithFlowFilter(CorvaGateActivationState::disabled);
    ASSERT_TRUE(coordinator.completeRefresh());
    harness.settle();

    model->selectUnknownTrafficMode(M::alerting);
    model->applySelectedUnknownTrafficMode();
    harness.settle();
    // With the filter off, a refused save is not shown as a failure: the choice is kept locally,
    // and the status promises to apply it once protection is on. This leaves the pending choice
    // that the second Apply must displace.
    ASSERT_TRUE(coordinator.completeModeSync(refused));
    harness.settle();
    ASSERT_EQ(model->unknownTrafficModeStatus().value(),
              "Alerting mode is saved locally and will apply live when CorvaGate protection is turned on.");

    // Another choice, whose save fails once protection came on meanwhile.
    model->selectUnknownTrafficMode(M::permissive);
    model->applySelectedUnknownTrafficMode();
    harness.settle();
    // Protection comes on while the second save is still open, so its refusal is judged with the
    // filter running and counts as a real failure.
    coordinator.publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    harness.settle();
    ASSERT_TRUE(coordinator.completeModeSync(refused));
    harness.settle();
    // After the failure the view model asks for the mode again to learn what is in force, and is
    // told permissive.
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(M::permissive));
    harness.settle();

    // From an empty log, another report of the running filter must cause neither a save nor a
    // read: the alerting choice kept earlier has been dropped and not merely postponed.
    coordinator.calls.clear();
    coordinator.publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    harness.settle();
    EXPECT_EQ(coordinator.pendingModeSyncs(), 0u);
    EXPECT_EQ(coordinator.calls, std::vector<std::string>{});
    EXPECT_EQ(model->appliedUnknownTrafficMode().value(), M::permissive);
}

// A load that fails (its deadline passed, the helper refused) is never taken for alerting: the mode
// in force is unknown, the cache keeps what it had, the status says why, and Apply writes whatever
// is selected.
TEST(AppShellViewModel, AModeThatCannotBeReadStaysUnknownAndSaysSo) {
    // Once with nothing cached and once with blocking, since the cache decides the selection and
    // therefore what Apply does at the end.
    for (const std::optional<std::string>& cached :
         {std::optional<std::string>(), std::optional<std::string>("blocking")}) {
        SCOPED_TRACE(cached.value_or("<nothing cached>"));
        ViewModelHarness harness;
        if (cached) harness.defaults.setString(modeKey, *cached);
        const auto model = harness.make();
        // The load is answered with an error in place of a mode. Its text goes unchanged into the
        // status, between the fixed opening and the advice to apply a mode.
        harness.coordinator->completeLoadUnknownTrafficMode(
            platform::FilterPreferencesError{"Did not receive a reply. The reply timeout expired."});
        harness.settle();
        harness.coordinator->snapshot = snapshotWithFlowFilter(CorvaGateActivationState::running);
        harness.coordinator->completeRefresh();
        harness.settle();

        EXPECT_EQ(model->unknownTrafficModeStatus().value(),
                  "Failed to load the current unknown-traffic mode: Did not receive a reply. The reply timeout "
                  "expired. The mode in force is unknown; apply a mode to set it.");
        EXPECT_EQ(model->appliedUnknownTrafficModeTitle(), "Unknown");
        EXPECT_EQ(model->visibleOverviewUnknownTrafficModeTitle(), "Unknown");
        // Compared as an optional, so in the first round the key must still be absent: a failed
        // read may not store the default it happens to show.
        EXPECT_EQ(harness.defaults.string(modeKey), cached);
        EXPECT_TRUE(model->canApplyUnknownTrafficMode());

        // The selection is the value the window started with; nothing is "already active".
        harness.coordinator->calls.clear();
        // In the first round alerting is selected, the same value the window began with. As the
        // mode in force is unknown it is still written at once. In the second round the selection
        // is blocking, which stops at its confirmation before anything is written.
        model->applySelectedUnknownTrafficMode();
        harness.settle();
        if (cached) {
            EXPECT_TRUE(model->showBlockingModeConfirmation().value());
        } else {
            EXPECT_EQ(harness.coordinator->calls, std::vector<std::string>{"syncUnknownTrafficMode(alerting)"});
        }
    }
}

// Refresh (Diagnostics, Settings) reads the mode again: a helper that answers at last clears the
// failure; a slow one is asked once however often Refresh is pressed; a read that fails again says so.
// A mode that cannot be read is unknown on every page, whether or not the filter runs.
TEST(AppShellViewModel, RefreshReadsTheModeInForceAgain) {
    using M = UnknownTrafficMode;
    ViewModelHarness harness;
    const auto model = harness.make();
    FakeActivationCoordinator& coordinator = *harness.coordinator;
    // Starts from a failed read, with the filter reported as off afterwards. The unknown mode must
    // not be covered by the cached or default one just because the filter does not run.
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(
        platform::FilterPreferencesError{"Did not receive a reply. The reply timeout expired."}));
    harness.settle();
    coordinator.snapshot = snapshotWithFlowFilter(CorvaGateActivationState::disabled);
    ASSERT_TRUE(coordinator.completeRefresh());
    harness.settle();
    EXPECT_EQ(model->visibleOverviewUnknownTrafficModeTitle(), "Unknown");
    EXPECT_EQ(model->appliedUnknownTrafficModeTitle(), "Unknown");

    // The second request finds the read from the first still open and joins it, which leaves one
    // pending load and not two.
    model->refreshDiagnostics();
    model->refreshDiagnostics();
    harness.settle();
    EXPECT_EQ(coordinator.pendingModeLoads(), 1u);
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(M::permissive));
    harness.settle();
    EXPECT_EQ(model->unknownTrafficModeStatus().value(), "Permissive mode loaded.");
    EXPECT_EQ(model->visibleOverviewUnknownTrafficMode(), M::permissive);
    EXPECT_EQ(model->selectedUnknownTrafficMode().value(), M::permissive);
    // Selection and applied mode are equal and known again, so there is nothing to apply. Before
    // this read, the same selection could have been applied.
    EXPECT_FALSE(model->canApplyUnknownTrafficMode());
    EXPECT_EQ(harness.defaults.string(modeKey), "permissive");

    model->refreshDiagnostics();
    harness.settle();
    // A mode that was known a moment ago becomes unknown again when a later read fails; the last
    // good value is not shown as if it were current.
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(platform::FilterPreferencesError{"Not authorized."}));
    harness.settle();
    EXPECT_EQ(model->unknownTrafficModeStatus().value(),
              "Failed to load the current unknown-traffic mode: Not authorized. The mode in force is unknown; apply "
              "a mode to set it.");
    EXPECT_EQ(model->visibleOverviewUnknownTrafficModeTitle(), "Unknown");
    while (coordinator.completeRefresh()) harness.settle();
}

// The variable is trimmed and compared without regard to case, and a name that is no section falls
// back to the overview. When onboarding shows, the variable is ignored even if it is valid.
TEST(AppShellViewModel, InitialSectionFollowsTheEnvironmentUnlessOnboardingShows) {
    struct Case {
        std::optional<std::string> variable;
        bool onboarding;
        AppSection expected;
    };
    const Case cases[] = {
        {std::nullopt, false, AppSection::overview},     {" Rules \n", false, AppSection::rules},
        {"DIAGNOSTICS", false, AppSection::diagnostics}, {"settings", false, AppSection::settings},
        {"network", false, AppSection::overview},        {"", false, AppSection::overview},
        {"rules", true, AppSection::overview},
    };
    for (const Case& c : cases) {
        // With no variable in the row the map stays empty, which keeps the unset case apart from
        // the one where the variable is set to an empty text.
        std::map<std::string, std::string> environment;
        if (c.variable) environment["CORVAGATE_AUTOMATION_INITIAL_SECTION"] = *c.variable;
        EXPECT_EQ(AppShellViewModel::initialSection(environment, c.onboarding), c.expected)
            << c.variable.value_or("<unset>") << " onboarding=" << c.onboarding;
    }
    ViewModelHarness harness;
    // The table calls the static function directly; this shows that a started view model takes the
    // section from its process environment in the same way.
    harness.process.setVariable("CORVAGATE_AUTOMATION_INITIAL_SECTION", "  rules ");
    EXPECT_EQ(harness.make()->selectedSection().value(), AppSection::rules);
}

TEST(AppShellViewModel, AutomationBridgeDecidesTheStartEventTheImporterAndTheSeeds) {
    for (const bool bridge : {false, true}) {
        ViewModelHarness harness;
        if (bridge) harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        // The rule variables are set in both rounds. Only the bridge variable differs, so what
        // changes between the rounds is due to it alone.
        harness.process.setVariable("CORVAGATE_AUTOMATION_RULE_PROFILE", "static-ask");
        harness.process.setVariable("CORVAGATE_AUTOMATION_RULE_HOST", " 10.0.0.5 ");
        harness.process.setVariable("CORVAGATE_AUTOMATION_RULE_PORT", "9000");
        harness.launcherRegisterMessage = "Registered the CorvaGate agent.";
        const auto model = harness.make();

        EXPECT_EQ(harness.importerRequests, bridge ? 1 : 0);
        EXPECT_EQ(model->hasAutomationProcessGraphSnapshotImporter(), bridge);
        // The seed copies host and port exactly as they stand; without the bridge they are ignored.
        EXPECT_EQ(model->staticRuleHost().value(), bridge ? " 10.0.0.5 " : "127.0.0.1");
        EXPECT_EQ(model->staticRulePort().value(), bridge ? "9000" : "18081");
        std::vector<std::string> titles;
        for (const auto& event : model->automationEvents().value()) titles.push_back(event.title);
        if (bridge) {
            // Events are listed newest first: the bridge announces itself before the agent's
            // registration is reported, so it stands second.
            EXPECT_EQ(titles, (std::vector<std::string>{"Registered the CorvaGate agent.",
                                                        "Automation bridge ready for debug-only command injection."}));
            EXPECT_EQ(model->automationEvents().value()[1].timestamp, ViewModelHarness::fixedTime(harness.clock.now()));
            // The importer's callback refuses the main thread at once.
            ASSERT_NE(harness.importer, nullptr);
            // A copy of what the importer was given, called directly in place of a real import.
            const auto callback = harness.importer->callback;
            // Runs the call on the main executor, where the callback must return false without
            // waiting for work that needs this same thread.
            harness.executor.sync([&] {
                EXPECT_FALSE(callback(ImportedProcessGraphSnapshot{"{}", "1.0-2", std::nullopt}));
            });
        } else {
            EXPECT_TRUE(titles.empty());
        }
    }
}

TEST(AppShellViewModel, SeedStepClearsOnlyOnExactlyOneAndNeedsBothHostAndPort) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string host;
    };
    // In the first row host and port are complete and would be copied, but the exact value 1 for
    // clearing comes first. In the second, "true" is not that value, so the same pair is copied.
    const Case cases[] = {
        {"clear wins over a profile",
         {{"CORVAGATE_AUTOMATION_CLEAR_RULES", "1"},
          {"CORVAGATE_AUTOMATION_RULE_PROFILE", "static-drop"},
          {"CORVAGATE_AUTOMATION_RULE_HOST", "h"},
          {"CORVAGATE_AUTOMATION_RULE_PORT", "1"}},
         "127.0.0.1"},
        {"\"true\" does not clear",
         {{"CORVAGATE_AUTOMATION_CLEAR_RULES", "true"},
          {"CORVAGATE_AUTOMATION_RULE_HOST", "h"},
          {"CORVAGATE_AUTOMATION_RULE_PORT", "1"}},
         "h"},
        {"no port",
         {{"CORVAGATE_AUTOMATION_RULE_PROFILE", "static-drop"}, {"CORVAGATE_AUTOMATION_RULE_HOST", "h"}},
         "127.0.0.1"},
        {"unknown profile with both",
         {{"CORVAGATE_AUTOMATION_RULE_PROFILE", "x"},
          {"CORVAGATE_AUTOMATION_RULE_HOST", "h"},
          {"CORVAGATE_AUTOMATION_RULE_PORT", "1"}},
         "h"},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        for (const auto& [name, value] : c.environment) harness.process.setVariable(name, value);
        EXPECT_EQ(harness.make()->staticRuleHost().value(), c.host) << c.name;
    }
}

// The notification may carry anything. A text with something besides white space is shown exactly
// as sent, line break included; blank text, a boolean or no object at all gives the standard
// sentence.
TEST(AppShellViewModel, UpdateCheckStartedSetsTheSettingsStatusOnTheMainExecutor) {
    struct Case {
        NotificationObject object;
        std::string expected;
    };
    const Case cases[] = {
        {std::string("Started a simulated CorvaGate update check."), "Started a simulated CorvaGate update check."},
        {std::string(" text kept as sent\n"), " text kept as sent\n"},
        {std::string(" \n\t"), "Started a manual CorvaGate update check."},
        {true, "Started a manual CorvaGate update check."},
        {std::monostate{}, "Started a manual CorvaGate update check."},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        const auto model = harness.make();
        // Posting only queues the change. The check on the next line runs before the main executor
        // does, so the old status must still be there.
        harness.notifications.post(corvaGateCheckForUpdatesStarted, c.object);
        EXPECT_NE(model->settingsStatus().value(), c.expected) << "waits for the main executor";
        harness.settle();
        EXPECT_EQ(model->settingsStatus().value(), c.expected);
    }
}

// Released while its mode load is under way, the view model lives until that load has ended and
// then goes; its timer, observer and callbacks do nothing after.
TEST(AppShellViewModel, ModeLoadHoldsTheViewModelUntilItEndsThenTeardownStopsEverything) {
    ViewModelHarness harness;
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    auto model = harness.make();
    // A weak pointer shows when the view model really goes without keeping it alive itself.
    const std::weak_ptr<AppShellViewModel> weak = model;
    int snapshotChanges = 0;
    auto subscription = model->activationSnapshot().subscribe([&](const auto&) { ++snapshotChanges; });
    // Copied while the view model exists, so that it can be called after its end, as an importer
    // that finishes late would do.
    const auto importerCallback = harness.importer->callback;
    // The test's only owning pointer is gone now, yet the object must live on because the open
    // mode load still needs it.
    model.reset();
    ASSERT_FALSE(weak.expired());

    harness.executor.advance(std::chrono::seconds(3));  // readiness ticks meanwhile
    ASSERT_TRUE(harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting));
    harness.settle();
    // The load has been taken in, but the view model is still there because the first refresh is
    // also open. It goes once that has been answered too.
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(weak.lock()->unknownTrafficModeStatus().value(), "Alerting mode loaded.");
    ASSERT_TRUE(harness.coordinator->completeRefresh());
    harness.settle();
    // The refresh's snapshot still reached the subscriber, so the work under way was finished
    // properly before the object went.
    EXPECT_EQ(snapshotChanges, 1);
    EXPECT_TRUE(weak.expired());

    EXPECT_EQ(harness.notifications.observerCount(corvaGateCheckForUpdatesStarted), 0u);
    // With the observer removed this post reaches no one. The importer's callback below answers
    // false, as there is no view model left to take the import.
    harness.notifications.post(corvaGateCheckForUpdatesStarted, std::string("late"));
    EXPECT_FALSE(importerCallback(ImportedProcessGraphSnapshot{}));
    // Five seconds cover several ticks of the readiness timer. An empty queue afterwards means
    // that the timer did not set itself up again.
    harness.executor.advance(std::chrono::seconds(5));
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
}

// The count goes up with or without the bridge; only the entry in the automation log depends on
// it. The log's front entry is the newest, so it names the second tap.
TEST(AppShellViewModel, SmokeCounterCountsAndTellsTheAutomationLog) {
    for (const bool bridge : {false, true}) {
        ViewModelHarness harness;
        if (bridge) harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        const auto model = harness.make();
        model->incrementSmokeCounter();
        model->incrementSmokeCounter();
        EXPECT_EQ(model->counter().tapCount().value(), 2);
        EXPECT_EQ(model->counter().countLabelText(), "Taps: 2");
        if (bridge) {
            EXPECT_EQ(model->automationEvents().value().front().title, "Smoke counter incremented to 2.");
        } else {
            EXPECT_TRUE(model->automationEvents().value().empty());
        }
    }
}

TEST(AppShellViewModel, NavigationAndFixedTexts) {
    ViewModelHarness harness;
    const auto model = harness.make();
    // Collects each change in order, which also proves that every call publishes once and that
    // subscribing does not report the section already shown.
    std::vector<std::optional<AppSection>> shown;
    auto subscription = model->selectedSection().subscribe([&](const auto& section) { shown.push_back(section); });
    model->openRules();
    model->openSettings();
    // No section is a valid selection, as when a list loses its highlighted row, and must be
    // published like any other.
    model->setSelectedSection(std::nullopt);
    EXPECT_EQ(shown, (std::vector<std::optional<AppSection>>{AppSection::rules, AppSection::settings, std::nullopt}));

    EXPECT_EQ(title(AppSection::diagnostics), "Diagnostics");
    EXPECT_EQ(systemImage(AppSection::overview), "shield.lefthalf.filled");
    EXPECT_EQ(systemImage(AppSection::settings), "gearshape.fill");
    // Searching backwards from position 0 can only match at the very start, so this checks how the
    // text begins and leaves the rest of its wording free.
    EXPECT_EQ(model->overviewSummary().rfind("Unknown traffic waits for your decision.", 0), 0u);
    // The description follows the selection at once, although the mode has not been applied and no
    // load has been answered.
    model->selectUnknownTrafficMode(UnknownTrafficMode::blocking);
    EXPECT_EQ(model->unknownTrafficModeDescription().rfind("Unknown traffic is blocked immediately.", 0), 0u);
    EXPECT_EQ(AppShellViewModel::pendingUnknownTrafficModeStatus(UnknownTrafficMode::permissive),
              "Permissive mode is saved locally and will apply live when CorvaGate protection is turned on.");
}

}  // namespace
}  // namespace corvagate
