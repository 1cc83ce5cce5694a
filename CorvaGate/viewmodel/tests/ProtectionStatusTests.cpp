/*
 * Checks how AppShellViewModel turns activation snapshots into labels, texts and button states,
 * and how its operations reach the coordinator. Most tests publish a snapshot through the fake
 * coordinator and read the view model straight away, with no settling in between. Operations run
 * the other way: they record an event at once, and their call to the coordinator is checked after
 * the harness settles. An unanswered refresh keeps the view model and its coordinator alive.
 * Opening the system settings goes through a workspace instead, which records what it was asked to
 * open.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "testing/CapturingLogSink.hpp"

namespace corvagate {
namespace {

using State = CorvaGateActivationState;

// The other fields keep their defaults, which count as loaded, with no request under way and
// readable preferences. Tests that need otherwise set the flag on the result.
CorvaGateComponentStatus componentIn(CorvaGateProtectedComponent component, State state) {
    CorvaGateComponentStatus status;
    status.component = component;
    status.state = state;
    return status;
}

// The flow filter goes first, and tests that pass both rely on it: index 0 is the filter, index 1
// the observer. A nullopt leaves the component out, which is not the same as notInstalled: two
// notInstalled entries offer the install, an empty snapshot does not.
CorvaGateActivationSnapshot snapshotOf(std::optional<State> flowFilter, std::optional<State> observer) {
    CorvaGateActivationSnapshot snapshot;
    if (flowFilter) snapshot.components.push_back(componentIn(CorvaGateProtectedComponent::flowFilter, *flowFilter));
    if (observer) snapshot.components.push_back(componentIn(CorvaGateProtectedComponent::processObserver, *observer));
    return snapshot;
}

TEST(ProtectionStatus, LabelAndControlsFollowTheComponentStates) {
    struct Case {
        std::optional<State> flowFilter;
        std::optional<State> observer;
        const char* label;
        bool install;
        bool enable;
        bool disable;
    };
    // Label, enable and disable follow the flow filter alone: with it disabled, an observer going
    // from running to notRunning changes just install. Enable goes with a filter that is absent,
    // not installed or disabled, and disable with a running one. Install needs a listed component
    // that calls for it, so an absent one is no reason to offer it.
    const Case cases[] = {
        {State::notInstalled, State::notInstalled, "Needs Setup", true, true, false},
        {std::nullopt, std::nullopt, "Needs Setup", false, true, false},
        {State::running, State::running, "Protection On", false, false, true},
        // Both units run with protection off: installing would start them again and change nothing.
        {State::disabled, State::running, "Protection Off", false, true, false},
        {State::disabled, State::notRunning, "Protection Off", true, true, false},
        {State::running, State::waitingForApproval, "Protection On", true, false, true},
        {State::waitingForApproval, State::running, "Needs Approval", true, false, false},
        {State::degraded, State::running, "Needs Attention", true, false, false},
        {State::error, std::nullopt, "Needs Attention", true, false, false},
        // A stopped unit is started by Install Extensions; saving the filter's configuration starts nothing.
        {State::notRunning, State::running, "Needs Attention", true, false, false},
        {std::nullopt, State::running, "Needs Setup", false, true, false},
    };
    ViewModelHarness harness;
    const auto model = harness.make();
    // One view model takes the rows in turn, so a value kept from an earlier row can show up as a
    // mismatch.
    for (const Case& c : cases) {
        const auto snapshot = snapshotOf(c.flowFilter, c.observer);
        harness.coordinator->publish(snapshot);
        const std::string name = std::string(c.flowFilter ? rawValue(*c.flowFilter) : "none") + "/" +
                                 std::string(c.observer ? rawValue(*c.observer) : "none");
        EXPECT_EQ(model->componentStatuses(), snapshot.components) << name;
        // In the last row the observer is listed without a filter, and must not stand in for it.
        EXPECT_EQ(model->flowFilterStatus().has_value(), c.flowFilter.has_value()) << name;
        EXPECT_EQ(model->extensionStatus(), c.label) << name;
        EXPECT_EQ(model->canInstallExtensions(), c.install) << name;
        EXPECT_EQ(model->canEnableContentFilter(), c.enable) << name;
        EXPECT_EQ(model->canDisableContentFilter(), c.disable) << name;
    }
}

// An extension whose activation request is under way (waiting for the administrator's approval, say)
// is not offered for installing again; one not running without a request is.
TEST(ProtectionStatus, InstallIsNotOfferedAgainWhileARequestIsUnderWay) {
    ViewModelHarness harness;
    const auto model = harness.make();
    auto snapshot = snapshotOf(State::waitingForApproval, State::waitingForApproval);
    // Waiting for approval would by itself offer the install, as the table above shows; this flag
    // withholds it.
    for (auto& status : snapshot.components) status.isRequestInFlight = true;
    harness.coordinator->publish(snapshot);
    EXPECT_EQ(model->extensionStatus(), "Needs Approval");
    EXPECT_FALSE(model->canInstallExtensions());
    // The filter's request is still under way. One component that needs installing and has no
    // request is enough to offer the button.
    snapshot.components[1].isRequestInFlight = false;
    harness.coordinator->publish(snapshot);
    EXPECT_TRUE(model->canInstallExtensions());
}

// Both units run and only the read of the filter's preferences failed: installing again would raise
// the administrator prompt and mend nothing. An observer that is not running still needs it.
TEST(ProtectionStatus, InstallIsNotOfferedWhenOnlyTheFilterPreferencesCouldNotBeRead) {
    ViewModelHarness harness;
    const auto model = harness.make();
    auto snapshot = snapshotOf(State::degraded, State::running);
    // Without this flag the same pair of states offers the install. It takes the filter out of
    // that decision, while the label still asks for attention.
    snapshot.components[0].configurationUnreadable = true;
    harness.coordinator->publish(snapshot);
    EXPECT_EQ(model->extensionStatus(), "Needs Attention");
    EXPECT_FALSE(model->canInstallExtensions());
    // The filter's flag stays set, so the offer now comes from the observer alone.
    snapshot.components[1].state = State::notRunning;
    harness.coordinator->publish(snapshot);
    EXPECT_TRUE(model->canInstallExtensions());
}

// Until the services first answer (a slow polkit takes most of a minute), the coordinator's
// placeholders say nothing of the extensions: the window says it is still checking, never that
// anything is not installed.
TEST(ProtectionStatus, PlaceholdersBeforeTheServicesAnswerAreUnknownNotUninstalled) {
    ViewModelHarness harness;
    const auto model = harness.make();
    auto snapshot = snapshotOf(State::notInstalled, State::notInstalled);
    // The flag overrides the state: both entries still say notInstalled, and neither the label nor
    // the texts may pass that on.
    for (CorvaGateComponentStatus& status : snapshot.components) status.isLoaded = false;
    harness.coordinator->publish(snapshot);
    EXPECT_EQ(model->extensionStatus(), "Checking Status");
    EXPECT_EQ(stateTitle(model->componentStatuses()[1]), "Unknown");
    EXPECT_EQ(model->onboardingPermissionSummary(),
              "CorvaGate is still asking the system about the state of its system extension.");

    // These components count as loaded, so the filter's notInstalled is now taken as a real
    // answer.
    harness.coordinator->publish(snapshotOf(State::notInstalled, State::running));
    EXPECT_EQ(model->extensionStatus(), "Needs Setup");
    EXPECT_EQ(stateTitle(model->componentStatuses()[1]), "Running");
}

TEST(ProtectionStatus, SummarisesTheChecklistAndTheLastEvent) {
    ViewModelHarness harness;
    const auto model = harness.make();
    CorvaGateActivationSnapshot snapshot;
    // With no steps the summary still counts, as 0/0, and a missing last event gets a sentence of
    // its own.
    harness.coordinator->publish(snapshot);
    EXPECT_EQ(model->checklistSummary(), "0/0 setup steps complete");
    EXPECT_EQ(model->lastActivationEvent(), "Awaiting the first activation refresh.");

    // Two of the five are completed, hence 2/5: pending and attentionRequired both count as not
    // done. The steps differ in nothing else, so entries are counted, not distinct ids.
    for (const auto state :
         {CorvaGateChecklistState::completed, CorvaGateChecklistState::attentionRequired,
          CorvaGateChecklistState::pending, CorvaGateChecklistState::completed, CorvaGateChecklistState::pending}) {
        CorvaGateManualSetupStep step;
        step.state = state;
        snapshot.manualSetupSteps.push_back(step);
    }
    snapshot.lastEvent = Text("Enabled the CorvaGate content filter preference.");
    harness.coordinator->publish(snapshot);
    EXPECT_EQ(model->checklistSummary(), "2/5 setup steps complete");
    EXPECT_EQ(model->lastActivationEvent(), "Enabled the CorvaGate content filter preference.");
}

// What the setup screen shows under its buttons: the coordinator's last event when it failed.
TEST(ProtectionStatus, TellsAFailedRequestOrFilterChangeFromOtherEvents) {
    ViewModelHarness harness;
    const auto model = harness.make();
    struct Case {
        std::optional<std::string> event;
        bool failure;
    };
    // These snapshots carry just the event's text, so the wording has to decide. A failure may be
    // named in the middle, as in "request failed", or at the start, as in "Failed to enable".
    for (const Case& c : std::vector<Case>{
             {std::nullopt, false},
             {"Submitted system extension activation request.", false},
             {"Flow Filter is waiting for user approval in System Settings.", false},
             {"Flow Filter activation completed.", false},
             {"Enabled the CorvaGate content filter preference.", false},
             {"Flow Filter request failed: The unit could not be started. [systemd:5]", true},
             {"Failed to enable the content filter: The name is not activatable", true},
             {"Failed to re-enable the content filter after changing the unknown traffic mode: Denied", true},
         }) {
        SCOPED_TRACE(c.event.value_or("no event"));
        CorvaGateActivationSnapshot snapshot;
        if (c.event) snapshot.lastEvent = Text(*c.event);
        harness.coordinator->publish(snapshot);
        // A failure comes back whole, with its reason and the "[systemd:5]" code; other events
        // give nullopt, not an empty text.
        EXPECT_EQ(model->lastActivationFailure(), c.failure ? c.event : std::nullopt);
    }
}

TEST(ProtectionStatus, OperationsRecordTheirStartThenAskTheCoordinatorAndHoldTheViewModelUntilItAnswers) {
    ViewModelHarness harness;
    // Set before make so that the view model starts with it; the loop below reads
    // automationEvents.
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    auto model = harness.make();
    // Both start-up requests are answered here, the load first. A refresh left waiting would be
    // counted with the two expected further down.
    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.settle();
    harness.coordinator->completeRefresh();
    harness.settle();
    harness.coordinator->calls.clear();
    const auto snapshot = model->activationSnapshot().value();

    struct Case {
        void (AppShellViewModel::*operation)();
        const char* event;
        const char* call;
    };
    const Case cases[] = {
        {&AppShellViewModel::activateExtensions, "Submitting system-extension activation requests.",
         "activateExtensions(all)"},
        {&AppShellViewModel::enableContentFilter, "Attempting to enable the content filter preference.",
         "enableContentFilter"},
        {&AppShellViewModel::disableContentFilter, "Attempting to disable the content filter preference.",
         "disableContentFilter"},
        {&AppShellViewModel::refreshDiagnostics, "Refreshing activation diagnostics.", "refresh"},
    };
    for (const Case& c : cases) {
        ((*model).*c.operation)();
        // Read before settling, so the event must be recorded by the time the operation returns.
        // The newest event is at the front, whereas the newest call is at the back of its list.
        EXPECT_EQ(model->automationEvents().value().front().title, c.event);
        harness.settle();
        EXPECT_EQ(harness.coordinator->calls.back(), c.call);
    }
    EXPECT_EQ(model->activationSnapshot().value(), snapshot);  // the operations themselves change nothing

    // Started and let go by the caller: the task still asks the coordinator, holding the view model
    // until the refresh answers.
    bool gone = false;
    // Letting the view model go destroys the coordinator too, and harness.coordinator would then
    // dangle. Clearing it gives the loop below something to test before it asks for another
    // answer.
    harness.coordinator->onDestroy = [&] {
        gone = true;
        harness.coordinator = nullptr;
    };
    model->refreshDiagnostics();
    model.reset();
    harness.settle();
    // Must stop the test on failure, since the next line uses a pointer that is null once the
    // coordinator is gone.
    ASSERT_FALSE(gone);
    // One refresh is left from the last row of the table, the other comes from the call above.
    // Answering the first releases nothing, as the second still holds the view model; after the
    // second both objects go and the null pointer ends the loop.
    EXPECT_EQ(harness.coordinator->pendingRefreshes(), 2u);
    while (harness.coordinator != nullptr && harness.coordinator->completeRefresh()) harness.settle();
    EXPECT_TRUE(gone);
}

TEST(ProtectionStatus, OpensTheFirstSettingsLocationThatOpensElseTheApplication) {
    // The targets in opens are those that will open; tried lists the ones asked for, in order,
    // failures included.
    struct Case {
        std::vector<std::string> locations;
        std::optional<std::string> application;
        std::set<std::string> opens;
        bool opened;
        std::vector<std::string> tried;
    };
    // The search stops at the first success, so in the first row pane:b is not tried although it
    // would open. In the second, pane:a fails, the empty location is skipped without an attempt
    // and pane:c opens. The application comes after the locations have failed; with neither,
    // nothing is tried and the answer is false.
    const Case cases[] = {
        {{"pane:a", "pane:b", "pane:c"}, "app", {"pane:a", "pane:b"}, true, {"pane:a"}},
        {{"pane:a", "", "pane:c"}, "app", {"pane:c"}, true, {"pane:a", "pane:c"}},
        {{"pane:a"}, "app", {"app"}, true, {"pane:a", "app"}},
        {{"pane:a"}, "app", {}, false, {"pane:a", "app"}},
        {{}, std::nullopt, {}, false, {}},
    };
    for (const Case& c : cases) {
        // A new harness for each row, so that the attempts recorded in opened start empty.
        ViewModelHarness harness;
        harness.workspace.locations = c.locations;
        harness.workspace.application = c.application;
        harness.workspace.opens = c.opens;
        const auto model = harness.make();
        EXPECT_EQ(model->openSystemSettings(), c.opened);
        EXPECT_EQ(harness.workspace.opened, c.tried);
    }

    // Linux offers no pane: nothing opens and the log says why.
    ViewModelHarness harness;
    auto sink = std::make_shared<platform::CapturingLogSink>();
    // A copy of the harness's services with two replaced: the real Linux workspace for the fake
    // one, and a sink that the test keeps so it can read the lines afterwards. The view model is
    // made from this set directly, because harness.make takes no services.
    auto services = harness.services();
    services.workspace = &platform::LinuxWorkspace::shared();
    services.logSink = sink;
    const auto model = AppShellViewModel::make(services);
    EXPECT_FALSE(model->openSystemSettings());
    const auto lines = sink->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("No system settings pane to open") != std::string::npos;
    }));
}

}  // namespace
}  // namespace corvagate
