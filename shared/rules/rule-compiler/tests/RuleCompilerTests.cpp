/*
 * Checks how a list of rules becomes a compiled set and how that set picks rules for a flow.
 * Helpers build rules and flows, and referenceCandidates works the pick out a second time from the
 * set's public tables, so the set's own faster pick can be held against a plain definition.
 * Further tests compile step by step from an earlier set and compare each result with one made
 * from scratch, in values, written bytes, picks and rules walked. The random rules come from
 * seeded generators that the tests pass along, so the order of draws matters.
 */
#include "rules/rule-compiler/RuleCompiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "rules/rule-dsl/IPv4CIDR.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

// The parts of a flow that the pick looks at, as plain strings and numbers so that a case fits on
// one line. An unset field means the flow does not have that value, which differs from an empty
// host or port 0.
struct Flow {
    std::optional<std::string> matchedHostname;
    std::optional<std::string> hostText;
    std::optional<NetworkEndpoint> endpoint;
    std::optional<std::uint16_t> port;

    // Copies only the values that are set. The matched name goes on the context itself, the other
    // three on the flow inside it, which is the split referenceCandidates reads them back from.
    FlowContext context() const {
        FlowContext c;
        if (matchedHostname) c.matchedHostname = Text(*matchedHostname);
        if (hostText) c.flow.hostText = Text(*hostText);
        c.flow.remoteEndpoint = endpoint;
        c.flow.port = port;
        return c;
    }
};

// A flow known by its host text alone: with no port and no endpoint, exact-port rules cannot be
// found through it.
Flow host(std::string h) { return Flow{std::nullopt, std::move(h), std::nullopt, std::nullopt}; }

// Keeps order and repeats, so comparing two results also checks precedence order and rules that
// share an id.
std::vector<Uuid> ids(const std::vector<Rule>& rules) {
    std::vector<Uuid> result;
    for (const auto& r : rules) result.push_back(r.id);
    return result;
}

// The set's own pick reduced to ids, which is the side under test wherever it is compared with
// referenceCandidates.
std::vector<Uuid> candidateIDs(const CompiledRuleSet& set, const Flow& flow) {
    return ids(set.candidateRules(flow.context()));
}

// The candidate pick exactly as the rule language defines it: a set of ids from the tables, then
// one pass over the ordered rules. The compiled set's own pick must always agree with it.
std::vector<Uuid> referenceCandidates(const CompiledRuleSet& set, const FlowContext& context) {
    std::optional<std::string> h;
    if (context.matchedHostname) {
        h = context.matchedHostname->str();
    } else if (context.flow.hostText) {
        h = context.flow.hostText->str();
    } else if (context.flow.remoteEndpoint) {
        h = context.flow.remoteEndpoint->host.str();
    }
    // The test below is for a missing port, not for zero: a flow port of 0 stays 0 and hides an
    // endpoint port of 443.
    std::optional<std::uint16_t> p = context.flow.port;
    if (!p && context.flow.remoteEndpoint) p = context.flow.remoteEndpoint->port;

    // Fallbacks go in before any look-up, as they apply even to a flow with neither host nor port.
    // Being a set of ids, it takes an id found through several tables once.
    std::unordered_set<Uuid> chosen(set.fallbackRuleIDs().begin(), set.fallbackRuleIDs().end());
    auto add = [&](const std::vector<Uuid>& list) { chosen.insert(list.begin(), list.end()); };
    if (h) {
        if (auto it = set.exactHostnameIndex().find(Text(*h)); it != set.exactHostnameIndex().end()) add(it->second);
        // A suffix is compared with the end of the host text and nothing more, so "corp.test" also
        // finds "badcorp.test". Several keys can fit one host, hence the walk over the whole table
        // instead of one look-up.
        for (const auto& [key, list] : set.hostnameSuffixIndex()) {
            if (hasSuffix(*h, key.view())) add(list);
        }
        // The patterns are not tried here: having a host at all makes each listed glob rule a
        // candidate, and whether the pattern fits is left to the later check of the selectors.
        add(set.hostnameGlobRuleIDs());
        if (IPv4CIDR::addressValue(*h)) {
            for (const auto& [key, list] : set.ipCIDRIndex()) {
                if (IPv4CIDR::contains(key.view(), *h)) add(list);
            }
        }
    }
    // Port keys are decimal text, so port 443 is looked up as "443" and a table key "0443" is
    // never met.
    if (p) {
        if (auto it = set.exactPortIndex().find(Text(std::to_string(*p))); it != set.exactPortIndex().end())
            add(it->second);
    }
    std::vector<Uuid> result;
    // Walking the ordered rules gives precedence order and drops ids that no rule has. A rule
    // without destination selectors is taken even if no table lists it, and each rule sharing a
    // chosen id is taken, not just the first.
    for (const Rule& rule : set.orderedRules()) {
        if (chosen.count(rule.id) != 0 || rule.destination.empty()) result.push_back(rule.id);
    }
    return result;
}

// What the log shows of the pick: its first positions and how many there are in all, which must be
// the head and the size of the whole pick, whatever the limit.
void expectLeadingCandidatesAgree(const CompiledRuleSet& set, const FlowContext& context, const std::string& label) {
    // The full pick is the yardstick: its size must be returned for each limit, and its head must
    // be what the limited call leaves in the vector.
    const auto all = set.candidateRuleIndices(context);
    // Starts with a value already in it, so a call that appends to the vector instead of replacing
    // its content fails, even at limit 0 where the result must be empty.
    std::vector<std::size_t> leading{99};
    for (const std::size_t limit : {0U, 1U, 3U, 20U}) {
        EXPECT_EQ(set.leadingCandidateRuleIndices(context, limit, leading), all.size()) << label << " limit " << limit;
        // The limit is capped at the size of the pick, since 20 can exceed the number of
        // candidates and the iterator must not pass the end.
        const auto head = all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size()));
        EXPECT_EQ(leading, std::vector<std::size_t>(all.begin(), head)) << label << " limit " << limit;
    }
}

