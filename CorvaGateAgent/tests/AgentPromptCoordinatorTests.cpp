/*
 * Drives the prompt coordinator through a harness with its own clock, defaults, log and executor,
 * and checks what a prompt leaves behind on its way from arrival to answer. A received request
 * becomes a session shaped by the remembered choice and the saved rules, waits in the queue or is
 * answered or refused at once, and ends in a reply, a recent entry and sometimes a log line and a
 * newly remembered choice. Coordinator calls go through onMain because debug builds stop when they
 * run elsewhere. The order of these effects is part of what is tested, so several tests record
 * events from inside the reply or a subscription.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentTestSupport.hpp"
#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"

namespace corvagate {
namespace {

using P = AgentPromptDecisionPreset;
using testing::CoordinatorHarness;
using testing::makeBareRequest;
using testing::makeRequest;
using testing::ReplyRecord;
using testing::uuidNumber;

// Stores the choice as JSON bytes, the form the coordinator reads back; the same key holding text
// counts as no choice. Call it before the session is made, since a session takes the remembered
// values when it is created.
void remember(CoordinatorHarness& harness, const StoredPromptPreference& preference) {
    const std::string encoded = encodeJsonCompact(preference);
    harness.defaults.setData(StoredPromptPreference::userDefaultsKey, Bytes(encoded.begin(), encoded.end()));
}

// Reads the store directly rather than asking the coordinator, so a test sees what was really
// written. Empty when nothing is stored under the key.
std::optional<StoredPromptPreference> remembered(const CoordinatorHarness& harness) {
    const auto data = harness.defaults.data(StoredPromptPreference::userDefaultsKey);
    if (!data) return std::nullopt;
    return decodeJson<StoredPromptPreference>(std::string(data->begin(), data->end()));
}

// Makes the session without queueing it, so tests of the starting shape need no reply handler and
// leave the queue alone.
AgentPromptSession sessionFor(CoordinatorHarness& harness, const FlowPromptRequest& request) {
    return harness.onMain([&] { return harness.get().makePromptSession(request); });
}

// --- Sessions ---

TEST(AgentPromptCoordinator, NewSessionStartsFromTheDefaultShapeWithoutARememberedChoice) {
    CoordinatorHarness harness;
    harness.defaults.setString(StoredPromptPreference::userDefaultsKey, "{}");  // text is not the stored data
    const FlowPromptRequest request = makeRequest(1);
    const AgentPromptSession session = sessionFor(harness, request);
    EXPECT_EQ(session.request, request);
    EXPECT_EQ(session.receivedAt, harness.clock.now());
    EXPECT_EQ(session.selectedPreset, P::allowOnce);
    EXPECT_EQ(session.rememberedPreset, std::nullopt);
    EXPECT_EQ(session.ruleSelection, FlowPromptRuleBuilder::defaultSelection(request));
    EXPECT_EQ(session.signerChangeCandidate, std::nullopt);
    EXPECT_FALSE(session.reuseExistingSignerRule);

    // A remembered value without a required key counts as none.
    Json partial = toJson(StoredPromptPreference{P::blockPermanent});
    // The preset in this value is still readable, yet the expectations below want allowOnce and
    // not blockPermanent: an incomplete value is dropped as a whole, not merged with defaults.
    partial.erase("includeProtocol");
    const std::string text = writeJsonCompact(partial);
    harness.defaults.setData(StoredPromptPreference::userDefaultsKey, Bytes(text.begin(), text.end()));
    const AgentPromptSession again = sessionFor(harness, request);
    EXPECT_EQ(again.selectedPreset, P::allowOnce);
    EXPECT_EQ(again.rememberedPreset, std::nullopt);
    EXPECT_EQ(again.ruleSelection, FlowPromptRuleBuilder::defaultSelection(request));
}

// The remembered choice acts as a mask over what the request offers: a remembered false switches a
// part off, while a remembered true cannot add a part the request lacks. The host mode is the
// exception and is taken over as it was.
TEST(AgentPromptCoordinator, RememberedChoiceOnlySwitchesOffAndCarriesTheHostMode) {
    using M = FlowPromptHostMatchMode;
    CoordinatorHarness harness;
    // The pattern is stored with a star, "*.vendor.test", and is expected in the session as
    // ".vendor.test", the suffix form that rule destinations use.
    remember(harness, {P::blockSession, false, true, true, M::suffix, Text("*.vendor.test"), true, true});
    FlowPromptRequest request = makeRequest(1, "cdn.vendor.test", 8443);
    const AgentPromptSession session = sessionFor(harness, request);
    EXPECT_EQ(session.selectedPreset, P::blockSession);
    EXPECT_EQ(session.rememberedPreset, P::blockSession);
    // The exact process (and with it the signer) remembered off; ancestor and tag remembered on but
    // not offered by this request; the suffix pattern carried over.
    EXPECT_EQ(session.ruleSelection,
              (FlowPromptRuleSelection{false, false, false, false, M::suffix, Text(".vendor.test"), true, true}));

    // Remembered on, but the new flow has no matched process: both stay off. The exact mode takes
    // the new host, or nothing without one.
    remember(harness, {P::allowPermanent, true, false, false, M::exact, Text("old.test"), true, true});
    // The mode stays exact but its pattern must be empty: keeping "old.test" would tie the new
    // prompt's rule to a host from an earlier one.
    FlowPromptRequest bare = makeBareRequest(2);
    const AgentPromptSession noProcess = sessionFor(harness, bare);
    EXPECT_FALSE(noProcess.ruleSelection.includeExactProcess);
    EXPECT_FALSE(noProcess.ruleSelection.includeSigner);
    EXPECT_EQ(noProcess.ruleSelection.hostMatchMode, M::exact);
    EXPECT_EQ(noProcess.ruleSelection.hostPatternOverride, std::nullopt);
    // The same remembered choice with a process present. The stored choice has no signer switch of
    // its own, so the signer comes on together with the exact process, and "new.test" takes the
    // place of "old.test".
    const AgentPromptSession signedProcess = sessionFor(harness, makeRequest(3, "new.test"));
    EXPECT_TRUE(signedProcess.ruleSelection.includeExactProcess);
    EXPECT_TRUE(signedProcess.ruleSelection.includeSigner);
    EXPECT_EQ(signedProcess.ruleSelection.hostPatternOverride, std::optional<Text>("new.test"));
}

// Name and priority are set to values that are easy to recognise, so a rule that reuses this one
// can be told from a newly built one. The rule is disabled, and the test below still expects it to
// be offered.
Rule savedCurlRule(const Uuid& id, const std::string& signer) {
    Rule rule;
    rule.id = id;
    rule.name = Text("Saved curl");
    rule.enabled = false;
    rule.priority = 77;
    rule.action = RuleAction::allow;
    rule.scope = RuleScope::persistent;
    rule.subject = {RuleSubject::exactExecutable("/usr/bin/curl"), RuleSubject::signingID(Text(signer))};
    return rule;
}

TEST(AgentPromptCoordinator, SignerChangeOffersTheSavedRuleForReuse) {
    CoordinatorHarness harness;
    // Both saved rules name the same executable. Rule 901 already carries the signer the request
    // has, so the candidate must be 900, whose signer differs, even though 901 comes first in the
    // snapshot.
    const Rule saved = savedCurlRule(uuidNumber(900), "com.example.old-curl");
    RuleSnapshotStore(harness.ruleSnapshotPath())
        .save({harness.clock.now(), {savedCurlRule(uuidNumber(901), "com.example.curl"), saved}});
    // A permanent choice is remembered because a one-time answer yields no rule, and suggestedRule
    // would then have nothing to show. With host, port and protocol off, the subject is the part
    // of interest.
    remember(harness,
             {P::allowPermanent, true, false, false, FlowPromptHostMatchMode::none, std::nullopt, false, false});

    AgentPromptSession session = sessionFor(harness, makeRequest(1));
    ASSERT_TRUE(session.signerChangeCandidate);
    EXPECT_EQ(session.signerChangeCandidate->existingRuleID, saved.id);
    EXPECT_EQ(session.signerReuseTemplateRule, saved);
    EXPECT_TRUE(session.reuseExistingSignerRule);

    // Reuse keeps the saved rule's id, name and priority and changes its signer:
    // "com.example.old-curl" becomes "com.example.curl", while the executable path stays.
    auto rule = session.suggestedRule();
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->id, saved.id);
    EXPECT_EQ(rule->name, saved.name);
    EXPECT_EQ(rule->priority, 77);
    EXPECT_EQ(rule->subject, (std::vector<RuleSubject>{RuleSubject::exactExecutable("/usr/bin/curl"),
                                                       RuleSubject::signingID("com.example.curl")}));

    // With reuse declined the session builds a rule of its own under a new id, marked as coming
    // from a prompt, so the saved rule 900 is not taken over.
    session.reuseExistingSignerRule = false;
    rule = session.suggestedRule();
    ASSERT_TRUE(rule);
    EXPECT_NE(rule->id, saved.id);
    EXPECT_EQ(rule->origin, RuleOrigin::promptResolved);

    // A snapshot that cannot be read offers nothing.
    std::ofstream(harness.ruleSnapshotPath(), std::ios::trunc) << "{ not json";
    // The same coordinator found a candidate just before, so this also shows that rules read
    // earlier are not carried over once the file has become unreadable. The session itself is
    // still made.
    const AgentPromptSession unreadable = sessionFor(harness, makeRequest(2));
    EXPECT_EQ(unreadable.signerChangeCandidate, std::nullopt);
    EXPECT_FALSE(unreadable.reuseExistingSignerRule);
}

// --- Queue ---

TEST(AgentPromptCoordinator, PromptsQueueInArrivalOrderUnlessTheFocusMatches) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<int> expectedOrder;
    };
    // In the second case prompt 1 queues, 2 matches and goes in front of it, then 3 goes in front
    // of both, giving 3, 2, 1; the capitals in the focus do not matter. With port 8443 added,
    // prompt 2 on port 443 no longer matches and stays behind 1, so only 3 moves: 3, 1, 2.
    const std::vector<Case> cases = {
        {{}, {1, 2, 3}},
        // A focus without an answer puts matching prompts first (the later one first) and waits.
        {{{"CORVAGATE_AUTOMATION_RULE_HOST", "Focus.Test"}}, {3, 2, 1}},
        {{{"CORVAGATE_AUTOMATION_RULE_HOST", "focus.test"}, {"CORVAGATE_AUTOMATION_RULE_PORT", "8443"}}, {3, 1, 2}},
        // A directive whose focus does not match queues like any other prompt.
        {{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"}, {"CORVAGATE_AUTOMATION_RULE_HOST", "other.test"}},
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // The environment is handed over at construction, so each case needs a harness of its own.
        CoordinatorHarness harness(c.environment);
        std::vector<ReplyRecord> replies;
        harness.receive(makeRequest(1, "plain.test"), replies);
        harness.receive(makeRequest(2, "focus.test", 443), replies);
        harness.receive(makeRequest(3, "focus.test", 8443), replies);
        std::vector<Uuid> expected;
        for (int n : c.expectedOrder) expected.push_back(uuidNumber(n));
        EXPECT_EQ(harness.queuedIDs(), expected);
        // Holds for the last case too: a directive whose focus is on another host must not answer
        // a prompt.
        EXPECT_TRUE(replies.empty());
    }

    CoordinatorHarness focused(testing::Environment{{"CORVAGATE_AUTOMATION_RULE_HOST", "focus.test"}});
    std::vector<ReplyRecord> replies;
    focused.receive(makeRequest(2, "focus.test"), replies);
    // The move to the front is logged before the queueing, and it is logged even though the queue
    // was empty and there was nothing to overtake.
    EXPECT_EQ(focused.logMessages(),
              (std::vector<std::string>{"Prioritized automation-focused prompt " + uuidNumber(2).string() +
                                            " for focus.test at the front of the queue.",
                                        "Queued prompt " + uuidNumber(2).string() + " for focus.test."}));
}

// The directive names no host or port here, so nothing narrows it and the request is answered
// inside receive.
TEST(AgentPromptCoordinator, ApplicableDirectiveAnswersAtOnceWithoutQueueing) {
    CoordinatorHarness harness(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-permanent"}});
    std::vector<ReplyRecord> replies;
    const FlowPromptRequest request = makeRequest(1);
    harness.receive(request, replies);

    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, std::nullopt);
    ASSERT_TRUE(replies[0].response);
    EXPECT_EQ(replies[0].response->action, RuleAction::drop);
    EXPECT_EQ(replies[0].response->scope, RuleScope::persistent);
    // No one had a chance to edit the session, so the answer carries the default selection for the
    // request.
    EXPECT_EQ(replies[0].response->ruleSelection, FlowPromptRuleBuilder::defaultSelection(request));
    EXPECT_TRUE(harness.queuedIDs().empty());
    const auto recent = harness.onMain([&] { return harness.get().recentResponses().value(); });
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].title, "Auto-resolved api.vendor.test");
    EXPECT_EQ(recent[0].detail, "drop persistent for api.vendor.test");
    // The whole log is compared, so a "Queued prompt" line would fail the test: the prompt must
    // not pass through the queue even briefly.
    EXPECT_EQ(harness.logMessages(), std::vector<std::string>{"Auto-resolved prompt " + request.id.string() +
                                                              " using preset block-permanent."});
    // An automated answer is not a user's choice, and storing it would change how the next prompt
    // in the window starts out.
    EXPECT_EQ(remembered(harness), std::nullopt);
}

// --- Answers ---

TEST(AgentPromptCoordinator, ResolvingAnswersOnceRemembersAndRecords) {
    CoordinatorHarness harness;
    std::vector<ReplyRecord> replies;
    harness.receive(makeRequest(1), replies);
    harness.receive(makeRequest(2), replies);
    auto& coordinator = harness.get();

    std::vector<std::size_t> queueSizesSeenByReply;
    std::vector<std::size_t> recentSizesSeenByReply;
    harness.onMain([&] {
        // The published queue gives a copy. Changes to it count once updatePromptSession writes
        // them back, which must happen before the prompt is resolved.
        AgentPromptSession edited = coordinator.activePrompts().value()[0];
        edited.ruleSelection.hostMatchMode = FlowPromptHostMatchMode::suffix;
        edited.ruleSelection.hostPatternOverride = Text(".vendor.test");
        coordinator.updatePromptSession(edited);
        // Prompt 3 has to arrive before prompt 1 is resolved. Its session takes the remembered
        // preset when it is made, so arriving later it would start from allowPermanent instead of
        // allowOnce. When its reply runs, 1 and 3 have left the queue and 2 remains, hence size 1;
        // the recent list holds the answer to 1, hence size 1 again.
        coordinator.receivePrompt(makeRequest(3), [&](std::optional<FlowPromptResponse> response, auto) {
            queueSizesSeenByReply.push_back(coordinator.activePrompts().value().size());
            recentSizesSeenByReply.push_back(coordinator.recentResponses().value().size());
            replies.push_back({response, std::nullopt});
        });
        // A preset passed here is the answer; the call for prompt 3 passes none and falls back to
        // the preset selected in its session.
        coordinator.resolvePrompt(uuidNumber(1), P::allowPermanent);
        coordinator.resolvePrompt(uuidNumber(3));
        coordinator.resolvePrompt(uuidNumber(1));  // no longer queued: nothing
        coordinator.cancelPrompt(uuidNumber(1));
        coordinator.resolvePrompt(uuidNumber(1), P::blockOnce);
    });

    // Five calls give two replies, because the last three name a prompt that is already answered.
    // A second reply to the same request would break the one answer its sender waits for.
    ASSERT_EQ(replies.size(), 2u);
    const FlowPromptResponse& first = *replies[0].response;
    EXPECT_EQ(first.promptID, uuidNumber(1));
    EXPECT_EQ(first.action, RuleAction::allow);
    EXPECT_EQ(first.scope, RuleScope::persistent);
    EXPECT_TRUE(first.persist);
    ASSERT_TRUE(first.suggestedRule);
    // The edited suffix appears in the rule in place of the full host name, next to the port and
    // protocol of the flow.
    EXPECT_EQ(
        first.suggestedRule->destination,
        (std::vector<RuleDestination>{RuleDestination::hostnameSuffix(".vendor.test"), RuleDestination::portExact(443),
                                      RuleDestination::transportProtocol(TransportProtocol::tcp)}));
    // The reply runs after the session left the queue and before its recent entry is added.
    EXPECT_EQ(queueSizesSeenByReply, std::vector<std::size_t>{1});
    EXPECT_EQ(recentSizesSeenByReply, std::vector<std::size_t>{1});
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{uuidNumber(2)});

    // The second answer (allowOnce, the default) is the one remembered, without the signer switch.
    const auto stored = remembered(harness);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->preset, P::allowOnce);
    EXPECT_TRUE(stored->includeExactProcess);
    EXPECT_EQ(stored->hostMatchMode, FlowPromptHostMatchMode::exact);
    EXPECT_EQ(harness.logMessages().back(), "Resolved prompt " + uuidNumber(3).string() + " as allowOnce.");

    const auto recent = harness.onMain([&] { return coordinator.recentResponses().value(); });
    // Newest first: prompt 3 was resolved last and stands at index 0. The preset allowOnce shows
    // up here as "allow temporary", its action and scope.
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0],
              (AgentResolvedPrompt{uuidNumber(3), "Resolved api.vendor.test", "allow temporary for api.vendor.test",
                                   "at " + formatIso8601(harness.clock.now())}));
    EXPECT_EQ(recent[1].detail, "allow persistent for api.vendor.test");
}

// A prompt whose host came with capitals (a peer's request, a preview) is answered with a rule that
// names the host in lower case, as names are learned, for the flow's host and for the window's choice
// of its domain alike: written as it came, the rule would match no flow.
TEST(AgentPromptCoordinator, ARuleForAHostWithCapitalsNamesItInLowerCase) {
    CoordinatorHarness harness;
    std::vector<ReplyRecord> replies;
    harness.receive(makeRequest(1, "Real.Example.NET"), replies);
    harness.receive(makeRequest(2, "Real.Example.NET"), replies);
    auto& coordinator = harness.get();
    harness.onMain([&] {
        // Index 1 is prompt 2, as the queue is in arrival order; this holds only while prompt 1 is
        // still queued, so the edit comes before both answers.
        AgentPromptSession domain = coordinator.activePrompts().value()[1];
        domain.ruleSelection.hostMatchMode = FlowPromptHostMatchMode::suffix;
        domain.ruleSelection.hostPatternOverride = Text(".Example.NET");  // "*.Example.NET" in the window
        coordinator.updatePromptSession(domain);
        coordinator.resolvePrompt(uuidNumber(1), P::allowPermanent);
        coordinator.resolvePrompt(uuidNumber(2), P::allowPermanent);
    });

    ASSERT_EQ(replies.size(), 2u);
    std::vector<RuleDestination> hosts;
    for (const ReplyRecord& reply : replies) {
        // Both answers are permanent, so a rule is expected in each; the assertion guards the
        // dereferences that follow.
        ASSERT_TRUE(reply.response && reply.response->suggestedRule);
        // The host comes first among a rule's destinations, before port and protocol, so front()
        // is the one to compare.
        hosts.push_back(reply.response->suggestedRule->destination.front());
    }
    // "Real.Example.NET" becomes the exact name "real.example.net", and the edited ".Example.NET"
    // becomes the suffix ".example.net": lowering applies to the request's host and to a pattern
    // set in the session.
    EXPECT_EQ(hosts, (std::vector<RuleDestination>{RuleDestination::hostnameExact("real.example.net"),
                                                   RuleDestination::hostnameSuffix(".example.net")}));
}

TEST(AgentPromptCoordinator, CancelAnswersBlockOnceAndKeepsTheRememberedChoice) {
    CoordinatorHarness harness;
    // The remembered preset is allowSession, so the session starts from an allow. Cancelling must
    // still drop, which shows that it ignores the selected preset.
    const StoredPromptPreference before{P::allowSession, true, true, true, FlowPromptHostMatchMode::exact,
                                        std::nullopt,    true, true};
    remember(harness, before);
    std::vector<ReplyRecord> replies;
    harness.receive(makeRequest(1), replies);
    // Counted after the prompt has arrived, since queueing writes a line of its own; any growth
    // from here on would come from the cancel.
    const std::size_t logLines = harness.log->records().size();
    harness.onMain([&] { harness.get().cancelPrompt(uuidNumber(1)); });

    ASSERT_EQ(replies.size(), 1u);
    // The whole response is compared: a temporary drop that is not persisted and carries neither a
    // selection nor a rule, so nothing outlasts this one flow.
    EXPECT_EQ(replies[0].response, (FlowPromptResponse{uuidNumber(1), RuleAction::drop, RuleScope::temporary, false,
                                                       std::nullopt, std::nullopt}));
    EXPECT_EQ(replies[0].error, std::nullopt);
    EXPECT_EQ(remembered(harness), before);
    EXPECT_EQ(harness.log->records().size(), logLines);
    EXPECT_TRUE(harness.queuedIDs().empty());
}

TEST(AgentPromptCoordinator, CancelAllEmptiesTheQueueFirstAndAnswersInQueueOrder) {
    CoordinatorHarness harness;
    auto& coordinator = harness.get();
    std::vector<std::string> events;
    auto token = harness.onMain([&] {
        return coordinator.activePrompts().subscribe([&](const std::vector<AgentPromptSession>& queue) {
            events.push_back("queue " + std::to_string(queue.size()));
        });
    });
    // With nothing queued, cancelling all publishes no new queue value and writes no log line. The
    // empty event list also shows that subscribing does not deliver the current value.
    harness.onMain([&] { coordinator.cancelAllPrompts(); });
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(harness.log->records().empty());

    harness.onMain([&] {
        for (int n : {1, 2, 3}) {
            // The event text ends in 1 or 0 for a suggested rule being present or not, so "reply 1
            // drop 0" is a drop without a rule.
            coordinator.receivePrompt(makeRequest(n, "host" + std::to_string(n) + ".test"),
                                      [&, n](std::optional<FlowPromptResponse> response, auto) {
                                          events.push_back("reply " + std::to_string(n) + " " +
                                                           std::string(rawValue(response->action)) + " " +
                                                           std::to_string(response->suggestedRule.has_value()));
                                      });
        }
        // The three arrivals have published the queue and written log lines; both records are
        // emptied so that what follows comes from cancelAllPrompts alone.
        events.clear();
        harness.log->clear();
        coordinator.cancelAllPrompts();
    });
    // One queue event, not three: the queue is emptied in a single step and published before the
    // first reply runs, so a reply handler that looks at it finds no prompt that is about to be
    // cancelled.
    EXPECT_EQ(events, (std::vector<std::string>{"queue 0", "reply 1 drop 0", "reply 2 drop 0", "reply 3 drop 0"}));
    const auto recent = harness.onMain([&] { return coordinator.recentResponses().value(); });
    // Answers go out from 1 to 3 and the newest entry stands first, so host3 is at the top.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].title, "Resolved host3.test");
    EXPECT_EQ(recent[2].title, "Resolved host1.test");
    EXPECT_EQ(harness.logMessages(),
              std::vector<std::string>{"Cancelled all queued prompts without persisting new rules."});
}

TEST(AgentPromptCoordinator, RecentAnswersKeepTheNewestSix) {
    CoordinatorHarness harness;
    auto& coordinator = harness.get();
    harness.onMain([&] {
        // Seven entries go into a list that holds six, so h1 falls out and h2 becomes the oldest.
        // The response is made from a request with the default host, while the entries show h1 to
        // h7: the name comes from the request passed alongside it.
        for (int n = 1; n <= 7; ++n) {
            coordinator.recordAutomatedResolution(
                makeRequest(n, "h" + std::to_string(n) + ".test"),
                AgentPromptCoordinator::makeResponse(makeRequest(n), P::blockSession, {}, std::nullopt));
        }
    });
    const auto recent = harness.onMain([&] { return coordinator.recentResponses().value(); });
    ASSERT_EQ(recent.size(), 6u);
    EXPECT_EQ(recent.front().title, "Auto-resolved h7.test");
    EXPECT_EQ(recent.back().title, "Auto-resolved h2.test");
    EXPECT_EQ(recent.front().detail, "drop session for h7.test");
}

TEST(AgentPromptCoordinator, RecentAnswerTimeIsATimeOfDayWithoutDate) {
    CoordinatorHarness harness;
    // Without the harness's formatter the entry's time comes from the coordinator's own
    // formatting. It is cleared before the harness is asked for the coordinator.
    harness.timestampFormatter = nullptr;
    auto& coordinator = harness.get();
    const std::string time = harness.onMain([&] {
        coordinator.recordAutomatedResolution(
            makeRequest(1), AgentPromptCoordinator::makeResponse(makeRequest(1), P::allowOnce, {}, std::nullopt));
        return coordinator.recentResponses().value().at(0).resolvedAt;
    });
    // A colon stands for a time of day, since the exact text may depend on the locale. The year
    // looked for in the next check must be the one the harness clock is set to, or that check
    // proves nothing.
    EXPECT_NE(time.find(':'), std::string::npos) << time;
    EXPECT_EQ(time.find("2026"), std::string::npos) << time;
}

TEST(AgentPromptCoordinator, RequestWithoutHostIsNamedByItsFallbacks) {
    CoordinatorHarness harness;
    std::vector<ReplyRecord> replies;
    FlowPromptRequest request = makeBareRequest(1);
    request.context.flow.remoteEndpoint = NetworkEndpoint{Text("10.0.0.1"), 443};  // not used for naming
    harness.receive(request, replies);
    harness.onMain([&] { harness.get().resolvePrompt(request.id); });
    // The log and the recent list have different fallback names, "<unknown>" here and
    // "unknown-host" below. The remote address appears in neither.
    EXPECT_EQ(harness.logMessages().front(), "Queued prompt " + request.id.string() + " for <unknown>.");
    const auto recent = harness.onMain([&] { return harness.get().recentResponses().value(); });
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].title, "Resolved unknown-host");
    EXPECT_EQ(recent[0].detail, "allow temporary for unknown-host");
}

TEST(AgentPromptCoordinator, SummaryAndSymbolFollowTheQueue) {
    CoordinatorHarness harness;
    auto& coordinator = harness.get();
    std::vector<ReplyRecord> replies;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"No active prompts", "shield"},
        {"1 prompt awaiting a decision", "shield.lefthalf.filled"},
        {"2 prompts awaiting a decision", "shield.lefthalf.filled"},
        {"3 prompts awaiting a decision", "shield.lefthalf.filled"},
    };
    // The loop index equals the number of queued prompts: pass 0 adds none, and later passes add
    // one before looking. The text is singular at exactly 1, and the symbol changes between 0 and
    // 1 but not after that.
    for (int n = 0; n < 4; ++n) {
        if (n > 0) harness.receive(makeRequest(n), replies);
        EXPECT_EQ(
            harness.onMain([&] { return std::make_pair(coordinator.statusSummary(), coordinator.menuBarSymbol()); }),
            expected[static_cast<std::size_t>(n)]);
    }
    harness.onMain([&] { coordinator.cancelAllPrompts(); });
    EXPECT_EQ(harness.onMain([&] { return coordinator.menuBarSymbol(); }), "shield");
}

TEST(AgentPromptCoordinator, ResponseCarriesTheGivenRuleOrBuildsOne) {
    const FlowPromptRequest request = makeRequest(1);
    const FlowPromptRuleSelection selection = FlowPromptRuleBuilder::defaultSelection(request);
    // This rule has little more than a name and does not fit the request, so finding it unchanged
    // in the response proves that a given rule is passed through and not rebuilt or completed.
    Rule given;
    given.name = Text("given");
    const auto withRule = AgentPromptCoordinator::makeResponse(request, P::blockSession, selection, given);
    EXPECT_EQ(withRule.suggestedRule, given);
    EXPECT_EQ(withRule.ruleSelection, selection);
    // A session answer may carry a rule and still not ask for it to be persisted; of the presets
    // tried here, the permanent one sets that flag.
    EXPECT_FALSE(withRule.persist);

    const auto built = AgentPromptCoordinator::makeResponse(request, P::allowPermanent, selection, std::nullopt);
    ASSERT_TRUE(built.suggestedRule);
    EXPECT_EQ(built.suggestedRule->scope, RuleScope::persistent);
    EXPECT_TRUE(built.persist);

    // A one-time answer drops the selection that was passed in and builds no rule, so the receiver
    // has nothing it could keep beyond this flow.
    const auto once = AgentPromptCoordinator::makeResponse(request, P::allowOnce, selection, std::nullopt);
    EXPECT_EQ(once.ruleSelection, std::nullopt);
    EXPECT_EQ(once.suggestedRule, std::nullopt);
}

TEST(AgentPromptCoordinator, StatusTextsAndWindowFlagArePublished) {
    CoordinatorHarness harness;
    // With no home directory the endpoint path must still come out, in the harness's container
    // directory.
    harness.process.setHomeDirectory(std::nullopt);
    auto& coordinator = harness.get();
    std::vector<std::string> statuses;
    harness.onMain([&] {
        EXPECT_EQ(coordinator.listenerStatus().value(), "Starting prompt bridge...");
        EXPECT_EQ(coordinator.endpointPath().value(),
                  (harness.directory.path() / "container" / "CorvaGatePromptAgent.endpoint").string());
        // The subscriber is told of changes and not of the present value, so "Starting prompt
        // bridge..." is missing from the statuses collected.
        auto token = coordinator.listenerStatus().subscribe([&](const std::string& s) { statuses.push_back(s); });
        coordinator.updateListenerStatus("Prompt bridge ready.");
        coordinator.setPromptWindowVisible(true);
        EXPECT_TRUE(coordinator.promptWindowVisible().value());
    });
    EXPECT_EQ(statuses, std::vector<std::string>{"Prompt bridge ready."});
}

// --- Mended cases ---

TEST(AgentPromptCoordinator, SecondDeliveryOfAQueuedIdIsRefusedAndTheFirstStays) {
    CoordinatorHarness harness;
    // The two deliveries share an id but have separate reply lists, which shows which sender gets
    // which answer.
    std::vector<ReplyRecord> first;
    std::vector<ReplyRecord> second;
    harness.receive(makeRequest(1, "first.test"), first);
    harness.receive(makeRequest(1, "second.test"), second);

    // The refusal arrives at once as an error without a response. Sessions are looked up by id
    // when answered, so two with the same id could not be told apart.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].response, std::nullopt);
    EXPECT_EQ(second[0].error, std::string(AgentPromptCoordinator::duplicatePromptError));
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{uuidNumber(1)});
    EXPECT_EQ(harness.logMessages().back(), "Refused prompt " + uuidNumber(1).string() +
                                                " for second.test: a prompt with this identifier is already queued.");

    harness.onMain([&] { harness.get().resolvePrompt(uuidNumber(1)); });
    ASSERT_EQ(first.size(), 1u);  // the first reply is the one answered
    EXPECT_TRUE(first[0].response);
    // Still one: resolving the id answers the first sender and does not reach the refused one
    // again.
    EXPECT_EQ(second.size(), 1u);
    EXPECT_TRUE(harness.queuedIDs().empty());
}

TEST(AgentPromptCoordinator, FullQueueRefusesNewPromptsAtOnce) {
    CoordinatorHarness harness;
    std::vector<ReplyRecord> replies;
    // Ids 1 up to the limit of 256 fill the queue exactly; 1000 and 1001 lie outside that range,
    // so the duplicate check cannot be what refuses them.
    for (int n = 1; n <= static_cast<int>(AgentPromptCoordinator::maximumQueuedPrompts); ++n) {
        harness.receive(makeRequest(n), replies);
    }
    harness.receive(makeRequest(1000, "late.test"), replies);
    // The single reply is the refusal of the newcomer: no waiting prompt is pushed out or answered
    // to make room.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, std::string(AgentPromptCoordinator::queueFullError));
    EXPECT_EQ(harness.queuedIDs().size(), AgentPromptCoordinator::maximumQueuedPrompts);
    EXPECT_EQ(harness.logMessages().back(),
              "Refused prompt " + uuidNumber(1000).string() + " for late.test: the queue already holds 256 prompts.");

    // Room again once one is answered.
    harness.onMain([&] { harness.get().cancelPrompt(uuidNumber(1)); });
    harness.receive(makeRequest(1001), replies);
    // The freed place was at the front, but the new prompt joins at the end, behind those that
    // have waited longer.
    EXPECT_EQ(harness.queuedIDs().back(), uuidNumber(1001));
}

#ifndef NDEBUG
TEST(AgentPromptCoordinatorDeathTest, OperationsOffTheMainExecutorStop) {
    // The harness runs its executor on another thread, and forking a process with several threads
    // can hang the child. This style starts the test program afresh for each death check instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CoordinatorHarness harness;
    auto& coordinator = harness.get();
    EXPECT_DEATH(coordinator.cancelAllPrompts(), "must run on its executor");
    // Reading the queue is checked just like changing it, since a read from another thread could
    // meet a change halfway. Asking the harness for the coordinator is allowed from this thread;
    // the operations on it are not.
    EXPECT_DEATH((void)coordinator.activePrompts(), "must run on its executor");
}
#endif

}  // namespace
}  // namespace corvagate
