/*
 * Turns a flow context into the short texts of the prompt and into the list of host scopes a user
 * can pick from, and renders a suggested rule as one line. The scope functions share one set of
 * IDs: hostScopeOptions() builds them, selectedHostScopeID() rebuilds the ID of the current
 * selection, and hostScopeOption() maps an ID back to its option. A change to the ID format must
 * therefore be made in the first two together. Nothing is cached, so each call works from the
 * context it is given.
 */
#include "CorvaGateAgent/TrafficPromptFacts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "core-models/FlowDestination.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

std::vector<std::string> labels(std::string_view host) { return splitText(host, '.', true); }

// Joins the last count labels with dots: "api", "example", "com" with a count of 2 gives
// "example.com". The count must not exceed the number of labels, or the unsigned start index wraps
// round.
std::string joinedTail(const std::vector<std::string>& parts, std::size_t count) {
    std::string joined;
    for (std::size_t i = parts.size() - count; i < parts.size(); ++i) {
        if (!joined.empty()) joined += '.';
        joined += parts[i];
    }
    return joined;
}

std::string lastPathComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

namespace TrafficPromptFacts {

std::string host(const FlowContext& context) {
    const Text* host = FlowDestination::host(context);
    return host != nullptr ? host->str() : "unknown";
}

// A flow without a port reads as "0".
std::string port(const FlowContext& context) { return std::to_string(FlowDestination::port(context).value_or(0)); }

std::string proto(const FlowContext& context) {
    std::string text(rawValue(context.flow.transportProtocol));
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Prefers the bundle ID and falls back to the file name of the executable, so "/usr/bin/git"
// without a bundle ID shows as "git".
std::string processTitle(const FlowContext& context) {
    const ProcessNode* node = context.matchedNode();
    if (!node) return "Unknown";
    const auto& identity = node->identity;
    if (identity.bundleID) return identity.bundleID->str();
    return lastPathComponent(identity.executablePath.str());
}

std::string processPath(const FlowContext& context) {
    const ProcessNode* node = context.matchedNode();
    return node ? node->identity.executablePath.str() : "No path";
}

std::string signerTitle(const FlowContext& context) {
    // A missing process and a process without a signing ID give the same word.
    if (const ProcessNode* node = context.matchedNode(); node && node->identity.signingID) {
        return node->identity.signingID->str();
    }
    return "unknown";
}

std::string tagsTitle(const FlowContext& context) {
    const ProcessNode* node = context.matchedNode();
    if (!node || node->tags.empty()) return "none";
    std::vector<std::string> names;
    for (const ProcessTag tag : node->tags) names.emplace_back(rawValue(tag));
    // Sorted by name, so the text does not depend on the order in which the node holds its tags.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

std::string ancestorSummary(const FlowContext& context) {
    // An empty chain means "none" only if it was not cut; an empty chain that was cut goes on and
    // yields just the ellipsis and the reason.
    if (context.ancestorChain.empty() && !context.ancestorChainCut) return "none";
    std::string summary;
    for (const ProcessNode& node : context.ancestorChain) {
        const auto& identity = node.identity;
        // Label by bundle ID, then signing ID, then executable file name, whichever is present
        // first.
        const std::string label = identity.bundleID    ? identity.bundleID->str()
                                  : identity.signingID ? identity.signingID->str()
                                                       : lastPathComponent(identity.executablePath.str());
        summary += (summary.empty() ? "" : " \u2192 ") + label;
    }
    if (!context.ancestorChainCut) return summary;
    // Two ancestors "zsh" and "login" with a missing parent give "zsh → login → … (cut: a parent
    // is gone)". The std::string wrapper is needed because two C string pointers cannot be added.
    summary += (summary.empty() ? "" : " \u2192 ") + std::string("\u2026 (cut: ");
    switch (*context.ancestorChainCut) {
        case AncestorChainCut::depthLimit:
            return summary + "more ancestors than the filter reads)";
        case AncestorChainCut::parentGone:
            return summary + "a parent is gone)";
        case AncestorChainCut::lateRead:
            return summary + "not read in time)";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new cut reason is left unhandled.
    return summary + "unknown)";
}

std::optional<std::string> signerChangeSummary(const FlowContext& context,
                                               const std::optional<FlowPromptSignerChangeCandidate>& candidate) {
    // Without a candidate there is no change to report, and the caller gets an absent value, not
    // an empty text.
    if (!candidate) return std::nullopt;
    const ProcessNode* node = context.matchedNode();
    const bool known = node && node->identity.signingID;
    const std::string current = known ? node->identity.signingID->str() : "unknown signer";
    return "Existing rule \"" + candidate->existingRuleName.str() + "\" used signer " +
           candidate->previousSigner.str() + ". This process now reports " + current + ".";
}

// For "api.example.com" the IDs are, in order, "any", "suffix:.com", "suffix:.example.com" and
// "exact:api.example.com".
std::vector<HostScopeOption> hostScopeOptions(const FlowContext& context) {
    const std::string shown = host(context);
    std::vector<HostScopeOption> options{{"any", "Any host", FlowPromptHostMatchMode::none, std::nullopt}};
    const auto parts = labels(shown);
    // Address literals and single-label hosts such as "localhost" get no suffix options, just
    // "any" and the exact host.
    if (!isLiteralIPAddress(shown) && parts.size() >= 2) {
        // k counts the labels kept from the right. It stops one short of them all, since the full
        // host is the exact option.
        for (std::size_t k = 1; k < parts.size(); ++k) {
            const std::string suffix = joinedTail(parts, k);
            // The pattern carries its leading dot, and the ID is "suffix:" followed by that same
            // pattern; selectedHostScopeID() relies on this.
            options.push_back({"suffix:." + suffix, "*." + suffix, FlowPromptHostMatchMode::suffix, "." + suffix});
        }
    }
    options.push_back({"exact:" + shown, shown, FlowPromptHostMatchMode::exact, shown});
    return options;
}

std::string selectedHostScopeID(const FlowContext& context, const FlowPromptRuleSelection& selection) {
    switch (selection.hostMatchMode) {
        case FlowPromptHostMatchMode::none:
            return "any";
        case FlowPromptHostMatchMode::exact:
            // Built from the flow's current host; an override in the selection is not consulted in
            // this mode.
            return "exact:" + host(context);
        case FlowPromptHostMatchMode::suffix: {
            // The override already starts with a dot when it came from an option, so
            // ".example.com" gives "suffix:.example.com". Without one, the coordinator's default
            // pattern for the host stands in.
            if (selection.hostPatternOverride) return "suffix:" + selection.hostPatternOverride->str();
            return "suffix:" + AgentPromptCoordinator::defaultSuffixPattern(host(context));
        }
    }
    return "any";
}

std::optional<HostScopeOption> hostScopeOption(const FlowContext& context, std::string_view id) {
    // Rebuilds the options for this context and compares whole IDs, so an ID made for another host
    // matches only if this host offers it too. The match is returned by value, as the list ends
    // with the loop.
    for (auto& option : hostScopeOptions(context)) {
        if (option.id == id) return option;
    }
    return std::nullopt;
}

bool isLiteralIPAddress(std::string_view text) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    // U8_NEXT moves offset past one code point per round. An empty text skips the loop and returns
    // true.
    while (offset < length) {
        UChar32 c = 0;
// ICU's decoding macro narrows inside its own expansion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
        U8_NEXT(text.data(), offset, length, c);
#pragma GCC diagnostic pop
        if (c == '.' || c == ':') continue;
        // Malformed UTF-8 decodes to a negative value, which must be ruled out before the category
        // lookup. The mask admits every Unicode number category, not just ASCII digits; one letter
        // is enough to return false.
        if (c < 0 || (U_GET_GC_MASK(c) & U_GC_N_MASK) == 0) return false;
    }
    return true;
}

}  // namespace TrafficPromptFacts

namespace {

std::string quoted(std::string_view caseName, const std::string& value) {
    return std::string(caseName) + "(\"" + value + "\")";
}

std::string written(std::string_view caseName, const std::string& value) {
    return std::string(caseName) + "(" + value + ")";
}

// The common kinds get a short "key=value" form; the others show the raw name of the kind with the
// value in brackets, quoted where it is free text. The accessor called must fit the kind, so a new
// kind needs its own case here.
std::string piece(const RuleSubject& subject) {
    using K = RuleSubject::Kind;
    const std::string_view name = rawValue(subject.kind());
    switch (subject.kind()) {
        case K::exactExecutable:
            return "exec=" + subject.text().str();
        case K::signingID:
            return "signer=" + subject.text().str();
        case K::processTag:
            return "tag=" + std::string(rawValue(subject.tag()));
        case K::ancestorBundleID:
            return "ancestor=" + subject.text().str();
        case K::ancestorProcessTag:
            return written(name, std::string(rawValue(subject.tag())));
        case K::ttyPresent:
            return written(name, subject.flag() ? "true" : "false");
        case K::pathGlob:
        case K::bundleID:
        case K::teamID:
        case K::cdHash:
        case K::ancestorSigningID:
        case K::cwdPrefix:
        case K::scriptPathSuffix:
            return quoted(name, subject.text().str());
    }
    // Falls back to the bare kind name for a value that no case covers.
    return std::string(name);
}

std::string piece(const RuleDestination& destination) {
    using K = RuleDestination::Kind;
    const std::string_view name = rawValue(destination.kind());
    switch (destination.kind()) {
        case K::hostnameExact:
            return "host=" + destination.text().str();
        case K::hostnameSuffix:
            return "domain=" + destination.text().str();
        case K::portExact:
            return "port=" + std::to_string(destination.port());
        case K::transportProtocol:
            return "proto=" + std::string(rawValue(destination.protocol()));
        case K::hostnameGlob:
        case K::ipCIDR:
            return quoted(name, destination.text().str());
        case K::portRange: {
            const PortRange range = destination.range();
            // Shows both bounds with a hyphen, as in 8000-8080 inside the brackets.
            return written(name, std::to_string(range.lowerBound) + "-" + std::to_string(range.upperBound));
        }
        case K::direction:
            return written(name, std::string(rawValue(destination.flowDirection())));
    }
    return std::string(name);
}

// Serves subjects and destinations alike: the selector's type picks the piece() overload, and both
// overloads have to be declared above this template.
template <class Selector>
std::string joined(const std::vector<Selector>& selectors, const char* whenEmpty) {
    if (selectors.empty()) return whenEmpty;
    std::string text;
    for (const auto& selector : selectors) text += (text.empty() ? "" : ", ") + piece(selector);
    return text;
}

}  // namespace

std::string rulePreviewText(const std::optional<Rule>& suggestedRule) {
    if (!suggestedRule) return "Once duration \u2014 no reusable rule.";
    // Empty lists are spelled out, as in "allow [any subject] -> [port=443] scope=persistent", so
    // a broad rule does not show as empty brackets.
    return std::string(rawValue(suggestedRule->action)) + " [" + joined(suggestedRule->subject, "any subject") +
           "] -> [" + joined(suggestedRule->destination, "any destination") +
           "] scope=" + std::string(rawValue(suggestedRule->scope));
}

}  // namespace corvagate