TEST(RuleCompiler, EmptyListGivesAnEmptySet) {
    const CompiledRuleSet set = RuleCompiler::compile({});
    EXPECT_EQ(set.schemaVersion(), 1);
    EXPECT_TRUE(set.orderedRules().empty());
    EXPECT_TRUE(set.disabledRuleIDs().empty());
    EXPECT_TRUE(set.validationIssuesByRuleID().empty());
    EXPECT_TRUE(set.exactHostnameIndex().empty());
    EXPECT_TRUE(set.hostnameSuffixIndex().empty());
    EXPECT_TRUE(set.hostnameGlobRuleIDs().empty());
    EXPECT_TRUE(set.ipCIDRIndex().empty());
    EXPECT_TRUE(set.exactPortIndex().empty());
    EXPECT_TRUE(set.fallbackRuleIDs().empty());
    // The flow has a matched name, host text, endpoint and port, so each kind of look-up has a
    // value to work with and must still find nothing.
    EXPECT_TRUE(set.candidateRules(Flow{"a.test", "b.test", NetworkEndpoint{"10.0.0.1", 443}, 443}.context()).empty());
}

TEST(RuleCompiler, DisabledAndInvalidRulesAreSetAsideWithTheirReason) {
    Rule blank = makeRule(" ");
    // Written in lower case on purpose: the issues below are found under the upper-case text of
    // the same id.
    blank.id = *Uuid::parse("a0c6c3f3-4c15-4d9b-8c80-4e465e3a42a1");
    blank.enabled = false;
    const Rule valid = makeRule("valid");

    // The rule is both disabled and invalid, its name being a single space. Being disabled comes
    // first: its id is listed and its name is not reported.
    const CompiledRuleSet disabledSet = RuleCompiler::compile({blank, valid});
    EXPECT_EQ(disabledSet.disabledRuleIDs(), std::vector{blank.id});
    EXPECT_TRUE(disabledSet.validationIssuesByRuleID().empty());
    EXPECT_TRUE(disabledSet.validationIssues(blank.id).empty());
    EXPECT_EQ(disabledSet.orderedRules(), std::vector{valid});

    // Enabling the same rule moves it from one group to the other, so it must now appear with its
    // issue and no longer among the disabled ids.
    blank.enabled = true;
    const CompiledRuleSet invalidSet = RuleCompiler::compile({blank, valid});
    const std::vector<RuleValidationIssue> issues{{"name", "Rule name must not be empty."}};
    EXPECT_TRUE(invalidSet.disabledRuleIDs().empty());
    ASSERT_EQ(invalidSet.validationIssuesByRuleID().size(), 1u);
    EXPECT_EQ(invalidSet.validationIssuesByRuleID().at(Text("A0C6C3F3-4C15-4D9B-8C80-4E465E3A42A1")), issues);
    EXPECT_EQ(invalidSet.validationIssues(blank.id), issues);
    EXPECT_TRUE(invalidSet.validationIssues(valid.id).empty());
    EXPECT_EQ(invalidSet.orderedRules(), std::vector{valid});
}

TEST(RuleCompiler, RulesSharingAnIdAreHandledOneByOne) {
    Rule a = makeRule("a", {}, {RuleDestination::hostnameExact("a.test")});
    Rule b = makeRule("b", {}, {RuleDestination::hostnameExact("b.test")});
    // Both rules now answer to one id, while their names and hosts still differ.
    b.id = a.id;
    // Given in the order b, a but expected as a, b: priority, selector count and action tie, so
    // the name decides before the shared id is reached.
    const CompiledRuleSet set = RuleCompiler::compile({b, a});
    EXPECT_EQ(set.orderedRules(), (std::vector{a, b}));
    // An entry made by one copy makes every copy a candidate; the engine re-checks the selectors.
    EXPECT_EQ(set.candidateRules(host("a.test").context()), (std::vector{a, b}));
    // Neither copy names this host, so the shared id is not chosen and both stay out.
    EXPECT_TRUE(set.candidateRules(host("c.test").context()).empty());

    // Two enabled rules with one id and different faults, an empty name and port 0, together with
    // a disabled copy that is passed in twice.
    Rule firstBad = makeRule("", {}, {});
    Rule secondBad = makeRule("ok", {}, {RuleDestination::portExact(0)});
    secondBad.id = firstBad.id;
    Rule disabled = firstBad;
    disabled.enabled = false;
    const CompiledRuleSet issues = RuleCompiler::compile({disabled, firstBad, secondBad, disabled});
    // The disabled copy is listed once for each time it was given, so repeats are not merged.
    EXPECT_EQ(issues.disabledRuleIDs(), (std::vector{firstBad.id, firstBad.id}));
    // Issues are held by id, one list per id: those of the second invalid rule stand in place of
    // the first one's, and the two lists are not joined.
    EXPECT_EQ(issues.validationIssues(firstBad.id),
              (std::vector<RuleValidationIssue>{{"destination[0]", "Port selectors must be greater than 0."}}));
}

