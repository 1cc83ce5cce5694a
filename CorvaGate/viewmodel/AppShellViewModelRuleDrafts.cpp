// The rule editor's conversions between rules, drafts, summaries and texts. Pure: no state.

#include <utility>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/RuleEditorError.hpp"
#include "CorvaGate/viewmodel/RuleHostName.hpp"
#include "foundation/NumberParsing.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

// Both directions of the conversion rely on this list. A host kind added here also needs its own
// case in makeRuleDraft, whose default branch would show it as a glob.
bool isHostSelector(const RuleDestination& destination) {
    switch (destination.kind()) {
        case RuleDestinationKind::hostnameExact:
        case RuleDestinationKind::hostnameSuffix:
        case RuleDestinationKind::hostnameGlob:
            return true;
        default:
            return false;
    }
}

// A domain as the form shows and saves it: trimmed, every "*." removed, then the dots at both ends.
std::string domainOfSuffix(std::string_view pattern) {
    const std::string trimmed = trimWhitespaceAndNewlines(pattern);
    std::string withoutWildcards;
    withoutWildcards.reserve(trimmed.size());
    // Wildcards go wherever they stand, not just in front: "*.*.example.com" gives "example.com",
    // and "a*.b" gives "ab". At the last character the comparison sees one character only, which
    // cannot equal "*.", so it is copied.
    for (std::size_t i = 0; i < trimmed.size();) {
        if (trimmed.compare(i, 2, "*.") == 0) {
            i += 2;
        } else {
            withoutWildcards.push_back(trimmed[i++]);
        }
    }
    // Dots are trimmed last because removing a wildcard can expose one: "*..example.com" becomes
    // ".example.com" and only then "example.com". Input of nothing but wildcards and dots comes
    // out empty, which makeRule refuses.
    return trimCharacters(withoutWildcards, ".");
}

// The accessor has to fit the kind: tag() for the two process tag kinds, flag() for the terminal
// one, text() for the rest. A new kind needs a case here, or its fragment is empty.
std::string subjectFragment(const RuleSubject& subject) {
    switch (subject.kind()) {
        case RuleSubjectKind::exactExecutable:
            return "executable = " + subject.text().str();
        case RuleSubjectKind::pathGlob:
            return "path glob = " + subject.text().str();
        case RuleSubjectKind::bundleID:
            return "bundle = " + subject.text().str();
        case RuleSubjectKind::signingID:
            return "signer = " + subject.text().str();
        case RuleSubjectKind::teamID:
            return "team = " + subject.text().str();
        case RuleSubjectKind::cdHash:
            return "cdhash = " + subject.text().str();
        case RuleSubjectKind::processTag:
            return "tag = " + std::string(rawValue(subject.tag()));
        case RuleSubjectKind::ancestorBundleID:
            return "ancestor bundle = " + subject.text().str();
        case RuleSubjectKind::ancestorSigningID:
            return "ancestor signer = " + subject.text().str();
        case RuleSubjectKind::ancestorProcessTag:
            return "ancestor tag = " + std::string(rawValue(subject.tag()));
        case RuleSubjectKind::cwdPrefix:
            return "cwd prefix = " + subject.text().str();
        case RuleSubjectKind::scriptPathSuffix:
            return "script suffix = " + subject.text().str();
        case RuleSubjectKind::ttyPresent:
            // A false flag is a condition of its own, a process without a terminal, so it is
            // spelled out and not dropped.
            return subject.flag() ? "tty present" : "tty absent";
    }
    return {};
}

std::string destinationFragment(const RuleDestination& destination) {
    switch (destination.kind()) {
        case RuleDestinationKind::hostnameExact:
            return "host = " + destination.text().str();
        case RuleDestinationKind::hostnameSuffix:
            // Shows the text as the rule stores it, so a suffix saved by makeRule appears with its
            // dot, as in "root domain = .example.com".
            return "root domain = " + destination.text().str();
        case RuleDestinationKind::hostnameGlob:
            return "host glob = " + destination.text().str();
        case RuleDestinationKind::ipCIDR:
            return "CIDR = " + destination.text().str();
        case RuleDestinationKind::portExact:
            return "port = " + std::to_string(destination.port());
        case RuleDestinationKind::portRange:
            // Both bounds are printed, so a range from 8000 to 8080 reads "ports = 8000-8080".
            return "ports = " + std::to_string(destination.range().lowerBound) + "-" +
                   std::to_string(destination.range().upperBound);
        case RuleDestinationKind::transportProtocol:
            return "transport = " + std::string(rawValue(destination.protocol()));
        case RuleDestinationKind::direction:
            return "direction = " + std::string(rawValue(destination.flowDirection()));
    }
    return {};
}

std::string subjectSummary(const std::vector<RuleSubject>& subject) {
    // No selectors means no restriction on the process, so this says so in words and does not
    // leave the summary blank.
    if (subject.empty()) return "Matches any process.";
    std::string summary;
    for (const RuleSubject& selector : subject) {
        if (!summary.empty()) summary += ", ";
        summary += subjectFragment(selector);
    }
    return summary;
}

}  // namespace

