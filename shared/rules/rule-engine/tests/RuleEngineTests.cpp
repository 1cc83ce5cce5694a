/*
 * Tests how the engine matches selectors, orders rules and words its decisions, both from a plain
 * rule list and from a compiled set. The selector tests wrap one selector in one rule, put it in a
 * set where it is a candidate for any flow, and look at whether its id comes back. The later tests
 * compare the entries with each other on generated rules and flows, with a plain walk over the
 * candidates as the reference. Generated data comes from fixed seeds and small value pools, so
 * collisions are frequent. The plain and compiled entries may differ in one case, a glob that
 * matches the empty text on a flow without a host, and a separate test holds that case fixed.
 */
#include "rules/rule-engine/RuleEngine.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core-models/FlowDestination.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

// Sets the path and leaves the other identity fields absent, which the tests for missing values
// depend on.
ProcessNode node(std::string executable) {
    ProcessNode n;
    n.identity.executablePath = std::move(executable);
    return n;
}

// A flow from /usr/bin/git in a shell under a terminal app, to api.corp.test:443 over TCP.
FlowContext gitContext() {
    FlowContext context;
    ProcessNode git = node("/usr/bin/git");
    // Bundle and signing id differ on purpose, so a selector that read the wrong one of the two
    // would fail its test.
    git.identity.bundleID = Text("com.example.git");
    git.identity.signingID = Text("com.apple.git");
    git.identity.teamID = Text("TEAM1");
    git.identity.cdHash = Text("c0ffee");
    git.identity.tty = Text("/dev/ttys001");
    git.identity.cwd = Text("/Users/dev/project");
    git.identity.scriptPath = Text("/Users/dev/project/tool.py");
    git.tags = {ProcessTag::git};
    context.matchedProcessNode = git;
    ProcessNode shell = node("/bin/zsh");
    shell.tags = {ProcessTag::shell};
    ProcessNode terminal = node("/Applications/Terminal.app/Contents/MacOS/Terminal");
    terminal.identity.bundleID = Text("com.apple.Terminal");
    terminal.identity.signingID = Text("com.apple.Terminal.signer");
    terminal.tags = {ProcessTag::terminal};
    // The chain starts with the shell and goes on to the terminal. The git process is not part of
    // it, so ancestor selectors must not find git's own values.
    context.ancestorChain = {shell, terminal};
    context.matchedHostname = Text("api.corp.test");
    context.flow.remoteEndpoint = NetworkEndpoint{"10.1.2.3", 443};
    // The endpoint carries the same port, so clearing this one still leaves 443 to fall back on.
    context.flow.port = 443;
    context.flow.transportProtocol = TransportProtocol::tcp;
    context.flow.direction = FlowDirection::outbound;
    return context;
}

// A set in which every rule is a candidate for every flow, so that each selector's own meaning is
// what decides, also for values that validation would keep out of a compiled set.
CompiledRuleSet everyRuleACandidate(std::vector<Rule> rules) {
    std::vector<Uuid> ids;
    // The ids have to be collected before the rules are moved into the set below.
    for (const auto& r : rules) ids.push_back(r.id);
    // The look-up tables stay empty and the last list names all the rules, so host and port play
    // no part in choosing candidates.
    return CompiledRuleSet(Timestamp{}, 1, std::move(rules), {}, {}, {}, {}, {}, {}, {}, std::move(ids));
}

// The set holds a single rule, so getting its id back means that the selector matched. The traffic
// mode does not matter, because a miss carries no rule id.
bool matches(const RuleSubject& selector, const FlowContext& context) {
    const Rule rule = makeRule("r", {selector});
    return RuleEngine().evaluate(context, everyRuleACandidate({rule}), UnknownTrafficMode::blocking).matchedRuleID ==
           rule.id;
}

// The subject list is empty and so matches any process, which leaves the destination selector to
// decide alone.
bool matches(const RuleDestination& selector, const FlowContext& context) {
    const Rule rule = makeRule("r", {}, {selector});
    return RuleEngine().evaluate(context, everyRuleACandidate({rule}), UnknownTrafficMode::blocking).matchedRuleID ==
           rule.id;
}

TEST(RuleEngine, NoMatchingRuleLeavesTheDecisionToTheUnknownTrafficMode) {
    struct Case {
        UnknownTrafficMode mode;
        FlowDecisionAction action;
        std::string reason;
    };
    const Case cases[] = {
        {UnknownTrafficMode::alerting, FlowDecisionAction::prompt, "default_alerting_prompt"},
        {UnknownTrafficMode::permissive, FlowDecisionAction::allow, "default_permissive_allow"},
        {UnknownTrafficMode::blocking, FlowDecisionAction::drop, "default_blocking_drop"},
    };
    // Without selectors this rule would match any flow, so a decision made by the mode shows that
    // the rule was skipped for being disabled.
    Rule disabled = makeRule("disabled");
    disabled.enabled = false;
    const FlowDecision prototype{};
    for (const auto& c : cases) {
        // A decision made by the mode carries no rule id and no prompt id, and its latency is 0.
        const FlowDecision expected{c.action, c.reason, std::nullopt, std::nullopt, 0};
        // No match is reached in four ways: an empty list, a disabled rule in a plain list, the
        // same rule compiled, and an empty set with an empty flow.
        EXPECT_EQ(RuleEngine().evaluate(gitContext(), std::vector<Rule>{}, c.mode), expected);
        EXPECT_EQ(RuleEngine().evaluate(gitContext(), std::vector{disabled}, c.mode), expected);
        EXPECT_EQ(RuleEngine().evaluate(gitContext(), RuleCompiler::compile({disabled}), c.mode), expected);
        EXPECT_EQ(RuleEngine().evaluate(FlowContext{}, RuleCompiler::compile({}), c.mode), expected);
    }
}

