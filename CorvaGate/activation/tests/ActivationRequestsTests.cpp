/*
 * Runs whole refreshes and activation requests against a fake system-extension service and
 * preferences store, and judges them mostly by the snapshots the coordinator publishes. Steps
 * scripted for a request decide what the service answers; an empty script leaves the request open
 * until deliver() ends it. activateExtensions() submits, marks the extensions in flight and
 * publishes at once; the service's answers arrive later as tasks on the main executor, and a
 * finish or a failure sets off a refresh. A refresh reads the units one after another, passes over
 * those in flight, and reports through its completion.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ActivationTestSupport.hpp"

namespace corvagate {
namespace {

using Kind = platform::FakeSystemExtensionService::Kind;
using Service = platform::FakeSystemExtensionService;
using Requested = CorvaGateActivationCoordinatorTesting;

constexpr const char* flowFilterID = testing::flowFilterBundleID;
constexpr const char* observerID = testing::processObserverBundleID;

// The flags after the build number are enabled, waiting for approval and uninstalling. The seventh
// field, which marks a stopped unit further down, is left at its default.
platform::SystemExtensionProperties enabledBuild(const char* identifier) {
    return {identifier, "1.0", "42", true, false, false};
}

// A harness that keeps every publication.
struct RequestsHarness : testing::ActivationHarness {
    // Filled once coordinator() has registered the observer; a test that goes through get()
    // instead leaves it empty.
    std::vector<CorvaGateActivationSnapshot> published;

    // The coordinator goes before what its observer writes to.
    ~RequestsHarness() {
        // The base class, and the coordinator in it, would otherwise be destroyed after
        // `published`, and a publication in between would write to a dead vector. The reset runs
        // on the main executor like other work on the coordinator. The qualified name is needed
        // because coordinator() below hides the base's member, and the null check covers a test
        // that has already let the coordinator go.
        if (testing::ActivationHarness::coordinator)
            main.sync([&] { testing::ActivationHarness::coordinator.reset(); });
    }

    CorvaGateActivationCoordinator& coordinator() {
        auto& c = get();
        onMain([&] { c.setOnSnapshotChange([this](CorvaGateActivationSnapshot s) { published.push_back(s); }); });
        return c;
    }
    std::optional<Text> lastPublishedEvent() const {
        return published.empty() ? std::nullopt : published.back().lastEvent;
    }
};

TEST(ActivationRefresh, ReadsEachExtensionInTurnAndSkipsOneWithAnActivationInFlight) {
    RequestsHarness harness;
    harness.systemExtensions.setInstalled(observerID, {enabledBuild(observerID)});
    auto& coordinator = harness.coordinator();
    bool refreshed = false;
    harness.onMain([&] { coordinator.refresh([&] { refreshed = true; }); });
    harness.main.runReady();
    ASSERT_TRUE(refreshed);
    // One read at a time, the flow filter first.
    EXPECT_EQ(
        harness.systemExtensions.submissions(Kind::properties),
        (std::vector<Service::Submission>{{1, Kind::properties, flowFilterID}, {2, Kind::properties, observerID}}));
    EXPECT_EQ(harness.lastPublishedEvent(), std::optional<Text>("Refreshed activation status."));

    // Nothing is scripted for this activation and it is still open when the refresh runs, so the
    // refresh has just the observer to read: two reads from before plus one make three.
    harness.onMain([&] { coordinator.activateExtensions(CorvaGateActivationScope::flowFilterOnly); });
    harness.onMain([&] { coordinator.refresh(); });
    harness.main.runReady();
    const auto reads = harness.systemExtensions.submissions(Kind::properties);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].bundleIdentifier, observerID) << "no read for the flow filter while it is in flight";
    EXPECT_EQ(harness.lastPublishedEvent(),
              std::optional<Text>("Submitted the flow-filter system extension activation request."));
    // A missing bundle outranks a request in flight: this test embeds none, so the summary speaks
    // of the bundle although the activation was submitted.
    EXPECT_EQ(harness.published.back().components[0].summary, Text("Not embedded in the app bundle."));
}

TEST(ActivationRefresh, TheInFlightTestUsesTheSetAsTheRefreshReachesEachExtension) {
    RequestsHarness harness;
    harness.systemExtensions.script(Kind::properties, flowFilterID, {});  // stays open
    auto& coordinator = harness.coordinator();
    bool refreshed = false;
    harness.onMain([&] { coordinator.refresh([&] { refreshed = true; }); });
    harness.main.runReady();
    const auto firstReads = harness.systemExtensions.submissions(Kind::properties);
    // A single submission shows that the refresh waits for the filter's read to end before it
    // submits the observer's.
    ASSERT_EQ(firstReads.size(), 1u);
    // Both go in flight while the flow filter's read is out: the observer is then skipped.
    harness.onMain([&] { coordinator.activateExtensions(CorvaGateActivationScope::all); });
    harness.systemExtensions.deliver(firstReads[0].id, {Service::Finish{}});
    harness.main.runReady();
    EXPECT_TRUE(refreshed);
    // The filter went in flight too, but its read was already out and is allowed to finish; the
    // observer's was not yet submitted, so the count stays at one.
    EXPECT_EQ(harness.systemExtensions.submissions(Kind::properties).size(), 1u);
    EXPECT_EQ(harness.lastPublishedEvent(), std::optional<Text>("Submitted system extension activation request."));
}

TEST(ActivationRefresh, NothingReachesACoordinatorThatIsGone) {
    RequestsHarness harness;
    harness.systemExtensions.script(Kind::properties, flowFilterID, {});  // stays open
    harness.systemExtensions.script(Kind::activation, flowFilterID, {});
    harness.systemExtensions.script(Kind::activation, observerID, {});
    auto& coordinator = harness.coordinator();
    bool refreshed = false;
    harness.onMain([&] { coordinator.refresh([&] { refreshed = true; }); });
    harness.main.runReady();
    harness.onMain([&] { coordinator.activateExtensions(CorvaGateActivationScope::all); });
    // Drops the publications made so far, the submission's among them, so that whatever is found
    // at the end has come from the late answers.
    harness.published.clear();
    // The open read and both activations end: the service's calls post the bodies, then the
    // coordinator goes before they run.
    const auto submissions = harness.systemExtensions.submissions();
    for (const auto& submission : submissions) {
        harness.systemExtensions.deliver(submission.id, {Service::Finish{}});
    }
    // The reset is queued behind the three service calls but ahead of the bodies those calls post
    // when they run. The queue thus goes: three calls, the reset, then three bodies with no
    // coordinator left.
    harness.main.async([&] { harness.testing::ActivationHarness::coordinator.reset(); });
    harness.main.runReady();
    EXPECT_FALSE(refreshed);
    EXPECT_TRUE(harness.published.empty());
}

// polkit that did not answer the preferences helper in time fails the read of the filter's
// preferences: that refresh still reads both units and shows the failure with advice to try again,
// and the refreshes after it, once the helper answers again, read the units again and show the filter
// as it is.
TEST(ActivationRefresh, AFailedPreferencesReadStillReadsTheUnitsAndLaterRefreshesShowWhatIsSo) {
    using Object = platform::PropertyListObject;
    RequestsHarness harness;
    const auto flowFilter =
        harness.appBundle / "Contents/Library/SystemExtensions" / (std::string(flowFilterID) + ".systemextension");
    std::filesystem::create_directories(flowFilter);
    // The bundle folder and the entitlements are in place and the unit is enabled, so that the
    // filter's state in this test depends on the preferences alone.
    harness.entitlements.set(harness.appBundle, {{"com.apple.developer.system-extension.install", true}});
    harness.entitlements.set(flowFilter, {{"com.apple.developer.networking.networkextension",
                                           Object::Array{"content-filter-provider-systemextension"}}});
    harness.systemExtensions.setInstalled(flowFilterID, {enabledBuild(flowFilterID)});
    platform::FilterPreferences on;
    on.isEnabled = true;
    on.providerConfiguration = platform::FilterProviderConfiguration{true, false, flowFilterID, std::nullopt};
    harness.filterPreferences.setStored(on);
    const std::string timedOut =
        "Timed out waiting for polkit to authorize reading the CorvaGate content filter configuration.";
    // Fails one load and no more, so the refreshes below succeed without further setup. The third
    // value leads to the advice to try again; the fourth, set near the end of the test, leads to
    // the advice on a refusal.
    harness.filterPreferences.failNextLoad({timedOut, false, true});
    auto& coordinator = harness.coordinator();
    const CorvaGateNextAction tryAgain{
        Text("Read Filter Preferences Again"),
        Text("The CorvaGate preferences helper, or polkit for it, did not answer in time; nothing was refused. "
             "Refresh the status to try again.")};

    int refreshed = 0;
    harness.onMain([&] { coordinator.refresh([&] { ++refreshed; }); });
    harness.main.runReady();
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(harness.systemExtensions.submissions(Kind::properties).size(), 2u);
    ASSERT_FALSE(harness.published.empty());
    // The unit itself is enabled, yet a failed read of its configuration shows it as degraded,
    // with the store's message passed on word for word.
    EXPECT_EQ(harness.published.back().components[0].state, CorvaGateActivationState::degraded);
    EXPECT_EQ(harness.published.back().components[0].detail, Text(timedOut));
    EXPECT_EQ(harness.published.back().components[0].nextAction, tryAgain);

    // Two refreshes asked for in one task are not merged: each reads both units, so the count goes
    // from 2 to 2 + 2 * 2 = 6, and both completions run.
    harness.onMain([&] {
        coordinator.refresh([&] { ++refreshed; });
        coordinator.refresh([&] { ++refreshed; });
    });
    harness.main.runReady();
    EXPECT_EQ(refreshed, 3);
    EXPECT_EQ(harness.systemExtensions.submissions(Kind::properties).size(), 6u);
    EXPECT_EQ(harness.published.back().components[0].state, CorvaGateActivationState::running);

    // A read that never answers holds no refresh: the units show as soon as they are read, the filter
    // running while its configuration is still being read; at the read's deadline the refresh says
    // it was not read. A refresh meanwhile shares the read under way rather than wait for one of its
    // own, and the answer that comes at last ends it.
    harness.filterPreferences.holdCompletions(true);
    harness.onMain([&] { coordinator.refresh([&] { ++refreshed; }); });
    harness.main.runReady();
    EXPECT_EQ(harness.systemExtensions.submissions(Kind::properties).size(), 8u) << "read without waiting";
    const CorvaGateComponentStatus reading = harness.published.back().components[0];
    // Three fields tell this interim status from a final one: the running state comes from the
    // unit, awaitingConfiguration marks the open read, and isLoaded is still false.
    EXPECT_EQ(reading.state, CorvaGateActivationState::running);
    EXPECT_TRUE(reading.awaitingConfiguration);
    EXPECT_FALSE(reading.isLoaded);
    EXPECT_EQ(stateTitle(reading), "Running");
    EXPECT_EQ(reading.summary, Text("System extension is running; its content filter configuration is being read."));
    EXPECT_TRUE(harness.published.back().components[1].isLoaded) << "the observer's state is known";
    // With the deadline of 65 seconds that the message below names, this stops at 64, where the
    // first refresh must still be open.
    harness.main.advance(CorvaGateActivationCoordinator::filterConfigurationLoadDeadline - std::chrono::seconds(1));
    EXPECT_EQ(refreshed, 3);
    harness.onMain([&] { coordinator.refresh([&] { ++refreshed; }); });
    harness.main.runReady();
    EXPECT_EQ(harness.filterPreferences.heldCount(), 1u) << "one read for both refreshes";
    // At second 65 the first refresh gives up and its completion runs. The second one started at
    // 64 and is still waiting, so the count is 4 and not 5; its unit reads bring the total to 8 +
    // 2 = 10.
    harness.main.advance(std::chrono::seconds(1));
    EXPECT_EQ(refreshed, 4);
    EXPECT_EQ(harness.systemExtensions.submissions(Kind::properties).size(), 10u);
    EXPECT_EQ(harness.published.back().components[0].state, CorvaGateActivationState::degraded);
    EXPECT_EQ(harness.published.back().components[0].detail,
              Text("The content filter configuration was not read within 65 seconds."));
    EXPECT_EQ(harness.published.back().components[0].nextAction, tryAgain);
    // Holding is switched off before the release, so the loads in the rest of the test answer by
    // themselves.
    harness.filterPreferences.holdCompletions(false);
    harness.filterPreferences.release();
    harness.main.runReady();
    EXPECT_EQ(refreshed, 5) << "the later refresh, by the read it shared";
    EXPECT_EQ(harness.published.back().components[0].state, CorvaGateActivationState::running);
    // Counted from its start, the second refresh's deadline falls at 64 + 65 = 129; this moves the
    // clock from 65 to 130, past it, and the completion must not run again.
    harness.main.advance(CorvaGateActivationCoordinator::filterConfigurationLoadDeadline);
    EXPECT_EQ(refreshed, 5);

    // A read polkit refused is advised as polkit's refusal, with what the person can do about it.
    const std::string refused = "Not authorized to read the CorvaGate content filter configuration.";
    harness.filterPreferences.failNextLoad({refused, false, false, true});
    harness.onMain([&] { coordinator.refresh([&] { ++refreshed; }); });
    harness.main.runReady();
    EXPECT_EQ(refreshed, 6);
    const CorvaGateComponentStatus& status = harness.published.back().components[0];
    EXPECT_EQ(status.state, CorvaGateActivationState::degraded);
    EXPECT_EQ(status.detail, Text(refused));
    ASSERT_TRUE(status.nextAction);
    // Just the start of the advice is fixed, up to the name of the polkit action; the rest may be
    // reworded.
    EXPECT_TRUE(
        status.nextAction->detail.str().starts_with("polkit refused to let CorvaGate read the filter "
                                                    "preferences: its action "
                                                    "com.tovrel.CorvaGate.filter-preferences.load"))
        << status.nextAction->detail.str();
}

// The deadline of a read that answered first is still pending, and lets go of the refresh's
// completion and of what it captured (a view model, in the application).
TEST(ActivationRefresh, ADeadlineThatLostItsRaceHoldsNothingOfTheRefresh) {
    RequestsHarness harness;
    auto& coordinator = harness.coordinator();
    auto captured = std::make_shared<int>(0);
    const std::weak_ptr<int> held = captured;
    int refreshed = 0;
    // The inner lambda's copy is what the refresh keeps; the outer one's goes with the onMain
    // call, and the test's own is reset on the next line. From then on the object lives only as
    // long as something still holds the completion.
    harness.onMain([&, captured] { coordinator.refresh([&refreshed, captured] { ++refreshed; }); });
    captured.reset();
    harness.main.runReady();
    ASSERT_EQ(refreshed, 1);
    // Without a pending deadline the next check would prove little, since no task would be left
    // that could hold on to the completion.
    ASSERT_TRUE(harness.main.nextDueTime().has_value()) << "the deadline is still pending";
    EXPECT_TRUE(held.expired());
    harness.main.advance(CorvaGateActivationCoordinator::filterConfigurationLoadDeadline);
    EXPECT_EQ(refreshed, 1);
}

// Both units installed and enabled, the observer's stopped (systemctl stop, or a crash between its
// restarts): it is installed and what it needs is a start, not an installation.
TEST(ActivationRefresh, AnEnabledUnitThatStoppedReadsAsNotRunningWithAStart) {
    testing::ActivationHarness harness;
    harness.embedBothExtensionsWithTheirEntitlements();
    // The enabled flag is false here although the unit is set to start; the last flag is what sets
    // this build apart, and it turns the advice from installing into starting.
    const platform::SystemExtensionProperties stopped{observerID, "1.0", "42", false, false, false, true};
    const CorvaGateActivationSnapshot snapshot = harness.refreshedWith({enabledBuild(flowFilterID)}, {stopped});

    const auto observer = snapshot.status(CorvaGateProtectedComponent::processObserver);
    ASSERT_TRUE(observer.has_value());
    EXPECT_EQ(observer->state, CorvaGateActivationState::notRunning);
    EXPECT_EQ(stateTitle(*observer), "Not Running");
    EXPECT_EQ(observer->summary, Text("Installed and enabled, but not running."));
    ASSERT_TRUE(observer->nextAction.has_value());
    EXPECT_EQ(observer->nextAction->title, Text("Start Process Observer"));
    EXPECT_EQ(snapshot.status(CorvaGateProtectedComponent::flowFilter)->state, CorvaGateActivationState::running);
    std::map<std::string, CorvaGateChecklistState> steps;
    for (const auto& step : snapshot.manualSetupSteps) steps[step.id.str()] = step.state;
    // A stopped observer still counts as installed and approved; endpoint-security is the step
    // that shows the trouble.
    EXPECT_EQ(steps["install"], CorvaGateChecklistState::completed);
    EXPECT_EQ(steps["approve"], CorvaGateChecklistState::completed);
    EXPECT_EQ(steps["endpoint-security"], CorvaGateChecklistState::attentionRequired);
}

TEST(ActivationRequests, EachDelegateBodyRunsAsItsOwnTaskInTheOrderOfTheCalls) {
    RequestsHarness harness;
    harness.systemExtensions.script(Kind::activation, flowFilterID, {Service::NeedApproval{}, Service::Finish{}});
    auto& coordinator = harness.coordinator();
    harness.onMain([&] { coordinator.activateExtensions(CorvaGateActivationScope::flowFilterOnly); });
    // Read between tasks, without running the queue.
    const auto event = [&] { return Requested::lastEvent(coordinator).value_or(""); };
    const std::string submitted = "Submitted the flow-filter system extension activation request.";
    // The service's two calls come first; each only posts its body.
    ASSERT_TRUE(harness.main.runOne());
    ASSERT_TRUE(harness.main.runOne());
    // Both service calls have run by now and the event is still the submission's, because the two
    // bodies are queued behind them. The next two tasks are those bodies, approval first, which
    // makes four tasks in all up to the completion.
    EXPECT_EQ(event(), submitted);
    ASSERT_TRUE(harness.main.runOne());
    EXPECT_EQ(event(), "Flow Filter is waiting for user approval in the administrator prompt.");
    ASSERT_TRUE(harness.main.runOne());
    EXPECT_EQ(event(), "Flow Filter activation completed.");
}

TEST(ActivationRequests, ScopeDecidesWhatIsSubmittedAndMarkedInFlight) {
    struct Case {
        CorvaGateActivationScope scope;
        std::vector<std::string> submitted;
        std::set<CorvaGateProtectedComponent> inFlight;
        const char* event;
    };
    const Case cases[] = {
        {CorvaGateActivationScope::flowFilterOnly,
         {flowFilterID},
         {CorvaGateProtectedComponent::flowFilter},
         "Submitted the flow-filter system extension activation request."},
        {CorvaGateActivationScope::all,
         {flowFilterID, observerID},
         {CorvaGateProtectedComponent::flowFilter, CorvaGateProtectedComponent::processObserver},
         "Submitted system extension activation request."},
    };
    for (const Case& c : cases) {
        RequestsHarness harness;
        auto& coordinator = harness.coordinator();
        // runReady() is not called in this test: the submissions, the in-flight set and the
        // publication are all due from the call itself.
        harness.onMain([&] { coordinator.activateExtensions(c.scope); });
        std::vector<std::string> submitted;
        for (const auto& s : harness.systemExtensions.submissions(Kind::activation))
            submitted.push_back(s.bundleIdentifier);
        EXPECT_EQ(submitted, c.submitted);
        harness.onMain([&] { EXPECT_EQ(Requested::activationRequestsInFlight(coordinator), c.inFlight); });
        // One publication covers the whole call, whatever the number of requests in it: scope all
        // submits two.
        ASSERT_EQ(harness.published.size(), 1u) << "published at once, no refresh";
        EXPECT_EQ(harness.published[0].lastEvent, std::optional<Text>(c.event));
        EXPECT_TRUE(harness.systemExtensions.submissions(Kind::properties).empty());
    }
}

TEST(ActivationRequests, CallbacksRecordTheirEventsAndFinishOrFailureRefreshes) {
    struct Case {
        CorvaGateActivationScope scope;
        std::vector<Service::Step> steps;
        std::vector<std::string> events;  // the published events after each step's task, in order
        bool refreshes;
    };
    // The three values return in the expected event as the message followed by the name and the
    // code, [name:code].
    platform::SystemExtensionError error{"org.freedesktop.DBus.Error.AccessDenied", 4, "Access denied."};
    // A finish that has to wait for a reboot and a failure refresh just as a plain finish does; an
    // approval notice on its own does not, because the request is still under way.
    const Case cases[] = {
        {CorvaGateActivationScope::flowFilterOnly,
         {Service::Finish{platform::SystemExtensionRequestResult::willCompleteAfterReboot}},
         {"Flow Filter will finish activating after reboot."},
         true},
        {CorvaGateActivationScope::flowFilterOnly,
         {Service::NeedApproval{}, Service::Finish{}},
         {"Flow Filter is waiting for user approval in the administrator prompt.", "Flow Filter activation completed."},
         true},
        {CorvaGateActivationScope::flowFilterOnly,
         {Service::Fail{error}},
         {"Flow Filter request failed: Access denied. [org.freedesktop.DBus.Error.AccessDenied:4]"},
         true},
        {CorvaGateActivationScope::flowFilterOnly,
         {Service::NeedApproval{}},
         {"Flow Filter is waiting for user approval in the administrator prompt."},
         false},
    };
    for (const Case& c : cases) {
        RequestsHarness harness;
        harness.systemExtensions.script(Kind::activation, flowFilterID, c.steps);
        auto& coordinator = harness.coordinator();
        harness.onMain([&] { coordinator.activateExtensions(c.scope); });
        harness.published.clear();
        harness.main.runReady();
        std::vector<std::string> events;
        for (const auto& snapshot : harness.published) {
            // The refresh after a finish publishes again with the same recorded event, so repeats
            // in a row are folded into one before the order is compared.
            if (snapshot.lastEvent && (events.empty() || events.back() != snapshot.lastEvent->str())) {
                events.push_back(snapshot.lastEvent->str());
            }
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(!harness.systemExtensions.submissions(Kind::properties).empty(), c.refreshes);
        harness.onMain([&] {
            // One flag serves both checks: in this table a request leaves the in-flight set
            // exactly when a refresh follows it.
            EXPECT_EQ(Requested::activationRequestsInFlight(coordinator).empty(), c.refreshes)
                << "an ended activation is no longer in flight; one waiting for approval is";
        });
    }

    // A failure logs one error line.
    RequestsHarness harness;
    harness.systemExtensions.script(Kind::activation, flowFilterID, {Service::Fail{error}});
    auto& coordinator = harness.coordinator();
    harness.onMain([&] { coordinator.activateExtensions(CorvaGateActivationScope::flowFilterOnly); });
    harness.main.runReady();
    int errors = 0;
    // Each comparison adds 0 or 1, so lines logged at other levels are let through and do not
    // disturb the count.
    for (const auto& record : harness.log->records()) errors += record.level == platform::LogLevel::error;
    EXPECT_EQ(errors, 1);
}

// What a submitted activation reached shows as soon as it is reached, as a refresh would show it: the
// extensions in flight wait for approval, from the submission and through the approval notice, and
// the checklist asks for the approval; the other extension keeps its status. Nothing is read again.
TEST(ActivationRequests, ASubmittedActivationAndItsApprovalShowWithoutARefresh) {
    RequestsHarness harness;
    harness.embedBothExtensionsWithTheirEntitlements();
    harness.systemExtensions.script(Kind::activation, flowFilterID, {Service::NeedApproval{}});
    auto& coordinator = harness.coordinator();
    harness.onMain([&] { coordinator.refresh(); });
    harness.main.runReady();
    // With bundles and entitlements in place and no build reported, the first refresh gives
    // notInstalled, so the change to waitingForApproval further down has to come from the
    // activation.
    ASSERT_EQ(harness.published.back().components[0].state, CorvaGateActivationState::notInstalled);
    // Copied, not referenced, because `published` is cleared before the copy is compared.
    const CorvaGateComponentStatus observer = harness.published.back().components[1];
    const std::size_t reads = harness.systemExtensions.submissions(Kind::properties).size();

    // Applied to the publication of the submission and to that of the approval notice, which must
    // look alike apart from the event. The observer's status is compared whole, so one rebuilt
    // from default values would show.
    const auto expectWaiting = [&](const CorvaGateActivationSnapshot& snapshot) {
        const CorvaGateComponentStatus& filter = snapshot.components[0];
        EXPECT_EQ(filter.state, CorvaGateActivationState::waitingForApproval);
        EXPECT_EQ(filter.summary, Text("Activation request submitted."));
        EXPECT_TRUE(filter.isRequestInFlight);
        EXPECT_TRUE(filter.isLoaded);
        EXPECT_EQ(snapshot.components[1], observer);
        std::map<std::string, CorvaGateChecklistState> steps;
        for (const auto& step : snapshot.manualSetupSteps) steps[step.id.str()] = step.state;
        EXPECT_EQ(steps["approve"], CorvaGateChecklistState::attentionRequired);
    };
    harness.published.clear();
    harness.onMain([&] { coordinator.activateExtensions(CorvaGateActivationScope::flowFilterOnly); });
    ASSERT_EQ(harness.published.size(), 1u);
    expectWaiting(harness.published[0]);

    harness.main.runReady();
    ASSERT_EQ(harness.published.size(), 2u);
    EXPECT_EQ(harness.published[1].lastEvent,
              std::optional<Text>("Flow Filter is waiting for user approval in the administrator prompt."));
    expectWaiting(harness.published[1]);
    // Neither publication may come from a refresh: the number of property reads is still the one
    // noted before the activation.
    EXPECT_EQ(harness.systemExtensions.submissions(Kind::properties).size(), reads);
}

TEST(ActivationRequests, APropertiesReadGetsWhatWasReportedBeforeItsEnd) {
    struct Case {
        std::vector<Service::Step> steps;
        bool enabled;  // the observer's status comes out running from the reported build
    };
    // The first row also reports an older build 41 that is being uninstalled, and the enabled 42
    // must win. The second ends with nothing reported, so the observer is not running. In the
    // third the read fails after reporting, and what was reported before the failure still counts.
    const Case cases[] = {
        {{Service::FoundProperties{{enabledBuild(observerID), {observerID, "1.0", "41", false, false, true}}},
          Service::Finish{}},
         true},
        {{Service::Finish{}}, false},
        {{Service::FoundProperties{{enabledBuild(observerID)}},
          Service::Fail{{"org.freedesktop.DBus.Error.NoReply", 1, "No reply."}}},
         true},
    };
    for (const Case& c : cases) {
        RequestsHarness harness;
        // The observer's bundle is embedded with its entitlement, so only the read decides its state.
        const auto observer =
            harness.appBundle / "Contents/Library/SystemExtensions" / (std::string(observerID) + ".systemextension");
        std::filesystem::create_directories(observer);
        harness.entitlements.set(harness.appBundle, {{"com.apple.developer.system-extension.install", true}});
        harness.entitlements.set(observer, {{"com.apple.developer.endpoint-security.client", true}});
        harness.systemExtensions.script(Kind::properties, observerID, c.steps);
        auto& coordinator = harness.coordinator();
        harness.onMain([&] { coordinator.refresh(); });
        harness.main.runReady();
        ASSERT_FALSE(harness.published.empty());
        EXPECT_EQ(harness.published.back().components[1].state == CorvaGateActivationState::running, c.enabled);
        EXPECT_EQ(harness.published.back().lastEvent, std::optional<Text>("Refreshed activation status."))
            << "a failed read changes no event";
    }
}

}  // namespace
}  // namespace corvagate
