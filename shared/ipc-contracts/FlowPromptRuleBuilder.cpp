/*
 * Builds a rule for a prompt out of the flow's context and a selection of the traits to match on.
 * defaultSelection proposes a selection from what the flow has; buildSuggestedRule turns a
 * selection into subjects and destinations, leaving out a chosen trait the flow lacks. Both find
 * the host, port and tag through the same helpers, so they agree on what the flow offers.
 * suggestedRuleName describes the same selection in words.
 */
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core-models/FlowDestination.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/HostSuffixPattern.hpp"

namespace corvagate {
namespace {

// Second-level labels under which a two-letter top-level domain keeps three labels (x.co.uk).
constexpr std::array<std::string_view, 7> kSecondLevelLabels{"ac", "co", "com", "edu", "gov", "net", "org"};

// Changes only ASCII a to z, so the result does not depend on the locale; an empty word comes back
// empty.
std::string capitalized(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace

FlowPromptRuleSelection FlowPromptRuleBuilder::defaultSelection(const FlowPromptRequest& request) {
    const FlowContext& context = request.context;
    const ProcessNode* node = context.matchedNode();
    const auto host = matchedHost(context);

    FlowPromptRuleSelection selection;
    selection.includeExactProcess = node != nullptr;
    // Presence is enough here; buildSuggestedRule still leaves out a signer whose text is empty.
    selection.includeSigner = node && node->identity.signingID.has_value();
    selection.includeAncestorApp = std::any_of(context.ancestorChain.begin(), context.ancestorChain.end(),
                                               [](const ProcessNode& n) { return n.identity.bundleID.has_value(); });
    selection.includeProcessTag = preferredProcessTag(context).has_value();
    selection.hostMatchMode = host ? FlowPromptHostMatchMode::exact : FlowPromptHostMatchMode::none;
    // The override starts as the flow's own host. Whoever switches this selection to suffix mode
    // must clear or change it, or the suffix is made from the whole host and hostnameSuffix is
    // never asked.
    selection.hostPatternOverride = host;
    selection.includePortExact = flowPort(context).has_value();
    selection.includeProtocol = context.flow.transportProtocol != TransportProtocol::unknown;
    return selection;
}

std::optional<Rule> FlowPromptRuleBuilder::buildSuggestedRule(const FlowPromptRequest& request, RuleAction action,
                                                              RuleScope scope,
                                                              const FlowPromptRuleSelection& selection) {
    // A temporary answer leaves no rule behind, whatever the selection says.
    if (scope == RuleScope::temporary) return std::nullopt;

    const FlowContext& context = request.context;
    const ProcessNode* node = context.matchedNode();

    std::vector<RuleSubject> subjects;
    // Each trait needs both its flag and a usable value, so the subject list can end up empty.
    // FlowPromptResolution::mayPersist refuses such a rule.
    if (selection.includeExactProcess && node && !node->identity.executablePath.empty()) {
        subjects.push_back(RuleSubject::exactExecutable(node->identity.executablePath));
    }
    if (selection.includeSigner && node && node->identity.signingID && !node->identity.signingID->empty()) {
        subjects.push_back(RuleSubject::signingID(*node->identity.signingID));
    }
    if (selection.includeAncestorApp) {
        // Only the nearest ancestor that has a bundle identifier counts, even when it is empty.
        for (const ProcessNode& ancestor : context.ancestorChain) {
            const std::optional<Text>& bundleID = ancestor.identity.bundleID;
            if (!bundleID) continue;
            if (!bundleID->empty()) subjects.push_back(RuleSubject::ancestorBundleID(*bundleID));
            break;
        }
    }
    if (selection.includeProcessTag) {
        if (auto tagSubject = preferredProcessTagSubject(context)) subjects.push_back(std::move(*tagSubject));
    }

    // Learned names are lower case and hosts compare exactly: a host a prompt carries with capitals
    // (a peer's request, a preview) written as it came would make a rule that matches no flow.
    std::vector<RuleDestination> destinations;
    // Without a host in the flow no hostname selector is written, even if the selection carries an
    // override.
    if (const auto host = matchedHost(context)) {
        switch (selection.hostMatchMode) {
            case FlowPromptHostMatchMode::none:
                break;
            case FlowPromptHostMatchMode::exact:
                destinations.push_back(RuleDestination::hostnameExact(
                    lowercasedASCII(selection.hostPatternOverride.value_or(*host).view())));
                break;
            case FlowPromptHostMatchMode::suffix: {
                // An override is used as given, while the flow's host is first cut down to its
                // domain. Both then go through normalizedSuffixPattern, so a pattern typed without
                // its leading dot gets one.
                const std::string source =
                    selection.hostPatternOverride ? selection.hostPatternOverride->str() : hostnameSuffix(host->view());
                destinations.push_back(
                    RuleDestination::hostnameSuffix(lowercasedASCII(normalizedSuffixPattern(source))));
                break;
            }
        }
    }
    if (selection.includePortExact) {
        if (const auto port = flowPort(context)) destinations.push_back(RuleDestination::portExact(*port));
    }
    // Protocol selectors are compared for equality, so one for unknown could hold only for flows
    // whose protocol is unknown.
    if (selection.includeProtocol && context.flow.transportProtocol != TransportProtocol::unknown) {
        destinations.push_back(RuleDestination::transportProtocol(context.flow.transportProtocol));
    }

    Rule rule;
    // Each call makes a new id, so building twice from one prompt gives two rules that do not
    // replace each other in mergedRules.
    rule.id = Uuid::random();
    rule.enabled = true;
    rule.name = suggestedRuleName(request, action, selection);
    rule.action = action;
    rule.subject = std::move(subjects);
    rule.destination = std::move(destinations);
    rule.scope = scope;
    rule.origin = RuleOrigin::promptResolved;
    // Zero marks the priority as not set; FlowPromptResolution puts its default in when the rule
    // is persisted.
    rule.priority = 0;
    rule.notes = Text("Generated from CorvaGate prompt " + request.id.string() + ".");
    return rule;
}

// Gives the tag without saying whether it came from the process or an ancestor. That is enough for
// defaultSelection, which only asks whether there is one.
std::optional<ProcessTag> FlowPromptRuleBuilder::preferredProcessTag(const FlowContext& context) {
    const auto subject = preferredProcessTagSubject(context);
    return subject ? std::optional<ProcessTag>(subject->tag()) : std::nullopt;
}

// The process's own tags go before its ancestors', and the first ancestor in the chain with any
// tag ends the search. The subject's kind records which of the two it was, since the two kinds are
// matched against different nodes.
std::optional<RuleSubject> FlowPromptRuleBuilder::preferredProcessTagSubject(const FlowContext& context) {
    if (const ProcessNode* node = context.matchedNode(); node && !node->tags.empty()) {
        return RuleSubject::processTag(sortedProcessTags(node->tags).front());
    }
    for (const ProcessNode& ancestor : context.ancestorChain) {
        if (!ancestor.tags.empty()) return RuleSubject::ancestorProcessTag(sortedProcessTags(ancestor.tags).front());
    }
    return std::nullopt;
}

std::vector<ProcessTag> FlowPromptRuleBuilder::sortedProcessTags(const std::set<ProcessTag>& tags) {
    std::vector<ProcessTag> sorted(tags.begin(), tags.end());
    // The set is ordered by the tag type itself. Sorting by raw text makes the chosen tag depend
    // on its spelling, so reordering the enumerators does not change which one a rule gets.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](ProcessTag a, ProcessTag b) { return rawValue(a) < rawValue(b); });
    return sorted;
}

std::optional<Text> FlowPromptRuleBuilder::matchedHost(const FlowContext& context) {
    const Text* host = FlowDestination::host(context);
    return host ? std::optional<Text>(*host) : std::nullopt;
}

std::optional<std::uint16_t> FlowPromptRuleBuilder::flowPort(const FlowContext& context) {
    return FlowDestination::port(context);
}

std::string FlowPromptRuleBuilder::hostnameSuffix(std::string_view host) {
    // Dropping empty labels keeps a trailing dot from counting as one: "a.b.com." still ends in
    // com.
    const std::vector<std::string> labels = splitText(host, '.', /*dropEmpty=*/true);
    if (labels.size() < 2) return std::string(host);

    std::size_t kept = 2;
    // The size test also guards the loop below: with two labels and three to keep, the unsigned
    // subtraction would wrap around. So co.uk itself keeps two labels and gives ".co.uk".
    if (labels.size() >= 3 && characterCount(labels.back()) == 2) {
        const std::string secondLevel = lowercased(labels[labels.size() - 2]);
        if (std::find(kSecondLevelLabels.begin(), kSecondLevelLabels.end(), secondLevel) != kSecondLevelLabels.end()) {
            kept = 3;
        }
    }
    std::string suffix;
    for (std::size_t i = labels.size() - kept; i < labels.size(); ++i) {
        suffix += '.';
        suffix += labels[i];
    }
    return suffix;
}

std::string FlowPromptRuleBuilder::normalizedSuffixPattern(std::string_view pattern) {
    std::string result = cleanedHostSuffixPattern(pattern);
    // An empty pattern stays empty instead of turning into a lone dot.
    if (!result.empty() && result.front() != '.') result.insert(result.begin(), '.');
    return result;
}

// Puts together action, program, destination and port, as in "Allow curl -> a.b.com:443". It reads
// the selection again instead of the finished selectors, so a change to how buildSuggestedRule
// picks the host or port has to be made here too.
std::string FlowPromptRuleBuilder::suggestedRuleName(const FlowPromptRequest& request, RuleAction action,
                                                     const FlowPromptRuleSelection& selection) {
    const FlowContext& context = request.context;
    const auto host = matchedHost(context);

    std::string name = capitalized(rawValue(action));
    name += ' ';
    const ProcessNode* node = context.matchedNode();
    name += node ? lastPathComponent(node->identity.executablePath.view()) : std::string("process");
    name += " -> ";

    switch (selection.hostMatchMode) {
        case FlowPromptHostMatchMode::none:
            name += "any destination";
            break;
        case FlowPromptHostMatchMode::exact:
            if (selection.hostPatternOverride) {
                // Shown as typed; only the selector in the rule is put in lower case.
                name += selection.hostPatternOverride->str();
            } else {
                name += host ? host->str() : std::string("any-host");
            }
            break;
        case FlowPromptHostMatchMode::suffix: {
            const std::string source = selection.hostPatternOverride
                                           ? selection.hostPatternOverride->str()
                                           : hostnameSuffix(host ? host->view() : std::string_view("any-host"));
            name += "domain *.";
            // The "*." is already written, so the pattern's own leading dot is trimmed: ".b.com"
            // reads "domain *.b.com".
            name += trimCharacters(normalizedSuffixPattern(source), ".");
            break;
        }
    }

    const auto port = flowPort(context);
    if (selection.includePortExact && port) {
        name += ':';
        name += std::to_string(*port);
    } else if (selection.hostMatchMode != FlowPromptHostMatchMode::none) {
        // Said only when a host is named. Without one, the name ends in "any destination",
        // followed by ":443" if that port is included.
        name += " on any port";
    }
    return name;
}

}  // namespace corvagate