TEST(RuleEngine, MatchingRuleDecidesWithItsReasonCode) {
    struct Case {
        RuleAction action;
        RuleOrigin origin;
        RuleScope scope;
        FlowDecisionAction decided;
        std::string reason;
    };
    // The scope appears in the reason just for a drop that came from a prompt answer. An allow
    // with the same origin, or a drop with another origin, stays "matched_rule". The ask row uses
    // session scope because an ask rule without a destination must not be persistent.
    const Case cases[] = {
        {RuleAction::allow, RuleOrigin::manual, RuleScope::persistent, FlowDecisionAction::allow, "matched_rule"},
        {RuleAction::ask, RuleOrigin::manual, RuleScope::session, FlowDecisionAction::prompt, "matched_rule"},
        {RuleAction::drop, RuleOrigin::manual, RuleScope::persistent, FlowDecisionAction::drop, "matched_rule"},
        {RuleAction::drop, RuleOrigin::promptResolved, RuleScope::temporary, FlowDecisionAction::drop,
         "prompt_resolved_drop_temporary_rule"},
        {RuleAction::drop, RuleOrigin::promptResolved, RuleScope::session, FlowDecisionAction::drop,
         "prompt_resolved_drop_session_rule"},
        {RuleAction::drop, RuleOrigin::promptResolved, RuleScope::persistent, FlowDecisionAction::drop,
         "prompt_resolved_drop_persistent_rule"},
        {RuleAction::allow, RuleOrigin::promptResolved, RuleScope::persistent, FlowDecisionAction::allow,
         "matched_rule"},
        {RuleAction::drop, RuleOrigin::permissiveLearned, RuleScope::session, FlowDecisionAction::drop, "matched_rule"},
        {RuleAction::drop, RuleOrigin::bootstrap, RuleScope::temporary, FlowDecisionAction::drop, "matched_rule"},
    };
    for (const auto& c : cases) {
        Rule rule = makeRule("everything");  // no selectors: matches every flow
        rule.action = c.action;
        rule.origin = c.origin;
        rule.scope = c.scope;
        const FlowDecision expected{c.decided, c.reason, rule.id, std::nullopt, 0};
        // A miss in permissive mode would also allow the flow, but with another reason and no rule
        // id, so comparing the whole decision still tells the two apart.
        EXPECT_EQ(RuleEngine().evaluate(gitContext(), std::vector{rule}, UnknownTrafficMode::permissive), expected)
            << c.reason;
        // The flow is empty here, so a rule without selectors must reach the engine as a candidate
        // even when there is no host or port to look up.
        EXPECT_EQ(RuleEngine().evaluate(FlowContext{}, RuleCompiler::compile({rule}), UnknownTrafficMode::permissive),
                  expected)
            << c.reason;
    }
}

// Both the general and the specific rule match this flow. The specific one has two selectors
// against one, and so comes first at equal priority.
TEST(RuleEngine, FirstRuleInPrecedenceOrderDecides) {
    Rule general = makeRule("allow git", {RuleSubject::processTag(ProcessTag::git)});
    Rule specific = makeRule("drop git to corp", {RuleSubject::processTag(ProcessTag::git)},
                             {RuleDestination::hostnameSuffix("corp.test")});
    specific.action = RuleAction::drop;
    Rule invalid = makeRule("   ");  // would match, but a blank name keeps it out
    // At priority 100 this rule would come before the other two, so it would decide if validation
    // did not remove it. The disabled rule below is set up in the same way.
    invalid.priority = 100;
    Rule disabled = makeRule("disabled");
    disabled.priority = 100;
    disabled.enabled = false;
    // The same rules in two opposite orders must give the same winner, so the position in the list
    // cannot be what decides.
    for (const auto& rules :
         {std::vector{general, specific, invalid, disabled}, std::vector{disabled, invalid, specific, general}}) {
        EXPECT_EQ(RuleEngine().evaluate(gitContext(), rules, UnknownTrafficMode::alerting).matchedRuleID, specific.id);
        EXPECT_EQ(RuleEngine()
                      .evaluate(gitContext(), RuleCompiler::compile(rules), UnknownTrafficMode::alerting)
                      .matchedRuleID,
                  specific.id);
    }
    // On a compiled set the order of orderedRules is the one that counts.
    const CompiledRuleSet handMade = everyRuleACandidate({general, specific});
    // The general rule stands first in this set and wins, although sorting would have put the
    // specific one ahead. Evaluating a compiled set does not sort again.
    EXPECT_EQ(RuleEngine().evaluate(gitContext(), handMade, UnknownTrafficMode::alerting).matchedRuleID, general.id);
}

