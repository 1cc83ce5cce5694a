/*
 * Checks the view models that turn a prompt session, or the list of recent answers, into what is
 * displayed. User choices go the other way: each choosing function takes a session and returns the
 * changed one, which the tests feed into the next state. Everything works on plain values, so
 * neither a coordinator nor an executor is needed.
 */
#include <string>

#include <gtest/gtest.h>

#include "AgentTestSupport.hpp"
#include "CorvaGateAgent/AgentStatusViewState.hpp"
#include "CorvaGateAgent/TrafficPromptViewState.hpp"

namespace corvagate {
namespace {

using testing::makeRequest;

// Everything except the request keeps its default, so a test sets only the fields it is about.
AgentPromptSession sessionFor(FlowPromptRequest request) {
    AgentPromptSession session;
    session.request = std::move(request);
    return session;
}

// A fixed text in place of a time format, so the states do not depend on the clock.
std::string noTime(Timestamp) { return "t"; }

TEST(TrafficPromptViewModel, DurationsButtonsAndSignerChoiceFollowThePreset) {
    AgentPromptSession session = sessionFor(makeRequest(1));
    session.selectedPreset = AgentPromptDecisionPreset::blockOnce;
    // With a candidate present, the preset alone decides whether the signer choice is enabled: off
    // for blockOnce, on for blockPermanent.
    session.signerChangeCandidate = FlowPromptSignerChangeCandidate{{}, Text("curl rule"), Text("old")};
    auto state = TrafficPromptViewModel::state(session, 1, noTime);
    EXPECT_TRUE(state.durations[0].selected);
    EXPECT_EQ(state.blockTitle, "Block Once");
    EXPECT_EQ(state.allowTitle, "Allow Once");
    EXPECT_FALSE(state.signerChoiceEnabled) << "a one-time answer makes no rule to reuse";
    EXPECT_EQ(state.previewText, "Once duration \u2014 no reusable rule.");
    EXPECT_EQ(state.direction, "Outbound");
    EXPECT_FALSE(state.showsCancelAll);

    // Only the scope changes: drop with temporary becomes drop with persistent.
    session = TrafficPromptViewModel::choosingDuration(session, RuleScope::persistent);
    EXPECT_EQ(session.selectedPreset, AgentPromptDecisionPreset::blockPermanent) << "the action stays";
    // The button supplies the action and the session the scope, so allowing from a blockPermanent
    // session gives allowPermanent.
    EXPECT_EQ(TrafficPromptViewModel::answerPreset(session, RuleAction::allow),
              AgentPromptDecisionPreset::allowPermanent);
    state = TrafficPromptViewModel::state(session, 2, noTime);
    EXPECT_TRUE(state.signerChoiceEnabled);
    EXPECT_EQ(state.pendingText, "2 pending");
    // The button combines the action with the duration title, not the preset's own title, "Block
    // Permanently".
    EXPECT_EQ(state.blockTitle, "Block Always");

    session.request.context.flow.direction = FlowDirection::inbound;
    EXPECT_EQ(TrafficPromptViewModel::state(session, 1, noTime).direction, "Inbound");
}

TEST(TrafficPromptViewModel, PickersWriteTheRuleSelection) {
    AgentPromptSession session = sessionFor(makeRequest(1, "alpha.beta.gamma"));
    // The option text carries both mode and pattern: the part before the colon selects suffix
    // matching, and the rest becomes the override.
    session = TrafficPromptViewModel::choosingHostScope(session, "suffix:.beta.gamma");
    EXPECT_EQ(session.ruleSelection.hostMatchMode, FlowPromptHostMatchMode::suffix);
    EXPECT_EQ(session.ruleSelection.hostPatternOverride, Text(".beta.gamma"));
    session = TrafficPromptViewModel::choosingHostScope(session, "exact:alpha.beta.gamma");
    EXPECT_EQ(session.ruleSelection.hostPatternOverride, Text("alpha.beta.gamma"));
    // Choosing any host must also clear the pattern, or the earlier one would linger in the
    // selection.
    session = TrafficPromptViewModel::choosingHostScope(session, "any");
    EXPECT_EQ(session.ruleSelection.hostMatchMode, FlowPromptHostMatchMode::none);
    EXPECT_EQ(session.ruleSelection.hostPatternOverride, std::nullopt);
    // This suffix does not belong to alpha.beta.gamma, and such a choice leaves the session as it
    // was.
    const auto unchanged = TrafficPromptViewModel::choosingHostScope(session, "suffix:.nowhere");
    EXPECT_EQ(unchanged, session);

    session = TrafficPromptViewModel::choosingPort(session, "exact");
    session = TrafficPromptViewModel::choosingProtocol(session, "exact");
    const auto state = TrafficPromptViewModel::state(session, 1, noTime);
    EXPECT_EQ(state.selectedPortOption, "exact");
    EXPECT_EQ(state.selectedProtocolOption, "exact");
    // The second entry shows the request's own value, here the port and protocol that makeRequest
    // fills in.
    EXPECT_EQ(state.portOptions[1].title, "443");
    EXPECT_EQ(state.protocolOptions[1].title, "TCP");
}

// Six answers are cut to the first four in the given order, so index 3 holds "answer 3"; an empty
// list stays empty.
TEST(AgentStatusViewModel, IdleShowsAtMostFourAnswers) {
    std::vector<AgentResolvedPrompt> recent(6);
    for (std::size_t i = 0; i < recent.size(); ++i) recent[i].title = "answer " + std::to_string(i);
    const auto idle = AgentStatusViewModel::idleState("Listening", "<nil>", recent);
    ASSERT_EQ(idle.recent.size(), 4U);
    EXPECT_EQ(idle.recent[3].title, "answer 3");
    EXPECT_TRUE(AgentStatusViewModel::idleState("s", "p", {}).recent.empty());
}

}  // namespace
}  // namespace corvagate