// Works in two passes over the destinations: the first picks the selectors the form can show, the
// second fills the form with them and puts the others in extraDestinations. No selector is
// dropped, so makeRule can write back those that the form does not show.
EditableRuleDraft AppShellViewModel::makeRuleDraft(const Rule& rule) {
    EditableRuleDraft draft;
    draft.id = rule.id;
    draft.enabled = rule.enabled;
    draft.name = rule.name;
    draft.action = rule.action;
    draft.scope = rule.scope;
    draft.origin = rule.origin;
    draft.priorityText = std::to_string(rule.priority);
    // The selectors themselves travel with the draft and makeRule copies them back; the summary
    // beside them is only text to show and is never parsed.
    draft.subject = rule.subject;
    draft.subjectSummary = subjectSummary(rule.subject);
    // Missing notes become an empty text, and makeRule turns empty notes back into none.
    draft.notes = rule.notes.value_or(Text());

    // The form shows the last host, exact port and tcp or udp protocol; every other selector rides
    // along in extraDestinations, in the rule's order.
    const RuleDestination* formHost = nullptr;
    // Later matches overwrite earlier ones, so with ports 80 and 443 the form gets 443 and 80 is
    // carried along. The pointers refer into rule.destination, which must not change while they
    // are in use.
    const RuleDestination* formPort = nullptr;
    const RuleDestination* formProtocol = nullptr;
    for (const RuleDestination& destination : rule.destination) {
        if (isHostSelector(destination)) formHost = &destination;
        if (destination.kind() == RuleDestinationKind::portExact) formPort = &destination;
        if (destination.kind() == RuleDestinationKind::transportProtocol) formProtocol = &destination;
    }
    // The form has no choice for an unknown protocol. When it is the last one, no protocol is
    // shown at all, and an earlier tcp is carried along with it in the original order.
    if (formProtocol != nullptr && formProtocol->protocol() == TransportProtocol::unknown) formProtocol = nullptr;

    for (const RuleDestination& destination : rule.destination) {
        // Compared by address and not by value, so of two equal hosts only the last fills the form
        // and the other is still carried. A form pointer left null matches nothing.
        if (&destination == formHost) {
            switch (destination.kind()) {
                case RuleDestinationKind::hostnameExact:
                    draft.hostMatchKind = EditableRuleHostMatchKind::exact;
                    draft.hostPattern = destination.text();
                    break;
                case RuleDestinationKind::hostnameSuffix:
                    draft.hostMatchKind = EditableRuleHostMatchKind::suffix;
                    // A stored ".example.com" is shown as "example.com"; makeRule puts the dot
                    // back on saving.
                    draft.hostPattern = domainOfSuffix(destination.text().view());
                    break;
                default:
                    draft.hostMatchKind = EditableRuleHostMatchKind::glob;
                    draft.hostPattern = destination.text();
                    break;
            }
        } else if (&destination == formPort) {
            draft.portText = std::to_string(destination.port());
        } else if (&destination == formProtocol) {
            draft.protocolKind = editableRuleTransportKind(destination.protocol());
        } else {
            draft.extraDestinations.push_back(destination);
        }
    }
    return draft;
}