TEST(RuleEngine, SubjectSelectors) {
    const FlowContext full = gitContext();
    // Just the process goes. The ancestor chain stays, so ancestor selectors must still work
    // without a matched process.
    FlowContext noNode = full;
    noNode.matchedProcessNode.reset();
    FlowContext bare = full;  // a node whose optional fields are all absent, and no ancestors
    bare.matchedProcessNode = node("/usr/bin/git");
    bare.ancestorChain.clear();
    // Here the tty is present but empty, which is not the same as an absent one: ttyPresent(true)
    // must match.
    FlowContext emptyTty = full;
    ProcessNode emptyTtyNode = *full.matchedNode();
    emptyTtyNode.identity.tty = Text("");
    emptyTty.matchedProcessNode = emptyTtyNode;
    // This path spells its accent as "e" plus a combining mark, while the selector uses the single
    // character. Exact comparison treats the two as equal, unlike a glob, which does not
    // normalise.
    FlowContext decomposed = full;
    ProcessNode decomposedNode = *full.matchedNode();
    decomposedNode.identity.executablePath = Text("/opt/cafe\u0301");
    decomposed.matchedProcessNode = decomposedNode;

    using S = RuleSubject;
    struct Case {
        std::string label;
        RuleSubject selector;
        // Held by reference, so the contexts must be declared before the table and live as long as
        // it does.
        const FlowContext& context;
        bool matches;
    };
    // A missing field fails even against an empty selector: bundleID(""), cwdPrefix("") and
    // scriptPathSuffix("") do not match the bare process, though an empty prefix matches a
    // directory that is present. ttyPresent(false) goes the other way and matches when there is no
    // process at all.
    const std::vector<Case> cases{
        {"exact executable", S::exactExecutable("/usr/bin/git"), full, true},
        {"exact executable is whole", S::exactExecutable("/usr/bin/gi"), full, false},
        {"exact executable, canonically equal", S::exactExecutable("/opt/caf\u00E9"), decomposed, true},
        {"exact executable needs a node", S::exactExecutable("/usr/bin/git"), noNode, false},
        {"empty executable only matches an empty path", S::exactExecutable(""), full, false},
        {"path glob", S::pathGlob("/usr/*/g?t"), full, true},
        {"path glob is case-sensitive", S::pathGlob("/USR/*"), full, false},
        {"bundle", S::bundleID("com.example.git"), full, true},
        {"bundle needs a node", S::bundleID("com.example.git"), noNode, false},
        {"absent bundle never matches", S::bundleID(""), bare, false},
        {"signing", S::signingID("com.apple.git"), full, true},
        {"signing is case-sensitive", S::signingID("com.apple.Git"), full, false},
        {"team", S::teamID("TEAM1"), full, true},
        {"absent team", S::teamID("TEAM1"), bare, false},
        {"cd hash", S::cdHash("c0ffee"), full, true},
        {"cd hash is not a prefix test", S::cdHash("c0ff"), full, false},
        {"tag", S::processTag(ProcessTag::git), full, true},
        {"tag of an ancestor is not the process's", S::processTag(ProcessTag::shell), full, false},
        {"tag needs a node", S::processTag(ProcessTag::git), noNode, false},
        {"ancestor bundle", S::ancestorBundleID("com.apple.Terminal"), full, true},
        {"ancestor bundle without a node", S::ancestorBundleID("com.apple.Terminal"), noNode, true},
        {"ancestor bundle is not the process's own", S::ancestorBundleID("com.example.git"), full, false},
        {"ancestor bundle, empty chain", S::ancestorBundleID("com.apple.Terminal"), bare, false},
        {"ancestor signing", S::ancestorSigningID("com.apple.Terminal.signer"), noNode, true},
        {"ancestor tag", S::ancestorProcessTag(ProcessTag::shell), full, true},
        {"ancestor tag further up", S::ancestorProcessTag(ProcessTag::terminal), full, true},
        {"ancestor tag is not the process's", S::ancestorProcessTag(ProcessTag::git), full, false},
        {"cwd prefix", S::cwdPrefix("/Users/dev"), full, true},
        {"cwd prefix, empty text", S::cwdPrefix(""), full, true},
        {"cwd prefix, absent cwd", S::cwdPrefix(""), bare, false},
        {"cwd prefix is a prefix", S::cwdPrefix("/dev"), full, false},
        {"script suffix", S::scriptPathSuffix(".py"), full, true},
        {"script suffix is a suffix", S::scriptPathSuffix("/Users"), full, false},
        {"script suffix, absent script", S::scriptPathSuffix(""), bare, false},
        {"tty present", S::ttyPresent(true), full, true},
        {"tty absent", S::ttyPresent(false), bare, true},
        {"empty tty counts as present", S::ttyPresent(true), emptyTty, true},
        {"no node: tty absent matches", S::ttyPresent(false), noNode, true},
        {"no node: tty present fails", S::ttyPresent(true), noNode, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(c.selector, c.context), c.matches) << c.label;
    }
}