TEST(RuleCompiler, IndexesKeepKeysAsWrittenAndIdsInPrecedenceOrderOncePerSelector) {
    // The same selector twice, with a leading space in the host, to show that neither the repeat
    // nor the space is tidied away.
    Rule low =
        makeRule("low", {},
                 {RuleDestination::hostnameExact(" API.corp.test"), RuleDestination::hostnameExact(" API.corp.test")});
    Rule high = makeRule("high", {},
                         {RuleDestination::hostnameExact(" API.corp.test"), RuleDestination::hostnameGlob("*.test"),
                          RuleDestination::hostnameGlob("a?.test"), RuleDestination::portExact(443),
                          RuleDestination::ipCIDR("10.0.0.0//8"), RuleDestination::hostnameSuffix(".Corp.test")});
    high.priority = 5;
    // Three selectors, yet none of a kind that has a table: a port range, a protocol and a
    // direction leave the rule a fallback.
    Rule ranged =
        makeRule("ranged", {},
                 {RuleDestination::portRange(1, 2), RuleDestination::transportProtocol(TransportProtocol::tcp),
                  RuleDestination::direction(FlowDirection::outbound)});
    Rule bare = makeRule("bare");
    // Expected order: high leads by priority 5, and the others tie on priority and follow by
    // selector count, ranged with 3, low with 2 and bare with 0.
    const CompiledRuleSet set = RuleCompiler::compile({low, ranged, high, bare});

    EXPECT_EQ(set.orderedRules(), (std::vector{high, ranged, low, bare}));
    // The ids follow precedence, so high comes before low, and low appears twice because it has
    // the selector twice.
    EXPECT_EQ(set.exactHostnameIndex(), (RuleIDIndex{{" API.corp.test", {high.id, low.id, low.id}}}));
    EXPECT_EQ(set.hostnameSuffixIndex(), (RuleIDIndex{{".Corp.test", {high.id}}}));
    EXPECT_EQ(set.hostnameGlobRuleIDs(), (std::vector{high.id, high.id}));
    // The doubled slash stays in the key: the table holds the text of the selector, not a parsed
    // network.
    EXPECT_EQ(set.ipCIDRIndex(), (RuleIDIndex{{"10.0.0.0//8", {high.id}}}));
    EXPECT_EQ(set.exactPortIndex(), (RuleIDIndex{{"443", {high.id}}}));
    EXPECT_EQ(set.fallbackRuleIDs(), (std::vector{ranged.id, bare.id}));
}

TEST(RuleCompiler, CandidatesPerSelectorKind) {
    // The port range has no table, so this rule is a candidate by its host alone. It shows that
    // the pick may hold rules whose other selectors do not fit the flow.
    const Rule exact = makeRule(
        "exact", {}, {RuleDestination::hostnameExact("api.corp.test"), RuleDestination::portRange(8000, 8999)});
    const Rule suffix = makeRule("suffix", {}, {RuleDestination::hostnameSuffix("corp.test")});
    const Rule glob = makeRule("glob", {}, {RuleDestination::hostnameGlob("*")});
    const Rule cidr = makeRule("cidr", {}, {RuleDestination::ipCIDR("10.0.0.0/8")});
    const Rule everyIPv4 = makeRule("everyIPv4", {}, {RuleDestination::ipCIDR("0.0.0.0/0")});
    const Rule port = makeRule("port", {}, {RuleDestination::portExact(443)});
    const Rule fallback = makeRule("fallback", {RuleSubject::bundleID("com.example")},
                                   {RuleDestination::transportProtocol(TransportProtocol::udp)});
    const Rule bare = makeRule("bare");
    // Precedence order here is exact, fallback, cidr, everyIPv4, glob, port, suffix, bare: two
    // selectors before one before none, and names in byte order within each group.
    const CompiledRuleSet set = RuleCompiler::compile({exact, suffix, glob, cidr, everyIPv4, port, fallback, bare});
    const std::vector<Rule> always{bare, fallback};  // the order of orderedRules: more selectors first

    struct Case {
        std::string label;
        Flow flow;
        std::vector<Rule> expected;  // besides the two fallbacks, in precedence order
    };
    // Each row turns on one rule of the look-up. "API.corp.test" misses the exact key, which is
    // case-sensitive, but still ends in "corp.test" and so keeps the suffix rule. In the last row
    // port 0 of the flow hides the endpoint's 443, so the port rule is absent.
    const std::vector<Case> cases{
        {"exact host", host("api.corp.test"), {exact, glob, suffix}},
        {"no label boundary", host("badcorp.test"), {glob, suffix}},
        {"suffix must end the host", host("corp.test.org"), {glob}},
        {"exact host is case-sensitive", host("API.corp.test"), {glob, suffix}},
        {"empty host text is a host", host(""), {glob}},
        {"no host at all", Flow{}, {}},
        {"matched name wins over the address",
         Flow{"db.internal", std::nullopt, NetworkEndpoint{"10.1.2.3", 80}, std::nullopt},
         {glob}},
        {"address of the endpoint",
         Flow{std::nullopt, std::nullopt, NetworkEndpoint{"10.1.2.3", 80}, std::nullopt},
         {cidr, everyIPv4, glob}},
        {"host text address", host("10.200.0.1"), {cidr, everyIPv4, glob}},
        {"outside the network", host("11.0.0.1"), {everyIPv4, glob}},
        {"port of the flow", Flow{std::nullopt, std::nullopt, std::nullopt, 443}, {port}},
        {"port of the endpoint",
         Flow{std::nullopt, std::nullopt, NetworkEndpoint{"a.test", 443}, std::nullopt},
         {glob, port}},
        {"flow port wins over the endpoint's",
         Flow{std::nullopt, std::nullopt, NetworkEndpoint{"a.test", 443}, 0},
         {glob}},
    };
    for (const auto& c : cases) {
        // The expected ids are gathered first without regard to order, then put in the set's order
        // below, so a row need not place the two fallbacks among its own rules.
        std::vector<Uuid> expected = ids(c.expected);
        for (const auto& r : always) expected.push_back(r.id);
        // Candidates come in the order of orderedRules, whichever table found them.
        std::vector<Uuid> inOrder;
        for (const auto& r : set.orderedRules()) {
            if (std::find(expected.begin(), expected.end(), r.id) != expected.end()) inOrder.push_back(r.id);
        }
        EXPECT_EQ(candidateIDs(set, c.flow), inOrder) << c.label;
        // Also holds the reference itself to the hand-written rows: if it strayed from the
        // definition, this line and the one above could not both pass.
        EXPECT_EQ(candidateIDs(set, c.flow), referenceCandidates(set, c.flow.context())) << c.label;
        expectLeadingCandidatesAgree(set, c.flow.context(), c.label);
    }
}

