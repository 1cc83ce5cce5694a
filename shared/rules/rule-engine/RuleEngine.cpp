/*
 * Decides a network flow by the first rule, in order, whose selectors all match it, and falls back
 * to the mode for unknown traffic when none does. Each evaluation first reduces the flow to a few
 * facts, which the subject and destination tests then read. The entry points differ in where the
 * order comes from: a compiled set supplies its own candidates, a plain rule list is filtered and
 * sorted here, and evaluateOrderedRules takes its list as it stands.
 */
#include "rules/rule-engine/RuleEngine.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core-models/FlowDestination.hpp"
#include "rules/rule-compiler/RuleOrdering.hpp"
#include "rules/rule-dsl/IPv4CIDR.hpp"
#include "rules/rule-dsl/RuleDSLValidator.hpp"
#include "rules/rule-engine/GlobPattern.hpp"

namespace corvagate {
namespace {

// What the selectors read of one flow, worked out once per evaluation.
struct FlowFacts {
    // A reference, not a copy: the facts must not outlive the context they were made from.
    const FlowContext& context;
    const ProcessNode* node;  // null without a matched process
    std::string_view host;    // empty when the flow has no host at all
    std::uint16_t port;       // 0 when the flow has no port at all
};

// Folds a missing host into empty text and a missing port into 0, so the destination tests need no
// case for absence. Only the node can stay null, and matchesSubject has to check for that.
FlowFacts factsOf(const FlowContext& context) {
    const Text* host = FlowDestination::host(context);
    return FlowFacts{
        context,
        context.matchedNode(),
        host != nullptr ? host->view() : std::string_view{},
        FlowDestination::port(context).value_or(0),
    };
}

// Canonical equivalence, with a quick answer for the usual case of two different texts: equivalent
// texts have the same decomposition, and an ASCII character at either end is its own decomposition
// and stays in place, so two texts whose first or last bytes are different ASCII characters differ.
bool sameText(std::string_view a, std::string_view b) {
    // Identical bytes are equal without any decomposition.
    if (a.size() == b.size() && a == b) return true;
    // front() and back() are undefined on empty text, so a pair with an empty side goes straight
    // to the full comparison.
    if (!a.empty() && !b.empty()) {
        const auto a0 = static_cast<unsigned char>(a.front());
        const auto b0 = static_cast<unsigned char>(b.front());
        const auto a1 = static_cast<unsigned char>(a.back());
        const auto b1 = static_cast<unsigned char>(b.back());
        // "codex" and "curl" share their first byte but end in x and l, so they differ at once. A
        // precomposed é against e with a combining accent is not settled here: one side starts
        // with a non-ASCII byte, and both end in one.
        if ((a0 < 0x80 && b0 < 0x80 && a0 != b0) || (a1 < 0x80 && b1 < 0x80 && a1 != b1)) return false;
    }
    return canonicallyEqual(a, b);
}

// An absent field equals nothing, not even an empty value.
bool sameOptionalText(const std::optional<Text>& field, std::string_view value) {
    return field.has_value() && sameText(field->view(), value);
}

// Looks at the ancestor chain alone, not at the matched process itself; an empty chain gives
// false.
template <class Field>
bool anyAncestor(const FlowFacts& facts, Field&& field) {
    const auto& chain = facts.context.ancestorChain;
    return std::any_of(chain.begin(), chain.end(), field);
}

// Works in two stages: the first switch takes the kinds that can be answered without a matched
// process or that carry something other than text, the second those that need both a process and a
// text. A payload of the wrong type matches nothing.
bool matchesSubject(const RuleSubject& selector, const FlowFacts& facts) {
    using Kind = RuleSubject::Kind;
    const Text* text = selector.payloadIf<Text>();
    const ProcessTag* tag = selector.payloadIf<ProcessTag>();
    const ProcessIdentity* identity = facts.node != nullptr ? &facts.node->identity : nullptr;

    switch (selector.kind()) {
        case Kind::ttyPresent: {
            const bool* wanted = selector.payloadIf<bool>();
            if (wanted == nullptr) return false;
            // A flow without a matched process counts as having no terminal, so a selector asking
            // for false matches it and one asking for true does not.
            return identity != nullptr ? identity->tty.has_value() == *wanted : !*wanted;
        }
        // The ancestor kinds must stay ahead of the identity check below, since they read only the
        // chain and can match when the flow has no matched process.
        case Kind::ancestorBundleID:
            return text != nullptr && anyAncestor(facts, [&](const ProcessNode& n) {
                       return sameOptionalText(n.identity.bundleID, text->view());
                   });
        case Kind::ancestorSigningID:
            return text != nullptr && anyAncestor(facts, [&](const ProcessNode& n) {
                       return sameOptionalText(n.identity.signingID, text->view());
                   });
        case Kind::ancestorProcessTag:
            return tag != nullptr && anyAncestor(facts, [&](const ProcessNode& n) { return n.tags.count(*tag) != 0; });
        case Kind::processTag:
            return tag != nullptr && facts.node != nullptr && facts.node->tags.count(*tag) != 0;
        default:
            break;
    }
    // From here on each kind compares a text with a field of the matched process, so lacking
    // either means no match.
    if (identity == nullptr || text == nullptr) return false;
    const std::string_view value = text->view();
    switch (selector.kind()) {
        case Kind::exactExecutable:
            return sameText(identity->executablePath.view(), value);
        case Kind::pathGlob:
            // The pattern goes first and the text second. Both are string views, so swapping them
            // would still compile.
            return GlobPattern::matches(value, identity->executablePath.view());
        case Kind::bundleID:
            return sameOptionalText(identity->bundleID, value);
        case Kind::signingID:
            return sameOptionalText(identity->signingID, value);
        case Kind::teamID:
            return sameOptionalText(identity->teamID, value);
        case Kind::cdHash:
            return sameOptionalText(identity->cdHash, value);
        // A process without a known working directory matches no prefix, not even an empty one.
        case Kind::cwdPrefix:
            return identity->cwd.has_value() && hasPrefix(identity->cwd->view(), value);
        case Kind::scriptPathSuffix:
            // The same plain suffix test as for host names, with no path boundary: "run.sh" also
            // matches "/opt/prerun.sh".
            return identity->scriptPath.has_value() && hasSuffix(identity->scriptPath->view(), value);
        default:
            return false;
    }
}

// A flow without a host is tested as empty text, which a glob of "*" alone still matches.
bool matchesDestination(const RuleDestination& selector, const FlowFacts& facts) {
    using Kind = RuleDestination::Kind;
    switch (selector.kind()) {
        case Kind::hostnameExact:
        case Kind::hostnameSuffix:
        case Kind::hostnameGlob:
        case Kind::ipCIDR: {
            const Text* text = selector.payloadIf<Text>();
            if (text == nullptr) return false;
            switch (selector.kind()) {
                case Kind::hostnameExact:
                    return sameText(facts.host, text->view());
                // A plain suffix with no label boundary: "corp.test" also matches "badcorp.test".
                case Kind::hostnameSuffix:
                    return hasSuffix(facts.host, text->view());
                case Kind::hostnameGlob:
                    return GlobPattern::matches(text->view(), facts.host);
                // Only a flow whose preferred host text is itself an address can be inside a network.
                default:
                    return IPv4CIDR::contains(text->view(), facts.host);
            }
        }
        case Kind::portExact: {
            const auto* port = selector.payloadIf<std::uint16_t>();
            // A flow without a port is compared as port 0.
            return port != nullptr && *port == facts.port;
        }
        case Kind::portRange: {
            const auto* range = selector.payloadIf<PortRange>();
            return range != nullptr && range->contains(facts.port);
        }
        case Kind::transportProtocol: {
            const auto* protocol = selector.payloadIf<TransportProtocol>();
            return protocol != nullptr && *protocol == facts.context.flow.transportProtocol;
        }
        case Kind::direction: {
            const auto* direction = selector.payloadIf<FlowDirection>();
            return direction != nullptr && *direction == facts.context.flow.direction;
        }
    }
    // Each case above returns, so this only keeps a kind that has no case from matching.
    return false;
}

// All selectors of both lists must hold, and an empty list holds for any flow. A nameserver rule,
// for example, has no subject and three destination selectors, so a flow to the same host on port
// 443 fails at the port. Whether the rule is enabled is not looked at here.
bool matchesRule(const Rule& rule, const FlowFacts& facts) {
    for (const RuleSubject& selector : rule.subject) {
        if (!matchesSubject(selector, facts)) return false;
    }
    for (const RuleDestination& selector : rule.destination) {
        if (!matchesDestination(selector, facts)) return false;
    }
    return true;
}

// Only a drop that came from an answered prompt gets a code of its own, with the rule's scope in
// it; an allow from a prompt and a drop of any other origin both read "matched_rule".
std::string reasonCode(const Rule& rule) {
    if (rule.origin == RuleOrigin::promptResolved && rule.action == RuleAction::drop) {
        return "prompt_resolved_drop_" + std::string(rawValue(rule.scope)) + "_rule";
    }
    return "matched_rule";
}

FlowDecision matchDecision(const Rule& rule) {
    FlowDecision decision;
    switch (rule.action) {
        case RuleAction::allow:
            decision.action = FlowDecisionAction::allow;
            break;
        case RuleAction::drop:
            decision.action = FlowDecisionAction::drop;
            break;
        // A prompt asked for by a rule still carries that rule's id and the reason "matched_rule",
        // which tells it apart from the prompt of the alerting mode.
        case RuleAction::ask:
            decision.action = FlowDecisionAction::prompt;
            break;
    }
    decision.reasonCode = reasonCode(rule);
    decision.matchedRuleID = rule.id;
    decision.latencyMs = 0;
    return decision;
}

// Sets no matchedRuleID, since no rule decided; the reason code names the mode that did.
FlowDecision noMatchDecision(UnknownTrafficMode mode) {
    FlowDecision decision;
    switch (mode) {
        case UnknownTrafficMode::alerting:
            decision.action = FlowDecisionAction::prompt;
            decision.reasonCode = "default_alerting_prompt";
            break;
        case UnknownTrafficMode::permissive:
            decision.action = FlowDecisionAction::allow;
            decision.reasonCode = "default_permissive_allow";
            break;
        case UnknownTrafficMode::blocking:
            decision.action = FlowDecisionAction::drop;
            decision.reasonCode = "default_blocking_drop";
            break;
    }
    decision.latencyMs = 0;
    return decision;
}

// Shared by both overloads that take a compiled set. The admits test runs before the selectors,
// and a rule it turns down counts as not matching instead of deciding the flow.
template <class Admits>
FlowDecision firstAdmittedMatch(const FlowContext& context, const CompiledRuleSet& compiledRuleSet,
                                UnknownTrafficMode unknownTrafficMode, const Admits& admits) {
    const FlowFacts facts = factsOf(context);
    const Rule* first = compiledRuleSet.firstMatchingCandidate(
        context, [&](const Rule& rule) { return admits(rule) && matchesRule(rule, facts); });
    return first != nullptr ? matchDecision(*first) : noMatchDecision(unknownTrafficMode);
}

}  // namespace

FlowDecision RuleEngine::evaluate(const FlowContext& context, const CompiledRuleSet& compiledRuleSet,
                                  UnknownTrafficMode unknownTrafficMode) const {
    return firstAdmittedMatch(context, compiledRuleSet, unknownTrafficMode, [](const Rule&) { return true; });
}

// Narrows the search by the caller's test. When that test turns down every rule that would match,
// the flow is decided by the unknown-traffic mode.
FlowDecision RuleEngine::evaluate(const FlowContext& context, const CompiledRuleSet& compiledRuleSet,
                                  UnknownTrafficMode unknownTrafficMode, CompiledRuleSet::RuleTest admits) const {
    return firstAdmittedMatch(context, compiledRuleSet, unknownTrafficMode, admits);
}

FlowDecision RuleEngine::evaluate(const FlowContext& context, const RuleList& rules,
                                  UnknownTrafficMode unknownTrafficMode) const {
    // Pointers into the caller's list, valid because that list is not changed during the call.
    // Rules that compare equal keep their order in it, as the sort is stable.
    std::vector<const Rule*> ordered;
    ordered.reserve(rules.size());
    for (const Rule& rule : rules) {
        // validate returns the problems it finds, so an empty result means the rule may take part.
        // A disabled or invalid rule is left out without an error.
        if (rule.enabled && RuleDSLValidator::validate(rule).empty()) ordered.push_back(&rule);
    }
    // The same stable sort with the same comparison as RuleOrdering::sorted, without copying rules.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Rule* a, const Rule* b) { return RuleOrdering::compare(*a, *b); });
    const FlowFacts facts = factsOf(context);
    for (const Rule* rule : ordered) {
        if (matchesRule(*rule, facts)) return matchDecision(*rule);
    }
    return noMatchDecision(unknownTrafficMode);
}

// Expects a list that is already filtered and sorted. Nothing is checked again here: a disabled
// rule left in it would still decide, and in a wrongly ordered list the earlier match wins
// whatever its priority.
FlowDecision RuleEngine::evaluateOrderedRules(const FlowContext& context, const RuleList& orderedRules,
                                              UnknownTrafficMode unknownTrafficMode) const {
    const FlowFacts facts = factsOf(context);
    for (const Rule& rule : orderedRules) {
        if (matchesRule(rule, facts)) return matchDecision(rule);
    }
    return noMatchDecision(unknownTrafficMode);
}

}  // namespace corvagate