TEST(RuleEngine, DestinationSelectors) {
    const FlowContext named = gitContext();  // matched host api.corp.test, endpoint 10.1.2.3:443, port 443
    // Without the name the host falls back to the endpoint address, 10.1.2.3.
    FlowContext address = named;
    address.matchedHostname.reset();
    // The host text comes before the endpoint address. The two addresses differ, so an exact
    // selector shows which one was read.
    FlowContext hostText = address;
    hostText.flow.hostText = Text("10.200.0.1");
    // With name, endpoint and port all gone, the engine reads the host as the empty text and the
    // port as 0.
    FlowContext nothing = named;
    nothing.matchedHostname.reset();
    nothing.flow.remoteEndpoint.reset();
    nothing.flow.port.reset();
    // The endpoint still says 443 here, but a port of 0 that is present in the flow wins over it.
    FlowContext zeroPort = named;
    zeroPort.flow.port = 0;
    // The flow's own port is missing, so the endpoint's 443 is used.
    FlowContext endpointPort = named;
    endpointPort.flow.port.reset();
    // An empty name that is present counts as the host and does not give way to the endpoint
    // address.
    FlowContext emptyName = named;
    emptyName.matchedHostname = Text("");
    // The suffix and glob rows begin or place a wildcard right at the non-ASCII letter, where
    // counting bytes in place of characters would go wrong.
    FlowContext unicodeHost = named;
    unicodeHost.matchedHostname = Text("b\u00FCcher.corp.test");
    FlowContext upperHost = named;
    upperHost.matchedHostname = Text("API.corp.test");

    using D = RuleDestination;
    struct Case {
        std::string label;
        RuleDestination selector;
        const FlowContext& context;
        bool matches;
    };
    const std::vector<Case> cases{
        {"exact host", D::hostnameExact("api.corp.test"), named, true},
        {"exact host is case-sensitive", D::hostnameExact("api.corp.test"), upperHost, false},
        {"exact host against the endpoint address", D::hostnameExact("10.1.2.3"), address, true},
        {"host text before the endpoint", D::hostnameExact("10.200.0.1"), hostText, true},
        {"empty exact host and no host at all", D::hostnameExact(""), nothing, true},
        {"empty exact host and a name", D::hostnameExact(""), named, false},
        {"present empty name is the host", D::hostnameExact(""), emptyName, true},
        {"suffix", D::hostnameSuffix("corp.test"), named, true},
        {"suffix without label boundary", D::hostnameSuffix("i.corp.test"), named, true},
        {"suffix must end the host", D::hostnameSuffix("corp"), named, false},
        {"empty suffix matches every flow", D::hostnameSuffix(""), nothing, true},
        {"suffix of a non-ASCII host", D::hostnameSuffix("cher.corp.test"), unicodeHost, true},
        {"glob", D::hostnameGlob("*.corp.test"), named, true},
        {"glob must cover the host", D::hostnameGlob("api.corp"), named, false},
        {"glob over a non-ASCII host", D::hostnameGlob("b?cher.*"), unicodeHost, true},
        {"empty glob and no host", D::hostnameGlob(""), nothing, true},
        {"star glob and no host", D::hostnameGlob("*"), nothing, true},
        {"empty glob and a name", D::hostnameGlob(""), named, false},
        {"CIDR never matches a name", D::ipCIDR("10.1.2.0/24"), named, false},
        {"CIDR against the endpoint address", D::ipCIDR("10.1.2.0/24"), address, true},
        {"CIDR against host text", D::ipCIDR("10.0.0.0/8"), hostText, true},
        {"host bits of the network play no part", D::ipCIDR("10.1.2.3/8"), hostText, true},
        {"every IPv4 host", D::ipCIDR("0.0.0.0/0"), address, true},
        {"every IPv4 host, still no name", D::ipCIDR("0.0.0.0/0"), named, false},
        {"doubled slash", D::ipCIDR("10.0.0.0//8"), address, true},
        {"no prefix", D::ipCIDR("10.0.0.0"), address, false},
        {"two prefixes", D::ipCIDR("10.0.0.0/8/1"), address, false},
        {"unreadable prefix", D::ipCIDR("10.0.0.0/x"), address, false},
        {"prefix above 32", D::ipCIDR("10.0.0.0/33"), address, false},
        {"negative prefix", D::ipCIDR("10.0.0.0/-1"), address, false},
        {"empty CIDR", D::ipCIDR(""), address, false},
        {"CIDR and no host", D::ipCIDR("0.0.0.0/0"), nothing, false},
        {"exact port", D::portExact(443), named, true},
        {"other port", D::portExact(80), named, false},
        {"endpoint port when the flow has none", D::portExact(443), endpointPort, true},
        {"present zero port does not fall back", D::portExact(443), zeroPort, false},
        {"present zero port", D::portExact(0), zeroPort, true},
        {"no port at all is 0", D::portExact(0), nothing, true},
        {"range includes both bounds", D::portRange(443, 443), named, true},
        {"range below", D::portRange(444, 8999), named, false},
        {"range from 0 with no port", D::portRange(0, 10), nothing, true},
        {"inverted range", D::portRange(444, 442), named, false},
        {"protocol", D::transportProtocol(TransportProtocol::tcp), named, true},
        {"other protocol", D::transportProtocol(TransportProtocol::udp), named, false},
        {"direction", D::direction(FlowDirection::outbound), named, true},
        {"other direction", D::direction(FlowDirection::inbound), named, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(c.selector, c.context), c.matches) << c.label;
    }

    // Tests both edges of a range from each side: 7999 and 9000 lie just outside, 8000 and 8999
    // are the bounds themselves and belong to it.
    FlowContext ranged = named;
    for (std::uint16_t port : {std::uint16_t{7999}, std::uint16_t{8000}, std::uint16_t{8999}, std::uint16_t{9000}}) {
        ranged.flow.port = port;
        EXPECT_EQ(matches(D::portRange(8000, 8999), ranged), port == 8000 || port == 8999) << port;
    }
}

TEST(RuleEngine, EveryRuleSelectorMustMatch) {
    const Rule both = makeRule("both", {RuleSubject::processTag(ProcessTag::git), RuleSubject::ttyPresent(true)},
                               {RuleDestination::portExact(443), RuleDestination::hostnameSuffix(".test")});
    // Matches in all but the direction, as the flow is outbound.
    const Rule oneOff = makeRule("one off", {RuleSubject::processTag(ProcessTag::git)},
                                 {RuleDestination::portExact(443), RuleDestination::direction(FlowDirection::inbound)});
    // The near miss stands first, so an engine content with some of the selectors would stop there
    // and return the wrong id.
    const CompiledRuleSet set = everyRuleACandidate({oneOff, both});
    EXPECT_EQ(RuleEngine().evaluate(gitContext(), set, UnknownTrafficMode::blocking).matchedRuleID, both.id);
}