// A hand-made set may hold what compile never produces: the pick still follows its definition.
TEST(RuleCompiler, HandMadeSetsArePickedByTheirTables) {
    const Rule unlisted = makeRule("no destination, not listed");
    // The key uses the single accented letter, while one of the flows spells it as e plus a
    // combining accent. The two are canonically equivalent and must meet in the table.
    const Rule accented = makeRule("accented", {}, {RuleDestination::hostnameExact("caf\u00E9.test")});
    // U+212A, the Kelvin sign, is canonically equivalent to the plain letter K, so this non-ASCII
    // suffix must be found by the ASCII host "K.test". A shortcut that skips non-ASCII keys for
    // ASCII hosts would miss it.
    const Rule kelvin = makeRule("kelvin suffix", {}, {RuleDestination::hostnameSuffix("\u212A.test")});
    // An empty suffix ends any text, so this rule is expected for each flow that has a host and
    // for none without one.
    const Rule emptySuffix = makeRule("empty suffix", {}, {RuleDestination::hostnameSuffix("")});
    // The rule names port 443, but the table built below files it under "0443". The table decides,
    // so port 443 does not find it.
    const Rule badPort = makeRule("padded port", {}, {RuleDestination::portExact(443)});
    const Rule badNetwork = makeRule("bad network", {}, {RuleDestination::ipCIDR("10.0.0.0/33")});
    // CR LF counts as one character in this comparison, so a suffix may not begin at its second
    // half: "a\r\n.test" is refused where "a\n.test" is accepted.
    const Rule crlf = makeRule("crlf", {}, {RuleDestination::hostnameSuffix("\n.test")});
    // The rules are taken in the order given, without sorting or validation. The first is in no
    // table and the fallback list is empty, yet it is expected everywhere for having no
    // destination. The id under "ghost.test" belongs to none of these rules.
    CompiledRuleSet set(Timestamp{}, 7, {unlisted, accented, kelvin, emptySuffix, badPort, badNetwork, crlf}, {}, {},
                        {{"caf\u00E9.test", {accented.id}}, {"ghost.test", {Uuid::random()}}},
                        {{"\u212A.test", {kelvin.id}}, {"", {emptySuffix.id}}, {"\n.test", {crlf.id}}}, {},
                        {{"10.0.0.0/33", {badNetwork.id}}}, {{"0443", {badPort.id}}}, {});

    struct Case {
        std::string label;
        Flow flow;
        std::vector<Uuid> expected;
    };
    const std::vector<Case> cases{
        {"canonically equivalent host", host("cafe\u0301.test"), {unlisted.id, accented.id, emptySuffix.id}},
        {"non-ASCII key, ASCII host", host("K.test"), {unlisted.id, kelvin.id, emptySuffix.id}},
        {"non-ASCII host", host("\u00E9K.test"), {unlisted.id, kelvin.id, emptySuffix.id}},
        {"padded port key and bad network never match",
         Flow{std::nullopt, "10.0.0.1", std::nullopt, 443},
         {unlisted.id, emptySuffix.id}},
        {"suffix starting inside CR LF", host("a\r\n.test"), {unlisted.id, emptySuffix.id}},
        {"suffix after a lone LF", host("a\n.test"), {unlisted.id, emptySuffix.id, crlf.id}},
        {"no host", Flow{}, {unlisted.id}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidateIDs(set, c.flow), c.expected) << c.label;
        EXPECT_EQ(candidateIDs(set, c.flow), referenceCandidates(set, c.flow.context())) << c.label;
        expectLeadingCandidatesAgree(set, c.flow.context(), c.label);
    }

    // Setters keep the pick in step with the tables.
    set.setExactHostnameIndex({});
    // The rule still names this host, but with the exact table emptied nothing leads to it any
    // more.
    EXPECT_EQ(candidateIDs(set, host("caf\u00E9.test")), (std::vector{unlisted.id, emptySuffix.id}));
    // Listing a rule as a fallback makes it a candidate even for a flow with no host, though its
    // only selector is a network.
    set.setFallbackRuleIDs({badNetwork.id});
    EXPECT_EQ(candidateIDs(set, Flow{}), (std::vector{unlisted.id, badNetwork.id}));
    // Replacing the rules leaves the tables alone: the fallback entry still finds its rule at its
    // new position, and ids of the rules now gone add nothing.
    set.setOrderedRules({badNetwork});
    EXPECT_EQ(candidateIDs(set, Flow{}), std::vector{badNetwork.id});
}

