/*
 * Pins the catalog's built-in allow rules and its nameserver rules down field by field, then
 * checks which rule wins once they are compiled together with others. The helpers form a chain:
 * process builds a node, flowFrom wraps it in a flow, and decidingRule adds the allowlist to the
 * stored rules, compiles them, evaluates the flow and turns the matched id back into a rule name.
 * The tests share no state, since each one asks the catalog for fresh rules. Expected winners
 * depend on precedence, so a change to a rule's name, priority or selector count can change them.
 */
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/RuleEngine.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using namespace BootstrapRuleCatalog;

// The order of the table is part of the check, because rule i of the catalog is compared with row
// i.
TEST(BootstrapRuleCatalog, EighteenFixedAllowRules) {
    struct Expected {
        const char* id;
        const char* name;
        RuleSubject subject;
    };
    using S = RuleSubject;
    const std::vector<Expected> table{
        {"A0C6C3F3-4C15-4D9B-8C80-4E465E3A42A1", "Bootstrap allow Codex team", S::teamID("2DC432GLL2")},
        {"7F6B6842-EC33-4A84-B2F8-A6E1CFF82D95", "Bootstrap allow Codex app", S::bundleID("com.openai.codex")},
        {"D4F5B23E-6229-4338-B0A9-C6DA7CA4D101", "Bootstrap allow Codex helper",
         S::bundleID("com.openai.codex.helper")},
        {"1B32CB3A-B0EF-48D4-9BF3-FF99A76D0CC5", "Bootstrap allow Codex main executable",
         S::exactExecutable("/Applications/Codex.app/Contents/MacOS/Codex")},
        {"7AE63139-151B-4C55-B1A2-3FC889FE0E66", "Bootstrap allow Codex app-server",
         S::exactExecutable("/Applications/Codex.app/Contents/Resources/codex")},
        {"0567F89C-BB22-489F-B539-63833E6056E7", "Bootstrap allow Codex helper executable",
         S::exactExecutable(
             "/Applications/Codex.app/Contents/Frameworks/Codex Helper.app/Contents/MacOS/Codex Helper")},
        {"CECF13AC-F2DE-44CF-B5DC-BEFD6EEAF8E7", "Bootstrap allow Codex helper executable variants",
         S::pathGlob("/Applications/Codex.app/Contents/Frameworks/Codex Helper*.app/Contents/MacOS/Codex Helper*")},
        {"D1EEA7D4-6B3F-4DB5-9508-EFA5247D3EFB", "Bootstrap allow Electron helper executables for Codex",
         S::pathGlob("/Applications/Codex.app/Contents/Frameworks/Electron Framework.framework/Helpers/*")},
        {"FA3E8C78-0EAF-4F59-9D5A-3C2042F9C2C8", "Bootstrap allow Codex app contents executables",
         S::pathGlob("/Applications/Codex.app/Contents/*")},
        {"205E1D4B-5339-47C7-834C-7B5A28526F77", "Bootstrap allow Codex descendants by app bundle",
         S::ancestorBundleID("com.openai.codex")},
        {"61995D44-9C1A-4024-A5F8-2AD56B8C2A6D", "Bootstrap allow Codex descendants by helper bundle",
         S::ancestorBundleID("com.openai.codex.helper")},
        {"70F6959E-D3EF-4D58-BE26-5E7A7E7F5A0D", "Bootstrap allow Codex descendants by app signing ID",
         S::ancestorSigningID("com.openai.codex")},
        {"BC717901-F30E-48F6-BD59-39B71FBBE19A", "Bootstrap allow Codex descendants by helper signing ID",
         S::ancestorSigningID("com.openai.codex.helper")},
        {"1756204E-D39D-4EFB-A49D-53A160832B27", "Bootstrap allow DNS resolver",
         S::exactExecutable("/usr/lib/systemd/systemd-resolved")},
        {"7E3F976C-796A-4D7A-9FC3-EA6D39F4F5A2", "Bootstrap allow CorvaGate app", S::bundleID("com.tovrel.CorvaGate")},
        {"A5E64491-1C31-4E72-A91F-059C7BD70110", "Bootstrap allow CorvaGate app executable",
         S::exactExecutable("/Applications/CorvaGate.app/Contents/MacOS/CorvaGate")},
        {"DD3ED012-7A68-4B8C-9A4D-026A8A5F08B4", "Bootstrap allow CorvaGate agent",
         S::bundleID("com.tovrel.CorvaGate.Agent")},
        {"13C41C5E-667A-4EF7-9BF2-F9F31FDADCDC", "Bootstrap allow CorvaGate agent executable",
         S::exactExecutable("/Applications/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app/Contents/MacOS/"
                            "CorvaGateAgent")},
    };
    const std::vector<Rule> rules = developerBootstrapRules();
    // This has to stop the test on a mismatch: the loop runs to rules.size() and indexes the
    // table, so a longer catalog would read past the table's end.
    ASSERT_EQ(rules.size(), table.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        Rule expected;
        // The parsed id is dereferenced without a check, so each id in the table must be well
        // formed.
        expected.id = *Uuid::parse(table[i].id);
        expected.enabled = true;
        expected.name = table[i].name;
        expected.action = RuleAction::allow;
        expected.subject = {table[i].subject};
        expected.scope = RuleScope::persistent;
        expected.origin = RuleOrigin::bootstrap;
        // This priority puts the allowlist behind ordinary user rules: a user rule at -9999 comes
        // before it, one at -10001 after it.
        expected.priority = -10000;
        expected.notes = Text(
            "Built-in CorvaGate bootstrap allowlist so CorvaGate, its prompt transport, and Codex stay reachable while "
            "prompt-first filtering is enabled.");
        // Whole rules are compared, so a field not set above must hold its default in the catalog
        // too. The position printed on failure counts from 1.
        EXPECT_EQ(rules[i], expected) << i + 1;
    }
    // A second call must give equal rules, ids included, so the ids cannot be drawn anew for each
    // call.
    EXPECT_EQ(developerBootstrapRules(), rules);
}