// The whole road as the filter takes it: compile, then evaluate the candidates. On a varied set
// it must decide exactly as the plain list does. The one known divergence, a glob that matches
// the empty text for a flow without host, is left out here and pinned down below.
TEST(RuleEngine, CompiledAndPlainEntriesAgree) {
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(2024);
    // The list mixes selectors that fit the git flow with some that cannot, such as the curl path
    // and the node tag, so that rules also fail on their subject.
    const std::vector<RuleSubject> subjects{
        RuleSubject::processTag(ProcessTag::git),
        RuleSubject::processTag(ProcessTag::node),
        RuleSubject::ancestorProcessTag(ProcessTag::terminal),
        RuleSubject::bundleID("com.example.git"),
        RuleSubject::signingID("com.apple.git"),
        RuleSubject::exactExecutable("/usr/bin/curl"),
        RuleSubject::pathGlob("/usr/bin/*"),
        RuleSubject::ttyPresent(false),
        RuleSubject::cwdPrefix("/Users/dev"),
        RuleSubject::ancestorBundleID("com.apple.Terminal"),
        RuleSubject::bundleID(""),
    };
    // Malformed values, such as a network without a prefix or the range from 90 to 80, are
    // included because both entries must treat them alike. "?*" needs at least one character, so
    // unlike "*" it cannot match the empty text of a flow without a host.
    const std::vector<RuleDestination> destinations{
        RuleDestination::hostnameExact("api.corp.test"),
        RuleDestination::hostnameExact("10.1.2.3"),
        RuleDestination::hostnameSuffix(".corp.test"),
        RuleDestination::hostnameSuffix("example.org"),
        RuleDestination::hostnameGlob("*.corp.test"),
        RuleDestination::hostnameGlob("api?.example.org"),
        RuleDestination::hostnameGlob("?*"),
        RuleDestination::ipCIDR("10.0.0.0/8"),
        RuleDestination::ipCIDR("10.1.2.0/24"),
        RuleDestination::ipCIDR("0.0.0.0/0"),
        RuleDestination::ipCIDR("10.0.0.0"),
        RuleDestination::portExact(443),
        RuleDestination::portExact(80),
        RuleDestination::portExact(0),
        RuleDestination::portRange(1, 1024),
        RuleDestination::portRange(0, 10),
        RuleDestination::portRange(90, 80),
        RuleDestination::transportProtocol(TransportProtocol::udp),
        RuleDestination::direction(FlowDirection::outbound),
        RuleDestination::hostnameExact(""),
    };
    std::vector<Rule> rules;
    // Zero to two selectors are drawn for each side, so some rules restrict only the process or
    // only the destination, and some match any flow.
    std::uniform_int_distribution<int> count(0, 2);
    std::uniform_int_distribution<std::size_t> subject(0, subjects.size() - 1);
    std::uniform_int_distribution<std::size_t> destination(0, destinations.size() - 1);
    std::uniform_int_distribution<int> priority(-1, 1);
    std::uniform_int_distribution<int> action(0, 2);
    for (int i = 0; i < 150; ++i) {
        // Thirteen names are shared by 150 rules. With three priorities and three actions, ties
        // are common and the later ordering criteria come into play.
        Rule rule = makeRule("rule " + std::to_string(i % 13));
        for (int n = count(random); n > 0; --n) rule.subject.push_back(subjects[subject(random)]);
        for (int n = count(random); n > 0; --n) rule.destination.push_back(destinations[destination(random)]);
        rule.priority = priority(random);
        rule.action = allCases<RuleAction>()[static_cast<std::size_t>(action(random))];
        // Rules 0, 17, 34 and so on are disabled, nine in all.
        rule.enabled = i % 17 != 0;
        // Rules 29, 58, 87, 116 and 145 take over the id of the rule before them, so look-ups by
        // id meet duplicates. Rule 0 has no predecessor, hence the check for an empty list.
        if (i % 29 == 0 && !rules.empty()) rule.id = rules.back().id;
        rules.push_back(rule);
    }
    const CompiledRuleSet compiled = RuleCompiler::compile(rules);

    // The first two entries differ: one flow has no host at all, the other has a host that is the
    // empty text.
    const std::vector<std::optional<std::string>> hosts{std::nullopt,       "",         "api.corp.test", "x.corp.test",
                                                        "api1.example.org", "10.1.2.3", "10.9.9.9",      "8.8.8.8",
                                                        "other.net"};
    // A missing port and port 0 are both included, and no destination above selects port 5000.
    const std::vector<std::optional<std::uint16_t>> ports{std::nullopt, 0, 80, 443, 5000};
    int decided = 0;
    for (const auto& host : hosts) {
        for (const auto& port : ports) {
            // The variant is a pair of bits: bit 0 removes the process and bit 1 switches to UDP,
            // so 0 to 3 cover the four combinations. With nine hosts and five ports that makes 180
            // flows.
            for (int variant = 0; variant < 4; ++variant) {
                FlowContext context = gitContext();
                context.matchedHostname.reset();
                context.flow.remoteEndpoint.reset();
                if (host) context.flow.hostText = Text(*host);
                context.flow.port = port;
                if (variant & 1) context.matchedProcessNode.reset();
                if (variant & 2) context.flow.transportProtocol = TransportProtocol::udp;
                const FlowDecision plain = RuleEngine().evaluate(context, rules, UnknownTrafficMode::alerting);
                const FlowDecision viaSet = RuleEngine().evaluate(context, compiled, UnknownTrafficMode::alerting);
                ASSERT_EQ(viaSet, plain) << (host ? *host : "<no host>") << " " << (port ? *port : -1) << " "
                                         << variant;
                // And literally: the first of the set's candidates that matches on its own.
                std::optional<Uuid> firstCandidate;
                for (const Rule& candidate : compiled.candidateRules(context)) {
                    // Each candidate is evaluated in a list of its own, so neither sorting nor the
                    // other rules can influence whether it matches.
                    if (RuleEngine()
                            .evaluate(context, std::vector{candidate}, UnknownTrafficMode::alerting)
                            .matchedRuleID) {
                        firstCandidate = candidate.id;
                        break;
                    }
                }
                ASSERT_EQ(viaSet.matchedRuleID, firstCandidate);
                decided += plain.matchedRuleID ? 1 : 0;
            }
        }
    }
    EXPECT_GT(decided, 50);  // the set really decides flows, it does not just fall through
}

