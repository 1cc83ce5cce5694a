/*
 * Checks the value types behind a prompt's answer without running a coordinator. A preset maps to
 * an action and a scope, a session turns its preset and selection into a suggested rule, and a
 * stored preference takes the selection through JSON. The last test covers the step back from
 * storage, where a remembered host pattern is adapted to the host of a new request. Only static or
 * free functions and plain values are involved, so no executor is needed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentTestSupport.hpp"
#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "CorvaGateAgent/AgentPromptSession.hpp"
#include "CorvaGateAgent/StoredPromptPreference.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "testing/FakeProcessInformation.hpp"

namespace corvagate {
namespace {

using P = AgentPromptDecisionPreset;
using testing::makeBareRequest;
using testing::makeRequest;

TEST(AgentPromptDecisionPreset, SixAnswersWithTheirTextsVerdictsAndScopes) {
    // One preset with everything derived from it. The loop below also reads the table backwards,
    // from raw text, from action and scope, and from the automation preset.
    struct Row {
        P preset;
        std::string raw, title, duration;
        RuleAction action;
        RuleScope scope;
        bool persist;
        FlowPromptAutomationPreset automation;
    };
    const std::vector<Row> table = {
        {P::allowOnce, "allowOnce", "Allow Once", "Once", RuleAction::allow, RuleScope::temporary, false,
         FlowPromptAutomationPreset::allowOnce},
        {P::allowSession, "allowSession", "Allow Session", "Session", RuleAction::allow, RuleScope::session, false,
         FlowPromptAutomationPreset::allowSession},
        {P::allowPermanent, "allowPermanent", "Allow Permanently", "Always", RuleAction::allow, RuleScope::persistent,
         true, FlowPromptAutomationPreset::allowPermanent},
        {P::blockOnce, "blockOnce", "Block Once", "Once", RuleAction::drop, RuleScope::temporary, false,
         FlowPromptAutomationPreset::blockOnce},
        {P::blockSession, "blockSession", "Block Session", "Session", RuleAction::drop, RuleScope::session, false,
         FlowPromptAutomationPreset::blockSession},
        {P::blockPermanent, "blockPermanent", "Block Permanently", "Always", RuleAction::drop, RuleScope::persistent,
         true, FlowPromptAutomationPreset::blockPermanent},
    };
    // A preset added without a row fails here, and the equal sizes keep the index into allCases in
    // range. The rows must also follow the enum's case order.
    ASSERT_EQ(allCases<P>().size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        EXPECT_EQ(allCases<P>()[i], row.preset);
        EXPECT_EQ(rawValue(row.preset), row.raw);
        EXPECT_EQ(fromRawValue<P>(row.raw), row.preset);
        EXPECT_EQ(title(row.preset), row.title);
        EXPECT_EQ(durationTitle(row.preset), row.duration);
        EXPECT_EQ(action(row.preset), row.action);
        EXPECT_EQ(scope(row.preset), row.scope);
        EXPECT_EQ(persist(row.preset), row.persist);
        EXPECT_EQ(decisionPreset(row.action, row.scope), row.preset);
        EXPECT_EQ(decisionPreset(row.automation), row.preset);
        EXPECT_EQ(toJson(row.preset), Json(row.raw));
    }
    // Raw values are matched exactly, so a different case or the hyphenated automation spelling is
    // refused.
    for (const char* other : {"AllowOnce", "allow-once", "allowonce", ""})
        EXPECT_EQ(fromRawValue<P>(other), std::nullopt);
    // Asking is not an answer and matches no row, so it falls back to allowOnce, even with a
    // persistent scope.
    EXPECT_EQ(decisionPreset(RuleAction::ask, RuleScope::persistent), P::allowOnce);
}

// The variable uses the hyphenated spelling, trimmed and without regard to case: "
// Block-Permanent\n" is accepted. The raw spelling "blockPermanent" is not, so the two notations
// must be kept apart.
TEST(AgentPromptDecisionPreset, AutomationPresetFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::optional<P> expected;
    };
    const Case cases[] = {
        {" Block-Permanent\n", P::blockPermanent},
        {"allow-session", P::allowSession},
        {"block_permanent", std::nullopt},
        {"blockPermanent", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new process for each case keeps the previous variable from showing up in the unset
        // case.
        platform::FakeProcessInformation process;
        if (c.value) process.setVariable("CORVAGATE_AGENT_AUTOMATION_RESPONSE", *c.value);
        EXPECT_EQ(automationPreset(process), c.expected) << c.value.value_or("<unset>");
    }
}

// Returns an empty list both when there is no rule and when the rule has no subjects, so a test
// that needs the difference must look at the rule itself.
std::vector<RuleSubject> subjectsOf(const AgentPromptSession& session) {
    const auto rule = session.suggestedRule();
    return rule ? rule->subject : std::vector<RuleSubject>{};
}

// The signer subject depends on the request having a signing identifier and on the exact process
// being included, not on the stored includeSigner flag. Each step sets that flag against the
// expected result to show this.
TEST(AgentPromptSession, SuggestedRuleDerivesTheSignerSwitchAfresh) {
    AgentPromptSession session;
    // The last argument leaves the request unsigned, so only the executable can become a subject.
    session.request = makeRequest(1, "api.vendor.test", 443, std::nullopt);
    session.selectedPreset = P::allowPermanent;
    session.ruleSelection.includeExactProcess = true;
    session.ruleSelection.includeSigner = true;  // not consulted
    EXPECT_EQ(subjectsOf(session), std::vector<RuleSubject>{RuleSubject::exactExecutable("/usr/bin/curl")});

    session.request = makeRequest(1);
    session.ruleSelection.includeSigner = false;  // not consulted either
    EXPECT_EQ(subjectsOf(session), (std::vector<RuleSubject>{RuleSubject::exactExecutable("/usr/bin/curl"),
                                                             RuleSubject::signingID("com.example.curl")}));

    // With the exact process switched off, the signer goes too, although its flag is now on and
    // the request is signed.
    session.ruleSelection.includeExactProcess = false;
    session.ruleSelection.includeSigner = true;
    EXPECT_EQ(subjectsOf(session), std::vector<RuleSubject>{});

    // The empty list above came from a rule without subjects, not from a missing rule; the action
    // and scope still follow the preset.
    const auto rule = session.suggestedRule();
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->action, RuleAction::allow);
    EXPECT_EQ(rule->scope, RuleScope::persistent);
    for (const P once : {P::allowOnce, P::blockOnce}) {
        session.selectedPreset = once;
        EXPECT_EQ(session.suggestedRule(), std::nullopt);
        session.reuseExistingSignerRule = true;
        // The template is the persistent rule built before the loop, so a one-time preset must
        // suppress a rule even when there is one to reuse.
        session.signerReuseTemplateRule = *rule;
        EXPECT_EQ(session.suggestedRule(), std::nullopt);  // also on the reuse path
    }
}

TEST(StoredPromptPreference, EveryKeyButThePatternIsRequired) {
    // The pattern is set here so that all eight keys are written; without it there would be seven.
    const StoredPromptPreference full{P::blockSession,      true,  false, true, FlowPromptHostMatchMode::suffix,
                                      Text(".vendor.test"), false, true};
    const Json encoded = toJson(full);
    EXPECT_EQ(encoded.size(), 8u);
    EXPECT_EQ(encoded["preset"], "blockSession");
    EXPECT_EQ(encoded["hostMatchMode"], "suffix");
    EXPECT_EQ(decodeJson<StoredPromptPreference>(writeJsonCompact(encoded)), full);

    Json withoutPattern = encoded;
    withoutPattern.erase("hostPatternOverride");
    EXPECT_EQ(decodeJson<StoredPromptPreference>(writeJsonCompact(withoutPattern)).hostPatternOverride, std::nullopt);
    // An unset pattern is left out of the JSON instead of being written as null.
    EXPECT_EQ(toJson(StoredPromptPreference{}).contains("hostPatternOverride"), false);

    for (const char* key : {"preset", "includeExactProcess", "includeAncestorApp", "includeProcessTag", "hostMatchMode",
                            "includePortExact", "includeProtocol"}) {
        // Copying the full object each time removes exactly one key per pass, so a failure points
        // at that key.
        Json missing = encoded;
        missing.erase(key);
        EXPECT_THROW(decodeJson<StoredPromptPreference>(writeJsonCompact(missing)), JsonReadError) << key;
    }
    // Text is not converted to a boolean: "true" in quotes is refused like a missing key.
    Json wrongType = encoded;
    wrongType["includeProtocol"] = "true";
    EXPECT_THROW(decodeJson<StoredPromptPreference>(writeJsonCompact(wrongType)), JsonReadError);
}

// The mode decides first: none discards the pattern, exact takes the new host whole, and suffix
// keeps the remembered pattern where it fits the host or else cuts a suffix of similar depth from
// the host.
TEST(AgentPromptCoordinator, RememberedHostPatternIsCarriedToTheNewHost) {
    struct Case {
        FlowPromptHostMatchMode mode;
        std::optional<std::string> pattern;
        std::optional<std::string> host;  // as the matched host name; nothing: no host at all
        std::optional<std::string> expected;
    };
    using M = FlowPromptHostMatchMode;
    // A suffix that does not fit passes on its number of labels: ".y" turns "a.b.c" into ".c", and
    // ".x.y" turns it into ".b.c". At least the first label is dropped, so ".p.q.r" on "a.b" gives
    // ".b". With no pattern, or one without usable labels such as "...", two labels are taken. A
    // single-label host yields "h" with a pattern but ".h" without one. With no host at all, the
    // pattern is returned untouched, spaces included.
    const std::vector<Case> cases = {
        {M::none, ".x.y", "w.x.y", std::nullopt},
        {M::exact, ".x.y", "w.x.y", "w.x.y"},
        {M::exact, ".x.y", std::nullopt, std::nullopt},
        {M::suffix, ".x.y", "w.x.y", ".x.y"},
        {M::suffix, "*.x.y", "x.y", ".x.y"},
        {M::suffix, ".x.y", "a.b.c", ".b.c"},
        {M::suffix, ".y", "a.b.c", ".c"},
        {M::suffix, ".p.q.r", "a.b", ".b"},
        {M::suffix, ".x.y", "h", "h"},
        {M::suffix, ".X.y", "w.x.y", ".x.y"},  // case-sensitive: no match, two labels taken
        {M::suffix, std::nullopt, "a.b.c.d", ".c.d"},
        {M::suffix, std::nullopt, "h", ".h"},
        {M::suffix, "...", "a.b.c", ".b.c"},
        {M::suffix, "*.*.", "a.b.c", ".b.c"},
        {M::suffix, "  .x.y ", std::nullopt, "  .x.y "},
        {M::suffix, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        StoredPromptPreference remembered;
        remembered.hostMatchMode = c.mode;
        if (c.pattern) remembered.hostPatternOverride = Text(*c.pattern);
        const FlowPromptRequest request = c.host ? makeRequest(1, *c.host) : makeBareRequest(1);
        const auto result = AgentPromptCoordinator::resolvedHostPatternOverride(remembered, request);
        EXPECT_EQ(result ? std::optional<std::string>(result->str()) : std::nullopt, c.expected)
            << rawValue(c.mode) << " " << c.pattern.value_or("<none>") << " " << c.host.value_or("<none>");
    }

    // The host falls back to the flow's host text, then to the remote endpoint's host.
    StoredPromptPreference exact;
    // Exact mode returns the host itself, so the result shows which field it was read from.
    exact.hostMatchMode = M::exact;
    FlowPromptRequest request = makeBareRequest(1);
    request.context.flow.remoteEndpoint = NetworkEndpoint{Text("r.test"), 1};
    EXPECT_EQ(AgentPromptCoordinator::resolvedHostPatternOverride(exact, request), std::optional<Text>("r.test"));
    // The endpoint is still set, so this shows that the host text wins over it.
    request.context.flow.hostText = Text("h.test");
    EXPECT_EQ(AgentPromptCoordinator::resolvedHostPatternOverride(exact, request), std::optional<Text>("h.test"));
}

}  // namespace
}  // namespace corvagate