// The built-in rules select by process and name no destination, so compile has no host or port to
// file them under and lists them all as fallbacks.
TEST(BootstrapRuleCatalog, EveryRuleIsValidAndAFallback) {
    const std::vector<Rule> rules = developerBootstrapRules();
    const CompiledRuleSet set = RuleCompiler::compile(rules);
    EXPECT_TRUE(set.validationIssuesByRuleID().empty());
    // Equal sizes show that compile left none of the rules out.
    EXPECT_EQ(set.orderedRules().size(), rules.size());
    EXPECT_EQ(set.fallbackRuleIDs().size(), rules.size());
    // The empty flow has no host, port or process, yet all the rules must still come up as
    // candidates. Selectors are not tested at this step.
    EXPECT_EQ(set.candidateRules(FlowContext{}).size(), rules.size());
}

// Fills in just the path and, if given, the bundle. Signing id, team, tags and tty stay absent, so
// rules on those fields cannot decide by accident.
ProcessNode process(std::string executable, std::optional<std::string> bundle = std::nullopt) {
    ProcessNode node;
    node.identity.executablePath = std::move(executable);
    if (bundle) node.identity.bundleID = Text(*bundle);
    return node;
}

// The ancestors keep the order in which they are passed. Host and port are fixed, and a test that
// cares about them overwrites them afterwards.
FlowContext flowFrom(ProcessNode node, std::vector<ProcessNode> ancestors = {}) {
    FlowContext context;
    context.matchedProcessNode = std::move(node);
    context.ancestorChain.assign(ancestors.begin(), ancestors.end());
    context.flow.hostText = Text("api.example.org");
    context.flow.port = 443;
    return context;
}