// Random rule sets and flows drawn from small pools of values, so that hosts, suffixes, networks,
// ports and process values collide often; texts include canonically equivalent spellings, a
// Kelvin sign that is equivalent to "K", CR LF and the empty text.
class RandomRules {
public:
    // All draws come from this one generator, so adding, removing or reordering a draw changes
    // each rule and flow generated after it.
    explicit RandomRules(std::uint32_t seed) : random_(seed) {}

    Rule rule() {
        Rule rule = makeRule(pick(names_));
        // A count of zero leaves the side without selectors, which then matches any flow.
        for (int n = upTo(3); n > 0; --n) rule.subject.push_back(subject());
        for (int n = upTo(3); n > 0; --n) rule.destination.push_back(destination());
        // Three priorities, from -1 to 1, keep ties frequent.
        rule.priority = upTo(2) - 1;
        rule.action = allCases<RuleAction>()[static_cast<std::size_t>(upTo(2))];
        // One rule in sixteen, on average, is disabled.
        rule.enabled = upTo(15) != 0;
        return rule;
    }

    // Some rules share an id with an earlier one, as copies in a snapshot can.
    std::vector<Rule> rules() {
        std::vector<Rule> list;
        for (int n = upTo(40); n > 0; --n) {
            Rule next = rule();
            // From the second rule on, about one in ten copies the id of an earlier one. The check
            // for an empty list must come first, because there would be no id to choose from.
            if (!list.empty() && upTo(9) == 0)
                next.id = list[static_cast<std::size_t>(upTo(static_cast<int>(list.size()) - 1))].id;
            list.push_back(std::move(next));
        }
        return list;
    }

    // A set whose tables were not made by compile: arbitrary keys listing arbitrary ids, unsorted
    // rules, invalid ones included, as a set read from its JSON form may be.
    CompiledRuleSet handMadeSet() {
        std::vector<Rule> list = rules();
        std::vector<Uuid> ids;
        // The ids are copied out here because the list itself is moved into the set at the end.
        for (const Rule& r : list) ids.push_back(r.id);
        // This entry also keeps the pool from being empty when rules() returns no rules, which
        // pick could not handle.
        ids.push_back(Uuid::random());  // an id no rule carries
        // Draws up to four ids with repetition, so a list may be empty or name the same rule
        // twice.
        const auto someIDs = [&] {
            std::vector<Uuid> chosen;
            for (int n = upTo(4); n > 0; --n) chosen.push_back(pick(ids));
            return chosen;
        };
        const auto someIndex = [&](const std::vector<std::string>& keys) {
            RuleIDIndex index;
            // Drawing a key a second time replaces its earlier list, so an index may end up with
            // fewer entries than were drawn.
            for (int n = upTo(4); n > 0; --n) index[Text(pick(keys))] = someIDs();
            return index;
        };
        // The port keys include spellings that are not plain decimal numbers, such as "0443",
        // "+80" and "x". The engine's own look-up must handle them exactly as candidateRules does.
        return CompiledRuleSet(Timestamp{}, 1, std::move(list), {}, {}, someIndex(hosts_), someIndex(suffixes_),
                               someIDs(), someIndex(networks_), someIndex({"0", "22", "80", "443", "0443", "+80", "x"}),
                               someIDs());
    }

    FlowContext flow() {
        FlowContext context;
        // One flow in five, on average, has no process, which leaves just the ancestor and tty
        // selectors able to match on the subject side.
        if (upTo(4) != 0) {
            ProcessNode process;
            process.identity.executablePath = Text(pick(executables_));
            // Signing id and bundle are drawn from the same pool, so the same text can turn up in
            // either field and a mix-up between them would show.
            process.identity.signingID = optionalText(signers_);
            process.identity.bundleID = optionalText(signers_);
            if (upTo(1) == 0) process.identity.tty = Text("/dev/ttys001");
            if (upTo(1) == 0) process.tags = {ProcessTag::git};
            context.matchedProcessNode = std::move(process);
        }
        if (upTo(1) == 0) {
            ProcessNode terminal;
            terminal.identity.bundleID = optionalText(signers_);
            terminal.tags = {ProcessTag::terminal};
            context.ancestorChain = {terminal};
        }
        context.matchedHostname = optionalText(hosts_);
        context.flow.hostText = optionalText(hosts_);
        // The endpoint's address is drawn from the host pool as well, so it may be a name and need
        // not be an IP address.
        if (upTo(1) == 0) context.flow.remoteEndpoint = NetworkEndpoint{Text(pick(hosts_)), pick(ports_)};
        // One flow in three has no port of its own and falls back to the endpoint's, if there is
        // an endpoint.
        if (upTo(2) != 0) context.flow.port = pick(ports_);
        if (upTo(3) == 0) {  // no host at all: the engine reads the empty text, the candidate pick nothing
            context.matchedHostname.reset();
            context.flow.hostText.reset();
            context.flow.remoteEndpoint.reset();
        }
        context.flow.transportProtocol = upTo(1) == 0 ? TransportProtocol::tcp : TransportProtocol::udp;
        context.flow.direction = upTo(3) == 0 ? FlowDirection::inbound : FlowDirection::outbound;
        return context;
    }

private:
    // The bound is included, so upTo(n) has n + 1 outcomes and a test for 0 succeeds once in n + 1
    // draws: upTo(3) == 0 is one in four.
    int upTo(int most) { return std::uniform_int_distribution<int>(0, most)(random_); }
    template <class T>
    const T& pick(const std::vector<T>& values) {
        // The list must not be empty, because its size minus one would then give the generator an
        // upper bound below zero.
        return values[static_cast<std::size_t>(upTo(static_cast<int>(values.size()) - 1))];
    }
    std::optional<Text> optionalText(const std::vector<std::string>& values) {
        // One value in three, on average, is absent. That is different from the empty text, which
        // some of the pools contain.
        if (upTo(2) == 0) return std::nullopt;
        return Text(pick(values));
    }

