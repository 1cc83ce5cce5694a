/*
 * Tests the activation status types: the titles and attention rule of each state, the lookups on a
 * snapshot, and the JSON form. The tests build their statuses through one helper and change just
 * the fields they are about. The JSON tests check both directions: optionals are left out when
 * unset, while raw values and required fields are enforced on reading.
 */
#include <string>

#include <gtest/gtest.h>

#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

namespace corvagate {
namespace {

using Component = CorvaGateProtectedComponent;
using State = CorvaGateActivationState;

// Fills the required fields with fixed values and leaves nextAction and lastUpdatedAt unset, which
// the JSON tests rely on. The bundle identifier is the same for either component, so it can't be
// used to tell two statuses apart.
CorvaGateComponentStatus status(Component component, State state, const char* summary = "s") {
    return CorvaGateComponentStatus{
        .component = component,
        .state = state,
        .summary = summary,
        .detail = "d",
        .bundleIdentifier = "com.tovrel.CorvaGate.FlowFilterExtension",
        .isBundled = true,
        .isRequestInFlight = false,
    };
}

// Pins the raw value, title and attention flag of each state in declaration order, then the
// component titles and the cases where stateTitle departs from the state's own title.
TEST(CorvaGateActivationState, TitlesAndAttention) {
    struct Case {
        State state;
        const char* raw;
        const char* title;
        bool attention;
    };
    // Disabled needs no attention although nothing runs, whereas notRunning does. A new state must
    // be added here at its place in the declaration order.
    const Case cases[] = {
        {State::notInstalled, "notInstalled", "Not Installed", true},
        {State::waitingForApproval, "waitingForApproval", "Waiting For Approval", true},
        {State::running, "running", "Running", false},
        {State::disabled, "disabled", "Disabled", false},
        {State::degraded, "degraded", "Degraded", true},
        {State::error, "error", "Error", true},
        {State::notRunning, "notRunning", "Not Running", true},
    };
    // Has to be an ASSERT: the loop indexes allCases by the table's length, so a shorter list
    // would be read past its end if the test went on.
    ASSERT_EQ(allCases<State>().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(allCases<State>()[i], c.state);
        EXPECT_EQ(rawValue(c.state), c.raw);
        EXPECT_EQ(title(c.state), c.title);
        EXPECT_EQ(requiresAttention(c.state), c.attention) << c.raw;
    }
    EXPECT_EQ(title(Component::flowFilter), "Flow Filter");
    EXPECT_EQ(shortTitle(Component::flowFilter), "Flow");
    EXPECT_EQ(title(Component::processObserver), "Process Observer");
    EXPECT_EQ(shortTitle(Component::processObserver), "Process");
    CorvaGateComponentStatus placeholder = status(Component::flowFilter, State::notInstalled);
    EXPECT_EQ(stateTitle(placeholder), "Not Installed");
    // The same status read "Not Installed" one step earlier, so isLoaded alone turns the title
    // into "Unknown".
    placeholder.isLoaded = false;
    EXPECT_EQ(stateTitle(placeholder), "Unknown") << "never \"Not Installed\" before the services answered";
    CorvaGateComponentStatus reading = status(Component::flowFilter, State::running);
    reading.isLoaded = false;
    // Also not loaded, but awaitingConfiguration lets the real state through: the title is
    // "Running" here, not "Unknown".
    reading.awaitingConfiguration = true;
    EXPECT_EQ(stateTitle(reading), "Running") << "the unit's state, known before its configuration";
    EXPECT_EQ(title(CorvaGateChecklistState::pending), "Pending");
    EXPECT_EQ(title(CorvaGateChecklistState::completed), "Completed");
    EXPECT_EQ(title(CorvaGateChecklistState::attentionRequired), "Needs Attention");
    EXPECT_EQ(rawValue(CorvaGateChecklistState::attentionRequired), "attentionRequired");
}

// Two statuses for one component are allowed in a snapshot; the lookup takes the earlier one and
// an empty snapshot gives nullopt.
TEST(CorvaGateActivationSnapshot, StatusForGivesTheFirstOfItsComponent) {
    EXPECT_EQ(CorvaGateActivationSnapshot{}.status(Component::flowFilter), std::nullopt);
    const CorvaGateActivationSnapshot snapshot{
        .components = {status(Component::processObserver, State::running),
                       status(Component::flowFilter, State::degraded, "first"),
                       status(Component::flowFilter, State::running, "second")},
    };
    // The summary tells the two flow filter entries apart: "first" is at index 1 and "second" at
    // index 2, and the lookup stops at index 1.
    EXPECT_EQ(snapshot.status(Component::flowFilter)->summary, Text("first"));
    EXPECT_EQ(snapshot.status(Component::processObserver)->state, State::running);
    // Both flow filter statuses share one identifier.
    EXPECT_EQ(snapshot.components[1].id(), "flowFilter");
    EXPECT_EQ(snapshot.components[2].id(), "flowFilter");
    EXPECT_EQ(snapshot.components[0].id(), "processObserver");
}

TEST(CorvaGateActivationSnapshot, AttentionRequiredCount) {
    EXPECT_EQ(CorvaGateActivationSnapshot{}.attentionRequiredCount(), 0);
    // One disabled and one running component: neither state needs attention, so the count is 0.
    const CorvaGateActivationSnapshot calm{.components = {status(Component::flowFilter, State::disabled),
                                                          status(Component::processObserver, State::running)}};
    EXPECT_EQ(calm.attentionRequiredCount(), 0);
    // Both states need attention, so each component adds one and the count is 2.
    const CorvaGateActivationSnapshot troubled{.components = {status(Component::flowFilter, State::waitingForApproval),
                                                              status(Component::processObserver, State::notInstalled)}};
    EXPECT_EQ(troubled.attentionRequiredCount(), 2);
}

// Sends a snapshot with its optionals set through JSON and back, then checks that unset optionals
// produce no key at all and are read back as nullopt.
TEST(CorvaGateActivationSnapshot, JsonRoundTripWithOptionalsLeftOut) {
    CorvaGateComponentStatus full = status(Component::flowFilter, State::waitingForApproval);
    full.nextAction = CorvaGateNextAction{"Approve", "Open System Settings."};
    full.lastUpdatedAt = *parseIso8601("2026-03-01T08:30:05Z");
    const CorvaGateActivationSnapshot snapshot{
        .components = {full, status(Component::processObserver, State::running)},
        .manualSetupSteps = {{"install", "Install", "Move the app.", CorvaGateChecklistState::completed},
                             {"approve", "Approve", "Allow it.", CorvaGateChecklistState::attentionRequired}},
        .lastEvent = "Activation request submitted.",
        .lastUpdatedAt = *parseIso8601("2026-03-01T08:30:06Z"),
    };
    // Covers nested values too: the next action, the setup steps and both timestamps must compare
    // equal after the trip.
    EXPECT_EQ(decodeJson<CorvaGateActivationSnapshot>(encodeJsonPretty(snapshot)), snapshot);

    const Json bare = toJson(status(Component::processObserver, State::running));
    EXPECT_FALSE(bare.contains("nextAction"));
    EXPECT_FALSE(bare.contains("lastUpdatedAt"));
    // A missing key is accepted on reading just as it is left out on writing, so the two
    // directions agree.
    const auto read = decodeJson<CorvaGateComponentStatus>(writeJsonCompact(bare));
    EXPECT_EQ(read.nextAction, std::nullopt);
    EXPECT_EQ(read.lastUpdatedAt, std::nullopt);
    EXPECT_EQ(toJson(full)["lastUpdatedAt"], "2026-03-01T08:30:05Z");
    // Empty lists are still written as [], unlike unset optionals: lastEvent and lastUpdatedAt do
    // not appear.
    EXPECT_EQ(toJson(CorvaGateActivationSnapshot{}), Json::parse(R"({"components":[],"manualSetupSteps":[]})"));
}

// Reading is strict: an enum is accepted by its raw value and not by its title, and a missing
// required field throws instead of taking a default.
TEST(CorvaGateActivationSnapshot, ReadingRefusesTitlesAndMissingFields) {
    Json object = toJson(status(Component::flowFilter, State::notInstalled));
    // "Not Installed" is the title; the raw value that would be read is "notInstalled".
    object["state"] = "Not Installed";
    EXPECT_THROW((void)decodeJson<CorvaGateComponentStatus>(writeJsonCompact(object)), JsonReadError);
    // Starts again from a valid object, so that the missing isBundled is the one reason left for
    // the throw.
    object = toJson(status(Component::flowFilter, State::notInstalled));
    object.erase("isBundled");
    EXPECT_THROW((void)decodeJson<CorvaGateComponentStatus>(writeJsonCompact(object)), JsonReadError);
    EXPECT_THROW((void)decodeJson<CorvaGateManualSetupStep>(R"({"id":"a","title":"b","detail":"c","state":"Pending"})"),
                 JsonReadError);
    // The manualSetupSteps list is required even when it would be empty.
    EXPECT_THROW((void)decodeJson<CorvaGateActivationSnapshot>(R"({"components":[]})"), JsonReadError);
}

}  // namespace
}  // namespace corvagate