// Some rules share an id unless `distinctIDs`.
std::vector<Rule> variedRules(std::mt19937& random, bool distinctIDs = false) {
    const std::vector<RuleDestination> destinations{
        RuleDestination::hostnameExact("api.corp.test"),
        RuleDestination::hostnameExact("cdn.example.org"),
        RuleDestination::hostnameExact("10.1.2.3"),
        RuleDestination::hostnameSuffix(".corp.test"),
        RuleDestination::hostnameSuffix("example.org"),
        RuleDestination::hostnameSuffix("test"),
        RuleDestination::hostnameGlob("*.corp.test"),
        RuleDestination::hostnameGlob("api?.example.org"),
        RuleDestination::ipCIDR("10.0.0.0/8"),
        RuleDestination::ipCIDR("10.1.2.0/24"),
        RuleDestination::ipCIDR("0.0.0.0/0"),
        RuleDestination::ipCIDR("192.168.0.0/16"),
        RuleDestination::portExact(443),
        RuleDestination::portExact(80),
        RuleDestination::portExact(22),
        RuleDestination::portRange(8000, 8999),
        RuleDestination::transportProtocol(TransportProtocol::udp),
        RuleDestination::direction(FlowDirection::inbound),
        RuleDestination::portExact(0),  // invalid: set aside
    };
    std::vector<Rule> rules;
    std::uniform_int_distribution<int> count(0, 3);
    std::uniform_int_distribution<std::size_t> pick(0, destinations.size() - 1);
    std::uniform_int_distribution<int> priority(-2, 2);
    for (int i = 0; i < 200; ++i) {
        // Only 17 names for 200 rules, so many names repeat and rules that tie on the earlier keys
        // are ordered by id.
        Rule rule = makeRule("r" + std::to_string(i % 17));
        // Draws up to three selectors with repeats allowed. Zero draws leave a rule with no
        // destination, which must be a candidate for each flow.
        for (int n = count(random); n > 0; --n) rule.destination.push_back(destinations[pick(random)]);
        rule.priority = priority(random);
        // Disables nine of the 200 rules: numbers 0, 23, 46 and so on up to 184.
        rule.enabled = i % 23 != 0;
        // Rules 31, 62, 93, 124, 155 and 186 take the id of the rule just before them. No random
        // draw depends on the flag, so both settings give the same selectors and priorities for
        // the same generator state.
        if (!distinctIDs && i % 31 == 0 && !rules.empty()) rule.id = rules.back().id;
        rules.push_back(rule);
    }
    return rules;
}

// Calls `check` with a grid of flows over the hosts and ports the varied rules name.
template <class F>
void forVariedFlows(F&& check) {
    const std::vector<std::optional<std::string>> hosts{
        std::nullopt, "",         "api.corp.test", "x.corp.test", "corp.test", "cdn.example.org", "api1.example.org",
        "10.1.2.3",   "10.9.9.9", "192.168.4.4",   "8.8.8.8",     "other.net", "API.CORP.TEST"};
    const std::vector<std::optional<std::uint16_t>> ports{std::nullopt, 0, 22, 80, 443, 8443};
    // Thirteen host values for the name and again for the text, six ports, with and without an
    // endpoint: 13 x 13 x 6 x 2 = 2,028 flows for each call. Keep this in mind before adding
    // values.
    for (const auto& matched : hosts) {
        for (const auto& text : hosts) {
            for (const auto& port : ports) {
                for (bool endpoint : {false, true}) {
                    Flow flow{matched, text, std::nullopt, port};
                    if (endpoint) flow.endpoint = NetworkEndpoint{"10.1.2.3", 443};
                    check(flow);
                }
            }
        }
    }
}

// With shared ids the pick is made from the tables; with distinct ids straight from the rules.
TEST(RuleCompiler, CandidatesAgreeWithTheDefinitionOnAVariedSet) {
    for (const bool distinctIDs : {false, true}) {
        std::mt19937 random(99);
        const CompiledRuleSet set = RuleCompiler::compile(variedRules(random, distinctIDs));
        // An ASSERT inside the lambda leaves only that one call, so the remaining flows are still
        // checked after a failure.
        forVariedFlows([&](const Flow& flow) {
            ASSERT_EQ(candidateIDs(set, flow), referenceCandidates(set, flow.context())) << distinctIDs;
            expectLeadingCandidatesAgree(set, flow.context(),
                                         flow.matchedHostname.value_or("-") + " " + flow.hostText.value_or("-"));
        });
    }
}

FlowContext withProcess(const Flow& flow, std::string executable, std::optional<std::string> signingID = {},
                        std::optional<std::string> bundleID = {}) {
    // Starts from the plain flow and adds a process. Signing and bundle ids that are not given
    // stay unset, which is different from being empty.
    FlowContext context = flow.context();
    ProcessNode node;
    node.identity.executablePath = std::move(executable);
    if (signingID) node.identity.signingID = Text(*signingID);
    if (bundleID) node.identity.bundleID = Text(*bundleID);
    context.matchedProcessNode = node;
    return context;
}

// The rules the walk behind evaluation tests, in the order it tests them.
std::vector<Uuid> walked(const CompiledRuleSet& set, const FlowContext& context) {
    // The predicate notes each rule and rejects it, so the walk cannot stop at a first match and
    // runs to its end.
    std::vector<Uuid> shown;
    (void)set.firstMatchingCandidate(context, [&](const Rule& rule) {
        shown.push_back(rule.id);
        return false;
    });
    return shown;
}

// Apps whose rules name their own few hosts, so that a host alone may guard them.
std::vector<Rule> appRules(int count, int firstHost = 0, int hostCount = 12) {
    std::vector<Rule> rules;
    for (int i = 0; i < count; ++i) {
        // With 12 hosts, a host belongs to one app, since 12 is a multiple of 4: rules 5, 17 and
        // 29 all name h5 and app1. Callers that use another host count should check whether this
        // still holds.
        const std::string app = std::to_string(i % 4);
        Rule rule =
            makeRule("app" + app + " " + std::to_string(i),
                     {RuleSubject::exactExecutable("/bin/app" + app), RuleSubject::signingID("sig" + app)},
                     {RuleDestination::hostnameExact("h" + std::to_string(firstHost + i % hostCount) + ".app.test")});
        // Some rules get a port and some a bundle id besides, so rules differ in how many values
        // they could be filed under.
        if (i % 3 == 0) rule.destination.push_back(RuleDestination::portExact(443));
        if (i % 5 == 0) rule.subject.push_back(RuleSubject::bundleID("com.app" + app));
        rules.push_back(rule);
    }
    return rules;
}

