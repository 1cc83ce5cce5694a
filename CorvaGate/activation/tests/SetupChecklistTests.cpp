/*
 * Feeds hand-made component statuses to the coordinator's checklist builder and compares what
 * comes back. One test pins down the ids, order and wording of the five steps, the other runs a
 * table of status lists and checks the state of each step. The builder takes its whole input as an
 * argument, so no coordinator, clock or executor has to be set up. Steps are matched by position,
 * which makes their order part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ActivationTestSupport.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {
namespace {

using Access = CorvaGateActivationCoordinatorTesting;
using Component = CorvaGateProtectedComponent;
using State = CorvaGateActivationState;
using Step = CorvaGateChecklistState;

// Sets just the fields that the table varies and leaves the rest at their defaults. A case names
// `bundled` only when embedding is what it is about.
CorvaGateComponentStatus checklistStatus(Component component, State state, bool bundled = true) {
    CorvaGateComponentStatus status;
    status.component = component;
    status.state = state;
    status.isBundled = bundled;
    return status;
}

TEST(SetupChecklist, FiveFixedStepsWithTheirTexts) {
    // No statuses are needed here: an empty list still yields all the steps, and the texts do not
    // depend on it.
    const auto steps = Access::buildChecklist({});
    // An ASSERT, because the loop below indexes the steps and would read past the end of a shorter
    // list.
    ASSERT_EQ(steps.size(), 5u);
    const std::array<std::array<const char*, 3>, 5> expected{{
        {"embed", "Embed system extensions in the app bundle",
         "The built CorvaGate app should contain Flow Filter and Process Observer bundles under "
         "Contents/Library/SystemExtensions."},
        {"install", "Install system extensions",
         "Submit activation requests from CorvaGate so macOS can register the embedded extensions on this machine."},
        {"approve", "Approve system extensions in System Settings",
         "When macOS requests approval, allow CorvaGate in Login Items & Extensions and then refresh diagnostics."},
        {"filter", "Enable the content filter preference",
         "Turn on the `NEFilterManager` preference so the active flow-filter system extension begins receiving and "
         "enforcing traffic decisions."},
        {"endpoint-security", "Approve Endpoint Security access if macOS prompts",
         "The process observer may require an additional approval step on clean machines before it is fully "
         "healthy."},
    }};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(steps[i].id.str(), expected[i][0]);
        EXPECT_EQ(steps[i].title.str(), withLinuxCounterparts(expected[i][1]));
        EXPECT_EQ(steps[i].detail.str(), withLinuxCounterparts(expected[i][2]));
        // The expected texts come out of the converter too, so a name it missed could match on
        // both sides. These two checks look at the built text by itself.
        testing::expectNoOtherSystemNames(steps[i].title.str());
        testing::expectNoOtherSystemNames(steps[i].detail.str());
    }
}

TEST(SetupChecklist, StepStatesFollowTheStatuses) {
    const auto C = Step::completed;
    const auto P = Step::pending;
    const auto A = Step::attentionRequired;
    struct Case {
        const char* name;
        std::vector<CorvaGateComponentStatus> statuses;
        std::array<Step, 5> expected;  // embed, install, approve, filter, endpoint-security
    };
    // Embed turns to attention when a status is not bundled. Install and approve look across the
    // whole list, while filter follows the flow filter and endpoint-security the observer. With
    // the observer listed twice, running and then degraded, endpoint-security stays completed by
    // the first entry while install turns to attention because of the second. An empty list
    // completes the first three steps, as nothing in it speaks against them, and leaves the last
    // two pending for want of their component.
    const Case cases[] = {
        {"both running",
         {checklistStatus(Component::flowFilter, State::running),
          checklistStatus(Component::processObserver, State::running)},
         {C, C, C, C, C}},
        {"content filter off",
         {checklistStatus(Component::flowFilter, State::disabled),
          checklistStatus(Component::processObserver, State::running)},
         {C, C, C, P, C}},
        {"flow filter waiting, observer not installed",
         {checklistStatus(Component::flowFilter, State::waitingForApproval),
          checklistStatus(Component::processObserver, State::notInstalled)},
         {C, P, A, P, P}},
        {"flow filter not embedded",
         {checklistStatus(Component::flowFilter, State::notInstalled, false),
          checklistStatus(Component::processObserver, State::running)},
         {A, P, P, P, C}},
        {"observer degraded",
         {checklistStatus(Component::flowFilter, State::running),
          checklistStatus(Component::processObserver, State::degraded)},
         {C, A, P, C, A}},
        {"an error needs attention like degraded",
         {checklistStatus(Component::flowFilter, State::error),
          checklistStatus(Component::processObserver, State::disabled)},
         {C, A, P, A, P}},
        {"only the first status of a component counts",
         {checklistStatus(Component::processObserver, State::running),
          checklistStatus(Component::processObserver, State::degraded)},
         {C, A, P, P, C}},
        {"nothing installed yet: approval is not done either",
         {checklistStatus(Component::flowFilter, State::notInstalled),
          checklistStatus(Component::processObserver, State::notInstalled)},
         {C, P, P, P, P}},
        {"one unit installed and enabled, the other not yet",
         {checklistStatus(Component::flowFilter, State::running),
          checklistStatus(Component::processObserver, State::notInstalled)},
         {C, P, P, C, P}},
        {"observer installed and enabled but stopped",
         {checklistStatus(Component::flowFilter, State::running),
          checklistStatus(Component::processObserver, State::notRunning)},
         {C, C, C, C, A}},
        {"no statuses", {}, {C, C, C, P, P}},
    };
    for (const Case& c : cases) {
        const auto steps = Access::buildChecklist(c.statuses);
        ASSERT_EQ(steps.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            // An EXPECT, so one run reports each wrong step of the table; the case name and step
            // id say which cell it was.
            EXPECT_EQ(steps[i].state, c.expected[i]) << c.name << ", step " << steps[i].id.str();
        }
    }
}

}  // namespace
}  // namespace corvagate
