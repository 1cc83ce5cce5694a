/*
 * Checks the automation that answers flow prompts from environment variables. A preset stands for
 * an action and a scope and builds the response; a focus holds a host and an optional port and
 * limits which requests are answered. A directive joins the two from one environment and answers
 * when its focus matches or is absent. Raw preset texts must match exactly, while the environment
 * form may have outer white space and capitals. An unusable port or host removes that limit, but a
 * directive cannot exist without a usable preset.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowPromptAutomationDirective.hpp"
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {
namespace {

using testing::endpoint;
using testing::makeCurlRequest;
using testing::makeRequest;
using Environment = std::map<std::string, std::string>;
using P = FlowPromptAutomationPreset;

// Dereferences the result of make unchecked, so the host must keep at least one character after
// normalising. Text such as "[]" yields an empty optional, and dereferencing that is undefined.
FlowPromptAutomationFocus focus(const std::string& host, std::optional<std::uint16_t> port = std::nullopt) {
    return *FlowPromptAutomationFocus::make(host, port);
}

TEST(FlowPromptAutomationPreset, RawTextsMatchExactly) {
    // fromRawValue neither trims nor folds case. The more forgiving reading belongs to
    // FlowPromptAutomationDirective::fromEnvironment, which does accept " Allow-Session ".
    const std::pair<const char*, std::optional<P>> cases[] = {
        {"allow-once", P::allowOnce},
        {"allow-session", P::allowSession},
        {"allow-permanent", P::allowPermanent},
        {"block-once", P::blockOnce},
        {"block-session", P::blockSession},
        {"block-permanent", P::blockPermanent},
        {"BLOCK-SESSION", std::nullopt},
        {" block-session", std::nullopt},
        {"block_session", std::nullopt},
        {"blockSession", std::nullopt},
        {"block", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(fromRawValue<P>(text), expected) << text;

    EXPECT_EQ(encodeJsonCompact(P::allowPermanent), "\"allow-permanent\"");
    // The JSON reader is just as strict: capitals are enough to make it throw.
    EXPECT_THROW(decodeJson<P>("\"Allow-Permanent\""), JsonReadError);
}

TEST(FlowPromptAutomationPreset, EachPresetStandsForAnActionAndAScope) {
    struct Case {
        P preset;
        RuleAction action;
        RuleScope scope;
        bool persist;
    };
    // Only the persistent scope sets persist. A session answer leaves it false although it carries
    // a rule as well.
    const Case cases[] = {
        {P::allowOnce, RuleAction::allow, RuleScope::temporary, false},
        {P::allowSession, RuleAction::allow, RuleScope::session, false},
        {P::allowPermanent, RuleAction::allow, RuleScope::persistent, true},
        {P::blockOnce, RuleAction::drop, RuleScope::temporary, false},
        {P::blockSession, RuleAction::drop, RuleScope::session, false},
        {P::blockPermanent, RuleAction::drop, RuleScope::persistent, true},
    };
    const FlowPromptRequest request = makeCurlRequest();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.preset)));
        EXPECT_EQ(action(c.preset), c.action);
        EXPECT_EQ(scope(c.preset), c.scope);
        EXPECT_EQ(persist(c.preset), c.persist);

        const FlowPromptResponse response = makeResponse(c.preset, request);
        EXPECT_EQ(response.promptID, request.id);
        EXPECT_EQ(response.action, c.action);
        EXPECT_EQ(response.scope, c.scope);
        EXPECT_EQ(response.persist, c.persist);
        // A temporary answer carries neither a selection nor a rule; the session and persistent
        // ones carry both.
        EXPECT_EQ(response.ruleSelection.has_value(), c.scope != RuleScope::temporary);
        EXPECT_EQ(response.suggestedRule.has_value(), c.scope != RuleScope::temporary);
    }
}

TEST(FlowPromptAutomationPreset, PermanentBlockCarriesTheDefaultRule) {
    const FlowPromptRequest request = makeCurlRequest("api.vendor.test", 443);
    const FlowPromptResponse response = makeResponse(P::blockPermanent, request);

    // makeResponse takes no selection from its caller, so it has to arrive at the builder's
    // default for the same request.
    const auto selection = FlowPromptRuleBuilder::defaultSelection(request);
    EXPECT_EQ(response.ruleSelection, selection);
    ASSERT_TRUE(response.suggestedRule);
    Rule expected =
        *FlowPromptRuleBuilder::buildSuggestedRule(request, RuleAction::drop, RuleScope::persistent, selection);
    // The expected rule comes from a separate build whose id may differ, so the id is copied over
    // first. The other fields must then agree by themselves.
    expected.id = response.suggestedRule->id;
    EXPECT_EQ(*response.suggestedRule, expected);
    EXPECT_EQ(response.suggestedRule->origin, RuleOrigin::promptResolved);
    // The name shows the whole pattern: the action, the program, an arrow, then host and port
    // joined by a colon.
    EXPECT_EQ(response.suggestedRule->name.str(), "Drop curl -> api.vendor.test:443");
}

TEST(FlowPromptAutomationFocus, HostIsNormalised) {
    // White space is trimmed before the brackets go: "\t[FE80::1]\n" loses the tab and line break,
    // then its brackets, and is lowered to fe80::1. Brackets at either end are removed in any
    // number and in either direction, so "][x[" gives x. A host with nothing left makes no focus.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {" [::1] ", "::1"},
        {"\t[FE80::1]\n", "fe80::1"},
        {"SVC.A.B", "svc.a.b"},
        {"[[x]]", "x"},
        {"][x[", "x"},
        {"[ x ]", " x "},  // white space inside the brackets stays
        {"[]", std::nullopt},
        {" [] ", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host.value_or("(absent)"));
        // Port 0 has to come back as 0. It is a value of its own, not a sign that the port is
        // absent.
        const auto made = FlowPromptAutomationFocus::make(host, 0);
        // Stops the test here if the two disagree, since expected is dereferenced as soon as a
        // focus was made.
        ASSERT_EQ(made.has_value(), expected.has_value());
        if (made) {
            EXPECT_EQ(made->host.str(), *expected);
            EXPECT_EQ(made->port, std::optional<std::uint16_t>(0));
        }
    }
}

TEST(FlowPromptAutomationFocus, PortIsReadStrictlyFromTheEnvironment) {
    // A sign is accepted as long as the value fits 0 to 65535, so "-0" gives 0 and "-1" gives
    // nothing. Leading zeros stay decimal: "0080" is 80. Blanks are trimmed at the ends but
    // refused between digits. 65536 is one more than uint16_t can hold and must be refused, since
    // a plain narrowing cast would make it 0.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"443", 443},
        {" 443 ", 443},
        {"\n443\t", 443},
        {"+80", 80},
        {"+443", 443},
        {"-0", 0},
        {"0", 0},
        {"0080", 80},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"4 43", std::nullopt},
        {"0x10", std::nullopt},
        {"44a", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto made = FlowPromptAutomationFocus::fromEnvironment(
            {{"CORVAGATE_AUTOMATION_RULE_HOST", "svc.a.b"}, {"CORVAGATE_AUTOMATION_RULE_PORT", text}});
        ASSERT_TRUE(made);  // an unusable port never removes the focus
        EXPECT_EQ(made->host.str(), "svc.a.b");
        // A refused port leaves the focus without one, and matches then accepts any port on that
        // host.
        EXPECT_EQ(made->port, expected);
    }

    // A port by itself makes no focus, as the host is the part that is required.
    EXPECT_FALSE(FlowPromptAutomationFocus::fromEnvironment({{"CORVAGATE_AUTOMATION_RULE_PORT", "443"}}));
    EXPECT_FALSE(FlowPromptAutomationFocus::fromEnvironment({}));
    EXPECT_EQ(FlowPromptAutomationFocus::fromEnvironment({{"CORVAGATE_AUTOMATION_RULE_HOST", " [::1] "}}),
              focus("::1"));
}

TEST(FlowPromptAutomationFocus, MatchesTheRequestHostAndPort) {
    // A request can carry its host in matchedHostname, hostText or remote, tried in that order.
    // The flow's own port is tried before the one in remote.
    struct Case {
        const char* label;
        FlowPromptAutomationFocus focus;
        std::optional<std::string> matchedHostname;
        std::optional<std::string> hostText;
        std::optional<NetworkEndpoint> remote;
        std::optional<std::uint16_t> port;
        bool matches;
    };
    // The request's host is normalised like the focus's, so "[::1]" equals ::1 and a trailing
    // blank does no harm. A trailing dot is kept and makes the names differ, and a parent name
    // does not cover its subdomains. An empty matched name counts as present: it hides the usable
    // host text behind it and then matches nothing. When the focus names a port, a request without
    // any port fails.
    const Case cases[] = {
        {"host in capitals", focus("svc.a.b"), "SVC.A.B", std::nullopt, std::nullopt, std::nullopt, true},
        {"capitals and a trailing blank", focus("svc.a.b"), "Svc.A.B ", std::nullopt, std::nullopt, 1, true},
        {"bracketed request host", focus("::1"), "[::1]", std::nullopt, std::nullopt, std::nullopt, true},
        {"trailing dot", focus("svc.a.b"), "svc.a.b.", std::nullopt, std::nullopt, std::nullopt, false},
        {"subdomain", focus("svc.a.b"), "x.svc.a.b", std::nullopt, std::nullopt, std::nullopt, false},
        {"host text when no matched name", focus("svc.a.b"), std::nullopt, "svc.a.b", std::nullopt, std::nullopt, true},
        {"remote endpoint last", focus("svc.a.b"), std::nullopt, std::nullopt, endpoint("svc.a.b", 9), std::nullopt,
         true},
        {"empty matched name wins and never matches", focus("svc.a.b"), "", "svc.a.b", std::nullopt, std::nullopt,
         false},
        {"no host at all", focus("svc.a.b"), std::nullopt, std::nullopt, std::nullopt, 443, false},
        {"any port", focus("svc.a.b"), "svc.a.b", std::nullopt, std::nullopt, 8080, true},
        {"equal port", focus("svc.a.b", 443), "svc.a.b", std::nullopt, std::nullopt, 443, true},
        {"other port", focus("svc.a.b", 443), "svc.a.b", std::nullopt, std::nullopt, 80, false},
        {"port from remote endpoint", focus("svc.a.b", 443), "svc.a.b", std::nullopt, endpoint("x", 443), std::nullopt,
         true},
        {"flow port before remote", focus("svc.a.b", 443), "svc.a.b", std::nullopt, endpoint("x", 443), 80, false},
        {"no port to compare", focus("svc.a.b", 443), "svc.a.b", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FlowPromptRequest request = makeRequest();
        // Set only when the case has a value. Storing an empty Text instead would make the field
        // present and stop the search from going on to the next source.
        if (c.matchedHostname) request.context.matchedHostname = Text(*c.matchedHostname);
        if (c.hostText) request.context.flow.hostText = Text(*c.hostText);
        request.context.flow.remoteEndpoint = c.remote;
        request.context.flow.port = c.port;
        EXPECT_EQ(c.focus.matches(request), c.matches);
    }
}

TEST(FlowPromptAutomationDirective, ReadsThePresetFromTheEnvironment) {
    // The text is trimmed and lowered, then has to equal a raw preset text: " Allow-Session "
    // becomes allow-session, while allow_session keeps its underscore and is refused.
    const std::pair<const char*, std::optional<P>> cases[] = {
        {" Allow-Session ", P::allowSession},
        {"BLOCK-PERMANENT\n", P::blockPermanent},
        {"allow-once", P::allowOnce},
        {"allow_session", std::nullopt},
        {"allow", std::nullopt},
        {"allowSession", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto directive =
            FlowPromptAutomationDirective::fromEnvironment({{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", text}});
        // These environments name no host, so a directive is expected without a focus.
        const auto wanted =
            expected ? std::optional(FlowPromptAutomationDirective{*expected, std::nullopt}) : std::nullopt;
        EXPECT_EQ(directive, wanted);
    }
    // A host alone gives no directive, because there is no preset to answer with.
    EXPECT_FALSE(FlowPromptAutomationDirective::fromEnvironment({{"CORVAGATE_AUTOMATION_RULE_HOST", "svc.a.b"}}));
}

TEST(FlowPromptAutomationDirective, TakesTheFocusOfTheSameEnvironment) {
    // The host takes the same normalising as in a focus read by itself, so " [::1] " must come out
    // equal to focus("::1", 27840).
    const Environment focused{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"},
                              {"CORVAGATE_AUTOMATION_RULE_HOST", " [::1] "},
                              {"CORVAGATE_AUTOMATION_RULE_PORT", "27840"}};
    EXPECT_EQ(FlowPromptAutomationDirective::fromEnvironment(focused),
              (FlowPromptAutomationDirective{P::blockOnce, focus("::1", 27840)}));

    // A host that normalises to nothing leaves the directive unlimited.
    for (const char* host : {"[]", "   "}) {
        const Environment unusable{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"},
                                   {"CORVAGATE_AUTOMATION_RULE_HOST", host}};
        EXPECT_EQ(FlowPromptAutomationDirective::fromEnvironment(unusable),
                  (FlowPromptAutomationDirective{P::blockOnce, std::nullopt}))
            << host;
    }
}

TEST(FlowPromptAutomationDirective, AnswersOnlyMatchingRequests) {
    // Without a focus there is no limit, so even a request that offers nothing to compare is
    // answered.
    const FlowPromptAutomationDirective unlimited{P::allowSession, std::nullopt};
    const FlowPromptRequest bare = makeRequest();  // no host, no port
    EXPECT_TRUE(unlimited.matches(bare));
    const auto answer = unlimited.makeResponseIfMatch(bare);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->action, RuleAction::allow);
    EXPECT_EQ(answer->scope, RuleScope::session);

    const FlowPromptAutomationDirective limited{P::blockOnce, focus("svc.a.b", 443)};
    // Host and port must both agree. The first request has the right port on another host; the
    // last one has the right host but port 80.
    EXPECT_FALSE(limited.matches(makeCurlRequest("other.test", 443)));
    EXPECT_FALSE(limited.makeResponseIfMatch(makeCurlRequest("other.test", 443)));
    EXPECT_FALSE(limited.makeResponseIfMatch(makeCurlRequest("svc.a.b", 80)));

    const FlowPromptRequest matching = makeCurlRequest("SVC.A.B", 443);
    // Whole responses can be compared here because a blockOnce answer carries no rule. With a
    // session or permanent preset, the rules built by the two calls could differ in their ids.
    EXPECT_EQ(limited.makeResponseIfMatch(matching), makeResponse(P::blockOnce, matching));
}

}  // namespace
}  // namespace corvagate