    RuleSubject subject() {
        // Eight outcomes, of which two go to the exact executable, so that selector comes up twice
        // as often as each of the others.
        switch (upTo(7)) {
            case 0:
            case 1:
                return RuleSubject::exactExecutable(pick(executables_));
            case 2:
                return RuleSubject::signingID(pick(signers_));
            case 3:
                return RuleSubject::bundleID(pick(signers_));
            case 4:
                return RuleSubject::processTag(ProcessTag::git);
            case 5:
                return RuleSubject::ancestorBundleID(pick(signers_));
            case 6:
                return RuleSubject::ttyPresent(upTo(1) == 0);
            default:
                return RuleSubject::pathGlob("/usr/bin/*");
        }
    }

    RuleDestination destination() {
        // Twelve outcomes. Exact host, suffix, network and exact port get two each, because their
        // values are the ones that serve as keys in handMadeSet's tables.
        switch (upTo(11)) {
            case 0:
            case 1:
                return RuleDestination::hostnameExact(pick(hosts_));
            case 2:
            case 3:
                return RuleDestination::hostnameSuffix(pick(suffixes_));
            case 4:
                return RuleDestination::hostnameGlob(pick(globs_));
            case 5:
            case 6:
                return RuleDestination::ipCIDR(pick(networks_));
            case 7:
            case 8:
                return RuleDestination::portExact(pick(ports_));
            case 9:
                // The bounds are drawn independently, from 0 to 100 and from 0 to 500, so some
                // ranges are inverted, such as 90 to 20, and match nothing.
                return RuleDestination::portRange(static_cast<std::uint16_t>(upTo(100)),
                                                  static_cast<std::uint16_t>(upTo(500)));
            case 10:
                return RuleDestination::transportProtocol(TransportProtocol::udp);
            default:
                return RuleDestination::direction(FlowDirection::inbound);
        }
    }

    std::mt19937 random_;
    // The pool holds two canonically equivalent spellings of one name, two names whose order
    // depends on whether digits are compared as characters or as numbers, and an empty name, which
    // validation rejects.
    const std::vector<std::string> names_{"a", "b", "Rule", "rule 10", "rule 9", "caf\u00E9", "cafe\u0301", ""};
    // "badcorp.test" ends in "corp.test" but not in ".corp.test", so the two suffixes in the next
    // pool give different answers for it. The accented and Kelvin-sign hosts have equivalent
    // partners that differ in bytes.
    const std::vector<std::string> hosts_{"api.corp.test",   "x.corp.test",      "corp.test", "badcorp.test",
                                          "cdn.example.org", "api1.example.org", "10.1.2.3",  "10.200.0.1",
                                          "192.168.4.4",     "8.8.8.8",          "",          "caf\u00E9.test",
                                          "cafe\u0301.test", "\u212A.test",      "K.test",    "a\r\n.test",
                                          "API.CORP.TEST"};
    // Some suffixes cut at awkward places: "\n.test" begins between the CR and LF of a host, and
    // "8.8" and ".3" match the ends of addresses.
    const std::vector<std::string> suffixes_{
        ".corp.test",   "corp.test", "test",        ".test", "example.org", "\u00E9.test",
        "e\u0301.test", "\n.test",   "\u212A.test", "",      "8.8",         ".3"};
    // "*" is the glob that also matches the empty text, so flows without a host have to be left
    // out of the comparison with the plain list.
    const std::vector<std::string> globs_{"*.corp.test", "api?.example.org", "*", "?*", "caf\u00E9.*"};
    // Besides nested networks the pool has one with host bits set, one with a doubled slash, and
    // some that cannot be read as a network at all.
    const std::vector<std::string> networks_{"10.0.0.0/8",     "10.1.2.0/24", "10.1.2.3/32", "0.0.0.0/0",
                                             "192.168.0.0/16", "10.1.2.3/8",  "10.0.0.0",    "10.0.0.0//8",
                                             "10.0.0.0/33",    "x/8"};
    const std::vector<std::uint16_t> ports_{0, 22, 80, 443, 8080};
    const std::vector<std::string> executables_{"/usr/bin/git", "/usr/bin/curl", "/usr/bin/caf\u00E9",
                                                "/usr/bin/cafe\u0301", ""};
    const std::vector<std::string> signers_{"com.apple.git", "com.example.git", "com.apple.Terminal", ""};
};

// The literal definition of the compiled entry: every candidate in turn, the first that matches.
FlowDecision walkOverCandidates(const FlowContext& context, const CompiledRuleSet& set, UnknownTrafficMode mode) {
    // The candidates arrive in the set's order and are walked without sorting or filtering, so
    // this result depends on candidateRules and the selectors alone.
    return RuleEngine().evaluateOrderedRules(context, set.candidateRules(context), mode);
}

