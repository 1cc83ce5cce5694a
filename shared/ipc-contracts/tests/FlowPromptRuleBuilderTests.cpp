/*
 * Checks how a prompt's request and the chosen switches become a suggested rule: which selectors
 * it gets, in which order, and how it is named. The usual path is a request from the test support
 * helpers, then defaultSelection or a hand-made selection, then build, whose result is compared
 * field by field. defaultSelection turns on what the request can offer, while buildSuggestedRule
 * still leaves out a selector for which the request has no usable value. Suffix derivation is also
 * tested by itself, through FlowPromptRuleBuilderTestAccess.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {

// Lets a test call hostnameSuffix directly. It stands in corvagate and not in the unnamed
// namespace below, where it would be a different type from a
// corvagate::FlowPromptRuleBuilderTestAccess named anywhere else.
struct FlowPromptRuleBuilderTestAccess {
    static std::string hostnameSuffix(std::string_view host) { return FlowPromptRuleBuilder::hostnameSuffix(host); }
};

namespace {

using testing::endpoint;
using testing::makeAncestor;
using testing::makeCurlRequest;
using testing::makeNode;
using testing::makeRequest;

// A default selection has its switches off and host mode none, so a rule built from it carries no
// subject and no destination.
FlowPromptRuleSelection noSwitches() { return FlowPromptRuleSelection{}; }

// Uses the persistent scope, for which a rule is expected. Throwing on an empty optional makes the
// calling test fail with a message, where dereferencing it would be undefined behaviour.
Rule build(const FlowPromptRequest& request, const FlowPromptRuleSelection& selection,
           RuleAction action = RuleAction::allow) {
    auto rule = FlowPromptRuleBuilder::buildSuggestedRule(request, action, RuleScope::persistent, selection);
    if (!rule) throw std::logic_error("no rule for a persistent scope");
    return *rule;
}

TEST(FlowPromptRuleBuilder, DefaultSelectionTurnsOnWhatTheRequestOffers) {
    FlowPromptRequest request = makeCurlRequest("api.vendor.test", 443);
    request.context.matchedProcessNode = makeNode("/usr/bin/curl", "com.example.curl", {ProcessTag::shell});
    request.context.ancestorChain = {makeAncestor({}, "com.example.app")};
    const auto full = FlowPromptRuleBuilder::defaultSelection(request);
    // The positions are the four process switches, then host mode, host override, port and
    // protocol. The values are positional, so a new member in the middle of the struct would shift
    // them.
    EXPECT_EQ(full, (FlowPromptRuleSelection{true, true, true, true, FlowPromptHostMatchMode::exact,
                                             Text("api.vendor.test"), true, true}));

    // A bare request has no process, ancestor, host, port or known protocol, so nothing is turned
    // on.
    EXPECT_EQ(FlowPromptRuleBuilder::defaultSelection(makeRequest()), noSwitches());
}

TEST(FlowPromptRuleBuilder, DefaultSelectionCountsPresentButEmptyValues) {
    FlowPromptRequest request = makeRequest();
    // Gives the request a signer that is present but empty; the next lines do the same for the
    // bundle identifier and the matched host.
    request.context.matchedProcessNode = makeNode("/usr/bin/curl", "");
    request.context.ancestorChain = {makeAncestor({}, "")};
    request.context.matchedHostname = Text("");
    request.context.flow.hostText = Text("fallback.test");
    request.context.flow.remoteEndpoint = endpoint("10.0.0.1", 0);

    const auto selection = FlowPromptRuleBuilder::defaultSelection(request);
    EXPECT_TRUE(selection.includeSigner);
    EXPECT_TRUE(selection.includeAncestorApp);
    // The empty matched host counts as found, so the search stops there and fallback.test is not
    // used.
    EXPECT_EQ(selection.hostMatchMode, FlowPromptHostMatchMode::exact);
    EXPECT_EQ(selection.hostPatternOverride, std::optional<Text>(""));
    EXPECT_TRUE(selection.includePortExact);  // the remote endpoint's port 0
    EXPECT_FALSE(selection.includeProtocol);  // unknown

    // The empty signer and bundle id are not written into the rule, the empty host is.
    const Rule rule = build(request, selection);
    EXPECT_EQ(rule.subject, std::vector<RuleSubject>{RuleSubject::exactExecutable("/usr/bin/curl")});
    EXPECT_EQ(rule.destination,
              (std::vector<RuleDestination>{RuleDestination::hostnameExact(""), RuleDestination::portExact(0)}));
    // The empty host leaves nothing before the port, and port 0 is printed like any other.
    EXPECT_EQ(rule.name.str(), "Allow curl -> :0");
}

TEST(FlowPromptRuleBuilder, MatchedHostAndPortFallBackInOrder) {
    struct Case {
        std::optional<std::string> matchedHostname;
        std::optional<std::string> hostText;
        std::optional<NetworkEndpoint> remote;
        std::optional<std::uint16_t> port;
        std::optional<std::string> expectedHost;
        std::optional<std::uint16_t> expectedPort;
    };
    // The host is taken from the matched hostname, then the flow's host text, then the remote
    // endpoint. The port is the flow's own, then the endpoint's. In the first row m.test and 2
    // beat r.test and 1; in the second both values fall back, to h.test and 1. The fourth row
    // shows that a port needs no host.
    const Case cases[] = {
        {"m.test", "h.test", endpoint("r.test", 1), 2, "m.test", 2},
        {std::nullopt, "h.test", endpoint("r.test", 1), std::nullopt, "h.test", 1},
        {std::nullopt, std::nullopt, endpoint("r.test", 1), std::nullopt, "r.test", 1},
        {std::nullopt, std::nullopt, std::nullopt, 8, std::nullopt, 8},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FlowPromptRequest request = makeRequest();
        if (c.matchedHostname) request.context.matchedHostname = Text(*c.matchedHostname);
        if (c.hostText) request.context.flow.hostText = Text(*c.hostText);
        request.context.flow.remoteEndpoint = c.remote;
        request.context.flow.port = c.port;
        const auto selection = FlowPromptRuleBuilder::defaultSelection(request);
        SCOPED_TRACE(c.expectedHost.value_or("(none)"));
        // defaultSelection copies the host it found into the override, which makes the order of
        // the fallbacks visible here.
        EXPECT_EQ(selection.hostPatternOverride ? std::optional<std::string>(selection.hostPatternOverride->str())
                                                : std::nullopt,
                  c.expectedHost);
        EXPECT_EQ(selection.includePortExact, c.expectedPort.has_value());
        const Rule rule = build(request, selection);
        // The expected list has the host before the port, the order in which the rule must hold
        // them.
        std::vector<RuleDestination> expected;
        if (c.expectedHost) expected.push_back(RuleDestination::hostnameExact(*c.expectedHost));
        if (c.expectedPort) expected.push_back(RuleDestination::portExact(*c.expectedPort));
        EXPECT_EQ(rule.destination, expected);
    }
}

TEST(FlowPromptRuleBuilder, PreferredProcessTag) {
    using T = ProcessTag;
    // Says which kind of selector the rule must carry: none when no tag is found, otherwise one
    // for the process itself or one for its ancestors.
    enum class Whose { none, own, ancestor };
    struct Case {
        const char* label;
        std::optional<std::set<T>> nodeTags;  // nullopt: no matched node
        // The nearest ancestor comes first, as in the request's ancestorChain.
        std::vector<std::set<T>> ancestorTags;
        std::optional<T> expected;
        // An ancestor's tag is selected as ancestorProcessTag: processTag looks at the process only.
        Whose whose;
    };
    // Inside one process the rank of the tags decides, but between processes nearness does. With
    // ancestors tagged {}, {terminal} and {git}, terminal wins although git ranks higher, and a
    // process's own warp beats its parent's git.
    const Case cases[] = {
        {"shell beats terminal", std::set<T>{T::terminal, T::shell}, {}, T::shell, Whose::own},
        {"python beats warp", std::set<T>{T::warp, T::python}, {}, T::python, Whose::own},
        {"gradleWrapper beats javaGradle",
         std::set<T>{T::javaGradle, T::gradleWrapper},
         {},
         T::gradleWrapper,
         Whose::own},
        {"gradleDaemon beats gradleWrapper",
         std::set<T>{T::gradleWrapper, T::gradleDaemon},
         {},
         T::gradleDaemon,
         Whose::own},
        {"node beats python", std::set<T>{T::python, T::node}, {}, T::node, Whose::own},
        {"git beats everything", std::set<T>{T::warp, T::ssh, T::git, T::terminal}, {}, T::git, Whose::own},
        {"untagged node, parent's best", std::set<T>{}, {{T::terminal, T::ssh}}, T::ssh, Whose::ancestor},
        {"own tag beats parent's", std::set<T>{T::warp}, {{T::git}}, T::warp, Whose::own},
        {"nearest tagged ancestor wins", std::set<T>{}, {{}, {T::terminal}, {T::git}}, T::terminal, Whose::ancestor},
        {"no node, ancestors only", std::nullopt, {{T::node}}, T::node, Whose::ancestor},
        {"no tags anywhere", std::nullopt, {{}, {}}, std::nullopt, Whose::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FlowPromptRequest request = makeRequest();
        if (c.nodeTags) request.context.matchedProcessNode = makeNode("/bin/tool", std::nullopt, *c.nodeTags);
        for (const auto& tags : c.ancestorTags) request.context.ancestorChain.push_back(makeAncestor(tags));

        // The switch is on by default exactly when some tag can be found, whether on the process
        // or on an ancestor.
        EXPECT_EQ(FlowPromptRuleBuilder::defaultSelection(request).includeProcessTag, c.expected.has_value());
        FlowPromptRuleSelection selection;
        selection.includeProcessTag = true;
        // Stays empty for Whose::none, so the switch alone must not add a selector when there is
        // no tag.
        std::vector<RuleSubject> expected;
        if (c.whose == Whose::own) expected.push_back(RuleSubject::processTag(*c.expected));
        if (c.whose == Whose::ancestor) expected.push_back(RuleSubject::ancestorProcessTag(*c.expected));
        EXPECT_EQ(build(request, selection).subject, expected);
    }
}

TEST(FlowPromptRuleBuilder, HostnameSuffixKeepsTheRegistrableDomain) {
    // Normally the last two labels are kept. A third is kept when the last label has two
    // characters and the one before it is one of certain words such as co, com or ac: x.co.xy
    // keeps all three, while x.biz.xy and x.co.xyz do not. The comparison ignores case, but the
    // result keeps the capitals. A trailing dot is dropped, and a name without a dot comes back as
    // it is, with no dot in front.
    const std::pair<const char*, const char*> cases[] = {
        {"m.vendor.test", ".vendor.test"},
        {"vendor.test", ".vendor.test"},
        {"w.x.y.z", ".y.z"},
        {"x.co.xy", ".x.co.xy"},
        {"w.x.co.uk", ".x.co.uk"},
        {"a.b.shop.co.xy", ".shop.co.xy"},
        {"b.shop.xy", ".shop.xy"},
        {"x.y.com.xy", ".y.com.xy"},
        {"x.ac.xy", ".x.ac.xy"},
        {"x.biz.xy", ".biz.xy"},
        {"x.co.xyz", ".co.xyz"},
        {"co.xy", ".co.xy"},
        {"co.uk", ".co.uk"},
        {"w.x.CO.uk", ".x.CO.uk"},
        {"API.Vendor.CO.XY", ".Vendor.CO.XY"},
        {"192.168.1.10", ".1.10"},
        {"10.0.0.1", ".0.1"},
        {"w..y.z", ".y.z"},
        {"vendor.test.", ".vendor.test"},
        {".vendor.test", ".vendor.test"},
        {"localhost", "localhost"},
        {"fe80::1", "fe80::1"},
        {"", ""},
        {"x.co.\xC3\xA9\xC3\xA9", ".x.co.\xC3\xA9\xC3\xA9"},  // two characters, four bytes
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(FlowPromptRuleBuilderTestAccess::hostnameSuffix(host), expected) << host;
    }
}

TEST(FlowPromptRuleBuilder, SuffixPatternsAreNormalised) {
    struct Case {
        std::optional<std::string> override;
        std::string host;
        std::string pattern;
        std::string name;
    };
    // An override loses the white space around it and its leading "*." parts and dots, then gets a
    // single dot in front: "*.*.a.b" becomes ".a.b". A trailing dot stays in the pattern but is
    // not shown in the name. If nothing is left, the pattern is empty and gets no dot. Without an
    // override the host's own suffix is used, so pkg.vendor.test gives .vendor.test, and localhost
    // gets its dot here.
    const Case cases[] = {
        {"*.a.b", "h.a.b", ".a.b", "Allow curl -> domain *.a.b on any port"},
        {"a.b", "h.a.b", ".a.b", "Allow curl -> domain *.a.b on any port"},
        {".a.b", "h.a.b", ".a.b", "Allow curl -> domain *.a.b on any port"},
        {"  *.lab.test\n", "h.lab.test", ".lab.test", "Allow curl -> domain *.lab.test on any port"},
        {"*.*.a.b", "h.a.b", ".a.b", "Allow curl -> domain *.a.b on any port"},
        {"a.b.", "h.a.b", ".a.b.", "Allow curl -> domain *.a.b on any port"},
        {"*.", "h.a.b", "", "Allow curl -> domain *. on any port"},
        {"   ", "h.a.b", "", "Allow curl -> domain *. on any port"},
        {std::nullopt, "pkg.vendor.test", ".vendor.test", "Allow curl -> domain *.vendor.test on any port"},
        {std::nullopt, "localhost", ".localhost", "Allow curl -> domain *.localhost on any port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override.value_or("(no override)"));
        // The request does have port 443, but includePortExact is off, so the name ends in "on any
        // port" and the rule has a single destination.
        const FlowPromptRequest request = makeCurlRequest(c.host, 443);
        FlowPromptRuleSelection selection;
        selection.hostMatchMode = FlowPromptHostMatchMode::suffix;
        if (c.override) selection.hostPatternOverride = Text(*c.override);
        const Rule rule = build(request, selection);
        EXPECT_EQ(rule.destination, std::vector<RuleDestination>{RuleDestination::hostnameSuffix(c.pattern)});
        EXPECT_EQ(rule.name.str(), c.name);
    }
}

// Learned names are lower case and hosts compare exactly: a host a prompt carries with capitals
// makes a rule that names it as a learned name reads, from the flow or from the window's choice;
// the rule's name shows it as it came. Letters beyond ASCII stay as they are.
TEST(FlowPromptRuleBuilder, TheHostSelectorHasItsASCIILettersInLowerCase) {
    using M = FlowPromptHostMatchMode;
    struct Case {
        std::string host;
        M mode;
        std::optional<std::string> override;
        // What the rule compares with, in lower case; name below holds what the user sees, with
        // the capitals as they came.
        RuleDestination saved;
        std::string name;
    };
    const Case cases[] = {
        {"Real.Example.NET", M::exact, std::nullopt, RuleDestination::hostnameExact("real.example.net"),
         "Allow curl -> Real.Example.NET on any port"},
        {"real.example.net", M::exact, "Real.Example.NET", RuleDestination::hostnameExact("real.example.net"),
         "Allow curl -> Real.Example.NET on any port"},
        {"Real.Example.NET", M::suffix, std::nullopt, RuleDestination::hostnameSuffix(".example.net"),
         "Allow curl -> domain *.Example.NET on any port"},
        {"Real.Example.NET", M::suffix, ".Example.NET", RuleDestination::hostnameSuffix(".example.net"),
         "Allow curl -> domain *.Example.NET on any port"},
        {"B\u00dcCHER.Example", M::exact, std::nullopt, RuleDestination::hostnameExact("b\u00dccher.example"),
         "Allow curl -> B\u00dcCHER.Example on any port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowPromptRuleSelection selection;
        selection.hostMatchMode = c.mode;
        if (c.override) selection.hostPatternOverride = Text(*c.override);
        const Rule rule = build(makeCurlRequest(c.host, 443), selection);
        EXPECT_EQ(rule.destination, std::vector<RuleDestination>{c.saved});
        EXPECT_EQ(rule.name.str(), c.name);
    }
}

TEST(FlowPromptRuleBuilder, RuleNames) {
    using M = FlowPromptHostMatchMode;
    struct Case {
        RuleAction action;
        std::optional<std::string> executable;  // nullopt: no matched node
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        M mode;
        std::optional<std::string> override;
        // Asks for the port in the rule; if the request has none, the name reads as if this were
        // false.
        bool includePort;
        std::string expected;
    };
    // A name is the action, the last part of the executable path or "process", and the
    // destination. With host mode none, the port is added if there is one, and otherwise nothing
    // follows "any destination". In the other modes a missing port reads "on any port" and a
    // missing host "any-host". An exact override appears with its blanks and capitals untouched,
    // whereas a suffix is shown as "domain *." and the cleaned text.
    const Case cases[] = {
        {RuleAction::allow, "/usr/bin/curl", "api.vendor.test", 443, M::exact, std::nullopt, true,
         "Allow curl -> api.vendor.test:443"},
        {RuleAction::drop, "/usr/bin/git", "pkg.vendor.test", 443, M::suffix, std::nullopt, false,
         "Drop git -> domain *.vendor.test on any port"},
        {RuleAction::allow, std::nullopt, std::nullopt, std::nullopt, M::none, std::nullopt, false,
         "Allow process -> any destination"},
        {RuleAction::ask, "/opt/tool", "a.b.shop.co.xy", 8443, M::suffix, std::nullopt, true,
         "Ask tool -> domain *.shop.co.xy:8443"},
        {RuleAction::allow, "/usr/bin/ssh", "h.lab.test", 22, M::suffix, "*.lab.test", false,
         "Allow ssh -> domain *.lab.test on any port"},
        {RuleAction::drop, "/usr/bin/curl", "api.vendor.test", 443, M::none, std::nullopt, true,
         "Drop curl -> any destination:443"},
        {RuleAction::drop, "/usr/bin/curl", "api.vendor.test", 443, M::none, std::nullopt, false,
         "Drop curl -> any destination"},
        {RuleAction::allow, "/usr/bin/curl", "files.a.b", 443, M::exact, " Files.A.B ", false,
         "Allow curl ->  Files.A.B  on any port"},
        {RuleAction::allow, "/usr/bin/curl", std::nullopt, std::nullopt, M::exact, std::nullopt, false,
         "Allow curl -> any-host on any port"},
        {RuleAction::allow, "/usr/bin/curl", std::nullopt, std::nullopt, M::suffix, std::nullopt, false,
         "Allow curl -> domain *.any-host on any port"},
        {RuleAction::allow, "/usr/bin/curl", std::nullopt, std::nullopt, M::exact, std::nullopt, true,
         "Allow curl -> any-host on any port"},
        {RuleAction::allow, "/usr/bin/curl", std::nullopt, std::nullopt, M::none, std::nullopt, true,
         "Allow curl -> any destination"},
        {RuleAction::allow, "/usr/bin/curl", std::nullopt, std::nullopt, M::exact, "only.override", false,
         "Allow curl -> only.override on any port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        FlowPromptRequest request = makeRequest();
        // The signer and the tag, like the tcp protocol below, give the switches something to act
        // on; without them, turning the switches on could not affect the rule at all.
        if (c.executable) request.context.matchedProcessNode = makeNode(*c.executable, "signer", {ProcessTag::git});
        if (c.host) request.context.matchedHostname = Text(*c.host);
        request.context.flow.port = c.port;
        request.context.flow.transportProtocol = TransportProtocol::tcp;

        // Process and protocol switches never change the name.
        for (const bool others : {false, true}) {
            // The four process switches and the protocol switch follow others, while host mode and
            // port come from the case. Both passes must give the same name.
            FlowPromptRuleSelection selection{others, others,       others,        others,
                                              c.mode, std::nullopt, c.includePort, others};
            if (c.override) selection.hostPatternOverride = Text(*c.override);
            EXPECT_EQ(build(request, selection, c.action).name.str(), c.expected);
        }
    }
}

TEST(FlowPromptRuleBuilder, OnlyTheTemporaryScopeGivesNoRule) {
    const FlowPromptRequest request = makeCurlRequest();
    const auto selection = FlowPromptRuleBuilder::defaultSelection(request);
    // A temporary answer gives no rule whichever selection is passed, the full default one or an
    // empty one.
    EXPECT_FALSE(
        FlowPromptRuleBuilder::buildSuggestedRule(request, RuleAction::allow, RuleScope::temporary, selection));
    EXPECT_FALSE(
        FlowPromptRuleBuilder::buildSuggestedRule(request, RuleAction::drop, RuleScope::temporary, noSwitches()));

    // A session scope does give a rule, even from a bare request with nothing selected. Such a
    // rule has neither subject nor destination, and its name says so.
    const auto session =
        FlowPromptRuleBuilder::buildSuggestedRule(makeRequest(), RuleAction::drop, RuleScope::session, noSwitches());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->subject.empty());
    EXPECT_TRUE(session->destination.empty());
    EXPECT_EQ(session->scope, RuleScope::session);
    EXPECT_EQ(session->action, RuleAction::drop);
    EXPECT_EQ(session->name.str(), "Drop process -> any destination");
}

TEST(FlowPromptRuleBuilder, BuildsTheDefaultRuleOfAPrompt) {
    FlowPromptRequest request = makeCurlRequest("api.vendor.test", 443);
    // Both tags are on the process itself, yet the rule names shell alone, because one tag is
    // chosen by rank.
    request.context.matchedProcessNode =
        makeNode("/usr/bin/curl", "com.example.curl", {ProcessTag::terminal, ProcessTag::shell});
    // The first ancestor has no bundle identifier and is passed over, so com.example.app is the
    // nearest usable one and com.example.far is not reached.
    request.context.ancestorChain = {makeAncestor({}, std::nullopt), makeAncestor({}, "com.example.app"),
                                     makeAncestor({}, "com.example.far")};

    const Rule rule = build(request, FlowPromptRuleBuilder::defaultSelection(request));
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(rule.origin, RuleOrigin::promptResolved);
    // The builder leaves the priority at 0; it is FlowPromptResolution that turns 0 into 10000
    // when the rule is stored.
    EXPECT_EQ(rule.priority, 0);
    EXPECT_EQ(rule.notes, std::optional<Text>("Generated from CorvaGate prompt 6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB."));
    EXPECT_EQ(rule.name.str(), "Allow curl -> api.vendor.test:443");
    // Vectors compare in order, so this also pins the sequence of subjects: executable, signer,
    // ancestor, tag. The destinations below run host, port, protocol.
    EXPECT_EQ(rule.subject, (std::vector<RuleSubject>{
                                RuleSubject::exactExecutable("/usr/bin/curl"),
                                RuleSubject::signingID("com.example.curl"),
                                RuleSubject::ancestorBundleID("com.example.app"),
                                RuleSubject::processTag(ProcessTag::shell),
                            }));
    EXPECT_EQ(rule.destination, (std::vector<RuleDestination>{
                                    RuleDestination::hostnameExact("api.vendor.test"),
                                    RuleDestination::portExact(443),
                                    RuleDestination::transportProtocol(TransportProtocol::tcp),
                                }));

    // Every rule gets its own random identifier.
    EXPECT_NE(build(request, FlowPromptRuleBuilder::defaultSelection(request)).id, rule.id);
}

TEST(FlowPromptRuleBuilder, SelectorsAreLeftOutWhenTheRequestLacksThem) {
    // Turns everything on and adds an override, so whatever is absent from the rule is absent
    // because the request lacks it.
    FlowPromptRuleSelection all{true, true, true, true, FlowPromptHostMatchMode::exact, Text("override.test"),
                                true, true};

    // The nearest ancestor with a bundle identifier has an empty one: farther ones are not consulted.
    FlowPromptRequest request = makeRequest();
    // The node exists, but its path is empty and it has no signer or tags, so it yields no
    // subject.
    request.context.matchedProcessNode = makeNode("", std::nullopt);
    request.context.ancestorChain = {makeAncestor({}, ""), makeAncestor({}, "com.example.far")};
    // Here presence is enough, as with the empty values tested earlier; the empty identifier is
    // dropped later, when the rule is built.
    EXPECT_TRUE(FlowPromptRuleBuilder::defaultSelection(request).includeAncestorApp);

    const Rule rule = build(request, all);
    EXPECT_TRUE(rule.subject.empty());
    EXPECT_TRUE(rule.destination.empty());  // no host, no port, unknown protocol: override or not
}

}  // namespace
}  // namespace corvagate