// Equal as values and written with the same bytes, with the same pick for every flow, the same
// head and count of the pick, and the same rules walked for evaluation.
void expectSameSet(const CompiledRuleSet& incremental, const CompiledRuleSet& scratch, const std::string& step) {
    // The two sets were compiled at different moments, so the time is evened out on a copy before
    // the whole values are compared.
    CompiledRuleSet stamped = incremental;
    stamped.setGeneratedAt(scratch.generatedAt());
    EXPECT_EQ(stamped, scratch) << step;
    // Equality treats canonically equivalent names as the same, so it would miss a stale spelling
    // carried over from the earlier set. The written bytes show it.
    EXPECT_EQ(writeJsonCompact(toJson(incremental.orderedRules())), writeJsonCompact(toJson(scratch.orderedRules())))
        << step;
    // Rules are found by id exactly where the ids are distinct, each as the rule of its own id.
    EXPECT_EQ(incremental.findsRulesByID(), scratch.findsRulesByID()) << step;
    std::unordered_set<Uuid> seen;
    for (const Rule& rule : incremental.orderedRules()) seen.insert(rule.id);
    // Ties the answer to the rules themselves, so that two sets agreeing on a wrong answer would
    // still fail.
    EXPECT_EQ(incremental.findsRulesByID(), seen.size() == incremental.orderedRules().size()) << step;
    if (incremental.findsRulesByID()) {
        // Compares addresses, not values: the look-up must return the very rule held in this set's
        // ordered list, not an equal one elsewhere.
        for (const Rule& rule : incremental.orderedRules())
            ASSERT_EQ(incremental.orderedRuleWithID(rule.id), &rule) << step;
        EXPECT_EQ(incremental.orderedRuleWithID(Uuid{}), nullptr) << step;
    }
    // Both vectors are reused from flow to flow, so leftovers of one call would show up in the
    // next comparison.
    std::vector<std::size_t> leading, scratchLeading;
    const auto expectSamePick = [&](const FlowContext& context) {
        ASSERT_EQ(incremental.candidateRuleIndices(context), scratch.candidateRuleIndices(context)) << step;
        ASSERT_EQ(incremental.leadingCandidateRuleIndices(context, 20, leading),
                  scratch.leadingCandidateRuleIndices(context, 20, scratchLeading))
            << step;
        ASSERT_EQ(leading, scratchLeading) << step;
        ASSERT_EQ(walked(incremental, context), walked(scratch, context)) << step;
    };
    forVariedFlows([&](const Flow& flow) { expectSamePick(flow.context()); });
    // These hosts come from appRules and the steps of the incremental test: h0 gains and loses
    // rules there, and h40 first appears when many hosts are added.
    for (const std::string hostName : {"h0.app.test", "h5.app.test", "h40.app.test", "api.corp.test"}) {
        for (const std::optional<std::uint16_t> port :
             {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{443}}) {
            const Flow flow{hostName, std::nullopt, std::nullopt, port};
            expectSamePick(flow.context());
            // The first process has the executable, signing id and bundle id of one app. The
            // second mixes the executable of app1 with the signing id of app2, so its values lead
            // to rules of different apps.
            expectSamePick(withProcess(flow, "/bin/app0", "sig0", "com.app0"));
            expectSamePick(withProcess(flow, "/bin/app1", "sig2"));
        }
    }
}