// However the tables are looked up, the compiled entry stops where a walk over the candidates
// stops: on compiled sets, where it also agrees with the plain list except for the one known
// divergence, and on sets whose tables were made by hand.
TEST(RuleEngine, CompiledEntryStopsWhereAWalkOverTheCandidatesStops) {
    RandomRules random(20261214);
    int decided = 0;
    // 300 rounds of 20 flows give 6000 flows, and the rules and both sets are drawn anew in each
    // round.
    for (int round = 0; round < 300; ++round) {
        const std::vector<Rule> rules = random.rules();
        const CompiledRuleSet compiled = RuleCompiler::compile(rules);
        const CompiledRuleSet handMade = random.handMadeSet();
        for (int f = 0; f < 20; ++f) {
            const FlowContext context = random.flow();
            const FlowDecision viaSet = RuleEngine().evaluate(context, compiled, UnknownTrafficMode::alerting);
            ASSERT_EQ(viaSet, walkOverCandidates(context, compiled, UnknownTrafficMode::alerting)) << round << " " << f;
            // Without a host the plain entry reads the empty text while the candidate look-up
            // finds nothing, so a "*" glob could make the two differ. Such flows are compared with
            // the walk alone.
            if (FlowDestination::host(context) != nullptr) {
                ASSERT_EQ(viaSet, RuleEngine().evaluate(context, rules, UnknownTrafficMode::alerting))
                    << round << " " << f;
            }
            // A set made by hand is compared with the walk and not with the plain list, because
            // its arbitrary tables may omit rules that match or name ones that do not belong.
            ASSERT_EQ(RuleEngine().evaluate(context, handMade, UnknownTrafficMode::blocking),
                      walkOverCandidates(context, handMade, UnknownTrafficMode::blocking))
                << round << " " << f;
            // Counts decisions from compiled sets alone. The threshold below asks for more than a
            // tenth of the 6000 flows.
            decided += viaSet.matchedRuleID ? 1 : 0;
        }
    }
    EXPECT_GT(decided, 600);  // rules really decide flows; the comparison is not all fall-through
}

// Texts no valid rule or flow would carry (broken UTF-8, line breaks, non-ASCII names) still
// have a meaning, and nothing in them can make evaluation fail.
TEST(RuleEngine, OddTextsNeverMakeEvaluationFail) {
    // The broken texts cover bytes that never occur in UTF-8, a two-byte character cut after its
    // first byte and a three-byte one cut after its second.
    const std::vector<std::string> texts{"",      "\xFF\xFE", "a\xC3", "\xE2\x82", "b\u00FCcher.test",
                                         "x\r\n", "\u2028",   "*",     "?"};
    std::vector<Rule> rules;
    for (const auto& text : texts) {
        // The prefix letter keeps the rule names distinct and not blank, even when the text itself
        // is empty.
        rules.push_back(makeRule("s " + text, {RuleSubject::exactExecutable(text)}));
        // All three selectors have to match, so the later ones are reached just when the glob
        // accepts the path. The flows below put the same text in all three fields.
        rules.push_back(makeRule("g " + text, {RuleSubject::pathGlob(text), RuleSubject::cwdPrefix(text),
                                               RuleSubject::scriptPathSuffix(text)}));
        rules.push_back(
            makeRule("h " + text, {}, {RuleDestination::hostnameExact(text), RuleDestination::hostnameSuffix(text)}));
        rules.push_back(makeRule("G " + text, {}, {RuleDestination::hostnameGlob(text)}));
        rules.push_back(makeRule("c " + text, {}, {RuleDestination::ipCIDR(text)}));
    }
    // Keeps rules that validation would remove, so their odd values really reach the selectors.
    // The compiled set beside it takes the usual path through compile.
    const CompiledRuleSet everything = everyRuleACandidate(rules);
    const CompiledRuleSet compiled = RuleCompiler::compile(rules);
    for (const auto& text : texts) {
        FlowContext context = gitContext();
        context.matchedHostname = Text(text);
        // Starts from a copy of the git process and replaces three texts, so the remaining fields
        // keep ordinary values.
        ProcessNode process = *context.matchedNode();
        process.identity.executablePath = Text(text);
        process.identity.cwd = Text(text);
        process.identity.scriptPath = Text(text);
        context.matchedProcessNode = std::move(process);
        EXPECT_NO_THROW(RuleEngine().evaluate(context, everything, UnknownTrafficMode::alerting));
        EXPECT_NO_THROW(RuleEngine().evaluate(context, compiled, UnknownTrafficMode::alerting));
        EXPECT_NO_THROW(RuleEngine().evaluate(context, rules, UnknownTrafficMode::alerting));
        // Choosing candidates reads the host text as well, so it is tried on its own and not just
        // as part of an evaluation.
        EXPECT_NO_THROW(compiled.candidateRules(context));
        // Every text equals itself: the exact-executable rule for it decides over the others.
        const FlowDecision decision = RuleEngine().evaluate(context, everything, UnknownTrafficMode::alerting);
        EXPECT_TRUE(decision.matchedRuleID.has_value()) << text;
    }
}

TEST(RuleEngine, GlobMatchingTheEmptyTextDivergesOnlyForFlowsWithoutHost) {
    const Rule star = makeRule("star", {}, {RuleDestination::hostnameGlob("*")});
    const CompiledRuleSet compiled = RuleCompiler::compile({star});
    const FlowContext noHost;
    // The plain entry tests the selector directly and reads the missing host as the empty text,
    // which "*" matches.
    EXPECT_EQ(RuleEngine().evaluate(noHost, std::vector{star}, UnknownTrafficMode::blocking).matchedRuleID, star.id);
    // In the compiled set the rule is found by way of the host. With no host it never becomes a
    // candidate, and the blocking mode decides without a rule id.
    EXPECT_EQ(RuleEngine().evaluate(noHost, compiled, UnknownTrafficMode::blocking).matchedRuleID, std::nullopt);
    FlowContext emptyHost;
    // An empty text that is present is still a host, so the look-up takes place, the rule becomes
    // a candidate and both entries agree again.
    emptyHost.flow.hostText = Text("");
    EXPECT_EQ(RuleEngine().evaluate(emptyHost, compiled, UnknownTrafficMode::blocking).matchedRuleID, star.id);
}

}  // namespace
}  // namespace corvagate
