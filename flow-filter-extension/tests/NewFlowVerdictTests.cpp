/*
 * Sends flows through a provider on the scripted host and checks the verdict, the matched rule,
 * the decision source, the recorded events and the log line that come of them. A test stores rules
 * or a process graph, sets the vendor configuration, starts the provider and feeds flows; rules
 * and configuration may also change after the start. Verdicts return at once while the events wait
 * on storeQueue, so that queue has to run before the event store is read. Whatever environment()
 * copies, such as ruleEvaluator and featureFlags, must be set before start().
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow-filter-extension/tests/FlowFilterProviderTestFixture.hpp"
#include "flow-filter-extension/tests/YoungProcessTree.hpp"
#include "platform/base/BufferedLogSink.hpp"
#include "platform/netfilter/DnsAnswerCache.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "rules/rule-engine/RuleEngine.hpp"
#include "testing/DnsTestPackets.hpp"
#include "testing/RootOwnedDirectory.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using VerdictKind = platform::NetworkFilterNewFlowVerdict::Kind;

// The origin decides how a match is reported: with the reason matched_rule, a manual rule gives
// explicitRule and a permissive-learned one permissiveLearnedRule, while a drop by a
// prompt-resolved rule gets a reason of its own. All these rules have priority 100, so the tests
// that store several give them different hosts instead of relying on which one would win.
Rule hostRule(const std::string& name, RuleAction action, const std::string& host,
              RuleOrigin origin = RuleOrigin::manual) {
    return RuleBuilder(Text(name))
        .destination({RuleDestination::hostnameExact(Text(host))})
        .action(action)
        .origin(origin)
        .priority(100);
}

// The address is the same for each named flow, so two of them differ to the rules by host name and
// port alone. The name is set directly on the socket flow, which tcpFlow has always filled, so the
// access needs no check.
platform::NetworkFilterFlow namedFlow(const std::string& host, const std::string& port) {
    auto flow = tcpFlow("203.0.113.7", port);
    flow.socketFlow->remoteHostname = host;
    return flow;
}

// The token of process `pid` of the user `real`, acting as `effective`.
AuditToken userToken(std::uint32_t pid, std::uint32_t pidVersion, std::uint32_t real, std::uint32_t effective) {
    // A test that also puts the process in the fake table passes the number given there as the pid
    // version, so that token and table speak of the same process: pid 103 is set with 1030 and its
    // token carries 1030.
    platform::ProcessAuditToken parts;
    parts.realUserID = real;
    parts.effectiveUserID = effective;
    parts.pid = pid;
    parts.pidVersion = pidVersion;
    const auto bytes = parts.bytes();
    return AuditToken(bytes.begin(), bytes.end());
}

// The node comes without pid and audit token. A flow finds its node by the token, so a test has to
// fill that in before the node goes into a graph.
ProcessNode programNode(const std::string& executable) {
    ProcessNode node;
    node.identity.executablePath = Text(executable);
    return node;
}

// Allows YoungProcessTree's Python script on port 443, by its script.
Rule fetcherRule() {
    // The script's full path begins with the directory of the tree, which is not known here, so
    // the rule goes by the end of the path: tree.directory followed by "/tools/fetch.py" ends in
    // "/fetch.py".
    return RuleBuilder(Text("Fetcher"))
        .subject({RuleSubject::scriptPathSuffix(Text("/fetch.py"))})
        .destination({RuleDestination::portExact(443)})
        .action(RuleAction::allow)
        .priority(100);
}

// Looks the id up by name in the catalog itself, so that the expected ids in the tables below
// follow the catalog and need no copy here.
Uuid bootstrapRuleNamed(const std::string& name) {
    for (const Rule& rule : BootstrapRuleCatalog::developerBootstrapRules()) {
        if (rule.name.str() == name) return rule.id;
    }
    // ADD_FAILURE and not a fatal assertion, because those return without a value and so cannot be
    // used in a function that returns a Uuid. The test is marked as failed but goes on with a
    // default id.
    ADD_FAILURE() << name;
    return {};
}

// Adds to the provider fixture the rule file on the one side and the reading back of results on
// the other: storeRules writes what the provider reads, lastDecided and evaluationLines collect
// what a flow left behind.
class NewFlowTest : public FlowFilterProviderTest {
protected:
    // Writes to the shared container of the fixture's console home, stamped with the manual clock.
    // It may be called again while the provider runs; unless the test moves the clock, the old and
    // the new file then carry the same time.
    void storeRules(const std::vector<Rule>& rules) {
        RuleSnapshotStore(std::filesystem::path(container) / "RuleSnapshot.json")
            .save(RuleSnapshotEnvelope{clock.now(), rules});
    }

    // The decided event of the last flow, once the store's queue has run.
    FlowFilterEvent lastDecided(CorvaGateFlowFilterProvider& provider) {
        // Events are handed over through the queue, so without this the store would still lack
        // those of the flow just fed. Each decided flow records its observed event first and its
        // decided event second, which is why the last one is taken. An empty store gives a default
        // event, whose missing decision then fails the caller's check.
        storeQueue.runReady();
        const auto events = provider.eventStore().events();
        if (events.empty()) return {};
        return events.back();
    }

    // Collects the lines logged since the start or since the last sink->clear(), in the order they
    // were logged. A flow that is evaluated adds one line and the internal prompt transport none,
    // so tests can tell from the count whether an evaluation took place.
    std::vector<std::string> evaluationLines() const {
        std::vector<std::string> result;
        for (const auto& message : messagesAt(LogLevel::defaultLevel)) {
            if (message.rfind("Rule evaluation for ", 0) == 0) result.push_back(message);
        }
        return result;
    }
};

// One provider serves the whole table while the vendor configuration changes under it, so the
// cases also show that a flow is decided with the configuration in force when it arrives.
// Shadowing is switched on for all of them, yet it lets just one kind of drop in this table pass:
// the one by a rule that a prompt made. Drops by a manual rule or by the blocking default stay
// drops.
TEST_F(NewFlowTest, StoredRulesAndTheUnknownTrafficModeDecideFlows) {
    const Rule allowed = hostRule("Allow api", RuleAction::allow, "api.example.com");
    const Rule dropped = hostRule("Drop tracker", RuleAction::drop, "tracker.example");
    const Rule learned = hostRule("Learned", RuleAction::allow, "learned.example", RuleOrigin::permissiveLearned);
    // The prompt-resolved origin turns the reason from matched_rule into
    // prompt_resolved_drop_persistent_rule, and that reason is what makes the drop one that shadow
    // mode lets through.
    Rule denied = hostRule("Denied by prompt", RuleAction::drop, "denied.example", RuleOrigin::promptResolved);
    storeRules({allowed, dropped, learned, denied});

    struct Case {
        const char* name;
        std::string host;
        VendorConfiguration vendor;
        VerdictKind verdict;
        std::string reason;
        // Also set where shadow mode lets the flow pass: the event still names the rule that would
        // have dropped it, so verdict allow and the id of a drop rule stand side by side in one
        // case.
        std::optional<Uuid> matchedRuleID;
        FlowFilterDecisionSource source;
        std::string summary;
    };
    using S = FlowFilterDecisionSource;
    // With blocking as the default an unmatched flow is dropped, so an allow verdict in these
    // cases needs a matching rule or, for the prompt-made drop, the shadow switch.
    const VendorConfiguration blocking{{"unknownTrafficMode", "blocking"}};
    const std::vector<Case> cases{
        {"allow rule", "api.example.com", blocking, VerdictKind::allow, "matched_rule", allowed.id, S::explicitRule,
         "Decision allow for api.example.com:443 with reason matched_rule in blocking mode via explicit_rule."},
        {"drop rule, never shadowed", "tracker.example", blocking, VerdictKind::drop, "matched_rule", dropped.id,
         S::explicitRule,
         "Decision drop for tracker.example:443 with reason matched_rule in blocking mode via explicit_rule."},
        {"learned rule", "learned.example", blocking, VerdictKind::allow, "matched_rule", learned.id,
         S::permissiveLearnedRule,
         "Decision allow for learned.example:443 with reason matched_rule in blocking mode via "
         "permissive_learned_rule."},
        {"prompt-made drop, shadowed", "denied.example", blocking, VerdictKind::allow,
         "prompt_resolved_drop_persistent_rule", denied.id, S::promptResolution,
         "Shadow block for denied.example:443 with reason prompt_resolved_drop_persistent_rule in blocking mode via "
         "prompt_resolution. Traffic was allowed because prompt-drop shadow mode is enabled."},
        {"prompt-made drop, vendor switch off wins",
         "denied.example",
         {{"unknownTrafficMode", "blocking"}, {"shadowPromptDropEnabled", false}},
         VerdictKind::drop,
         "prompt_resolved_drop_persistent_rule",
         denied.id,
         S::promptResolution,
         "Decision drop for denied.example:443 with reason prompt_resolved_drop_persistent_rule in blocking mode via "
         "prompt_resolution."},
        {"blocking default, never shadowed", "other.example", blocking, VerdictKind::drop, "default_blocking_drop",
         std::nullopt, S::defaultBlockingDrop,
         "Decision drop for other.example:443 with reason default_blocking_drop in blocking mode via "
         "default_blocking_drop."},
        // No process is known for this flow, so there is nothing to learn a rule for.
        {"permissive default",
         "other.example",
         {{"unknownTrafficMode", "permissive"}},
         VerdictKind::allow,
         "default_permissive_allow",
         std::nullopt,
         S::defaultPermissiveAllow,
         "Decision allow for other.example:443 with reason default_permissive_allow in permissive mode via "
         "default_permissive_allow."},
    };
    // Must come before start(), since environment() copies the flags. The vendor's
    // shadowPromptDropEnabled can then still override them for a single configuration, as the case
    // that switches it off shows.
    featureFlags.shadowPromptDropEnabled = true;
    auto& provider = start();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        configure(testCase.vendor);
        EXPECT_EQ(host.feed(namedFlow(testCase.host, "443")).kind, testCase.verdict);
        const FlowFilterEvent decided = lastDecided(provider);
        ASSERT_TRUE(decided.decision);
        EXPECT_EQ(decided.decision->reasonCode.str(), testCase.reason);
        EXPECT_EQ(decided.decision->matchedRuleID, testCase.matchedRuleID);
        EXPECT_EQ(decided.decisionSource, testCase.source);
        EXPECT_EQ(decided.summary.str(), testCase.summary);
    }
}

// Rules compare host names case-sensitively and are written in lower case; a name asked in other
// letters (0x20 randomisation, or a program's own spelling) must meet them all the same.
TEST_F(NewFlowTest, ANameAnsweredInMixedCaseMeetsRulesWrittenInLowerCase) {
    const Rule dropTaught = RuleBuilder(Text("Drop taught"))
                                .destination({RuleDestination::hostnameSuffix(Text("taught.example"))})
                                .action(RuleAction::drop)
                                .priority(100);
    // Together with the suffix rule above and the glob rule below this makes one rule for each of
    // three host forms, so that each form is met by a name in mixed case.
    const Rule allowGood = hostRule("Allow good", RuleAction::allow, "good.example");
    const Rule allowGlob = RuleBuilder(Text("Allow cdn"))
                               .destination({RuleDestination::hostnameGlob(Text("img-*.cdn.example"))})
                               .action(RuleAction::allow)
                               .priority(100);
    storeRules({dropTaught, allowGood, allowGlob});
    // An unmatched flow passes in permissive mode, so a drop here can come only from the suffix
    // rule. For the two allow rules the verdict alone would say nothing, and it is the matched
    // rule id that counts.
    configure(VendorConfiguration{{"unknownTrafficMode", "permissive"}});
    auto& provider = start();

    const platform::DnsBytes address{203, 0, 113, 7};
    const std::vector<std::pair<std::string, const Rule*>> cases{
        {"MiXeD.TAUGHT.Example", &dropTaught}, {"mixed.taught.example", &dropTaught}, {"GOOD.Example", &allowGood},
        {"gOoD.eXaMpLe", &allowGood},          {"IMG-42.CDN.example", &allowGlob},
    };
    // Each name takes the whole way it would take in use: it is asked, answered, read from the
    // queued answers and looked up by address, and what the lookup returns becomes the flow's host
    // name.
    for (const auto& [asked, rule] : cases) {
        SCOPED_TRACE(asked);
        platform::DnsAnswerCache::Options options;
        options.nameservers = [] {
            return std::make_shared<const platform::ConfiguredNameservers::Addresses>(
                platform::ConfiguredNameservers::Addresses{{{10, 0, 0, 53}}});
        };
        // A new cache for each name, because all the cases answer with the same address: a cache
        // kept from one case to the next could hand back the name of an earlier one.
        platform::DnsAnswerCache answers(options);
        // The query has to be noted before its answer is queued, and the queued answer read before
        // the name is looked up. Each step is asserted, so that a failure shows where the name was
        // lost.
        ASSERT_TRUE(answers.noteQuery(platform::packetToPort53(17, platform::dnsMessage(asked, {}, 0x0100)), 1000));
        ASSERT_EQ(answers.queueAnswers(
                      platform::packetFromPort53(17, platform::dnsMessage(asked, {{asked, 1, 60, address}}))),
                  1u);
        ASSERT_EQ(answers.readQueuedAnswers(), 1u);
        const auto name = answers.name(address, 1000);
        ASSERT_TRUE(name);

        // The flow gets the name in the spelling the cache returned and not the one that was
        // asked. So the test fixes only the result, that the lower-case rule is met, and not the
        // place where the letters are folded.
        const auto verdict = host.feed(namedFlow(*name, "443")).kind;
        const FlowFilterEvent decided = lastDecided(provider);
        ASSERT_TRUE(decided.decision);
        EXPECT_EQ(decided.decision->matchedRuleID, rule->id);
        EXPECT_EQ(verdict, rule->action == RuleAction::drop ? VerdictKind::drop : VerdictKind::allow);
    }
}

// The evaluator is replaced by one that returns whatever the case prescribes, so the table tests
// just what happens after the evaluation: how reason code and rule id become a decision source,
// and which drops the shadow switch turns into allows.
TEST_F(NewFlowTest, DecisionSourceAndVerdictFollowTheFinalReasonCode) {
    const Rule manual = hostRule("Manual", RuleAction::allow, "a.example");
    const Rule promptMade = hostRule("Prompt-made", RuleAction::allow, "b.example", RuleOrigin::promptResolved);
    const Rule learned = hostRule("Learned", RuleAction::allow, "c.example", RuleOrigin::permissiveLearned);
    storeRules({manual, promptMade, learned});
    const Uuid bootstrapID = BootstrapRuleCatalog::developerBootstrapRules().front().id;

    struct Case {
        FlowDecisionAction action;
        std::string reason;
        std::optional<Uuid> ruleID;
        FlowFilterDecisionSource source;
        VerdictKind shadowedVerdict;  // with the shadow switch on; off, every drop is a drop
    };
    using A = FlowDecisionAction;
    using S = FlowFilterDecisionSource;
    // For matched_rule the source depends on the rule behind the id. A learned and a bootstrap
    // rule have sources of their own; a manual rule, a prompt-made one, no id at all and an id
    // that belongs to no stored rule are all reported as explicitRule. For the other reasons the
    // text alone settles it: permissive_auto_allow_persisted_rule gives permissiveLearnedRule with
    // a random id, and matched_rule_extra is unsupported although its id is that of the learned
    // rule.
    const std::vector<Case> cases{
        {A::allow, "matched_rule", manual.id, S::explicitRule, VerdictKind::allow},
        {A::allow, "matched_rule", promptMade.id, S::explicitRule, VerdictKind::allow},
        {A::allow, "matched_rule", std::nullopt, S::explicitRule, VerdictKind::allow},
        {A::allow, "matched_rule", Uuid::random(), S::explicitRule, VerdictKind::allow},
        {A::allow, "matched_rule", learned.id, S::permissiveLearnedRule, VerdictKind::allow},
        {A::allow, "matched_rule", bootstrapID, S::bootstrapAllowlist, VerdictKind::allow},
        {A::drop, "matched_rule", manual.id, S::explicitRule, VerdictKind::drop},
        {A::allow, "prompt_resolved_allow_session_rule", promptMade.id, S::promptResolution, VerdictKind::allow},
        {A::drop, "prompt_resolved_drop_temporary_decision", std::nullopt, S::promptResolution, VerdictKind::allow},
        {A::drop, "prompt_agent_transport_failure_fallback_drop", std::nullopt, S::promptFallback, VerdictKind::allow},
        {A::allow, "prompt_shadow_allow_pending", std::nullopt, S::promptFallback, VerdictKind::allow},
        {A::drop, "default_alerting_prompt", std::nullopt, S::defaultAlertingPrompt, VerdictKind::drop},
        {A::drop, "default_blocking_drop", std::nullopt, S::defaultBlockingDrop, VerdictKind::drop},
        {A::allow, "permissive_auto_allow_persisted_rule", Uuid::random(), S::permissiveLearnedRule,
         VerdictKind::allow},
        {A::allow, "permissive_auto_allow_persist_failed", Uuid::random(), S::permissiveLearnedRule,
         VerdictKind::allow},
        // Whole texts, case-sensitive.
        {A::allow, "matched_rule_extra", learned.id, S::unsupportedFallback, VerdictKind::allow},
        {A::drop, "Default_blocking_drop", std::nullopt, S::unsupportedFallback, VerdictKind::drop},
        {A::drop, "prompt_resolved", std::nullopt, S::unsupportedFallback, VerdictKind::drop},
    };
    FlowDecision next;
    // Captures next by reference, so each case changes what the running provider's evaluator
    // returns. The variable has to outlive the flows fed below, which it does as a local of the
    // test.
    ruleEvaluator = [&next](const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode) { return next; };
    auto& provider = start();
    // The same table runs twice through one provider. With the switch on, a case's own shadowed
    // verdict is expected; with it off, the verdict follows the action directly.
    for (const bool shadow : {true, false}) {
        configure(VendorConfiguration{{"shadowPromptDropEnabled", shadow}});
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.reason + (shadow ? " shadow on" : " shadow off"));
            next = FlowDecision{testCase.action, testCase.reason, testCase.ruleID, std::nullopt, 0};
            const VerdictKind expected = shadow
                                             ? testCase.shadowedVerdict
                                             : (testCase.action == A::allow ? VerdictKind::allow : VerdictKind::drop);
            EXPECT_EQ(host.feed(namedFlow("d.example", "443")).kind, expected);
            const FlowFilterEvent decided = lastDecided(provider);
            // The event keeps the evaluated decision unchanged, also when the verdict was
            // softened: a shadowed flow has the verdict allow but is recorded with the action
            // drop.
            EXPECT_EQ(decided.decision, next);
            EXPECT_EQ(decided.decisionSource, testCase.source);
            // Only a drop that ends as an allow counts as shadowed. With the switch on,
            // prompt_resolved_drop_temporary_decision is a drop expected to pass, so its summary
            // starts with "Shadow block for "; default_alerting_prompt is a drop that stays one
            // and starts with "Decision ", as do all cases with the switch off.
            const bool shadowed = expected == VerdictKind::allow && testCase.action == A::drop;
            EXPECT_EQ(decided.summary.str().rfind(shadowed ? "Shadow block for " : "Decision ", 0), 0U)
                << decided.summary.str();
        }
    }
}

// The host is given neither an error nor the evaluator's own pause: both become a drop, with a
// reason that says which of the two it was, whatever reason the evaluator had given.
TEST_F(NewFlowTest, PauseAndErrorBecomeUnsupportedDropsThatKeepTheRule) {
    const Uuid ruleID = Uuid::random();
    FlowDecisionAction action = FlowDecisionAction::pause;
    ruleEvaluator = [&](const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode) {
        // The random id and the 12 at the end are there to be lost: the recorded drop must have
        // nothing and 0 in their places, while ruleID is carried over.
        return FlowDecision{action, "matched_rule", ruleID, Uuid::random(), 12};
    };
    auto& provider = start();
    for (const auto& [evaluated, reason] : {std::pair{FlowDecisionAction::pause, "unsupported_pause_fallback_drop"},
                                            std::pair{FlowDecisionAction::error, "unsupported_error_fallback_drop"}}) {
        action = evaluated;
        EXPECT_EQ(host.feed(namedFlow("a.example", "443")).kind, VerdictKind::drop);
        const FlowFilterEvent decided = lastDecided(provider);
        EXPECT_EQ(decided.decision, (FlowDecision{FlowDecisionAction::drop, reason, ruleID, std::nullopt, 0}));
        EXPECT_EQ(decided.decisionSource, FlowFilterDecisionSource::unsupportedFallback);
    }
}

// The evaluator would drop the flow and note that it was called. An allow verdict with evaluated
// still false can therefore come only from the bypass that precedes the evaluation.
TEST_F(NewFlowTest, OwnPromptTransportIsAllowedWithoutEvaluation) {
    bool evaluated = false;
    ruleEvaluator = [&evaluated](const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode) {
        evaluated = true;
        return FlowDecision{FlowDecisionAction::drop, "default_blocking_drop", std::nullopt, std::nullopt, 0};
    };
    start();
    // Takes away what the start logged, so that the messages looked at below belong to the one
    // flow fed next.
    sink->clear();
    EXPECT_EQ(host.feed(tcpFlow("127.0.0.1", "27839")).kind, VerdictKind::allow);
    EXPECT_FALSE(evaluated);
    // The snapshot is selected (and says so) before the bypass is recognised.
    ASSERT_FALSE(messagesAt(LogLevel::defaultLevel).empty());
    EXPECT_EQ(messagesAt(LogLevel::defaultLevel).back(),
              "Allowing internal CorvaGate prompt transport flow immediately. "
              "reason=internal_corvagate_prompt_transport_allow");
    EXPECT_TRUE(evaluationLines().empty());

    // One port lower on the same address is an ordinary flow: it is evaluated, dropped and logged.
    // This also shows that the evaluator was in place and that its silence above was due to the
    // bypass.
    EXPECT_EQ(host.feed(tcpFlow("127.0.0.1", "27838")).kind, VerdictKind::drop);
    EXPECT_TRUE(evaluated);
    EXPECT_EQ(evaluationLines().size(), 1U);
}

// Two flows, one allowed by a rule and one dropped by default, show the order and content of what
// is recorded: for each flow an observed event without a decision and then a decided event with
// one.
TEST_F(NewFlowTest, BothEventsReachTheStoreAfterTheVerdictObservedFirst) {
    const Rule allowed = hostRule("Allow api", RuleAction::allow, "api.example.com");
    storeRules({allowed});
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    auto& provider = start();
    auto first = namedFlow("api.example.com", "443");
    // Set on the first flow alone, so that the checks at the end can tell a URL carried into both
    // events from one that was never there.
    first.url = "https://api.example.com/v1";
    const auto second = namedFlow("other.example", "80");

    EXPECT_EQ(host.feed(first).kind, VerdictKind::allow);
    EXPECT_EQ(host.feed(second).kind, VerdictKind::drop);
    // Both flows have their verdicts, and their four events wait behind a single queued job. The
    // store is empty until the queue runs.
    EXPECT_EQ(storeQueue.pendingCount(), 1U) << "the verdicts came before the store took anything";
    storeQueue.runReady();

    const auto events = provider.eventStore().events();
    ASSERT_EQ(events.size(), 4U);
    // Steps by two because the events lie in pairs: 0 and 1 belong to the first flow, 2 and 3 to
    // the second.
    for (std::size_t index = 0; index < 4; index += 2) {
        const FlowFilterEvent& observed = events[index];
        const FlowFilterEvent& decided = events[index + 1];
        EXPECT_EQ(observed.kind, FlowFilterEventKind::observed);
        EXPECT_EQ(decided.kind, FlowFilterEventKind::decided);
        // The two events of a flow have ids of their own, so what ties them together is the equal
        // context, which includes the identifier the host gave the flow.
        EXPECT_NE(observed.id, decided.id);
        EXPECT_EQ(observed.context, decided.context);
        for (const auto* event : {&observed, &decided}) {
            EXPECT_EQ(event->mode, FlowFilterMode::enforce);
            EXPECT_EQ(event->unknownTrafficMode, UnknownTrafficMode::blocking);
            EXPECT_EQ(event->recordedAt, clock.now());
            EXPECT_FALSE(event->sourceAppIdentifier);
        }
        EXPECT_FALSE(observed.decision);
        EXPECT_FALSE(observed.decisionSource);
        EXPECT_TRUE(decided.decision);
        EXPECT_TRUE(decided.decisionSource);
    }
    EXPECT_EQ(events[0].context.flow.extensionGeneratedID.str(), first.identifier.string());
    EXPECT_EQ(events[0].summary.str(),
              "Observed outbound tcp flow to api.example.com:443 in enforce mode with global mode blocking.");
    EXPECT_EQ(events[0].url, Text("https://api.example.com/v1"));
    EXPECT_EQ(events[1].url, events[0].url);
    EXPECT_FALSE(events[3].url);
    EXPECT_EQ(events[3].summary.str(),
              "Decision drop for other.example:80 with reason default_blocking_drop in blocking mode via "
              "default_blocking_drop.");
}

// Checks both ends of the evaluation line for flows with and without host name, endpoint and
// tokens. The evaluator is fixed to one decision, so that differences between the lines come from
// the flow and the configuration.
TEST_F(NewFlowTest, EvaluationLogLineNamesTheFlowItsTokensAndTheCandidates) {
    storeRules({hostRule("Allow api", RuleAction::allow, "api.example.com")});
    ruleEvaluator = [](const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode) {
        return FlowDecision{FlowDecisionAction::drop, "default_blocking_drop", std::nullopt, std::nullopt, 0};
    };
    auto& provider = start();
    // Neither host text nor endpoint, a 32-byte process token and a token too short for 16 characters.
    platform::NetworkFilterFlow bare;
    bare.identifier = Uuid::random();
    bare.sourceProcessAuditToken = std::vector<std::uint8_t>(32);
    // Counting bytes make the base64 text tell which of them were taken: its 16 characters stand
    // for the first 12 bytes, 0 to 11, although the length is given as 32b. The four bytes of the
    // app token appear whole, as AAECAw==.
    for (std::size_t index = 0; index < 32; ++index)
        (*bare.sourceProcessAuditToken)[index] = static_cast<std::uint8_t>(index);
    bare.sourceAppAuditToken = std::vector<std::uint8_t>{0, 1, 2, 3};

    struct Case {
        std::optional<VendorConfiguration> vendor;
        platform::NetworkFilterFlow flow;
        // The line is compared from both ends and not as a whole, since the names of the bootstrap
        // rules between the two would tie the test to the catalog's content.
        std::string candidatesStart;
        std::string tail;
    };
    // The mode text must match exactly: " Blocking", with its space and capital, is logged raw but
    // counts as alerting. The number 2 is no text, so the raw value shows as unset. The stored
    // rule appears among the candidates for api.example.com although the evaluator ignores it, and
    // is absent for the flow without a host.
    const std::vector<Case> cases{
        {std::nullopt, bare, "Rule evaluation for unknown-host:0 candidates=[Bootstrap allow ",
         "] sourceProcess=32b:AAECAwQFBgcICQoL sourceApp=4b:AAECAw== matchedProcess=<none> ancestors=<none> "
         "unknownTrafficModeRaw=<unset> unknownTrafficMode=alerting decision=drop/default_blocking_drop"},
        {VendorConfiguration{{"unknownTrafficMode", " Blocking"}}, namedFlow("api.example.com", "8443"),
         "Rule evaluation for api.example.com:8443 candidates=[Allow api, Bootstrap allow ",
         "] sourceProcess=<nil> sourceApp=<nil> matchedProcess=<none> ancestors=<none> "
         "unknownTrafficModeRaw= Blocking unknownTrafficMode=alerting decision=drop/default_blocking_drop"},
        {VendorConfiguration{{"unknownTrafficMode", 2}}, bare, "Rule evaluation for unknown-host:0 candidates=[",
         " unknownTrafficModeRaw=<unset> unknownTrafficMode=alerting decision=drop/default_blocking_drop"},
    };
    for (const auto& testCase : cases) {
        configure(testCase.vendor);
        sink->clear();
        host.feed(testCase.flow);
        const auto lines = evaluationLines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].rfind(testCase.candidatesStart, 0), 0U) << lines[0];
        // Asserted before the subtraction below: with a line shorter than the tail the unsigned
        // difference would wrap around and substr would throw instead of the test reporting the
        // line.
        ASSERT_GE(lines[0].size(), testCase.tail.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - testCase.tail.size()), testCase.tail) << lines[0];
    }
    const FlowFilterEvent decided = lastDecided(provider);
    // The last two events belong to the last case, the bare flow: the observed one comes second to
    // last. Without an endpoint its protocol is reported as unknown and its port as 0.
    const auto events = provider.eventStore().events();
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[events.size() - 2].summary.str(),
              "Observed outbound unknown flow to unknown-host:0 in enforce mode with global mode alerting.");
    EXPECT_EQ(decided.summary.str(),
              "Decision drop for unknown-host:0 with reason default_blocking_drop in alerting mode via "
              "default_blocking_drop.");
}

// The program logs through a buffered sink, which makes the evaluation line (its candidates looked up
// again) only when it writes the line. Fed the same flows, it writes the lines a sink that writes at
// once gets, byte for byte, in the same order, each with the time it was logged at.
TEST_F(NewFlowTest, TheBufferedLogWritesTheLinesOfEveryFlowAsTheyWereLogged) {
    // Two providers with the same rules, configuration and clock get the same flows, one logging
    // to the fixture's capturing sink and one to a buffered sink over a file. What the file holds
    // in the end is compared with what was captured.
    storeRules({hostRule("Allow api", RuleAction::allow, "api.example.com"),
                hostRule("Drop tracker", RuleAction::drop, "tracker.example")});
    const VendorConfiguration vendor{{"unknownTrafficMode", "blocking"}};
    configure(vendor);
    const auto logPath = directory.path() / "filter.log";
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Gets the manual clock, so that the times in the file are the test's own and can be computed
    // below. The sink writes to a descriptor that the test opened and closes itself.
    const auto buffered = std::make_shared<platform::BufferedLogSink>(fd, std::chrono::hours(1), clock);
    auto bufferedHost = std::make_unique<platform::ScriptedNetworkFilterHost>();
    bufferedHost->setFilterConfiguration(platform::NetworkFilterConfiguration{true, vendor});
    // A copy of the fixture's environment with just the sink exchanged. The remaining fakes are
    // shared, so a difference between the two logs can be put down to the sink.
    CorvaGateFlowFilterProvider::Environment bufferedEnvironment = environment();
    bufferedEnvironment.logSink = buffered;
    ASSERT_TRUE(bufferedHost
                    ->start([&](platform::NetworkFilterProviderServices& services) {
                        return std::make_unique<CorvaGateFlowFilterProvider>(services, bufferedEnvironment);
                    })
                    .completed);
    start();

    std::vector<std::string> evaluationTimes;
    for (const auto& flow : {namedFlow("api.example.com", "443"), namedFlow("tracker.example", "443"),
                             namedFlow("other.example", "80"), tcpFlow("127.0.0.1", "27839")}) {
        // The fourth flow is the internal prompt transport, which is let through without an
        // evaluation and so leaves no evaluation line whose time could be noted. Three times are
        // expected from four flows.
        if (flow.socketFlow->remoteEndpoint->port != "27839")
            evaluationTimes.push_back(platform::formatLogTime(clock.now()));
        EXPECT_EQ(host.feed(flow).kind, bufferedHost->feed(flow).kind);
        // Puts three milliseconds between the flows, so that the evaluation lines have different
        // times and a line with the time of its neighbour would show.
        clock.advance(std::chrono::milliseconds(3));
    }
    storeQueue.runReady();
    // Moves the clock on before the flush. A line stamped when it is written instead of when it is
    // logged would carry this later time, which is not among evaluationTimes.
    clock.advance(std::chrono::seconds(1));
    buffered->flush();
    bufferedHost.reset();  // before its log file is closed
    ::close(fd);

    std::ifstream file(logPath);
    std::vector<std::string> written;
    std::vector<std::string> writtenEvaluationTimes;
    for (std::string line; std::getline(file, line);) {
        // A line in the file begins with its time, up to the first space; the capturing sink's
        // lines have none. The two parts are separated here, so that the texts can be compared as
        // they are and the times on their own.
        const std::size_t timeEnd = line.find(' ');
        ASSERT_NE(timeEnd, std::string::npos) << line;
        written.push_back(line.substr(timeEnd + 1));
        if (written.back().find(": Rule evaluation for ") != std::string::npos)
            writtenEvaluationTimes.push_back(line.substr(0, timeEnd));
    }
    EXPECT_EQ(written, sink->lines());
    EXPECT_EQ(writtenEvaluationTimes, evaluationTimes);
    EXPECT_EQ(evaluationLines().size(), 3U);
}

// However many rules a flow brings in, the line names at most the first twenty and counts the rest:
// the eighteen bootstrap rules are candidates for every flow, after the stored ones.
TEST_F(NewFlowTest, EvaluationLogLineNamesAtMostTwentyCandidates) {
    // Stored rules and the 18 bootstrap rules add up to the number of candidates, which the cases
    // place at the limit, one past it and far past it.
    struct Case {
        int storedRules;
        std::string start;
        std::string end;  // empty: every candidate named
    };
    const auto name = [](int index) { return std::string(index < 10 ? "Port 0" : "Port ") + std::to_string(index); };
    std::string firstTwenty = name(0);
    for (int index = 1; index < 20; ++index) firstTwenty += ", " + name(index);
    // Two stored rules make 20 candidates, all named. Three make 21, so one is left to be counted.
    // Thirty make 48: the first twenty named are all stored rules, no bootstrap rule appears, and
    // 28 are counted.
    const std::vector<Case> cases{
        {2, "Port 00, Port 01, Bootstrap allow ", ""},
        {3, "Port 00, Port 01, Port 02, Bootstrap allow ", ", \u2026 (1 more)"},
        {30, firstTwenty + ", \u2026 (28 more)", ", \u2026 (28 more)"},
    };
    auto& provider = start();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.storedRules);
        std::vector<Rule> rules;
        for (int index = 0; index < testCase.storedRules; ++index) {
            rules.push_back(RuleBuilder(Text(name(index)))
                                .destination({RuleDestination::portExact(8443)})
                                .action(RuleAction::allow)
                                .priority(100));
        }
        clock.advance(std::chrono::seconds(1));
        storeRules(rules);
        sink->clear();
        host.feed(namedFlow("api.example.com", "8443"));
        const auto lines = evaluationLines();
        ASSERT_EQ(lines.size(), 1U);
        const std::string& line = lines[0];
        // 12 is the length of "candidates=[", so begin is the first character of the list. The
        // list ends before "] sourceProcess=", as a plain search for the bracket could stop too
        // early at one inside a name.
        const auto begin = line.find("candidates=[") + 12;
        const std::string listed = line.substr(begin, line.find("] sourceProcess=") - begin);
        EXPECT_EQ(listed.rfind(testCase.start, 0), 0U) << listed;
        if (testCase.end.empty()) {
            EXPECT_EQ(listed.find("\u2026"), std::string::npos) << listed;
        } else {
            ASSERT_GE(listed.size(), testCase.end.size());
            EXPECT_EQ(listed.substr(listed.size() - testCase.end.size()), testCase.end);
        }
        std::size_t separators = 0;
        // Twenty names have 19 separators between them; the closing count of the rest is joined in
        // the same way and makes it 20. So the check catches a name too many or too few in the
        // middle, which the comparisons of start and end would miss.
        for (auto at = listed.find(", "); at != std::string::npos; at = listed.find(", ", at + 1)) ++separators;
        EXPECT_EQ(separators, testCase.end.empty() ? 19U : 20U) << listed;
    }
    // The limit concerns the log line alone: the flow of the last case, with 48 candidates, is
    // still decided by a matching rule.
    const auto decided = lastDecided(provider).decision;
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->reasonCode.str(), "matched_rule");
}

TEST_F(NewFlowTest, EvaluationLogLineNamesTheProcessAndItsAncestorsWithSortedTags) {
    // One small number serves as pid and as the byte that fills the 32-byte audit token, so node 3
    // points to its parent by a token of 32 bytes of value 2. A parent of 0 leaves the parent
    // token unset, which ends the chain at launchd.
    const auto node = [](std::uint8_t token, std::uint8_t parent, const std::string& path, std::set<ProcessTag> tags) {
        ProcessNode result;
        result.identity.pid = token;
        result.identity.auditToken = std::vector<std::uint8_t>(32, token);
        result.identity.executablePath = Text(path);
        result.tags = std::move(tags);
        if (parent != 0) result.parentAuditToken = std::vector<std::uint8_t>(32, parent);
        return result;
    };
    const std::string graph = ProcessGraphSnapshotStore::encode(ProcessGraphSnapshotEnvelope{
        clock.now(),
        {{node(1, 0, "/sbin/launchd", {}),
          node(2, 1, "/Applications/Term.app/Contents/MacOS/Term/", {ProcessTag::terminal}),
          node(3, 2, "/bin/zsh", {ProcessTag::terminal, ProcessTag::shell})}},
        {}});
    configure(VendorConfiguration{{"processGraphSnapshotJSON", graph}, {"unknownTrafficMode", "blocking"}});
    auto& provider = start();
    auto flow = namedFlow("api.example.com", "443");
    // The flow carries the token of node 3, which makes zsh the matched process; from there the
    // parent tokens lead to Term and then to launchd.
    flow.sourceProcessAuditToken = std::vector<std::uint8_t>(32, 3);
    host.feed(flow);

    const auto lines = evaluationLines();
    ASSERT_EQ(lines.size(), 1U);
    // Names are the last component of the path, also where the path ends in a slash, as with Term.
    // The ancestors are listed from the nearest to the farthest, and a process without tags still
    // shows an empty list. The tags of zsh were given as terminal, shell and come out as shell,
    // terminal.
    EXPECT_NE(
        lines[0].find(" matchedProcess=zsh tags=[shell,terminal] ancestors=Term tags=[terminal] -> launchd tags=[] "),
        std::string::npos)
        << lines[0];

    // Both events carry the whole context, ancestors included, though the flow handed it over once.
    storeQueue.runReady();
    const auto events = provider.eventStore().events();
    ASSERT_EQ(events.size(), 2U);
    for (const auto& event : events) {
        ASSERT_TRUE(event.context.matchedProcessNode);
        EXPECT_EQ(event.context.matchedNode()->identity.executablePath.str(), "/bin/zsh");
        ASSERT_EQ(event.context.ancestorChain.size(), 2U);
        EXPECT_EQ(event.context.ancestorChain[0]->identity.executablePath.str(),
                  "/Applications/Term.app/Contents/MacOS/Term/");
        EXPECT_EQ(event.context.ancestorChain[1]->identity.executablePath.str(), "/sbin/launchd");
    }
}

// Programs a script starts connect before the observer's graph holds them or the script: rules on
// their ancestors' tags still decide their first flows. A rule on a script does not, for a flow the
// host cannot hold paused for the graph: only the observer's record of an exec names the script, and
// a process read live has none. Nor does a rule on an ancestor beyond the chain's limit (here 34
// processes, each started by the one before, below the script): the flow's event says that its
// chain is cut, not the process's whole lineage.
TEST_F(NewFlowTest, RulesOnAncestorsButNotOnScriptsDecideFlowsOfProcessesTheGraphDoesNotHoldYet) {
    const YoungProcessTree tree(processes);
    // Process 800 hangs below pid 500 and each later one below the one before. Seen from 833, the
    // 33 processes 832 to 800 come before anything of the tree, so the chain reaches its limit
    // before it gets to a shell.
    for (pid_t pid = 800; pid < 834; ++pid)
        processes.setProcess(pid,
                             {"/usr/bin/nest", static_cast<std::uint64_t>(pid) * 10, {}, pid == 800 ? 500 : pid - 1});
    const Rule fromShells = RuleBuilder(Text("From shells"))
                                .subject({RuleSubject::ancestorProcessTag(ProcessTag::shell)})
                                .destination({RuleDestination::portExact(18095)})
                                .action(RuleAction::allow)
                                .priority(100);
    const Rule fetcher = fetcherRule();
    storeRules({fromShells, fetcher});
    const std::string graph =
        ProcessGraphSnapshotStore::encode(ProcessGraphSnapshotEnvelope{clock.now(), {tree.graphNodes()}, {}});
    configure(VendorConfiguration{{"processGraphSnapshotJSON", graph}, {"unknownTrafficMode", "blocking"}});
    auto& provider = start();

    // The first case differs from the second just in its port, which shows that the shell rule
    // needs both ancestor and port. The Python case uses the port of the fetcher rule, so what
    // keeps that rule from matching is the missing script.
    const struct {
        const char* name;
        AuditToken process;
        std::string port;
        std::optional<Uuid> matchedRuleID;
        std::size_t chainLength;
        // Set only where the limit stopped the walk. The chains of three processes end by
        // themselves and have no cut, so a reader of the event can tell a short lineage from a
        // shortened one.
        std::optional<AncestorChainCut> cut;
    } cases[] = {
        {"curl, below a shell", tree.curl, "18095", fromShells.id, 3, std::nullopt},
        {"curl, another port", tree.curl, "443", std::nullopt, 3, std::nullopt},
        {"the Python script", tree.python, "443", std::nullopt, 3, std::nullopt},
        {"34 below a shell", YoungProcessTree::tokenOf(833, 8330), "18095", std::nullopt,
         ProcessAttribution::liveAncestorLimit, AncestorChainCut::depthLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = tcpFlow("203.0.113.7", c.port);
        flow.sourceProcessAuditToken = c.process;
        // Blocking mode drops what no rule allows, so the expected verdict follows from whether a
        // rule is expected to match.
        EXPECT_EQ(host.feed(flow).kind, c.matchedRuleID ? VerdictKind::allow : VerdictKind::drop);
        const FlowFilterEvent decided = lastDecided(provider);
        ASSERT_TRUE(decided.decision);
        EXPECT_EQ(decided.decision->matchedRuleID, c.matchedRuleID);
        EXPECT_EQ(decided.context.ancestorChain.size(), c.chainLength);
        EXPECT_EQ(decided.context.ancestorChainCut, c.cut);
    }
}

// A flow that the host can hold, of a script run moments ago, waits for the observer's graph to name
// the script where a rule in force names it, and is decided by that rule; without such a rule it is
// decided at once, as the interpreter it was read as.
TEST_F(NewFlowTest, AFlowOfANewScriptWaitsForItsScriptOnlyWhereARuleNamesIt) {
    const YoungProcessTree tree(processes);
    clock.setNow(Timestamp{} + std::chrono::seconds(6011));  // a second after the script's process started
    const Rule curl = RuleBuilder(Text("Curl"))
                          .subject({RuleSubject::exactExecutable(Text("/usr/bin/curl"))})
                          .action(RuleAction::allow)
                          .priority(100);
    const Rule fetcher = fetcherRule();
    // Writes the observer's graph to the directory that environment() gives for it, and not into
    // the vendor configuration as other tests do, so that a later graph can replace it while the
    // provider runs. The directory has to exist first.
    const auto writeGraph = [&](std::vector<ProcessNode> nodes) {
        ASSERT_FALSE(platform::LinuxFileSystem::shared().writeAtomically(
            directory.path() / "run" / "ProcessGraphSnapshot.json",
            ProcessGraphSnapshotStore::encode(ProcessGraphSnapshotEnvelope{clock.now(), {std::move(nodes)}, {}})));
    };
    std::filesystem::create_directory(directory.path() / "run");
    writeGraph(tree.graphNodes());
    storeRules({curl});
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    auto& provider = start();
    // Makes a new flow with a new identifier at each call. Being pausable is what allows the
    // provider to answer with pause at all.
    const auto pythonFlow = [&] {
        auto flow = tcpFlow("203.0.113.7", "443");
        flow.sourceProcessAuditToken = tree.python;
        flow.pausable = true;
        return flow;
    };

    // The curl rule names an executable and not a script, so there is nothing to wait for: the
    // flow is decided at once and dropped, as no rule fits python. The provider is called
    // directly, which lets the test see a pause and offer the flow again itself.
    EXPECT_EQ(provider.handleNewFlow(pythonFlow()).kind, VerdictKind::drop);

    storeRules({curl, fetcher});
    // Kept in a variable because the same flow, with the same identifier, is offered a second time
    // once the graph has changed.
    const auto flow = pythonFlow();
    EXPECT_EQ(provider.handleNewFlow(flow).kind, VerdictKind::pause);

    // The same process as in the token of the flow, now as the observer recorded it, with the
    // script path that a live read does not have. That path is what the fetcher rule goes by.
    ProcessNode python = YoungProcessTree::graphNode(601, 6010, "/usr/bin/python3.11", tree.script);
    python.identity.scriptPath = Text(tree.directory + "/tools/fetch.py");
    std::vector<ProcessNode> nodes = tree.graphNodes();
    nodes.push_back(python);
    writeGraph(nodes);
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(provider.handleNewFlow(flow).kind, VerdictKind::allow);
    EXPECT_EQ(lastDecided(provider).decision->matchedRuleID, fetcher.id);
}

// Nothing signs a bundle, so any user can make one that declares an identifier of the built-in
// allowlist. Its identity may decide a flow, of the process itself or of one it started, only where
// no user but root can have made the bundle. Another user is uid 65534.
TEST_F(NewFlowTest, TheAllowlistTrustsABundleIdentityOnlyWhereNoUserButRootCanChangeTheBundle) {
    const platform::RootOwnedDirectory base("allowlisted-bundles");
    if (base.unavailable()) GTEST_SKIP() << *base.unavailable();
    constexpr uid_t anotherUser = 65534;
    // The mode is set after the directory is made, as create_directories is subject to the umask.
    // Owner and mode are applied to the last directory of the path alone; parents made on the way
    // belong to whoever runs the test. The one number serves as user and as group.
    const auto makeDirectory = [&](const std::filesystem::path& path, std::filesystem::perms mode, uid_t owner = 0) {
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, mode);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    // The bundle, its Contents, MacOS and Info.plist, all owned by `owner`; the executable's path.
    const auto makeBundle = [&](const std::filesystem::path& bundle, std::string_view identifier, uid_t owner = 0) {
        for (const auto& path : {bundle, bundle / "Contents", bundle / "Contents" / "MacOS"})
            makeDirectory(path, std::filesystem::perms(0755), owner);
        const auto plist = bundle / "Contents" / "Info.plist";
        std::ofstream(plist) << "<plist><dict><key>CFBundleIdentifier</key><string>" << identifier
                             << "</string></dict></plist>";
        std::filesystem::permissions(plist, std::filesystem::perms(0644));
        EXPECT_EQ(::chown(plist.c_str(), owner, owner), 0);
        // No file is made at this path. The process table is a fake that merely reports the path,
        // and what the test varies are the directories above it and the Info.plist.
        return (bundle / "Contents" / "MacOS" / "tool").string();
    };
    // These two have to exist before the table below, whose entries call makeBundle while they are
    // initialised: makeBundle sets owners and modes from the bundle downwards and would leave the
    // directory above with the defaults.
    makeDirectory(base.path() / "theirs", std::filesystem::perms(0755), anotherUser);
    makeDirectory(base.path() / "tmp", std::filesystem::perms(01777));
    const std::string codex(BootstrapRuleCatalog::codexBundleIdentifier);
    const std::string helper(BootstrapRuleCatalog::codexHelperBundleIdentifier);
    const std::string corvaGate(BootstrapRuleCatalog::corvaGateBundleIdentifier);

    // Each bundle is tried through two flows, one of the process inside it and one of a program it
    // started. In the first four cases one link in the path or the plist is not root's own plain
    // file or directory, and neither flow is allowed. The installed CorvaGate.app is allowed
    // itself but passes nothing on to the programs it starts.
    const struct {
        const char* name;
        std::string executable;
        std::optional<std::string> identifier;  // the process's own, when its bundle counts
        std::optional<Uuid> itself;             // the rule that allows its own flow
        std::optional<Uuid> child;              // the rule that allows a flow of a program it started
    } cases[] = {
        {"owned by another user", makeBundle(base.path() / "Codex.app", codex, anotherUser), std::nullopt, std::nullopt,
         std::nullopt},
        {"root's, in a directory another user owns", makeBundle(base.path() / "theirs" / "Codex Helper.app", helper),
         std::nullopt, std::nullopt, std::nullopt},
        {"root's, in a sticky directory everyone can write",
         makeBundle(base.path() / "tmp" / "CorvaGate.app", corvaGate), std::nullopt, std::nullopt, std::nullopt},
        {"an Info.plist that is a link to a root-owned one",
         [&] {
             // The bundle starts with an identifier of no interest, and its plist is then replaced
             // by a link to one that declares Codex. Target.app is root's throughout, so if the
             // link were followed the identifier would count; the case expects that it does not.
             const auto executable = makeBundle(base.path() / "Linked.app", "com.example.other");
             const auto plist = base.path() / "Linked.app" / "Contents" / "Info.plist";
             std::filesystem::remove(plist);
             makeBundle(base.path() / "Target.app", codex);
             std::filesystem::create_symlink(base.path() / "Target.app" / "Contents" / "Info.plist", plist);
             return executable;
         }(),
         std::nullopt, std::nullopt, std::nullopt},
        {"root's all the way up", makeBundle(base.path() / "Applications" / "Codex.app", codex), codex,
         bootstrapRuleNamed("Bootstrap allow Codex app"),
         bootstrapRuleNamed("Bootstrap allow Codex descendants by app bundle")},
        {"the installed CorvaGate.app",
         makeBundle(base.path() / "usr" / "lib" / "corvagate" / "CorvaGate.app", corvaGate), corvaGate,
         bootstrapRuleNamed("Bootstrap allow CorvaGate app"), std::nullopt},
    };
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    auto& provider = start();
    // Every case takes two pids, 700 and 701 for the first, 702 and 703 for the second, so that
    // nothing remembered about an earlier case's process can answer for a later one.
    pid_t pid = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t bundled = pid++;
        const pid_t started = pid++;
        processes.setProcess(bundled, {c.executable, 7000, {}, 1});
        processes.setProcess(started, {"/usr/bin/curl", 7100, {}, bundled});
        const struct {
            const char* role;
            pid_t process;
            std::optional<Uuid> allowedBy;
        } flows[] = {{"the process itself", bundled, c.itself}, {"a program it started", started, c.child}};
        for (const auto& f : flows) {
            SCOPED_TRACE(f.role);
            auto flow = tcpFlow("203.0.113.7", "443");
            // The console user's: the allowlist trusts no other user's processes with these rules.
            flow.sourceProcessAuditToken =
                userToken(static_cast<std::uint32_t>(f.process), f.process == bundled ? 7000 : 7100, 1000, 1000);
            EXPECT_EQ(host.feed(flow).kind, f.allowedBy ? VerdictKind::allow : VerdictKind::drop);
            const FlowFilterEvent decided = lastDecided(provider);
            ASSERT_TRUE(decided.decision && decided.context.matchedProcessNode);
            EXPECT_EQ(decided.decision->matchedRuleID, f.allowedBy);
            // The bundled process is the matched node for its own flow and the nearest ancestor
            // for the flow of the program it started. Its bundle identifier must be present or
            // absent alike in both places, since the descendant rule reads it from the ancestor.
            const ProcessNode& bundledNode =
                f.process == bundled ? *decided.context.matchedNode() : *decided.context.ancestorChain.at(0);
            EXPECT_EQ(bundledNode.identity.bundleID, c.identifier ? std::optional(Text(*c.identifier)) : std::nullopt);
        }
    }
}

// The built-in rules that name a program trust whatever runs in it, and any user can run these
// programs with a library preloaded or under a debugger: they decide only flows of processes whose
// real and effective users are root or the console user (1000), the resolver's rule also those of
// the resolver's account. What counts is the flow's own process, also where the rule names an
// ancestor: another user's process below the console user's Codex is no Codex descendant to trust.
TEST_F(NewFlowTest, TheAllowlistsProgramRulesDecideOnlyFlowsOfTrustedUsers) {
    constexpr std::uint32_t resolverAccount = 193;
    constexpr std::uint32_t anotherUser = 65534;
    resolverServiceUser = resolverAccount;
    // The parent for the case of a program started by Codex. It runs as the console user, so that
    // in that case nothing but the user of the started program can decide the outcome.
    ProcessNode codex = programNode("/opt/Codex.app/Contents/MacOS/Codex");
    codex.identity.auditToken = userToken(10, 100, 1000, 1000);
    codex.identity.bundleID = Text(std::string(BootstrapRuleCatalog::codexBundleIdentifier));
    ProcessNode bundled = programNode("/opt/Codex.app/Contents/MacOS/Codex");
    bundled.identity.bundleID = codex.identity.bundleID;
    // Its path lies outside Codex.app and it has no bundle identifier, which leaves the team as
    // the one thing that can match a rule.
    ProcessNode teamed = programNode("/opt/tool");
    teamed.identity.teamID = Text(std::string(BootstrapRuleCatalog::codexTeamIdentifier));
    ProcessNode started = programNode("/usr/bin/curl");
    started.parentAuditToken = codex.identity.auditToken;
    const struct {
        const char* name;
        ProcessNode node;
        Uuid rule;
        // Marks the program whose rule also covers the resolver's account; the other rules do not
        // extend to it.
        bool resolver;
    } programs[] = {
        {"CorvaGate's executable", programNode(std::string(BootstrapRuleCatalog::corvaGateExecutablePath)),
         bootstrapRuleNamed("Bootstrap allow CorvaGate app executable"), false},
        {"Codex's bundle", bundled, bootstrapRuleNamed("Bootstrap allow Codex app"), false},
        {"Codex's team", teamed, bootstrapRuleNamed("Bootstrap allow Codex team"), false},
        {"a file in Codex's contents", programNode("/Applications/Codex.app/Contents/Resources/node"),
         bootstrapRuleNamed("Bootstrap allow Codex app contents executables"), false},
        {"started by Codex", started, bootstrapRuleNamed("Bootstrap allow Codex descendants by app bundle"), false},
        {"the resolver", programNode(std::string(BootstrapRuleCatalog::dnsResolverExecutablePath)),
         bootstrapRuleNamed("Bootstrap allow DNS resolver"), true},
    };
    enum class Trusted { everything, theResolver, nothing };
    // Both the real and the effective user must qualify. So 1000 acting as 0 is allowed, while 0
    // acting as 65534 and 65534 acting as 0 are not. The resolver's account, 193, is allowed also
    // when acting as root, but for the resolver's program alone.
    const struct {
        const char* name;
        std::uint32_t real;
        std::uint32_t effective;
        Trusted trusted;
    } users[] = {
        {"root", 0, 0, Trusted::everything},
        {"the console user", 1000, 1000, Trusted::everything},
        {"the console user as root", 1000, 0, Trusted::everything},
        {"the resolver's account", resolverAccount, resolverAccount, Trusted::theResolver},
        {"the resolver's account as root", resolverAccount, 0, Trusted::theResolver},
        {"another user", anotherUser, anotherUser, Trusted::nothing},
        {"another user as root", anotherUser, 0, Trusted::nothing},
        {"root as another user", 0, anotherUser, Trusted::nothing},
        {"the console user as another user", 1000, anotherUser, Trusted::nothing},
    };
    // Codex comes first, as the parent that the started programs refer to by token. The nodes of
    // the table follow, one for each pair of user and program: nine users and six programs make 54
    // nodes with pids 100 to 153.
    std::vector<ProcessNode> graph{codex};
    std::uint32_t pid = 100;
    for (const auto& user : users) {
        for (const auto& program : programs) {
            graph.push_back(program.node);
            // The copied node gets its own pid and a token with the users of this row, which also
            // replace any token it had. The parent token is left alone, so each copy of the
            // started program still has Codex above it.
            graph.back().identity.pid = static_cast<std::int32_t>(pid);
            graph.back().identity.auditToken = userToken(pid, pid * 10, user.real, user.effective);
            ++pid;
        }
    }
    // None of the pids runs in the fake table: the graph's nodes stand.
    configure(
        VendorConfiguration{{"processGraphSnapshotJSON",
                             ProcessGraphSnapshotStore::encode(ProcessGraphSnapshotEnvelope{clock.now(), {graph}, {}})},
                            {"unknownTrafficMode", "blocking"}});
    auto& provider = start();

    // Starts at 1 because graph[0] is Codex. The loops below must run in the same order as those
    // that filled the graph, since next is all that connects a flow to its user and program.
    std::size_t next = 1;
    for (const auto& user : users) {
        for (const auto& program : programs) {
            SCOPED_TRACE(std::string(user.name) + ", " + program.name);
            const AuditToken& token = graph.at(next++).identity.auditToken;
            auto flow = tcpFlow("203.0.113.7", "443");
            flow.sourceProcessAuditToken = token;
            flow.sourceAppAuditToken = token;
            // The resolver's account with the resolver's program is allowed; the same account with
            // Codex's bundle is not, and must fall through to the blocking default without a
            // matched rule.
            const bool allowed =
                user.trusted == Trusted::everything || (user.trusted == Trusted::theResolver && program.resolver);
            EXPECT_EQ(host.feed(flow).kind, allowed ? VerdictKind::allow : VerdictKind::drop);
            const FlowFilterEvent decided = lastDecided(provider);
            ASSERT_TRUE(decided.decision && decided.context.matchedProcessNode);
            EXPECT_EQ(decided.decision->matchedRuleID, allowed ? std::optional(program.rule) : std::nullopt);
            EXPECT_EQ(decided.decisionSource, allowed ? FlowFilterDecisionSource::bootstrapAllowlist
                                                      : FlowFilterDecisionSource::defaultBlockingDrop);
        }
    }
}

// The nameserver rules name no program: every process's flows to a nameserver's port 53 pass, and
// those of a flow without any.
TEST_F(NewFlowTest, TheNameserverRulesDecideEveryonesFlows) {
    // This is the path environment() names as the resolver configuration; it has no content in the
    // other tests here. It is written before the provider starts.
    std::ofstream(directory.path() / "resolv.conf") << "nameserver 192.0.2.53\n";
    const std::vector<std::string> nameserver{"192.0.2.53"};
    // Asks the catalog for the rule it makes from the same list of nameservers and expects the
    // provider's rule to have the same id, so the id must depend on nothing that differs between
    // the two calls.
    const Uuid nameserverRule = BootstrapRuleCatalog::nameResolutionRules(nameserver).at(0).id;
    const struct {
        const char* name;
        std::optional<AuditToken> token;
    } flows[] = {
        {"root", userToken(100, 1000, 0, 0)},
        {"the console user", userToken(101, 1010, 1000, 1000)},
        {"another user", userToken(102, 1020, 65534, 65534)},
        {"another user as root", userToken(103, 1030, 65534, 0)},
        {"no process", std::nullopt},
    };
    // Puts the four processes in the fake table with ten times the pid, the same numbers their
    // tokens carry as versions, so that they can be read live. There is no graph in this test.
    for (std::uint32_t pid = 100; pid <= 103; ++pid) {
        processes.setProcess(static_cast<pid_t>(pid), {"/usr/bin/dig", pid * 10});
    }
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    auto& provider = start();
    for (const auto& f : flows) {
        SCOPED_TRACE(f.name);
        auto flow = tcpFlow("192.0.2.53", "53");
        flow.sourceProcessAuditToken = f.token;
        flow.sourceAppAuditToken = f.token;
        EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);
        const FlowFilterEvent decided = lastDecided(provider);
        ASSERT_TRUE(decided.decision);
        EXPECT_EQ(decided.decision->matchedRuleID, nameserverRule);
        // A flow without a token has no process node and is still decided by the same rule, which
        // shows that the match rests on the destination alone.
        EXPECT_EQ(decided.context.matchedProcessNode.has_value(), f.token.has_value());
    }
}

// The console user whom the allowlist trusts is the owner of the configured home, which the
// preferences helper takes only from its owner; without one, the user of the console session,
// asked again for each flow as the home is.
TEST_F(NewFlowTest, TheAllowlistTrustsTheConfiguredHomesOwnerElseTheConsoleSessionsUser) {
    const std::string corvaGate(BootstrapRuleCatalog::corvaGateExecutablePath);
    // One user for each answer expected below: 1000 is the fixture's console user, 1001 takes over
    // the session later, and 1500 owns the home directory. Since the three differ, the result
    // shows which source was asked.
    const std::vector<std::uint32_t> users{1000, 1001, 1500};
    std::vector<ProcessNode> graph;
    for (const std::uint32_t user : users) {
        graph.push_back(programNode(corvaGate));
        graph.back().identity.pid = static_cast<std::int32_t>(user);
        // The user's number also serves as pid and version, so the same call in the lambda below
        // gives the same token and finds this node.
        graph.back().identity.auditToken = userToken(user, user, user, user);
    }
    const std::string graphJSON =
        ProcessGraphSnapshotStore::encode(ProcessGraphSnapshotEnvelope{clock.now(), {graph}, {}});
    std::filesystem::create_directories(consoleHome);
    ASSERT_EQ(::chown(consoleHome.c_str(), 1500, 1500), 0);
    configure(VendorConfiguration{{"processGraphSnapshotJSON", graphJSON}, {"unknownTrafficMode", "blocking"}});
    start();
    // Tries a flow of CorvaGate's executable for each of the users and returns those whose flow
    // passed. The rest fall to the blocking default, so the list is exactly the users the
    // allowlist accepts at that moment.
    const auto trusted = [&] {
        std::vector<std::uint32_t> result;
        for (const std::uint32_t user : users) {
            auto flow = tcpFlow("203.0.113.7", "443");
            flow.sourceProcessAuditToken = userToken(user, user, user, user);
            if (host.feed(flow).kind == VerdictKind::allow) result.push_back(user);
        }
        return result;
    };

    EXPECT_EQ(trusted(), std::vector<std::uint32_t>{1000});
    consoleUser.setUserID(1001);
    EXPECT_EQ(trusted(), std::vector<std::uint32_t>{1001});
    // The session still belongs to 1001, but a configured home takes precedence, and its owner
    // 1500 replaces the session's user without a restart of the provider.
    configure(VendorConfiguration{{"processGraphSnapshotJSON", graphJSON},
                                  {"unknownTrafficMode", "blocking"},
                                  {"consoleUserHomeDirectoryPath", consoleHome}});
    EXPECT_EQ(trusted(), std::vector<std::uint32_t>{1500});
}

TEST_F(NewFlowTest, FlowsShareOneCompiledSetUntilTheStoredSnapshotIsReplaced) {
    std::vector<const CompiledRuleSet*> evaluated;
    // Passes the work on to the real engine and notes just the address of the compiled set it was
    // given. Equal addresses mean that the set was shared and not compiled again.
    ruleEvaluator = [&evaluated](const FlowContext& context, const CompiledRuleSet& compiled, UnknownTrafficMode mode) {
        evaluated.push_back(&compiled);
        return RuleEngine{}.evaluate(context, compiled, mode);
    };
    storeRules({hostRule("Allow api", RuleAction::allow, "api.example.com")});
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    auto& provider = start();
    const auto flow = namedFlow("api.example.com", "443");

    EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);
    // Held, so that a set made again could not take the same address.
    const auto held = provider.compiledRulesForSelectedSnapshot();
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);
    ASSERT_EQ(evaluated.size(), 2U);
    EXPECT_EQ(evaluated[0], &held->compiledRuleSet());
    EXPECT_EQ(evaluated[1], &held->compiledRuleSet());

    // Replaced within the same second: the next flow is decided by the new file.
    storeRules({hostRule("Drop api", RuleAction::drop, "api.example.com")});
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::drop);
    ASSERT_EQ(evaluated.size(), 3U);
    EXPECT_NE(evaluated[2], &held->compiledRuleSet());
    // The drop has to come from the new rule and not from the blocking default, which would give
    // the same verdict.
    EXPECT_EQ(lastDecided(provider).decisionSource, FlowFilterDecisionSource::explicitRule);
}

// Flows look at the rule file once per interval: a replacement decides from the first flow after
// the interval in which the old version was last looked at.
TEST_F(NewFlowTest, AReplacedRuleFileDecidesFromTheFirstFlowAfterTheRecheckInterval) {
    // Replaces the fixture's interval of zero, with which each flow looks at the file again. It
    // must be set before start(), as environment() copies it.
    documentRecheckInterval = CorvaGateFlowFilterProvider::defaultDocumentRecheckInterval;
    storeRules({hostRule("Allow api", RuleAction::allow, "api.example.com")});
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    start();
    const auto flow = namedFlow("api.example.com", "443");
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);

    storeRules({hostRule("Drop api", RuleAction::drop, "api.example.com")});
    // The first flow looked at the file, and the clock has not moved since. One millisecond before
    // the interval is over the old rules still allow; one millisecond later the interval is full
    // and the next flow reads the replacement.
    clock.advance(documentRecheckInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::drop);
}

TEST_F(NewFlowTest, FlowsReadTheRulesOfTheHomeInUseWhenItChanges) {
    storeRules({hostRule("Allow api", RuleAction::allow, "api.example.com")});
    const std::filesystem::path otherHome = directory.path() / "other";
    // storeRules writes to the fixture's own home alone, so the other home's file is saved here
    // directly. The two files give opposite answers for the same host, which lets the verdict tell
    // which one was read.
    RuleSnapshotStore(otherHome / "Library/Group Containers/group.com.tovrel.CorvaGate.shared/RuleSnapshot.json")
        .save(RuleSnapshotEnvelope{clock.now(), {hostRule("Drop api", RuleAction::drop, "api.example.com")}});
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}});
    start();
    const auto flow = namedFlow("api.example.com", "443");

    EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);
    consoleUser.setHomeDirectory(otherHome.string());
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::drop);
    // The session's home is still the other one, so the allow shows that a configured path goes
    // before it. The last configuration names the other home and brings the drop back.
    configure(VendorConfiguration{{"unknownTrafficMode", "blocking"}, {"consoleUserHomeDirectoryPath", consoleHome}});
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::allow);
    configure(
        VendorConfiguration{{"unknownTrafficMode", "blocking"}, {"consoleUserHomeDirectoryPath", otherHome.string()}});
    EXPECT_EQ(host.feed(flow).kind, VerdictKind::drop);
}

}  // namespace
}  // namespace corvagate
