/*
 * Drives the automation event list of the shell view model through a harness that supplies the
 * environment and the clock, then reads the list back from the observable the model exposes. The
 * bridge variable is set before the model is made, and its exact value decides whether a recorded
 * event is kept or dropped.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"

namespace corvagate {
namespace {

TEST(AutomationEventLog, KeepsTheEightNewestFirstWithTheBridgeOn) {
    ViewModelHarness harness;
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    const auto model = harness.make();
    int announcements = 0;
    auto subscription = model->automationEvents().subscribe([&](const auto&) { ++announcements; });
    for (int i = 1; i <= 9; ++i) {
        // Events 1 to 8 share one clock reading, so the ninth alone carries a later timestamp.
        if (i == 9) harness.clock.advance(std::chrono::minutes(2));
        model->recordAutomationEvent("event " + std::to_string(i));
    }
    // Pushing out an old entry to stay at eight must not announce a second time, and the start
    // event precedes the subscription.
    EXPECT_EQ(announcements, 9);

    const auto& events = model->automationEvents().value();
    std::vector<std::string> titles;
    std::set<Uuid> ids;
    for (const auto& event : events) {
        titles.push_back(event.title);
        ids.insert(event.id);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"event 9", "event 8", "event 7", "event 6", "event 5", "event 4",
                                                "event 3", "event 2"}));
    EXPECT_EQ(ids.size(), 8u);
    // Recorded at the same moment, the same text; later, a later one.
    EXPECT_EQ(events[1].timestamp, events[2].timestamp);
    EXPECT_NE(events[0].timestamp, events[1].timestamp);
    EXPECT_EQ(events[0].timestamp, ViewModelHarness::fixedTime(harness.clock.now()));
}

TEST(AutomationEventLog, RecordsNothingWithTheBridgeOff) {
    // The value is compared untrimmed, so " 1" leaves the bridge off just as "true" does.
    for (const char* value : {"0", "true", " 1"}) {
        ViewModelHarness harness;
        harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", value);
        harness.launcherRegisterMessage = "Registered.";
        const auto model = harness.make();
        for (int i = 0; i < 3; ++i) model->recordAutomationEvent("ignored");
        EXPECT_TRUE(model->automationEvents().value().empty()) << value;
    }
}

}  // namespace
}  // namespace corvagate