TEST(RuleCompiler, CompilingFromThePreviousSetEqualsCompilingFromScratch) {
    std::mt19937 random(7);
    // Ids are distinct at the start, so that rules can be found by id. Later steps repeat an id on
    // purpose and then take it away again.
    std::vector<Rule> rules = variedRules(random, true);
    const std::vector<Rule> apps = appRules(30);
    rules.insert(rules.end(), apps.begin(), apps.end());
    struct Change {
        std::string label;
        std::function<void(std::vector<Rule>&)> apply;
    };
    // Makes an edit of the rule at a position, wrapped to the list's length so that a short list
    // stays in range. The list must not be empty, as the remainder by zero is undefined.
    const auto changed = [](std::size_t i, std::function<void(Rule&)> edit) {
        return [i, edit](std::vector<Rule>& list) { edit(list[i % list.size()]); };
    };
    // The steps build on each other, each working on the list the last one left, so their order
    // matters: undoing a step by position relies on the list not having been rearranged in
    // between.
    const std::vector<Change> changes{
        {"a rule added", [](auto& list) { list.push_back(makeRule("new", {}, {RuleDestination::portExact(443)})); }},
        {"a rule removed", [](auto& list) { list.erase(list.begin() + 3); }},
        {"priority raised", changed(10, [](Rule& r) { r.priority = 50; })},
        {"renamed to sort first", changed(20, [](Rule& r) { r.name = Text("0 first"); })},
        // Canonically equal, so equal as values, but the new bytes must be the ones kept.
        {"name respelled", changed(30, [](Rule& r) { r.name = Text("cafe\xCC\x81"); })},
        {"name respelled back", changed(30, [](Rule& r) { r.name = Text("caf\xC3\xA9"); })},
        {"host respelled",
         changed(31, [](Rule& r) { r.destination = {RuleDestination::hostnameExact("e\xCC\x81.test")}; })},
        {"disabled", changed(40, [](Rule& r) { r.enabled = false; })},
        {"enabled again", changed(40, [](Rule& r) { r.enabled = true; })},
        {"made invalid", changed(50, [](Rule& r) { r.destination.push_back(RuleDestination::portExact(0)); })},
        {"input reversed", [](auto& list) { std::reverse(list.begin(), list.end()); }},
        // Nine rules listed under one host: it no longer guards them on its own, and back.
        {"a host shared by nine rules",
         [](auto& list) {
             // appRules(30) already gives h0.app.test three rules, numbers 0, 12 and 24, so six
             // more make nine. Removing the last one in a later step brings it back to eight.
             for (int i = 0; i < 6; ++i) {
                 list.push_back(makeRule("more h0 " + std::to_string(i), {RuleSubject::signingID("sig1")},
                                         {RuleDestination::hostnameExact("h0.app.test")}));
             }
         }},
        {"an app's executable changed",
         [](auto& list) {
             for (Rule& rule : list) {
                 // Varied rules have no subject, so emptiness is checked before the first one is
                 // read. The edited rules keep the signing id sig2 beside the executable of app1,
                 // the same mix as the second process in expectSameSet.
                 if (!rule.subject.empty() && rule.subject[0] == RuleSubject::exactExecutable("/bin/app2")) {
                     rule.subject[0] = RuleSubject::exactExecutable("/bin/app1");
                 }
             }
         }},
        {"a host shared by eight rules again", [](auto& list) { list.pop_back(); }},
        // Keys of rules that are gone outnumber those in use: the tables are made afresh.
        {"many hosts added", [](auto& list) { list = appRules(300, 40, 300); }},
        {"many hosts removed", [](auto& list) { list.resize(20); }},
        {"an id repeated", [](auto& list) { list.push_back(list[5]); }},
        {"a changed copy of an id", [](auto& list) { list.back().priority = -9; }},
        {"the repeat removed", [](auto& list) { list.pop_back(); }},
        {"a new rule takes an old id",
         [](auto& list) {
             // The rule at position 7 stays in the list, so two rules now have one id and finding
             // rules by id must be off for the new set.
             list.push_back(makeRule("taker"));
             list.back().id = list[7].id;
         }},
        {"everything removed", [](auto& list) { list.clear(); }},
        {"everything back", [&](auto& list) { list = variedRules(random, true); }},
    };
    CompiledRuleSet previous = RuleCompiler::compile(rules);
    for (const Change& change : changes) {
        // Kept so that the earlier set can be checked against its own rules once the new set has
        // been made from it.
        const std::vector<Rule> before = rules;
        change.apply(rules);
        const CompiledRuleSet incremental = RuleCompiler::compile(rules, previous);
        expectSameSet(incremental, RuleCompiler::compile(rules), change.label);
        // The earlier set shares its keys with the new one and still decides flows meanwhile:
        // the keys the new one added are not seen through it.
        expectSameSet(previous, RuleCompiler::compile(before), change.label + ", the earlier set");
        // The next step starts from the set made incrementally, not from the one made from
        // scratch, so an error in what is carried over would pass on to later steps and show
        // there.
        previous = incremental;
    }
    // A set that compile did not make is no guide: its rules may be in any order.
    CompiledRuleSet unordered = previous;
    std::vector<Rule> reversed(previous.orderedRules());
    std::reverse(reversed.begin(), reversed.end());
    unordered.setOrderedRules(reversed);
    EXPECT_FALSE(unordered.findsRulesByID());
    EXPECT_EQ(unordered.orderedRuleWithID(reversed.front().id), nullptr);
    // The reversed set holds the same rules, so trusting their positions would give a wrong order.
    // The result must still equal a compile from scratch.
    expectSameSet(RuleCompiler::compile(rules, unordered), RuleCompiler::compile(rules), "set by hand");
}

// The pick of a compiled set is read off its rules; one read from the JSON form, from its tables.
TEST(RuleCompiler, CandidatesFromRulesAndFromTablesAgree) {
    std::mt19937 random(3);
    // Distinct ids are needed here: with shared ids this set too would pick from its tables, and
    // the two ways would not be compared.
    const CompiledRuleSet set = RuleCompiler::compile(variedRules(random, true));
    const CompiledRuleSet read = decodeJson<CompiledRuleSet>(writeJsonCompact(toJson(set)));
    forVariedFlows([&](const Flow& flow) {
        ASSERT_EQ(set.candidateRuleIndices(flow.context()), read.candidateRuleIndices(flow.context()));
    });
}

