/*
 * Checks how the view model selects, applies, caches and reports the mode for unknown traffic,
 * with a fake coordinator in place of the content filter. Selecting changes the selection alone,
 * while applying queues a sync whose outcome decides the applied mode, the cache, the status and
 * the event. Tests move through this by hand: harness.settle() runs queued work up to the next
 * coordinator call, and completeModeSync(), completeLoadUnknownTrafficMode() and completeRefresh()
 * end those calls in that order. A mode that fails to apply while protection is not set up is kept
 * locally and applied once a published snapshot shows the filter running.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"

namespace corvagate {
namespace {

using Mode = UnknownTrafficMode;
// The entry in the harness's defaults where the mode is cached under its lower-case name, such as
// "permissive".
constexpr std::string_view cacheKey = AppShellViewModel::selectedUnknownTrafficModeKey;

// A view model whose start-up loaded `live` from the filter's configuration, with the automation
// bridge on so that events are recorded, and whose first refresh found the flow filter in `filter`
// (nothing: no status).
struct ModeFixture {
    // The order matters: the load ends first, and the filter's state is put in place before the
    // refresh is completed, so that this refresh reports it. Without a state the snapshot stays as
    // the harness set it up.
    explicit ModeFixture(Mode live = Mode::alerting, std::optional<CorvaGateActivationState> filter = std::nullopt) {
        harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        model = harness.make();
        harness.coordinator->completeLoadUnknownTrafficMode(live);
        harness.settle();
        if (filter) harness.coordinator->snapshot = snapshotWithFlowFilter(*filter);
        harness.coordinator->completeRefresh();
        harness.settle();
        // Forgets the calls made during start-up, so that a test can compare the list with exactly
        // what its own steps caused.
        coordinator().calls.clear();
    }
    FakeActivationCoordinator& coordinator() { return *harness.coordinator; }
    std::optional<std::string> cache() { return harness.defaults.string(cacheKey); }
    // The newest event stands in front. The list must not be empty here, since front() on an empty
    // one is undefined.
    std::string newestEvent() const { return model->automationEvents().value().front().title; }
    std::vector<std::string> calls() { return coordinator().calls; }

    ViewModelHarness harness;
    std::shared_ptr<AppShellViewModel> model;
};

TEST(UnknownTrafficModeSelection, SelectingChangesOnlyTheSelectionAndItsTexts) {
    ModeFixture f;
    EXPECT_EQ(f.model->appliedUnknownTrafficModeTitle(), "Alerting");
    EXPECT_FALSE(f.model->canApplyUnknownTrafficMode());
    EXPECT_TRUE(f.model->unknownTrafficModeWarningText().has_value());  // the agent is not ready

    f.model->selectUnknownTrafficMode(Mode::permissive);
    EXPECT_EQ(f.model->selectedUnknownTrafficModeTitle(), "Permissive");
    EXPECT_TRUE(f.model->canApplyUnknownTrafficMode());
    // Permissive has no warning of its own, and the warning about the agent belongs to Alerting.
    // The text follows the selection, not the mode in force.
    EXPECT_EQ(f.model->unknownTrafficModeWarningText(), std::nullopt);
    EXPECT_EQ(f.model->visibleOverviewUnknownTrafficModeTitle(), "Alerting");  // a pick is not in force
    // Lets queued work run before the list of calls is checked; a sync that was just queued would
    // otherwise be missed.
    f.harness.settle();
    EXPECT_TRUE(f.calls().empty());
    // Still the mode that start-up loaded. A pick reaches the cache by way of an apply, so one
    // that is never applied is forgotten at the next launch.
    EXPECT_EQ(f.cache(), "alerting");

    f.model->selectUnknownTrafficMode(Mode::blocking);
    EXPECT_EQ(f.model->unknownTrafficModeWarningText(),
              "Blocking mode drops unknown traffic immediately. Keep explicit allow or ask rules in place for anything "
              "you still want to review interactively.");

    // Back to the mode already applied. Apply then has nothing to write: it explains the situation
    // in the status and makes no call.
    f.model->selectUnknownTrafficMode(Mode::alerting);
    f.model->applySelectedUnknownTrafficMode();
    EXPECT_EQ(f.model->unknownTrafficModeStatus().value(),
              "Alerting mode is already set and takes effect once CorvaGate protection is on.");
    f.harness.settle();
    EXPECT_TRUE(f.calls().empty());

    // Live protection shows the applied mode.
    f.coordinator().publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    f.model->selectUnknownTrafficMode(Mode::permissive);
    EXPECT_EQ(f.model->visibleOverviewUnknownTrafficMode(), Mode::alerting);
    f.harness.settle();
}

TEST(UnknownTrafficModeSelection, BlockingAsksFirstAndCancellingRestoresTheAppliedMode) {
    ModeFixture f;
    f.model->selectUnknownTrafficMode(Mode::blocking);
    // For Blocking this raises the question and nothing else. The sync waits for
    // confirmBlockingModeSelection(), so unknown traffic is not dropped by a single click.
    f.model->applySelectedUnknownTrafficMode();
    EXPECT_TRUE(f.model->showBlockingModeConfirmation().value());
    f.harness.settle();
    EXPECT_TRUE(f.calls().empty());

    // Cancelling also puts the selection back to the applied mode; otherwise the page would go on
    // showing a choice that the user has just withdrawn.
    f.model->cancelBlockingModeSelection();
    EXPECT_FALSE(f.model->showBlockingModeConfirmation().value());
    EXPECT_EQ(f.model->selectedUnknownTrafficMode().value(), Mode::alerting);
    EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), "Blocking mode change cancelled.");

    // The mode has to be picked again, because cancelling reset the selection to Alerting.
    f.model->selectUnknownTrafficMode(Mode::blocking);
    f.model->applySelectedUnknownTrafficMode();
    f.model->confirmBlockingModeSelection();
    EXPECT_FALSE(f.model->showBlockingModeConfirmation().value());
    // Status and flag change inside the call, before any queued work runs. Apply is thus
    // unavailable from that moment on, and a second click cannot start another sync.
    EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), "Applying Blocking mode...");
    EXPECT_TRUE(f.model->isApplyingUnknownTrafficMode().value());
    EXPECT_FALSE(f.model->canApplyUnknownTrafficMode());
    f.harness.settle();
    EXPECT_EQ(f.calls(), std::vector<std::string>{"syncUnknownTrafficMode(blocking)"});
}

TEST(UnknownTrafficModeApply, EachOutcomeSetsTheModesTheCacheTheStatusAndTheEvent) {
    struct Case {
        const char* name;
        // nullopt leaves the model without a status for the filter, which counts as protection
        // that is not set up.
        std::optional<CorvaGateActivationState> filter;
        bool fails;
        Mode storedAfterwards;  // what the filter's configuration holds when read back
        Mode selected;
        Mode applied;
        const char* status;
        const char* cache;
        const char* event;
        // Whether a refresh is started at the end. In the table the successful applies do so and
        // the failed ones do not.
        bool refreshes;
    };
    // Each row asks for Permissive. In the second the filter runs and its configuration reads back
    // as Blocking, so selection, applied mode, cache, status and event all say Blocking. In the
    // third the sync fails on a running filter, and the mode it still holds, Alerting, is shown.
    // In the last two the sync fails without a running filter, and Permissive is kept locally
    // instead of being lost.
    const Case cases[] = {
        {"success, filter not running", CorvaGateActivationState::disabled, false, Mode::alerting, Mode::permissive,
         Mode::permissive, "Permissive mode applied.", "permissive",
         "Applied the unknown-traffic mode selector change to permissive.", true},
        {"success, filter running: the stored mode wins", CorvaGateActivationState::running, false, Mode::blocking,
         Mode::blocking, Mode::blocking, "Blocking mode applied.", "blocking",
         "Applied the unknown-traffic mode selector change to blocking.", true},
        {"failure, filter running", CorvaGateActivationState::running, true, Mode::alerting, Mode::alerting,
         Mode::alerting, "Failed to apply Permissive mode: The preference could not be saved.", "alerting",
         "Failed to apply the unknown-traffic mode selector change: The preference could not be saved.", false},
        {"failure, protection not set up", std::nullopt, true, Mode::alerting, Mode::permissive, Mode::permissive,
         "Permissive mode is saved locally and will apply live when CorvaGate protection is turned on.", "permissive",
         "Saved the unknown-traffic mode selector locally as permissive while live protection setup is incomplete.",
         false},
        {"failure, filter degraded", CorvaGateActivationState::degraded, true, Mode::alerting, Mode::permissive,
         Mode::permissive,
         "Permissive mode is saved locally and will apply live when CorvaGate protection is turned on.", "permissive",
         "Saved the unknown-traffic mode selector locally as permissive while live protection setup is incomplete.",
         false},
    };
    for (const Case& c : cases) {
        ModeFixture f(Mode::alerting, c.filter);
        f.model->selectUnknownTrafficMode(Mode::permissive);
        f.model->applySelectedUnknownTrafficMode();
        // Runs the apply up to its sync call, so that the selection made next falls into the time
        // when the sync is under way.
        f.harness.settle();
        // Selecting while the apply is under way: the task's end decides the selection.
        f.model->selectUnknownTrafficMode(Mode::alerting);
        f.coordinator().completeModeSync(
            c.fails ? std::optional(platform::FilterPreferencesError{"The preference could not be saved."})
                    : std::nullopt);
        f.harness.settle();
        // Offered in each row, but it decides the result only where the filter runs. In the first
        // row the filter is disabled, and Permissive stays applied although Alerting is handed
        // over here.
        f.coordinator().completeLoadUnknownTrafficMode(c.storedAfterwards);
        f.harness.settle();
        EXPECT_EQ(f.model->selectedUnknownTrafficMode().value(), c.selected) << c.name;
        EXPECT_EQ(f.model->appliedUnknownTrafficMode().value(), c.applied) << c.name;
        EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), c.status) << c.name;
        EXPECT_EQ(f.cache(), c.cache) << c.name;
        EXPECT_EQ(f.newestEvent(), c.event) << c.name;
        EXPECT_EQ(f.coordinator().pendingRefreshes(), c.refreshes ? 1u : 0u) << c.name;
        // Applying ends with the refresh, on the success path only after it.
        EXPECT_EQ(f.model->isApplyingUnknownTrafficMode().value(), c.refreshes) << c.name;
        // In the failed rows no refresh is pending and the applying flag is already down; in the
        // successful ones this is the step that lowers it.
        f.coordinator().completeRefresh();
        f.harness.settle();
        EXPECT_FALSE(f.model->isApplyingUnknownTrafficMode().value()) << c.name;
        // Selection and applied mode agree at the end of each row, so there is nothing left to
        // apply.
        EXPECT_FALSE(f.model->canApplyUnknownTrafficMode()) << c.name;
    }
}

// A failed apply before protection is set up leaves the mode saved locally.
void applyPermissiveBeforeProtection(ModeFixture& f) {
    // Expects a fixture whose filter is not running. With a running filter the same failure would
    // be reported as such, and the mode in force would be read back instead of the choice being
    // kept.
    f.model->selectUnknownTrafficMode(Mode::permissive);
    f.model->applySelectedUnknownTrafficMode();
    f.harness.settle();
    f.coordinator().completeModeSync(platform::FilterPreferencesError{"No filter configuration."});
    f.harness.settle();
    EXPECT_EQ(f.model->appliedUnknownTrafficMode().value(), Mode::permissive);
    // Drops the failed sync from the list, so that callers see just what happens after the mode
    // was saved.
    f.coordinator().calls.clear();
}

// Applying the mode already applied writes nothing when the filter's configuration holds it, or it
// waits in this run for protection; the status calls it active only while the filter runs. One
// remembered from an earlier session is written: it would not apply by itself.
TEST(UnknownTrafficModeApply, ApplyingTheAppliedModeSaysWhetherItIsActive) {
    struct Case {
        const char* name;
        std::optional<CorvaGateActivationState> filter;
        // Whether the filter's state has been determined yet. If not, "not installed" is merely a
        // starting value, and the status must not claim that protection is off; it speaks of the
        // filter's configuration instead.
        bool loaded;
        const char* status;
    };
    for (const Case& c : {
             Case{"running", CorvaGateActivationState::running, true, "Alerting mode is already active."},
             Case{"protection off", CorvaGateActivationState::disabled, true,
                  "Alerting mode is already set and takes effect once CorvaGate protection is on."},
             Case{"not set up", CorvaGateActivationState::notInstalled, true,
                  "Alerting mode is already set and takes effect once CorvaGate protection is on."},
             Case{"not known yet", CorvaGateActivationState::notInstalled, false,
                  "Alerting mode is already set in the content filter's configuration."},
         }) {
        SCOPED_TRACE(c.name);
        ModeFixture f(Mode::alerting);
        CorvaGateActivationSnapshot snapshot = snapshotWithFlowFilter(*c.filter);
        // Changed before the snapshot is published, so that the model sees state and flag
        // together.
        snapshot.components[0].isLoaded = c.loaded;
        f.coordinator().publish(snapshot);
        f.harness.settle();
        // The published snapshot may have led to calls of its own; what counts here is whether
        // Apply adds one.
        f.coordinator().calls.clear();
        f.model->applySelectedUnknownTrafficMode();
        f.harness.settle();
        EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), c.status);
        EXPECT_TRUE(f.calls().empty());
    }
    {
        SCOPED_TRACE("saved locally in this run");
        ModeFixture f;
        applyPermissiveBeforeProtection(f);
        // A second Apply while the mode is already waiting for protection. It repeats the status
        // and does not try the sync that has just failed once more.
        f.model->applySelectedUnknownTrafficMode();
        f.harness.settle();
        EXPECT_EQ(f.model->unknownTrafficModeStatus().value(),
                  "Permissive mode is saved locally and will apply live when CorvaGate protection is turned on.");
        EXPECT_TRUE(f.calls().empty());
    }
    {
        SCOPED_TRACE("remembered from an earlier session");
        // Built without ModeFixture, which makes its view model in the constructor. The cached
        // mode has to be there before that.
        ViewModelHarness harness;
        harness.defaults.setString(cacheKey, "permissive");
        const auto model = harness.make();
        harness.coordinator->completeLoadUnknownTrafficMode(Mode::alerting);
        harness.settle();
        harness.coordinator->snapshot = snapshotWithFlowFilter(CorvaGateActivationState::disabled);
        harness.coordinator->completeRefresh();
        harness.settle();
        // The load gave Alerting, yet with the filter disabled the remembered Permissive is what
        // counts as applied. Filter and model differ here, so an Apply of the same mode has
        // something to write.
        ASSERT_EQ(model->appliedUnknownTrafficMode().value(), Mode::permissive);
        harness.coordinator->calls.clear();
        model->applySelectedUnknownTrafficMode();
        harness.settle();
        EXPECT_EQ(harness.coordinator->calls, std::vector<std::string>{"syncUnknownTrafficMode(permissive)"});
    }
}

TEST(UnknownTrafficModeApply, AModeSavedLocallyIsAppliedOnceProtectionRuns) {
    ModeFixture f;
    applyPermissiveBeforeProtection(f);

    // It waits until the filter runs: then it is applied, without asking, once.
    f.coordinator().publish(snapshotWithFlowFilter(CorvaGateActivationState::waitingForApproval));
    f.harness.settle();
    EXPECT_TRUE(f.calls().empty());
    f.coordinator().publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    // The status changes within publish() itself, before the queue runs: the snapshot alone starts
    // the apply.
    EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), "Applying Permissive mode...");
    // A second running snapshot arrives before the first apply has reached the coordinator. The
    // list below must still hold one sync, not two.
    f.coordinator().publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    f.harness.settle();
    EXPECT_EQ(f.calls(), std::vector<std::string>{"syncUnknownTrafficMode(permissive)"});
    f.coordinator().completeModeSync();
    f.harness.settle();
    f.coordinator().completeLoadUnknownTrafficMode(Mode::permissive);
    f.harness.settle();
    EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), "Permissive mode applied.");
    f.coordinator().completeRefresh();
    f.harness.settle();
    // Once applied, the mode no longer waits. A further running snapshot must not write it again,
    // or each status change would repeat the sync.
    f.coordinator().publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    f.harness.settle();
    EXPECT_EQ(f.coordinator().pendingModeSyncs(), 0u);
}

TEST(UnknownTrafficModeApply, APendingModeThatFailsLiveShowsWhatTheFilterHolds) {
    ModeFixture f(Mode::alerting, CorvaGateActivationState::disabled);
    // Leaves Permissive applied and cached on the model's side, while the filter has not taken it.
    applyPermissiveBeforeProtection(f);

    f.coordinator().publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    f.harness.settle();
    EXPECT_EQ(f.calls(), std::vector<std::string>{"syncUnknownTrafficMode(permissive)"});
    f.coordinator().completeModeSync(platform::FilterPreferencesError{"Locked."});
    f.harness.settle();
    EXPECT_EQ(f.model->unknownTrafficModeStatus().value(), "Failed to apply Permissive mode: Locked.");
    // Still applying after the failure, because the model now asks the filter which mode it holds.
    // The flag falls when that answer has been dealt with.
    EXPECT_TRUE(f.model->isApplyingUnknownTrafficMode().value());
    // Neither the mode that was asked for nor the one loaded at start-up, so the values below can
    // only have come from this answer.
    f.coordinator().completeLoadUnknownTrafficMode(Mode::blocking);
    f.harness.settle();
    EXPECT_EQ(f.model->appliedUnknownTrafficMode().value(), Mode::blocking);
    EXPECT_EQ(f.model->selectedUnknownTrafficMode().value(), Mode::blocking);
    EXPECT_FALSE(f.model->isApplyingUnknownTrafficMode().value());
    EXPECT_EQ(f.cache(), "permissive");  // the user's choice stays cached
}

// The filter's extension runs but its configuration cannot be read (what an inactive session gets
// from the shipped policy, or a helper that does not answer in time): the filter runs with its mode
// unknown. An Apply there reaches the filter or fails and says why; it is never saved locally to
// apply later, the mode in force stays unknown rather than the choice, and Apply stays offered.
TEST(UnknownTrafficModeApply, AFilterRunningWithItsConfigurationUnreadableIsNotProtectionOff) {
    const platform::FilterPreferencesError unreadable{
        "Not authorized to read the CorvaGate content filter "
        "configuration."};
    // Built by hand, because both the cached mode and a start-up load that fails are needed, and
    // ModeFixture offers neither.
    ViewModelHarness harness;
    harness.defaults.setString(cacheKey, "blocking");
    const auto model = harness.make();
    FakeActivationCoordinator& coordinator = *harness.coordinator;
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(unreadable));
    harness.settle();
    // Degraded is also the state in the table of outcomes where a failed apply is saved locally.
    // The flag set on the next line is what makes the difference: with it the failure is reported
    // and nothing is kept for later.
    CorvaGateActivationSnapshot unreadableFilter = snapshotWithFlowFilter(CorvaGateActivationState::degraded);
    unreadableFilter.components[0].configurationUnreadable = true;
    coordinator.snapshot = unreadableFilter;
    ASSERT_TRUE(coordinator.completeRefresh());
    harness.settle();
    // The cache holds Blocking, but it is not shown as the mode in force, since nothing confirms
    // that the filter uses it.
    EXPECT_EQ(model->visibleOverviewUnknownTrafficModeTitle(), "Unknown");

    model->selectUnknownTrafficMode(Mode::permissive);
    model->applySelectedUnknownTrafficMode();
    harness.settle();
    // The ASSERT also proves that the apply went out to the filter: it fails if no sync was
    // waiting to be completed.
    ASSERT_TRUE(coordinator.completeModeSync(unreadable));
    harness.settle();
    // What the filter holds is read back, and cannot be.
    ASSERT_TRUE(coordinator.completeLoadUnknownTrafficMode(unreadable));
    harness.settle();
    EXPECT_EQ(model->unknownTrafficModeStatus().value(),
              "Failed to apply Permissive mode: Not authorized to read the CorvaGate content filter configuration.");
    EXPECT_EQ(model->visibleOverviewUnknownTrafficModeTitle(), "Unknown");
    EXPECT_EQ(model->visibleOverviewUnknownTrafficMode(), std::nullopt);
    EXPECT_FALSE(model->isApplyingUnknownTrafficMode().value());
    // With the mode in force unknown, the selection cannot count as applied already, so the user
    // may try again.
    EXPECT_TRUE(model->canApplyUnknownTrafficMode());
    EXPECT_EQ(harness.defaults.string(cacheKey), "blocking") << "nothing was saved";

    // Nothing waits to be applied on its own once the configuration reads again.
    coordinator.calls.clear();
    // The same kind of snapshot that sets off a locally saved mode in the tests above. Here it has
    // to start no sync, as the failed choice was not kept.
    coordinator.publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    harness.settle();
    EXPECT_EQ(coordinator.pendingModeSyncs(), 0u);
    EXPECT_EQ(coordinator.calls, std::vector<std::string>{});
}

TEST(UnknownTrafficModeApply, DoesNothingWhenTheViewModelIsGoneBeforeItStarts) {
    ModeFixture f;
    f.model->selectUnknownTrafficMode(Mode::permissive);
    // Not followed by a settle, so the apply is queued but has not begun when the model is
    // released.
    f.model->applySelectedUnknownTrafficMode();
    bool gone = false;
    std::vector<std::string> callsAtTheEnd;
    // The fake coordinator goes away together with the view model. Its calls are copied at the
    // last moment, and the harness's pointer to it is cleared so that nothing reaches a destroyed
    // object through it.
    f.coordinator().onDestroy = [&] {
        gone = true;
        callsAtTheEnd = f.harness.coordinator->calls;
        f.harness.coordinator = nullptr;
    };
    f.model.reset();
    // Checked before the queue runs: the waiting apply does not hold the view model, so the reset
    // alone destroys it.
    EXPECT_TRUE(gone);
    // Now the queued apply runs without its model and has to end quietly, without touching the
    // model or the coordinator.
    f.harness.settle();
    EXPECT_TRUE(callsAtTheEnd.empty());
}

TEST(UnknownTrafficModeSelection, ShadowTextFollowsTheFlagAndSaysWhereItCameFrom) {
    const std::string byDefault =
        "Debug shadow override is on by default: CORVAGATE_SHADOW_PROMPT_DROP is not set. Prompt-resolved drops may "
        "be shadowed for diagnostics or test-only launches.";
    const std::string byVariable =
        "Debug shadow override is enabled via CORVAGATE_SHADOW_PROMPT_DROP. Prompt-resolved drops may be shadowed "
        "for diagnostics or test-only launches.";
    // A variable that is not set and one that holds a blank are treated alike: the override is on
    // by default, and the text says so. "1" and "yes" turn it on explicitly, which gives the other
    // text. "0" and "no" turn it off, and then there is no text to show.
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> shown;
    } cases[] = {
        {std::nullopt, byDefault}, {" ", byDefault},    {"1", byVariable},
        {"yes", byVariable},       {"0", std::nullopt}, {"no", std::nullopt},
    };
    for (const auto& c : cases) {
        ViewModelHarness harness;
        // Set before the view model is made. Without a value the variable is left out altogether,
        // which is not the same input as an empty string.
        if (c.value) harness.process.setVariable("CORVAGATE_SHADOW_PROMPT_DROP", *c.value);
        const auto model = harness.make();
        const auto text = model->shadowPromptDropDiagnosticText();
        // Both sides are compared as optional strings, so an absent text is told apart from an
        // empty one.
        EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.shown) << c.value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace corvagate