// The name of the rule that decides the flow when the stored rules come before the allowlist, as
// the filter evaluates; empty when nothing matches.
std::string decidingRule(const FlowContext& context, std::vector<Rule> stored = {}) {
    // The stored list is a by-value copy, so appending leaves the caller's rules alone. Appending
    // last gives the allowlist no lower rank, because precedence comes from the rules' own fields.
    for (Rule& rule : developerBootstrapRules()) stored.push_back(rule);
    const CompiledRuleSet set = RuleCompiler::compile(stored);
    const FlowDecision decision = RuleEngine().evaluate(context, set, UnknownTrafficMode::alerting);
    if (!decision.matchedRuleID) return {};
    // The decision carries just the id, so the name has to be looked up in the same set that was
    // evaluated.
    for (const Rule& rule : set.orderedRules()) {
        if (rule.id == *decision.matchedRuleID) return rule.name.str();
    }
    // Reached when the decision names an id that is not in the set. No rule here is called "?", so
    // a comparison with an expected name fails visibly.
    return "?";
}

// Sets a destination on port 443, the port of flowFrom's flows. agentRule empties it again, which
// leaves the subject and the priority to settle the order.
Rule userRule(std::string name, std::int64_t priority, RuleAction action, std::vector<RuleSubject> subject) {
    return RuleBuilder(std::move(name))
        .priority(priority)
        .action(action)
        .subject(std::move(subject))
        .destination({RuleDestination::portExact(443)});
}

TEST(BootstrapRuleCatalog, DecidesTheFlowsItIsMeantFor) {
    const std::string codexMain(codexMainExecutablePath);
    // The bundle rule, the exact-path rule and the Contents glob all match here. They have equal
    // priority, action and selector count, so the name breaks the tie and "Codex app" comes first.
    EXPECT_EQ(decidingRule(flowFrom(process(codexMain, "com.openai.codex"))), "Bootstrap allow Codex app");
    // Without a bundle the exact-path rule and the Contents glob remain, and "app contents" sorts
    // before "main executable".
    EXPECT_EQ(decidingRule(flowFrom(process(codexMain))), "Bootstrap allow Codex app contents executables");
    const std::string renderer =
        "/Applications/Codex.app/Contents/Frameworks/Codex Helper (Renderer).app/Contents/MacOS/Codex Helper "
        "(Renderer)";
    EXPECT_EQ(decidingRule(flowFrom(process(renderer))), "Bootstrap allow Codex app contents executables");
    EXPECT_EQ(decidingRule(flowFrom(process("/Applications/Codex.app/Contents"))), "");
    // The shell matches nothing itself. The bundle sits on the second ancestor, so the ancestor
    // rule has to look beyond the first entry of the chain.
    EXPECT_EQ(
        decidingRule(flowFrom(process("/bin/zsh"), {process("/bin/login"), process(codexMain, "com.openai.codex")})),
        "Bootstrap allow Codex descendants by app bundle");
    EXPECT_EQ(decidingRule(flowFrom(process("/usr/lib/systemd/systemd-resolved"))), "Bootstrap allow DNS resolver");
    EXPECT_EQ(decidingRule(flowFrom(process("/usr/libexec/trustd"))), "") << "the trust daemon has no counterpart";
    EXPECT_EQ(decidingRule(flowFrom(process("/usr/bin/curl"))), "");

    // The allowlist decides with matched_rule and its fixed id.
    const CompiledRuleSet set = RuleCompiler::compile(developerBootstrapRules());
    // Blocking mode would drop a flow that no rule matches, so the allow can only come from the
    // rule.
    const FlowDecision decision = RuleEngine().evaluate(flowFrom(process("/usr/lib/systemd/systemd-resolved")), set,
                                                        UnknownTrafficMode::blocking);
    EXPECT_EQ(decision, (FlowDecision{FlowDecisionAction::allow, "matched_rule",
                                      Uuid::parse("1756204E-D39D-4EFB-A49D-53A160832B27"), std::nullopt, 0}));
}

