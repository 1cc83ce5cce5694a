/*
 * Checks what happens to saved rules when a program returns with a different signer.
 * signerChangeCandidate searches the list for the first rule that fits the prompt in its path and
 * its other selectors but names another signer. ruleUpdatingSigner then builds the rule that takes
 * its place: identity, name, enabled state and priority stay with the saved rule, and the rest
 * comes from the replacement with the current signer written in. Most kinds of pattern selector
 * rule a saved rule out, even where the pattern would cover the prompt.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "ipc-contracts/FlowPromptExistingRuleAnalyzer.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/RuleEngine.hpp"

namespace corvagate {
namespace {

using testing::endpoint;
using testing::makeAncestor;
using testing::makeNode;
using testing::makeRequest;
using Analyzer = FlowPromptExistingRuleAnalyzer;

constexpr const char* kPath = "/opt/tool/bin/tool";

// Appends n to an id that lacks its last digit, so n must be a single digit from 0 to 9. With 10
// the text would be one character too long for a UUID, and the parse result is dereferenced
// unchecked.
Uuid ruleID(int n) { return *Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); }

// A prompt from kPath signed `signer`, tagged node, to api.vendor.test:443 over TCP.
FlowPromptRequest promptSignedBy(std::optional<std::string> signer) {
    FlowPromptRequest request = makeRequest();
    request.context.matchedProcessNode = makeNode(kPath, std::move(signer), {ProcessTag::node});
    // The shell has a signer but no bundle id, and the terminal has a bundle id but no signer.
    // Each ancestor selector can therefore be met by one link of the chain only.
    request.context.ancestorChain = {makeAncestor({ProcessTag::shell}, std::nullopt, "com.example.shell"),
                                     makeAncestor({ProcessTag::terminal}, "com.example.terminal")};
    request.context.matchedHostname = Text("api.vendor.test");
    request.context.flow.port = 443;
    request.context.flow.transportProtocol = TransportProtocol::tcp;
    return request;
}

// Action, scope and priority keep their defaults, so a test that depends on them sets them itself.
// An empty destination list sets no limit, which lets tests about subjects leave it out.
Rule savedRule(int n, std::vector<RuleSubject> subjects, std::vector<RuleDestination> destinations = {}) {
    Rule rule;
    rule.id = ruleID(n);
    rule.enabled = true;
    rule.name = "Saved rule " + std::to_string(n);
    rule.subject = std::move(subjects);
    rule.destination = std::move(destinations);
    return rule;
}

// The smallest rule that can become a candidate: one exact path and one signer. Tests below take
// away either part and expect no candidate.
Rule pathAndSigner(int n, const std::string& signer) {
    return savedRule(n, {RuleSubject::exactExecutable(kPath), RuleSubject::signingID(signer)});
}

TEST(FlowPromptExistingRuleAnalyzer, FindsARuleForTheOldSigner) {
    const auto candidate =
        Analyzer::signerChangeCandidate(promptSignedBy("new.signer"), {pathAndSigner(1, "old.signer")});
    // The candidate reports the signer named by the rule, not the one in the prompt.
    EXPECT_EQ(candidate, (FlowPromptSignerChangeCandidate{ruleID(1), "Saved rule 1", "old.signer"}));

    // With the same signer on both sides nothing has changed, so a rule that fits completely is no
    // candidate.
    EXPECT_FALSE(Analyzer::signerChangeCandidate(promptSignedBy("old.signer"), {pathAndSigner(1, "old.signer")}));
}

TEST(FlowPromptExistingRuleAnalyzer, NeedsAProcessWithPathAndSigner) {
    const std::vector<Rule> rules{pathAndSigner(1, "old.signer")};
    FlowPromptRequest noNode = promptSignedBy("new.signer");
    noNode.context.matchedProcessNode.reset();
    FlowPromptRequest noPath = promptSignedBy("new.signer");
    noPath.context.matchedProcessNode = makeNode("", "new.signer", {ProcessTag::node});

    // The prompts lack, in turn, the process, the path, the signer and a signer with any text in
    // it. An empty text counts the same as an absent one.
    for (const auto& request : {noNode, noPath, promptSignedBy(std::nullopt), promptSignedBy("")}) {
        EXPECT_FALSE(Analyzer::signerChangeCandidate(request, rules));
    }
    EXPECT_FALSE(Analyzer::signerChangeCandidate(promptSignedBy("new.signer"), {}));
}

TEST(FlowPromptExistingRuleAnalyzer, TheRuleSignerIsItsFirstNonEmptySigningID) {
    const FlowPromptRequest request = promptSignedBy("new.signer");

    // An empty signingID is treated like none: there is no earlier signer to compare with the
    // prompt's.
    const Rule emptyOnly = savedRule(1, {RuleSubject::exactExecutable(kPath), RuleSubject::signingID("")});
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {emptyOnly}));

    const Rule noSigner = savedRule(2, {RuleSubject::exactExecutable(kPath)});
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {noSigner}));

    // The empty signer is skipped and the search goes on past the path to "old.signer". "other"
    // comes later and is not reported, so list order decides which earlier signer is shown.
    const Rule emptyThenOld = savedRule(3, {RuleSubject::signingID(""), RuleSubject::exactExecutable(kPath),
                                            RuleSubject::signingID("old.signer"), RuleSubject::signingID("other")});
    EXPECT_EQ(Analyzer::signerChangeCandidate(request, {emptyThenOld})->previousSigner.str(), "old.signer");

    // The first non-empty signer is the current one: nothing changed, even though a later one differs.
    const Rule currentFirst = savedRule(4, {RuleSubject::exactExecutable(kPath), RuleSubject::signingID("new.signer"),
                                            RuleSubject::signingID("old.signer")});
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {currentFirst}));
}

TEST(FlowPromptExistingRuleAnalyzer, SubjectsMustAllHoldWithoutTheSigner) {
    using T = ProcessTag;
    struct Case {
        const char* label;
        RuleSubject extra;
        bool candidate;
    };
    const Case cases[] = {
        {"own tag", RuleSubject::processTag(T::node), true},
        {"tag only an ancestor carries", RuleSubject::processTag(T::shell), false},
        {"ancestor tag", RuleSubject::ancestorProcessTag(T::terminal), true},
        {"ancestor tag nobody carries", RuleSubject::ancestorProcessTag(T::git), false},
        {"ancestor bundle", RuleSubject::ancestorBundleID("com.example.terminal"), true},
        {"ancestor bundle in other case", RuleSubject::ancestorBundleID("com.example.TERMINAL"), false},
        {"ancestor's old signer", RuleSubject::ancestorSigningID("com.example.shell"), true},
        {"unknown ancestor signer", RuleSubject::ancestorSigningID("old.signer"), false},
        {"other exact path", RuleSubject::exactExecutable("/usr/bin/other"), false},
        {"path glob", RuleSubject::pathGlob("/opt/**"), false},
        {"bundle", RuleSubject::bundleID("com.example.tool"), false},
        {"team", RuleSubject::teamID("TEAM"), false},
        {"cdhash", RuleSubject::cdHash("abc"), false},
        {"cwd prefix", RuleSubject::cwdPrefix("/"), false},
        {"script suffix", RuleSubject::scriptPathSuffix(".py"), false},
        {"tty", RuleSubject::ttyPresent(false), false},
    };
    const FlowPromptRequest request = promptSignedBy("new.signer");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rule rule = pathAndSigner(1, "old.signer");
        // The base rule qualifies by itself, so a missing candidate can be put down to the one
        // selector added here.
        rule.subject.push_back(c.extra);
        EXPECT_EQ(Analyzer::signerChangeCandidate(request, {rule}).has_value(), c.candidate);
    }

    // Without any exactExecutable, a rule is never a candidate, however well the rest fits.
    const Rule noPath = savedRule(2, {RuleSubject::signingID("old.signer"), RuleSubject::processTag(T::node)});
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {noPath}));

    // An empty ancestor chain fails every ancestor selector.
    FlowPromptRequest orphan = request;
    orphan.context.ancestorChain.clear();
    Rule ancestorTagged = pathAndSigner(3, "old.signer");
    ancestorTagged.subject.push_back(RuleSubject::ancestorProcessTag(T::terminal));
    EXPECT_FALSE(Analyzer::signerChangeCandidate(orphan, {ancestorTagged}));
}

// "Allow always" for a program started from a shell names the shell's tag as an ancestor's; after the
// program is re-signed, that rule is still offered, and the rule that takes its place decides the flow.
TEST(FlowPromptExistingRuleAnalyzer, ARuleSavedForAProgramStartedFromAShellIsOfferedWhenItsSignerChanges) {
    const auto startedFromShell = [](const std::string& signer) {
        FlowPromptRequest request = promptSignedBy(signer);
        // Replaces the node made by promptSignedBy with one given no tags, leaving the ancestor
        // chain as the source of the shell tag.
        request.context.matchedProcessNode = makeNode(kPath, signer);
        return request;
    };
    const FlowPromptRequest before = startedFromShell("old.signer");
    // The rule comes from the builder instead of being written by hand, so a selector that the
    // builder adds but the analyzer cannot handle makes this test fail.
    Rule saved = *FlowPromptRuleBuilder::buildSuggestedRule(before, RuleAction::allow, RuleScope::persistent,
                                                            FlowPromptRuleBuilder::defaultSelection(before));
    // If the builder stopped adding the ancestor tag, the rest could still pass without covering
    // that case, so the test stops here.
    ASSERT_NE(std::find(saved.subject.begin(), saved.subject.end(), RuleSubject::ancestorProcessTag(ProcessTag::shell)),
              saved.subject.end());

    const FlowPromptRequest after = startedFromShell("new.signer");
    const auto candidate = Analyzer::signerChangeCandidate(after, {saved});
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->existingRuleID, saved.id);
    EXPECT_EQ(candidate->previousSigner.str(), "old.signer");

    // Built from the re-signed prompt, so it has an id of its own until ruleUpdatingSigner puts
    // the saved one in its place.
    const auto replacement = FlowPromptRuleBuilder::buildSuggestedRule(after, RuleAction::allow, RuleScope::persistent,
                                                                       FlowPromptRuleBuilder::defaultSelection(after));
    const Rule updated = Analyzer::ruleUpdatingSigner(after, {saved}, saved.id, *replacement);
    EXPECT_EQ(updated.id, saved.id);
    // Compiles the updated rule and runs it on the re-signed prompt. If a selector failed to fit,
    // matchedRuleID would not be the saved id, and the printed reason code shows how the engine
    // decided instead.
    const FlowDecision decision =
        RuleEngine().evaluate(after.context, RuleCompiler::compile(RuleList{updated}), UnknownTrafficMode::alerting);
    EXPECT_EQ(decision.matchedRuleID, saved.id) << decision.reasonCode.str();
}

TEST(FlowPromptExistingRuleAnalyzer, DestinationsMustAllHold) {
    struct Case {
        const char* label;
        RuleDestination destination;
        bool candidate;
    };
    // The host is compared by exact case, unlike in the automation focus, which lowers it. The
    // glob * takes in this host and the range 0 to 65535 takes in port 443, yet both rule the rule
    // out: being broad enough does not make a selector count here.
    const Case cases[] = {
        {"exact host", RuleDestination::hostnameExact("api.vendor.test"), true},
        {"exact host in other case", RuleDestination::hostnameExact("API.VENDOR.TEST"), false},
        {"port", RuleDestination::portExact(443), true},
        {"other port", RuleDestination::portExact(80), false},
        {"protocol", RuleDestination::transportProtocol(TransportProtocol::tcp), true},
        {"other protocol", RuleDestination::transportProtocol(TransportProtocol::udp), false},
        {"glob", RuleDestination::hostnameGlob("*"), false},
        {"cidr", RuleDestination::ipCIDR("0.0.0.0/0"), false},
        {"port range", RuleDestination::portRange(0, 65535), false},
        {"direction", RuleDestination::direction(FlowDirection::outbound), false},
    };
    const FlowPromptRequest request = promptSignedBy("new.signer");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rule rule = pathAndSigner(1, "old.signer");
        // The saved rule had no destinations, so this one alone settles the result.
        rule.destination = {c.destination};
        EXPECT_EQ(Analyzer::signerChangeCandidate(request, {rule}).has_value(), c.candidate);
    }
}

TEST(FlowPromptExistingRuleAnalyzer, HostSuffixMatchesOnLabelBoundaries) {
    struct Case {
        const char* pattern;
        const char* host;
        bool holds;
    };
    // In effect the pattern loses outer white space, a leading "*." and outer dots, so
    // "*.vendor.test" leaves vendor.test. A host then holds if it equals that or ends in it after
    // a dot: api.vendor.test does, while apivendor.test has the right ending but no dot before it.
    // Case is not folded. A blank pattern must hold for nothing, since an empty suffix would fit
    // any host.
    const Case cases[] = {
        {".vendor.test", "vendor.test", true},
        {".vendor.test", "api.vendor.test", true},
        {".vendor.test", "apivendor.test", false},
        {".vendor.test", "API.VENDOR.TEST", false},
        {"*.vendor.test", "vendor.test", true},
        {"*.vendor.test", "api.vendor.test", true},
        {"*.vendor.test", "apivendor.test", false},
        {"vendor.test", "vendor.test", true},
        {"vendor.test", "api.vendor.test", true},
        {"vendor.test", "apivendor.test", false},
        {" *.vendor.test\n", "api.vendor.test", true},
        {"vendor.test.", "vendor.test", true},
        {"*.", "vendor.test", false},
        {"   ", "vendor.test", false},
        {"", "vendor.test", false},
        {"*.*.", "vendor.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
        FlowPromptRequest request = promptSignedBy("new.signer");
        request.context.matchedHostname = Text(c.host);
        Rule rule = pathAndSigner(1, "old.signer");
        rule.destination = {RuleDestination::hostnameSuffix(c.pattern)};
        EXPECT_EQ(Analyzer::signerChangeCandidate(request, {rule}).has_value(), c.holds);
    }
}

TEST(FlowPromptExistingRuleAnalyzer, RequestHostAndPortFallBack) {
    Rule rule = pathAndSigner(1, "old.signer");
    // Both selectors must hold, so one lookup checks the fallback for host and port together.
    rule.destination = {RuleDestination::hostnameExact("remote.test"), RuleDestination::portExact(443)};

    FlowPromptRequest request = promptSignedBy("new.signer");
    request.context.matchedHostname.reset();
    request.context.flow.port.reset();
    // With the matched name and the flow's port cleared, the endpoint is the one source left for
    // both values.
    request.context.flow.remoteEndpoint = endpoint("remote.test", 443);
    EXPECT_TRUE(Analyzer::signerChangeCandidate(request, {rule}));

    request.context.flow.hostText = Text("text.test");  // the flow's host text comes before the endpoint
    // The host is now text.test while the rule wants remote.test. The port still comes from the
    // endpoint, so the host alone causes the failure.
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {rule}));

    request.context.flow.hostText.reset();
    request.context.flow.remoteEndpoint.reset();  // neither host nor port left
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {rule}));
    // Drops the host selector, so this last failure comes from the missing port alone.
    rule.destination = {RuleDestination::portExact(443)};
    EXPECT_FALSE(Analyzer::signerChangeCandidate(request, {rule}));
}

TEST(FlowPromptExistingRuleAnalyzer, FirstQualifyingRuleWinsWhateverItsState) {
    // Disabled, dropping, limited to a session and with a negative priority: none of this takes
    // the rule out of the search or puts it behind a later one.
    Rule disabled = pathAndSigner(1, "old.signer");
    disabled.enabled = false;
    disabled.action = RuleAction::drop;
    disabled.scope = RuleScope::session;
    disabled.priority = -5;
    const Rule second = pathAndSigner(2, "older.signer");
    const Rule unrelated = savedRule(3, {RuleSubject::exactExecutable("/usr/bin/other"), RuleSubject::signingID("x")});

    const FlowPromptRequest request = promptSignedBy("new.signer");
    // unrelated names another path and is passed over, so rule 1 is the first that fits. With the
    // list turned round in the next call rule 2 wins, which shows that list position decides and
    // not id or priority.
    EXPECT_EQ(Analyzer::signerChangeCandidate(request, {unrelated, disabled, second})->existingRuleID, ruleID(1));
    EXPECT_EQ(Analyzer::signerChangeCandidate(request, {second, disabled})->existingRuleID, ruleID(2));
}

// The rule as a new prompt answer would supply it, already naming the current signer. Its fixed id
// makes separate calls return equal rules, which the comparisons below rely on.
Rule replacement() {
    Rule rule;
    rule.id = ruleID(9);
    rule.enabled = true;
    rule.name = "Allow tool -> api.vendor.test:443";
    rule.action = RuleAction::allow;
    rule.scope = RuleScope::persistent;
    rule.origin = RuleOrigin::promptResolved;
    rule.priority = 0;
    rule.notes = Text("Generated from CorvaGate prompt X.");
    rule.subject = {RuleSubject::exactExecutable(kPath), RuleSubject::signingID("new.signer")};
    rule.destination = {RuleDestination::hostnameExact("api.vendor.test")};
    return rule;
}

TEST(FlowPromptExistingRuleAnalyzer, UpdatedRuleTakesTheSavedRulesPlace) {
    // The values set here differ from those in replacement(), so the comparison at the end shows
    // for each field which of the two rules it came from.
    Rule saved = pathAndSigner(1, "old.signer");
    saved.enabled = false;
    saved.priority = 250;
    saved.action = RuleAction::drop;
    saved.scope = RuleScope::session;
    saved.destination = {RuleDestination::portExact(22)};

    // Another rule stands in front of the saved one, so the right rule has to be found by its id
    // and not by its position.
    const Rule updated = Analyzer::ruleUpdatingSigner(promptSignedBy("new.signer"), {pathAndSigner(2, "x"), saved},
                                                      ruleID(1), replacement());
    // Starts from the replacement and puts back only what the saved rule keeps. Action, scope,
    // destination, origin and notes are therefore the new ones, while a disabled rule stays
    // disabled and priority 250 is not reset to 0.
    Rule expected = replacement();
    expected.id = saved.id;
    expected.name = saved.name;
    expected.enabled = false;
    expected.priority = 250;
    EXPECT_EQ(updated, expected);
}

TEST(FlowPromptExistingRuleAnalyzer, UpdatedRuleNamesTheCurrentSigner) {
    struct Case {
        const char* label;
        std::vector<RuleSubject> subjects;
        std::vector<RuleSubject> expected;
    };
    // An ancestor's signer is left alone even when its text is the same "old". Each signingID is
    // rewritten, an empty one included, and duplicates are not merged: the second case ends with
    // "new" twice.
    const Case cases[] = {
        {"only the process's own signer changes",
         {RuleSubject::exactExecutable(kPath), RuleSubject::signingID("old"), RuleSubject::ancestorSigningID("old")},
         {RuleSubject::exactExecutable(kPath), RuleSubject::signingID("new"), RuleSubject::ancestorSigningID("old")}},
        {"every signingID changes",
         {RuleSubject::signingID("a"), RuleSubject::exactExecutable(kPath), RuleSubject::signingID("")},
         {RuleSubject::signingID("new"), RuleSubject::exactExecutable(kPath), RuleSubject::signingID("new")}},
        {"a rule without signer gains one at the end",
         {RuleSubject::exactExecutable(kPath), RuleSubject::processTag(ProcessTag::node)},
         {RuleSubject::exactExecutable(kPath), RuleSubject::processTag(ProcessTag::node),
          RuleSubject::signingID("new")}},
        {"an empty subject list gains the signer", {}, {RuleSubject::signingID("new")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rule replacing = replacement();
        // The subjects come from the replacement and not from the saved rule. The saved rule here
        // has a path, yet an empty replacement list ends up with the signer alone.
        replacing.subject = c.subjects;
        const Rule updated =
            Analyzer::ruleUpdatingSigner(promptSignedBy("new"), {pathAndSigner(1, "old")}, ruleID(1), replacing);
        EXPECT_EQ(updated.subject, c.expected);
        EXPECT_EQ(updated.id, ruleID(1));
    }
}

TEST(FlowPromptExistingRuleAnalyzer, ReplacementComesBackUnchangedWithoutAUsableSigner) {
    const std::vector<Rule> saved{pathAndSigner(1, "old.signer")};
    FlowPromptRequest noNode = promptSignedBy("new.signer");
    noNode.context.matchedProcessNode.reset();

    struct Case {
        const char* label;
        FlowPromptRequest request;
        std::vector<Rule> rules;
    };
    // In the first two rows the id is not in the list. In the others the rule is found, but the
    // prompt has no signer that could be written into it.
    const Case cases[] = {
        {"unknown rule id", promptSignedBy("new.signer"), {pathAndSigner(2, "old.signer")}},
        {"no saved rules", promptSignedBy("new.signer"), {}},
        {"no process", noNode, saved},
        {"no signer", promptSignedBy(std::nullopt), saved},
        // An empty signer would leave the saved rule with an empty signingID, which fails validation.
        {"empty signer", promptSignedBy(""), saved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The whole rule is compared, its own id 9 included, so no field of the saved rule may be
        // copied in when the update cannot be done.
        EXPECT_EQ(Analyzer::ruleUpdatingSigner(c.request, c.rules, ruleID(1), replacement()), replacement());
    }
}

}  // namespace
}  // namespace corvagate
