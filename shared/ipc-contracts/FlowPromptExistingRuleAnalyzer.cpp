/*
 * Finds a saved rule that pins the prompting program's path under a different signer, and rebuilds
 * that rule from a replacement. signerChangeCandidate takes the matched process from the request
 * and passes each rule through four tests: signer, other subjects, destinations, then path.
 * ruleUpdatingSigner takes a saved rule's id, finds it again in the list it is given and puts its
 * identity on the replacement. Nothing is kept between the two calls, so the caller has to carry
 * the rule's id from one to the other.
 */
#include "ipc-contracts/FlowPromptExistingRuleAnalyzer.hpp"

#include <algorithm>
#include <string>

#include "core-models/FlowDestination.hpp"
#include "ipc-contracts/HostSuffixPattern.hpp"

namespace corvagate {
namespace {

// The first signingID subject with a non-empty text.
std::optional<Text> ruleSigner(const Rule& rule) {
    for (const RuleSubject& subject : rule.subject) {
        // Later signingID subjects are not looked at: the caller compares only this one with the
        // current signer.
        if (subject.kind() == RuleSubject::Kind::signingID && !subject.text().empty()) return subject.text();
    }
    return std::nullopt;
}

// Checks that the path is actually named. subjectMatchesWithoutSigner cannot tell, because it only
// tests the subjects a rule has and so passes a rule with no exactExecutable subject.
bool hasExactExecutable(const Rule& rule, const Text& path) {
    return std::any_of(rule.subject.begin(), rule.subject.end(), [&](const RuleSubject& subject) {
        return subject.kind() == RuleSubject::Kind::exactExecutable && subject.text() == path;
    });
}

// False for an empty chain, so a rule with an ancestor subject fails for a process without
// recorded ancestors.
bool anyAncestor(const FlowContext& context, const auto& predicate) {
    return std::any_of(context.ancestorChain.begin(), context.ancestorChain.end(), predicate);
}

// A label-boundary suffix test: ".a.b" holds for a.b and x.a.b but not for xa.b.
bool hostMatchesSuffixPattern(const Text& host, std::string_view pattern) {
    const std::string cleaned = cleanedHostSuffixPattern(pattern);
    // Calling front() on an empty string is undefined, and a blank pattern must not match a host.
    if (cleaned.empty()) return false;
    // The cleaned pattern may come with or without its leading dot. Both "a.b" and ".a.b" give
    // ".a.b" here for the suffix test and "a.b" below for the host itself.
    const std::string dotted = cleaned.front() == '.' ? cleaned : "." + cleaned;
    const std::string bare = trimCharacters(cleaned, ".");
    return host == Text(bare) || hasSuffix(host.view(), dotted);
}

}  // namespace

std::optional<FlowPromptSignerChangeCandidate> FlowPromptExistingRuleAnalyzer::signerChangeCandidate(
    const FlowPromptRequest& request, const RuleList& existingRules) {
    const ProcessNode* node = request.context.matchedNode();
    if (!node || node->identity.executablePath.empty()) return std::nullopt;
    const auto& currentSigner = node->identity.signingID;
    if (!currentSigner || currentSigner->empty()) return std::nullopt;

    for (const Rule& rule : existingRules) {
        const auto signer = ruleSigner(rule);
        // An equal signer means the rule already names the program as it is now, and a rule
        // without a signer has none to bring up to date.
        if (!signer || *signer == *currentSigner) continue;
        // The signers are known to differ by now, so this test has to ignore them; otherwise no
        // rule could get past it.
        if (!subjectMatchesWithoutSigner(rule.subject, request)) continue;
        if (!destinationMatches(rule.destination, request)) continue;
        // A rule whose only subject is the old signer gets this far, since signers are skipped
        // above. Without a path in common, nothing would tie it to this program.
        if (!hasExactExecutable(rule, node->identity.executablePath)) continue;
        // Carries the signer the rule still names, not the current one. The id is what
        // ruleUpdatingSigner looks up.
        return FlowPromptSignerChangeCandidate{rule.id, rule.name, *signer};
    }
    return std::nullopt;
}

Rule FlowPromptExistingRuleAnalyzer::ruleUpdatingSigner(const FlowPromptRequest& request, const RuleList& existingRules,
                                                        const Uuid& existingRuleID, const Rule& replacementRule) {
    const ProcessNode* node = request.context.matchedNode();
    // An empty signer is treated like none: writing it into the saved rule would leave a signingID
    // selector that fails validation, and the rule would silently stop matching anything.
    if (!node || !node->identity.signingID || node->identity.signingID->empty()) return replacementRule;
    const Text& currentSigner = *node->identity.signingID;

    const auto existing = std::find_if(existingRules.begin(), existingRules.end(),
                                       [&](const Rule& rule) { return rule.id == existingRuleID; });
    // With no saved rule there is no identity to take over, so the replacement stays a rule of its
    // own.
    if (existing == existingRules.end()) return replacementRule;

    // Starting from the replacement lets its action, scope, origin, destinations and notes win;
    // only the four fields below come from the saved rule.
    Rule updated = replacementRule;
    // Keeping the id makes FlowPromptResolution::mergedRules drop the saved rule when it adds this
    // one. A new id would leave both in the list.
    updated.id = existing->id;
    updated.name = existing->name;
    updated.priority = existing->priority;
    updated.enabled = existing->enabled;
    updated.subject = subjectsUpdatingSigner(replacementRule.subject, currentSigner);
    const bool hasSigner = std::any_of(updated.subject.begin(), updated.subject.end(), [](const RuleSubject& subject) {
        return subject.kind() == RuleSubject::Kind::signingID && !subject.text().empty();
    });
    // A replacement built with includeSigner off has no signingID subject to rewrite, so the
    // signer is appended.
    if (!hasSigner) updated.subject.push_back(RuleSubject::signingID(currentSigner));
    return updated;
}

// Subjects are joined by "and", and an empty list passes. signerChangeCandidate is not misled by
// that, as it also asks for a signer and a path.
bool FlowPromptExistingRuleAnalyzer::subjectMatchesWithoutSigner(const std::vector<RuleSubject>& subjects,
                                                                 const FlowPromptRequest& request) {
    const FlowContext& context = request.context;
    const ProcessNode* node = context.matchedNode();
    return std::all_of(subjects.begin(), subjects.end(), [&](const RuleSubject& subject) {
        using Kind = RuleSubject::Kind;
        switch (subject.kind()) {
            case Kind::exactExecutable:
                return node && node->identity.executablePath == subject.text();
            case Kind::signingID:
                return true;
            case Kind::processTag:
                return node && node->tags.contains(subject.tag());
            case Kind::ancestorBundleID:
                return anyAncestor(context, [&](const ProcessNode& ancestor) {
                    // The optional is tested first, so an ancestor without a bundle identifier
                    // matches no text, not even an empty one.
                    return ancestor.identity.bundleID && *ancestor.identity.bundleID == subject.text();
                });
            case Kind::ancestorSigningID:
                return anyAncestor(context, [&](const ProcessNode& ancestor) {
                    return ancestor.identity.signingID && *ancestor.identity.signingID == subject.text();
                });
            case Kind::ancestorProcessTag:
                return anyAncestor(context,
                                   [&](const ProcessNode& ancestor) { return ancestor.tags.contains(subject.tag()); });
            // One such subject keeps the whole rule from being offered. Listing the kinds instead
            // of using a default lets the compiler warn when a new kind is not handled.
            case Kind::pathGlob:
            case Kind::bundleID:
            case Kind::teamID:
            case Kind::cdHash:
            case Kind::cwdPrefix:
            case Kind::scriptPathSuffix:
            case Kind::ttyPresent:
                return false;
        }
        return false;
    });
}

// Destinations are joined by "and", and an empty list passes as a rule for any destination. With
// suffix ".a.b" and port 443, x.a.b on 443 passes and x.a.b on 80 fails. A flow without a known
// host fails each hostname selector, and one without a port fails portExact.
bool FlowPromptExistingRuleAnalyzer::destinationMatches(const std::vector<RuleDestination>& destinations,
                                                        const FlowPromptRequest& request) {
    const FlowContext& context = request.context;
    const Text* host = FlowDestination::host(context);
    const auto port = FlowDestination::port(context);
    return std::all_of(destinations.begin(), destinations.end(), [&](const RuleDestination& destination) {
        using Kind = RuleDestination::Kind;
        switch (destination.kind()) {
            case Kind::hostnameExact:
                return host && *host == destination.text();
            case Kind::hostnameSuffix:
                return host && hostMatchesSuffixPattern(*host, destination.text().view());
            case Kind::portExact:
                return port && *port == destination.port();
            case Kind::transportProtocol:
                return context.flow.transportProtocol == destination.protocol();
            case Kind::hostnameGlob:
            case Kind::ipCIDR:
            case Kind::portRange:
            case Kind::direction:
                return false;
        }
        return false;
    });
}

// Path, old signer, tag becomes path, new signer, tag. Duplicates are not folded: two signingID
// subjects come back as two equal ones.
std::vector<RuleSubject> FlowPromptExistingRuleAnalyzer::subjectsUpdatingSigner(
    const std::vector<RuleSubject>& subjects, const Text& signer) {
    std::vector<RuleSubject> updated;
    updated.reserve(subjects.size());
    for (const RuleSubject& subject : subjects) {
        updated.push_back(subject.kind() == RuleSubject::Kind::signingID ? RuleSubject::signingID(signer) : subject);
    }
    return updated;
}

}  // namespace corvagate