// The walk behind evaluation shows a flow only the rules filed under its own values (one per
// rule, under the value the fewest rules share) and those no such value narrows, in precedence
// order: a flow to one host on port 443 is not tested against every rule that names port 443.
TEST(RuleCompiler, EvaluationWalksOnlyTheRulesFiledUnderTheFlowsValues) {
    // Ten apps for 1,100 rules, so an executable is shared by 110 of them and is a poor value to
    // file a rule under.
    const auto app = [](int i) { return RuleSubject::exactExecutable("/usr/bin/app" + std::to_string(i % 10)); };
    std::vector<Rule> rules;
    std::vector<Uuid> promptMade;  // each app to its own host on port 443
    std::vector<Uuid> portOnly;    // each app to its own port, no host
    std::vector<Uuid> unguarded;
    for (int i = 0; i < 1000; ++i) {
        // Of this rule's values, port 443 is shared by 1,000 rules, the executable by 110 and the
        // host by none other, so the host is the one to file it under.
        rules.push_back(makeRule(
            "p" + std::to_string(i), {app(i)},
            {RuleDestination::hostnameExact("h" + std::to_string(i) + ".test"), RuleDestination::portExact(443)}));
        promptMade.push_back(rules.back().id);
    }
    for (int i = 0; i < 100; ++i) {
        // No host here, but each port from 8000 to 8099 is named by one rule only, which makes the
        // port the narrowest value.
        rules.push_back(makeRule("q" + std::to_string(i), {app(i)},
                                 {RuleDestination::portExact(static_cast<std::uint16_t>(8000 + i))}));
        portOnly.push_back(rules.back().id);
    }
    for (int i = 0; i < 5; ++i) {
        // A range is not a single value a flow could be looked up by, so these five are shown to
        // each flow, even one outside ports 1 to 9.
        rules.push_back(makeRule("u" + std::to_string(i), {}, {RuleDestination::portRange(1, 9)}));
        unguarded.push_back(rules.back().id);
    }
    const CompiledRuleSet set = RuleCompiler::compile(rules);

    struct Case {
        std::string label;
        FlowContext context;
        std::vector<Uuid> shown;
    };
    const auto plus = [&](std::vector<Uuid> ids) {
        ids.insert(ids.end(), unguarded.begin(), unguarded.end());
        return ids;
    };
    // The first flow, h7.test on 443 from app7, is shown p7 and the five unguarded rules, 6 out of
    // 1,105. With an unlisted host the same app and port lead to the five alone, since no rule is
    // filed under either.
    const std::vector<Case> cases{
        {"prompt-made host", withProcess(Flow{"h7.test", std::nullopt, std::nullopt, 443}, "/usr/bin/app7"),
         plus({promptMade[7]})},
        {"unlisted host on 443", withProcess(Flow{"x.test", std::nullopt, std::nullopt, 443}, "/usr/bin/app7"),
         plus({})},
        {"own port", withProcess(Flow{"x.test", std::nullopt, std::nullopt, 8007}, "/usr/bin/app7"),
         plus({portOnly[7]})},
        {"nothing known", Flow{}.context(), plus({})},
    };
    for (const auto& c : cases) {
        std::vector<Uuid> shown;
        // Rejecting each rule makes the walk show them all and end without a match, hence the null
        // result checked below.
        const Rule* first = set.firstMatchingCandidate(c.context, [&](const Rule& rule) {
            shown.push_back(rule.id);
            return false;
        });
        EXPECT_EQ(first, nullptr);
        std::vector<Uuid> inOrder;
        for (const Rule& rule : set.orderedRules()) {
            if (std::find(c.shown.begin(), c.shown.end(), rule.id) != c.shown.end()) inOrder.push_back(rule.id);
        }
        EXPECT_EQ(shown, inOrder) << c.label;
    }
}

TEST(RuleCompiler, JsonFormRoundTrips) {
    std::mt19937 random(5);
    CompiledRuleSet set = RuleCompiler::compile(variedRules(random));
    // Cut to whole seconds before writing, so that the equality below does not hang on a fraction
    // of a second surviving the JSON form.
    set.setGeneratedAt(truncatedToSeconds(set.generatedAt()));
    const Json json = toJson(set);
    const std::vector<std::string> keys{"generatedAt",
                                        "schemaVersion",
                                        "orderedRules",
                                        "disabledRuleIDs",
                                        "validationIssuesByRuleID",
                                        "exactHostnameIndex",
                                        "hostnameSuffixIndex",
                                        "hostnameGlobRuleIDs",
                                        "ipCIDRIndex",
                                        "exactPortIndex",
                                        "fallbackRuleIDs"};
    std::vector<std::string> written;
    // Collected in the order they are met, so the comparison fixes the order of the keys as well
    // as their names.
    for (const auto& item : json.items()) written.push_back(item.key());
    EXPECT_EQ(written, keys);

    const CompiledRuleSet read = decodeJson<CompiledRuleSet>(writeJsonPretty(json));
    EXPECT_EQ(read, set);
    // Equal sets must hash alike, even when one was compiled and the other read back.
    EXPECT_EQ(std::hash<CompiledRuleSet>{}(read), std::hash<CompiledRuleSet>{}(set));
    EXPECT_EQ(read.candidateRules(host("api.corp.test").context()),
              set.candidateRules(host("api.corp.test").context()));

    // Each key is required: leaving it out and giving null must both be refused, so reading never
    // fills in a default unnoticed.
    for (const auto& key : keys) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJson<CompiledRuleSet>(writeJsonCompact(missing)), JsonReadError) << key;
        Json null = json;
        null[key] = nullptr;
        EXPECT_THROW(decodeJson<CompiledRuleSet>(writeJsonCompact(null)), JsonReadError) << key;
    }
    Json wrongType = json;
    // An index is written as an object from key to ids. An array in its place must be refused even
    // when it is empty.
    wrongType["exactPortIndex"] = Json::array();
    EXPECT_THROW(decodeJson<CompiledRuleSet>(writeJsonCompact(wrongType)), JsonReadError);
}

TEST(RuleCompiler, EqualityComparesEveryField) {
    std::mt19937 random(11);
    const CompiledRuleSet set = RuleCompiler::compile(variedRules(random));
    CompiledRuleSet other = set;
    EXPECT_EQ(other, set);
    other.setSchemaVersion(2);
    EXPECT_NE(other, set);
    // Restored before each change, so that a difference can come only from the one field being
    // tried.
    other = set;
    // One millisecond is enough to make two sets differ, which is why expectSameSet has to even
    // out the time first.
    other.setGeneratedAt(set.generatedAt() + std::chrono::milliseconds(1));
    EXPECT_NE(other, set);
    other = set;
    auto index = set.exactPortIndex();
    // No varied rule names port 1, so this adds a new key with one id and leaves the other entries
    // as they were.
    index[Text("1")].push_back(Uuid{});
    other.setExactPortIndex(index);
    EXPECT_NE(other, set);
}

}  // namespace
}  // namespace corvagate