// Checks the name, priority, host and port in that order and throws a RuleEditorError at the first
// one that fails, so the caller gets either a complete rule or none.
Rule AppShellViewModel::makeRule(const EditableRuleDraft& draft, std::int64_t fallbackPriority) {
    std::string name = draft.trimmedName();
    if (name.empty()) throw RuleEditorError(RuleEditorError::missingName);

    const std::string priorityText = trimWhitespaceAndNewlines(draft.priorityText.view());
    // The fallback stands only for a blank field. Text that is not a whole number, or one too
    // large for 64 bits, is an error and does not fall back.
    std::int64_t priority = fallbackPriority;
    if (!priorityText.empty()) {
        const auto number = parseInteger<std::int64_t>(priorityText);
        if (!number) throw RuleEditorError(RuleEditorError::invalidPriority);
        priority = *number;
    }

    std::optional<RuleDestination> host;
    const std::string hostPattern = draft.trimmedHostPattern();
    switch (draft.hostMatchKind) {
        case EditableRuleHostMatchKind::any:
            // Text left in the host field is ignored for this kind, so it cannot make the save
            // fail. Hosts carried in extraDestinations are still written below.
            break;
        case EditableRuleHostMatchKind::exact:
            if (hostPattern.empty()) throw RuleEditorError(RuleEditorError::missingExactHost);
            // Hosts compare exactly, with names as learned: lower case, international ones in their
            // "xn--" form. A host that no flow's can equal is refused, saying why.
            host = RuleDestination::hostnameExact(ruleHostName(hostPattern));
            break;
        case EditableRuleHostMatchKind::suffix: {
            // A pattern of only wildcards and dots would save the suffix "." that matches no host.
            const std::string domain = domainOfSuffix(hostPattern);
            if (domain.empty()) throw RuleEditorError(RuleEditorError::missingDomainSuffix);
            // The name is normalised without its dot, which is added afterwards: "*.Example.com"
            // is reduced to "Example.com" and saved as ".example.com".
            host = RuleDestination::hostnameSuffix("." + ruleHostName(domain, true));
            break;
        }
        case EditableRuleHostMatchKind::glob:
            // Learned host names are lower case, so a glob typed with capitals would match nothing.
            if (hostPattern.empty()) throw RuleEditorError(RuleEditorError::missingHostGlob);
            // Only ASCII letters change here. The glob does not pass through ruleHostName, so an
            // international name has to be typed in its "xn--" form to match.
            host = RuleDestination::hostnameGlob(lowercasedASCII(hostPattern));
            break;
    }

    std::optional<RuleDestination> port;
    const std::string portText = trimWhitespaceAndNewlines(draft.portText.view());
    if (!portText.empty()) {
        const auto number = parseInteger<std::uint16_t>(portText);
        // The 16-bit type sets the upper limit: 65535 is accepted and 65536 does not parse. Zero
        // does parse, so it needs its own test. A blank field never gets here and simply adds no
        // port.
        if (!number || *number == 0) throw RuleEditorError(RuleEditorError::invalidPort);
        port = RuleDestination::portExact(*number);
    }

    std::optional<RuleDestination> protocol;
    if (const auto chosen = transportProtocol(draft.protocolKind))
        protocol = RuleDestination::transportProtocol(*chosen);

    // Host, port, protocol, then the rest; a carried selector of the form's kinds goes just ahead
    // of the form's own, so that a reload shows the same fields.
    std::vector<RuleDestination> destination;
    // Room for every carried selector and at most one host, one port and one protocol from the
    // form.
    destination.reserve(draft.extraDestinations.size() + 3);
    // With a carried host A, a carried CIDR, and host B and port 443 from the form, the result is
    // A, B, 443, CIDR. makeRuleDraft takes the last of each kind, so B has to follow A to come
    // back into the form.
    const auto appendKind = [&](auto isKind, const std::optional<RuleDestination>& formSelector) {
        for (const RuleDestination& extra : draft.extraDestinations)
            if (isKind(extra)) destination.push_back(extra);
        if (formSelector) destination.push_back(*formSelector);
    };
    const auto isPort = [](const RuleDestination& d) { return d.kind() == RuleDestinationKind::portExact; };
    const auto isProtocol = [](const RuleDestination& d) { return d.kind() == RuleDestinationKind::transportProtocol; };
    appendKind(isHostSelector, host);
    appendKind(isPort, port);
    appendKind(isProtocol, protocol);
    // Takes exactly what the three calls above did not, such as CIDRs, port ranges and directions,
    // in their carried order. A kind given its own appendKind call must be excluded here too, or
    // it would be written twice.
    for (const RuleDestination& extra : draft.extraDestinations)
        if (!isHostSelector(extra) && !isPort(extra) && !isProtocol(extra)) destination.push_back(extra);

    Rule rule;
    rule.id = draft.id;
    rule.enabled = draft.enabled;
    rule.name = std::move(name);
    rule.action = draft.action;
    rule.subject = draft.subject;
    rule.destination = std::move(destination);
    rule.scope = draft.scope;
    rule.origin = draft.origin;
    rule.priority = priority;
    // Notes of only whitespace trim to nothing and leave the rule without notes.
    if (std::string notes = draft.trimmedNotes(); !notes.empty()) rule.notes = std::move(notes);
    return rule;
}

std::string AppShellViewModel::summarizeDestinations(const std::vector<RuleDestination>& destinations) {
    // A rule without destination selectors is not limited to any destination, so the text says
    // that in place of an empty list.
    if (destinations.empty()) return "Matches all destinations.";
    std::string summary;
    for (const RuleDestination& destination : destinations) {
        if (!summary.empty()) summary += ", ";
        summary += destinationFragment(destination);
    }
    return summary;
}

InstalledRuleSummary AppShellViewModel::makeInstalledRuleSummary(const Rule& rule) {
    std::string actionTitle(rawValue(rule.action));
    // Capitalises by arithmetic, so the raw value has to begin with a letter from a to z: 'b' is
    // 98, less 97 plus 65 gives 66, 'B'. The test for empty comes first because front() on an
    // empty string is undefined.
    if (!actionTitle.empty()) actionTitle.front() = static_cast<char>(actionTitle.front() - 'a' + 'A');
    // The values are matched by position, so their order has to follow that of
    // InstalledRuleSummary. The title is moved from and cannot be used afterwards.
    return InstalledRuleSummary{rule.id,     rule.name,
                                rule.action, std::move(actionTitle),
                                rule.origin, Text(summarizeDestinations(rule.destination)),
                                rule.notes};
}

}  // namespace corvagate