TEST(BootstrapRuleCatalog, NameResolutionReachesTheConfiguredNameserversOnPort53) {
    const std::vector<std::string> nameservers{"192.0.2.53", "2001:db8::53", "198.51.100.1", "198.51.100.2"};
    const std::vector<Rule> rules = nameResolutionRules(nameservers);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules, nameResolutionRules(nameservers)) << "fixed ids";
    EXPECT_TRUE(RuleCompiler::compile(rules).validationIssuesByRuleID().empty());

    // No allowlist rule matches curl and blocking mode drops what is left over, so a true result
    // means that a nameserver rule matched.
    const auto decided = [&](const char* host, std::uint16_t port, FlowDirection direction) {
        FlowContext context = flowFrom(process("/usr/bin/curl"));
        context.flow.hostText = Text(host);
        context.flow.port = port;
        context.flow.direction = direction;
        std::vector<Rule> all = developerBootstrapRules();
        all.insert(all.end(), rules.begin(), rules.end());
        const FlowDecision decision =
            RuleEngine().evaluate(context, RuleCompiler::compile(all), UnknownTrafficMode::blocking);
        return decision.action == FlowDecisionAction::allow;
    };
    EXPECT_TRUE(decided("192.0.2.53", 53, FlowDirection::outbound));
    EXPECT_FALSE(decided("2001:db8::53", 53, FlowDirection::outbound)) << "no rule for an IPv6 nameserver";
    // Address, port and direction are tied together in one rule: the right address on port 443, or
    // inbound on port 53, is still dropped.
    EXPECT_FALSE(decided("192.0.2.53", 443, FlowDirection::outbound));
    EXPECT_FALSE(decided("192.0.2.53", 53, FlowDirection::inbound));
    EXPECT_FALSE(decided("198.51.100.2", 53, FlowDirection::outbound)) << "the resolver reads three";
}

// The built-in rules must yield to user rules at a higher priority, and at an equal priority the
// remaining precedence criteria decide.
TEST(BootstrapRuleCatalog, UserRulesAroundPriorityMinus10000) {
    const FlowContext agent =
        flowFrom(process(std::string(corvaGateAgentExecutablePath), "com.tovrel.CorvaGate.Agent"));
    const RuleSubject agentBundle = RuleSubject::bundleID("com.tovrel.CorvaGate.Agent");
    const auto agentRule = [&](std::string name, std::int64_t priority, RuleAction action,
                               std::vector<RuleSubject> subject) {
        // With the destination removed, the selector count that matters for precedence is just the
        // number of subject selectors passed in.
        Rule rule = userRule(std::move(name), priority, action, std::move(subject));
        rule.destination.clear();
        rule.scope = RuleScope::session;  // an ask rule without destination must not be persistent
        return rule;
    };
    struct Case {
        std::string label;
        Rule rule;
        bool userFirst;
    };
    // The rows show the order of the criteria: priority, then number of selectors, then action
    // (drop, allow, ask), then name. At -10001 two selectors do not help. At -10000 an ask rule
    // with two selectors beats the built-in allow with one, but with one selector it loses. "Allow
    // agent" sorts before "Bootstrap allow", "Zulu" after it.
    const std::vector<Case> cases{
        {"priority 0 drop", agentRule("Drop agent", 0, RuleAction::drop, {agentBundle}), true},
        {"priority -9999 ask", agentRule("Ask agent", -9999, RuleAction::ask, {agentBundle}), true},
        {"priority -10001 drop", agentRule("Drop agent", -10001, RuleAction::drop, {agentBundle, agentBundle}), false},
        {"equal priority, two selectors",
         agentRule("Ask agent", -10000, RuleAction::ask, {agentBundle, RuleSubject::ttyPresent(false)}), true},
        {"equal priority, one selector, drop", agentRule("Drop agent", -10000, RuleAction::drop, {agentBundle}), true},
        {"equal priority, no selector", agentRule("Drop all", -10000, RuleAction::drop, {}), false},
        {"equal priority, one selector, ask", agentRule("Ask agent", -10000, RuleAction::ask, {agentBundle}), false},
        {"equal priority, allow, name before", agentRule("Allow agent", -10000, RuleAction::allow, {agentBundle}),
         true},
        {"equal priority, allow, name after", agentRule("Zulu", -10000, RuleAction::allow, {agentBundle}), false},
    };
    for (const auto& c : cases) {
        // A false userFirst states just that the user's rule does not decide. It does not say
        // which built-in rule does.
        EXPECT_EQ(decidingRule(agent, {c.rule}) == c.rule.name.str(), c.userFirst) << c.label;
    }
}

}  // namespace
}  // namespace corvagate
