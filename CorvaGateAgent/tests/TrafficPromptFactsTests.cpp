/*
 * Checks the wording that describes a flow, the host scopes offered for it, and the one-line
 * preview of a rule. Small builders make a process, a flow context or a rule with just the fields
 * a case needs, and the tests compare the resulting text whole. A change to a word, separator or
 * order in that text therefore has to be made here as well. The tests share no state and can run
 * in any order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/TrafficPromptFacts.hpp"

namespace corvagate {
namespace {

using namespace TrafficPromptFacts;

// An argument left out leaves its field unset, which is what brings the fallbacks into play.
// `tags` is a set, so the order in which a test lists them is lost and duplicates collapse.
ProcessNode process(std::string path, std::optional<std::string> bundle = std::nullopt,
                    std::optional<std::string> signer = std::nullopt, std::set<ProcessTag> tags = {}) {
    ProcessNode node;
    node.identity.executablePath = Text(std::move(path));
    if (bundle) node.identity.bundleID = Text(*bundle);
    if (signer) node.identity.signingID = Text(*signer);
    node.tags = std::move(tags);
    return node;
}

// Sets only the flow's own host text and leaves `matchedHostname` unset, since that one would take
// precedence.
FlowContext contextForHost(std::optional<std::string> host) {
    FlowContext context;
    if (host) context.flow.hostText = Text(*host);
    return context;
}

// Keeps the order of the options, so comparing ids also checks the order in which they are
// offered.
std::vector<std::string> ids(const std::vector<HostScopeOption>& options) {
    std::vector<std::string> result;
    for (const auto& option : options) result.push_back(option.id);
    return result;
}

TEST(TrafficPromptFacts, FactsFallBackToFixedWords) {
    // Nothing is set, so each fact gives its fixed word. The signer change has no such word:
    // without a candidate there is no sentence at all.
    FlowContext bare;
    EXPECT_EQ(host(bare), "unknown");
    EXPECT_EQ(port(bare), "0");
    EXPECT_EQ(proto(bare), "UNKNOWN");
    EXPECT_EQ(processTitle(bare), "Unknown");
    EXPECT_EQ(processPath(bare), "No path");
    EXPECT_EQ(signerTitle(bare), "unknown");
    EXPECT_EQ(tagsTitle(bare), "none");
    EXPECT_EQ(ancestorSummary(bare), "none");
    EXPECT_EQ(signerChangeSummary(bare, std::nullopt), std::nullopt);

    FlowContext full;
    // Both host fields are set to show that the matched name wins over the flow's text.
    full.matchedHostname = Text("api.example.com");
    full.flow.hostText = Text("ignored.example.com");
    full.flow.remoteEndpoint = NetworkEndpoint{Text("93.184.216.34"), 8443};
    full.flow.transportProtocol = TransportProtocol::tcp;
    full.matchedProcessNode =
        process("/usr/bin/git", std::nullopt, std::nullopt, {ProcessTag::terminal, ProcessTag::shell, ProcessTag::git});
    // Each ancestor is named by the best field it has: the first has only a path and gives its
    // last component, "zsh"; the second has a signer, which beats the path; the third has a
    // bundle, which beats it too.
    full.ancestorChain = {process("/bin/zsh"), process("/usr/bin/x", std::nullopt, "com.example.signer"),
                          process("/opt/Term.app/term", "com.example.Terminal")};
    EXPECT_EQ(host(full), "api.example.com");
    EXPECT_EQ(port(full), "8443") << "the endpoint's port when the flow has none";
    EXPECT_EQ(proto(full), "TCP");
    EXPECT_EQ(processTitle(full), "git");
    EXPECT_EQ(processPath(full), "/usr/bin/git");
    // The tags went in as terminal, shell, git, but are expected in alphabetical order.
    EXPECT_EQ(tagsTitle(full), "git, shell, terminal");
    EXPECT_EQ(ancestorSummary(full), "zsh \u2192 com.example.signer \u2192 com.example.Terminal");
    // The matched process was built without a signer, so the sentence ends with "unknown signer".
    EXPECT_EQ(signerChangeSummary(full, FlowPromptSignerChangeCandidate{{}, Text("Git"), Text("old.signer")}),
              "Existing rule \"Git\" used signer old.signer. This process now reports unknown signer.");

    // With bundle, signer and path all present, the bundle becomes the title.
    full.matchedProcessNode = process("/Applications/X.app/x", "com.example.X", "com.example.signer",
                                      {ProcessTag::terminal, ProcessTag::gradleWrapper, ProcessTag::gradleDaemon});
    EXPECT_EQ(processTitle(full), "com.example.X");
    EXPECT_EQ(signerTitle(full), "com.example.signer");
    EXPECT_EQ(tagsTitle(full), "gradleDaemon, gradleWrapper, terminal");
}

// A chain the filter cut short is never shown as the whole lineage: it ends in "…" and why.
TEST(TrafficPromptFacts, AnAncestorChainCutShortEndsWithWhy) {
    const std::vector<ProcessNode> chain{process("/bin/zsh"),
                                         process("/usr/bin/x", std::nullopt, "com.example.signer")};
    // A cut adds one last element after the usual arrow. With no ancestors that element stands
    // alone, without a leading arrow, and "none" is left for a chain that is both empty and
    // complete.
    const struct {
        std::vector<ProcessNode> chain;
        std::optional<AncestorChainCut> cut;
        std::string summary;
    } cases[] = {
        {chain, AncestorChainCut::depthLimit,
         "zsh \u2192 com.example.signer \u2192 \u2026 (cut: more ancestors than the filter reads)"},
        {chain, AncestorChainCut::lateRead, "zsh \u2192 com.example.signer \u2192 \u2026 (cut: not read in time)"},
        {{}, AncestorChainCut::parentGone, "\u2026 (cut: a parent is gone)"},
        {chain, std::nullopt, "zsh \u2192 com.example.signer"},
        {{}, std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        FlowContext context;
        context.ancestorChain.assign(c.chain.begin(), c.chain.end());
        context.ancestorChainCut = c.cut;
        EXPECT_EQ(ancestorSummary(context), c.summary);
    }
}

TEST(TrafficPromptFacts, HostScopeOptions) {
    struct Case {
        std::optional<std::string> host;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {std::nullopt, {"any", "exact:unknown"}},
        {"alpha.beta.gamma", {"any", "suffix:.gamma", "suffix:.beta.gamma", "exact:alpha.beta.gamma"}},
        {"beta.gamma", {"any", "suffix:.gamma", "exact:beta.gamma"}},
        {"alpha.beta.", {"any", "suffix:.beta", "exact:alpha.beta."}},
        {"10.1.2.3", {"any", "exact:10.1.2.3"}},
        {"2001:db8::1", {"any", "exact:2001:db8::1"}},
        {"fe80::1", {"any", "exact:fe80::1"}},
        {"localhost", {"any", "exact:localhost"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(hostScopeOptions(contextForHost(c.host))), c.ids) << c.host.value_or("<none>");
    }
    const auto options = hostScopeOptions(contextForHost("alpha.beta.gamma"));
    // The id and pattern keep the leading dot, while the title shows it as "*.gamma". The indexes
    // rely on the four options that the table expects for this host.
    EXPECT_EQ(options[1], (HostScopeOption{"suffix:.gamma", "*.gamma", FlowPromptHostMatchMode::suffix, ".gamma"}));
    EXPECT_EQ(options[0].title, "Any host");
    EXPECT_EQ(options[3].pattern, "alpha.beta.gamma");

    EXPECT_TRUE(isLiteralIPAddress(""));
    EXPECT_TRUE(isLiteralIPAddress("\u0661\u0662.3"));  // Arabic-Indic digits are numbers too
    // An IPv6 address does not pass this check, yet the table expects no suffixes for one: like
    // "localhost" it has no dot to cut at.
    EXPECT_FALSE(isLiteralIPAddress("fe80::1"));
}

// One selection is changed step by step, so each expectation depends on the lines before it. The
// second half goes the other way, from an id back to its option.
TEST(TrafficPromptFacts, SelectedHostScopeReadsTheSelectionAndOptionsWriteIt) {
    const FlowContext context = contextForHost("beta.gamma");
    FlowPromptRuleSelection selection;
    EXPECT_EQ(selectedHostScopeID(context, selection), "any");
    selection.hostMatchMode = FlowPromptHostMatchMode::exact;
    selection.hostPatternOverride = Text("other");
    EXPECT_EQ(selectedHostScopeID(context, selection), "exact:beta.gamma") << "the override is not consulted";
    selection.hostMatchMode = FlowPromptHostMatchMode::suffix;
    // The override is used as it stands: no dot is put in front, and it need not fit the flow's
    // host.
    EXPECT_EQ(selectedHostScopeID(context, selection), "suffix:other");
    selection.hostPatternOverride.reset();
    // Without an override the whole host is used with a dot in front. This id is not among the
    // options offered for "beta.gamma", whose only suffix is ".gamma", so looking it up below
    // finds nothing.
    EXPECT_EQ(selectedHostScopeID(context, selection), "suffix:.beta.gamma");
    EXPECT_EQ(selectedHostScopeID(contextForHost("single"), selection), "suffix:.single");

    EXPECT_EQ(hostScopeOption(context, "suffix:.gamma")->pattern, ".gamma");
    // The option is found but has no pattern, unlike the next case, where there is no option.
    EXPECT_EQ(hostScopeOption(context, "any")->pattern, std::nullopt);
    EXPECT_EQ(hostScopeOption(context, "suffix:.beta.gamma"), std::nullopt);
}

// Empty lists are meaningful: a rule with no subject or destination applies to any, and the
// preview says so.
Rule ruleWith(RuleAction action, RuleScope scope, std::vector<RuleSubject> subject,
              std::vector<RuleDestination> destination) {
    Rule rule;
    rule.action = action;
    rule.scope = scope;
    rule.subject = std::move(subject);
    rule.destination = std::move(destination);
    return rule;
}

// The three groups use different actions and scopes, so that the words for those are covered along
// the way.
TEST(RulePreviewText, EverySelectorHasItsPiece) {
    EXPECT_EQ(rulePreviewText(std::nullopt), "Once duration \u2014 no reusable rule.");
    EXPECT_EQ(rulePreviewText(ruleWith(RuleAction::allow, RuleScope::persistent, {}, {})),
              "allow [any subject] -> [any destination] scope=persistent");
    // Several selectors are joined by commas in the order the rule holds them.
    EXPECT_EQ(rulePreviewText(
                  ruleWith(RuleAction::allow, RuleScope::persistent,
                           {RuleSubject::exactExecutable(Text("/usr/bin/git")), RuleSubject::signingID(Text("S"))},
                           {RuleDestination::hostnameExact(Text("alpha.beta.gamma")), RuleDestination::portExact(443),
                            RuleDestination::transportProtocol(TransportProtocol::tcp)})),
              "allow [exec=/usr/bin/git, signer=S] -> [host=alpha.beta.gamma, port=443, proto=tcp] scope=persistent");

    struct SubjectCase {
        RuleSubject subject;
        std::string piece;
    };
    // Common selectors have a short key=value form; the others print as a name with its argument
    // in brackets. Text arguments are quoted there, while tags and booleans are bare.
    const std::vector<SubjectCase> subjects{
        {RuleSubject::processTag(ProcessTag::gradleWrapper), "tag=gradleWrapper"},
        {RuleSubject::ancestorBundleID(Text("com.example.App")), "ancestor=com.example.App"},
        {RuleSubject::pathGlob(Text("/usr/*")), "pathGlob(\"/usr/*\")"},
        {RuleSubject::teamID(Text("T")), "teamID(\"T\")"},
        {RuleSubject::ancestorProcessTag(ProcessTag::shell), "ancestorProcessTag(shell)"},
        {RuleSubject::ttyPresent(true), "ttyPresent(true)"},
    };
    for (const auto& c : subjects) {
        EXPECT_EQ(rulePreviewText(ruleWith(RuleAction::drop, RuleScope::session, {c.subject}, {})),
                  "drop [" + c.piece + "] -> [any destination] scope=session");
    }
    struct DestinationCase {
        RuleDestination destination;
        std::string piece;
    };
    // An exact host prints as "host=" but a suffix as "domain=". Ports 0 and 65535 are the ends of
    // the 16-bit range and must print as plain numbers, with 0 not taken for a missing port.
    const std::vector<DestinationCase> destinations{
        {RuleDestination::hostnameSuffix(Text(".beta.gamma")), "domain=.beta.gamma"},
        {RuleDestination::portExact(0), "port=0"},
        {RuleDestination::portExact(65535), "port=65535"},
        {RuleDestination::ipCIDR(Text("10.0.0.0/8")), "ipCIDR(\"10.0.0.0/8\")"},
        {RuleDestination::portRange(PortRange{1000, 2000}), "portRange(1000-2000)"},
        {RuleDestination::direction(FlowDirection::inbound), "direction(inbound)"},
    };
    // Each destination stands alone in its rule, so a failure points at a single piece.
    for (const auto& c : destinations) {
        EXPECT_EQ(rulePreviewText(ruleWith(RuleAction::ask, RuleScope::temporary, {}, {c.destination})),
                  "ask [any subject] -> [" + c.piece + "] scope=temporary");
    }
}

}  // namespace
}  // namespace corvagate
