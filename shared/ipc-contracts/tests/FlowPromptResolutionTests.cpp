/*
 * Checks how an answer to a prompt becomes a decision and, in some cases, a stored rule with an
 * updated snapshot. The helper answer builds the response, and resolve runs it against a snapshot
 * of kA, kB and kC with fixed times, so results can be compared exactly. Other tests cover reading
 * a snapshot envelope and choosing between two copies. The last one passes the updated snapshot
 * through RuleCompiler and RuleEngine, to see that the stored rule decides the same flow when it
 * returns.
 */
#include "ipc-contracts/FlowPromptResolution.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/RuleEngine.hpp"
#include "testing/ManualClock.hpp"

namespace corvagate {
namespace {

// The tests rely on this order: kEarlier and kLater date the competing snapshots, and kResolved,
// later than both, shows when a snapshot has been stamped anew.
const Timestamp kEarlier = *parseIso8601("2026-03-01T08:00:00Z");
const Timestamp kLater = *parseIso8601("2026-03-01T09:00:00Z");
const Timestamp kResolved = *parseIso8601("2026-03-02T10:00:00Z");

// The drop action and session scope differ from the answers that store such a rule below, so a
// verdict that was not copied over would show. The notes are there to prove that the remaining
// fields survive.
Rule ruleWithID(const char* uuid, const char* name, std::int64_t priority = 0) {
    Rule rule;
    rule.id = *Uuid::parse(uuid);
    rule.enabled = true;
    rule.name = name;
    rule.action = RuleAction::drop;
    rule.scope = RuleScope::session;
    rule.priority = priority;
    rule.notes = Text("kept");
    return rule;
}

const Rule kA = ruleWithID("00000000-0000-4000-8000-00000000000A", "A");
const Rule kB = ruleWithID("00000000-0000-4000-8000-00000000000B", "B");
const Rule kC = ruleWithID("00000000-0000-4000-8000-00000000000C", "C");

// The response's persist flag is left at its default, since the scope and persistSessionRules
// decide whether a rule is stored.
FlowPromptResponse answer(RuleAction action, RuleScope scope, std::optional<Rule> suggested = std::nullopt) {
    FlowPromptResponse response;
    response.promptID = testing::makeRequest().id;
    response.action = action;
    response.scope = scope;
    response.suggestedRule = std::move(suggested);
    return response;
}

// Uses the same request and a three-rule snapshot each time; tests that need another request,
// snapshot or origin call FlowPromptResolution::resolve themselves.
FlowPromptResolutionOutcome resolve(const FlowPromptResponse& response, bool persistSessionRules = false) {
    return FlowPromptResolution::resolve(testing::makeCurlRequest(), response,
                                         RuleSnapshotEnvelope{kEarlier, {kA, kB, kC}}, persistSessionRules,
                                         RuleOrigin::promptResolved, kResolved);
}

TEST(RuleSnapshotEnvelope, BothKeysAreRequiredAndOneBadRuleFailsTheWhole) {
    const RuleSnapshotEnvelope envelope{kEarlier, {kA, kB}};
    EXPECT_EQ(decodeJson<RuleSnapshotEnvelope>(encodeJsonCompact(envelope)), envelope);

    // An unknown key at the top level is ignored, so an envelope with additional data still reads
    // as the same value.
    Json withExtra = toJson(envelope);
    withExtra["schema"] = 2;
    EXPECT_EQ(decodeJson<RuleSnapshotEnvelope>(writeJsonCompact(withExtra)), envelope);

    for (const char* key : {"generatedAt", "rules"}) {
        Json missing = toJson(envelope);
        missing.erase(key);
        EXPECT_THROW(decodeJson<RuleSnapshotEnvelope>(writeJsonCompact(missing)), JsonReadError) << key;
    }
    // Just the second rule is damaged. The whole read must fail; skipping the bad rule would
    // quietly return a snapshot with fewer rules than were written.
    Json badRule = toJson(envelope);
    badRule["rules"][1]["action"] = "maybe";
    EXPECT_THROW(decodeJson<RuleSnapshotEnvelope>(writeJsonCompact(badRule)), JsonReadError);
}

TEST(FlowPromptResolution, PreferredSnapshotTakesTheStrictlyNewerVendorCopyElseTheSharedOne) {
    const RuleSnapshotEnvelope oldOne{kEarlier, {kA}};
    const RuleSnapshotEnvelope newOne{kLater, {kB}};
    const RuleSnapshotEnvelope sameTimeVendor{kEarlier, {kC}};
    platform::ManualClock clock(kResolved);

    // The vendor copy is the first argument and the shared one the second. The vendor copy has to
    // be strictly newer to win: with both at kEarlier, the result is the shared copy holding kA
    // and not the vendor's holding kC.
    EXPECT_EQ(FlowPromptResolution::preferredRuleSnapshot(newOne, oldOne, clock), newOne);
    EXPECT_EQ(FlowPromptResolution::preferredRuleSnapshot(oldOne, newOne, clock), newOne);
    EXPECT_EQ(FlowPromptResolution::preferredRuleSnapshot(sameTimeVendor, oldOne, clock), oldOne);
    EXPECT_EQ(FlowPromptResolution::preferredRuleSnapshot(newOne, std::nullopt, clock), newOne);
    EXPECT_EQ(FlowPromptResolution::preferredRuleSnapshot(std::nullopt, oldOne, clock), oldOne);
    // With neither copy present the result is an empty snapshot dated by the clock, which is the
    // reason the function takes one.
    EXPECT_EQ(FlowPromptResolution::preferredRuleSnapshot(std::nullopt, std::nullopt, clock),
              (RuleSnapshotEnvelope{kResolved, {}}));
}

TEST(FlowPromptResolution, ReasonCodesNameActionScopeAndWhetherARuleWasMade) {
    struct ReasonCase {
        FlowPromptResponse response;
        bool persistSessionRules;
        std::string reason;
        FlowDecisionAction action;
    };
    const Rule suggested = ruleWithID("00000000-0000-4000-8000-0000000000D0", "new");
    // A persistent answer with a suggested rule stores it whatever the flag says, a session answer
    // does so when persistSessionRules is true, and a temporary one does not even then. With
    // neither a suggestion nor a selection, a persistent answer stays a mere decision. The ask
    // action appears as "prompt" in the reason code.
    const std::vector<ReasonCase> cases = {
        {answer(RuleAction::allow, RuleScope::session, suggested), false, "prompt_resolved_allow_session_decision",
         FlowDecisionAction::allow},
        {answer(RuleAction::allow, RuleScope::session, suggested), true, "prompt_resolved_allow_session_rule",
         FlowDecisionAction::allow},
        {answer(RuleAction::drop, RuleScope::temporary, suggested), true, "prompt_resolved_drop_temporary_decision",
         FlowDecisionAction::drop},
        {answer(RuleAction::allow, RuleScope::persistent, suggested), false, "prompt_resolved_allow_persistent_rule",
         FlowDecisionAction::allow},
        {answer(RuleAction::allow, RuleScope::persistent), false, "prompt_resolved_allow_persistent_decision",
         FlowDecisionAction::allow},
        {answer(RuleAction::ask, RuleScope::persistent, suggested), false, "prompt_resolved_prompt_persistent_rule",
         FlowDecisionAction::prompt},
    };
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto outcome = resolve(c.response, c.persistSessionRules);
        EXPECT_EQ(outcome.decision.reasonCode, Text(c.reason));
        EXPECT_EQ(outcome.decision.action, c.action);
        EXPECT_EQ(outcome.decision.promptID, testing::makeRequest().id);
        EXPECT_EQ(outcome.decision.latencyMs, 0);
        // The stored rule, the new snapshot and the matched rule id appear together or not at all,
        // so a caller never gets a rule id without a snapshot that goes with it.
        EXPECT_EQ(outcome.updatedSnapshot.has_value(), outcome.persistedRule.has_value());
        EXPECT_EQ(outcome.decision.matchedRuleID,
                  outcome.persistedRule ? std::optional(outcome.persistedRule->id) : std::nullopt);
    }
}

TEST(FlowPromptResolution, PersistedRuleTakesTheAnswersVerdictAndReplacesARuleOfTheSameID) {
    // Shares its id with kB, which is already in the snapshot, to force a replacement.
    Rule suggested = ruleWithID("00000000-0000-4000-8000-00000000000B", "new B");
    // A disabled suggestion stays disabled: storing it does not switch it on.
    suggested.enabled = false;
    FlowPromptResponse response = answer(RuleAction::ask, RuleScope::persistent, suggested);
    response.persist = false;  // the scope decides, not this flag

    const auto outcome = resolve(response);
    ASSERT_TRUE(outcome.persistedRule);
    Rule expected = suggested;
    expected.action = RuleAction::ask;
    expected.scope = RuleScope::persistent;
    expected.origin = RuleOrigin::promptResolved;
    // The suggestion's priority of 0 is stored as 10000; the second half of the test shows that a
    // priority other than 0 is kept.
    expected.priority = 10000;
    EXPECT_EQ(*outcome.persistedRule, expected);
    // The old kB goes and its replacement is added at the end, so {kA, kB, kC} becomes {kA, kC,
    // new B}. Rewriting it in place would give another order and fail here.
    EXPECT_EQ(outcome.updatedSnapshot, (RuleSnapshotEnvelope{kResolved, {kA, kC, expected}}));

    suggested.priority = -5;
    // The origin comes from the argument and overrides the suggestion's own, here with
    // permissiveLearned.
    const auto negative = FlowPromptResolution::resolve(
        testing::makeCurlRequest(), answer(RuleAction::allow, RuleScope::persistent, suggested),
        RuleSnapshotEnvelope{kEarlier, {}}, false, RuleOrigin::permissiveLearned, kResolved);
    ASSERT_TRUE(negative.persistedRule);
    EXPECT_EQ(negative.persistedRule->priority, -5);
    EXPECT_EQ(negative.persistedRule->origin, RuleOrigin::permissiveLearned);
}

TEST(FlowPromptResolution, WithoutASuggestedRuleTheSelectionBuildsOne) {
    const FlowPromptRequest request = testing::makeCurlRequest();
    FlowPromptResponse response = answer(RuleAction::drop, RuleScope::persistent);
    // With no suggestedRule in the response, this selection and the request are all the rule can
    // be built from.
    response.ruleSelection = FlowPromptRuleBuilder::defaultSelection(request);

    const auto outcome = resolve(response);
    ASSERT_TRUE(outcome.persistedRule);
    EXPECT_EQ(outcome.persistedRule->action, RuleAction::drop);
    EXPECT_EQ(outcome.persistedRule->origin, RuleOrigin::promptResolved);
    EXPECT_EQ(outcome.persistedRule->priority, 10000);
    EXPECT_FALSE(outcome.persistedRule->subject.empty());
    // The built rule has a new id that matches none of the three existing ones, so it is appended:
    // 3 + 1 = 4.
    EXPECT_EQ(outcome.updatedSnapshot->rules.size(), 4u);
    EXPECT_EQ(outcome.updatedSnapshot->rules.back(), *outcome.persistedRule);
}

// What "allow always" stores must decide the very flow it was asked about when that flow comes
// again, whether the process has its own tag, only an ancestor's (a program started from a shell),
// or none; and so must the rule permissive learning makes from the default shape.
TEST(FlowPromptResolution, TheRuleAnAnswerMakesDecidesTheSameFlowAgain) {
    struct Case {
        const char* label;
        std::set<ProcessTag> ownTags;
        std::set<ProcessTag> ancestorTags;
    };
    const Case cases[] = {
        {"own tag", {ProcessTag::git}, {ProcessTag::shell}},
        {"only an ancestor's tag", {}, {ProcessTag::shell}},
        {"no tag", {}, {}},
    };
    for (const Case& c : cases) {
        FlowPromptRequest request = testing::makeCurlRequest("api.vendor.test", 443, std::nullopt);
        // The node and ancestors are replaced so that tags come from the case alone. The second
        // ancestor has no tags in any case.
        request.context.matchedProcessNode = testing::makeNode("/usr/bin/curl", std::nullopt, c.ownTags);
        request.context.ancestorChain = {testing::makeAncestor(c.ancestorTags), testing::makeAncestor({})};
        FlowPromptResponse learned = answer(RuleAction::allow, RuleScope::persistent);
        learned.ruleSelection = FlowPromptRuleBuilder::defaultSelection(request);
        // Both ways of producing a rule are tried: the preset behind "allow always", and a bare
        // answer carrying the default selection.
        const std::pair<const char*, FlowPromptResponse> answers[] = {
            {"allow always", makeResponse(FlowPromptAutomationPreset::allowPermanent, request)},
            {"permissive learning", learned},
        };
        for (const auto& [how, response] : answers) {
            SCOPED_TRACE(std::string(c.label) + ", " + how);
            // Starting from an empty snapshot leaves the new rule as the only one that can match
            // below.
            const auto outcome = FlowPromptResolution::resolve(request, response, RuleSnapshotEnvelope{kEarlier, {}},
                                                               true, RuleOrigin::promptResolved, kResolved);
            ASSERT_TRUE(outcome.updatedSnapshot);
            const FlowDecision again = RuleEngine().evaluate(
                request.context, RuleCompiler::compile(outcome.updatedSnapshot->rules), UnknownTrafficMode::alerting);
            EXPECT_EQ(again.action, FlowDecisionAction::allow);
            // The action alone could also come from the handling of unknown traffic; the matching
            // id proves that the stored rule made the decision.
            EXPECT_EQ(again.matchedRuleID, outcome.persistedRule->id) << again.reasonCode.str();
        }
    }
}

}  // namespace
}  // namespace corvagate
