/*
 * Finds the authoring problems of a rule and reports each as a path, such as "name" or
 * "subject[2]", with a message. validate() runs the rule-wide checks, then passes each selector
 * with its index to the checker for its list. A checker returns at its first finding, so the order
 * of its tests decides which message a selector gets, while validate() itself goes on collecting.
 * Nothing is shared between calls.
 */
#include "rules/rule-dsl/RuleDSLValidator.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "rules/rule-dsl/IPv4CIDR.hpp"

namespace corvagate::RuleDSLValidator {
namespace {

constexpr std::string_view nameEmptyMessage = "Rule name must not be empty.";
constexpr std::string_view askWithoutDestinationMessage =
    "Persistent ask rules should include at least one destination selector.";
constexpr std::string_view selectorEmptyMessage = "Selector value must not be empty.";
constexpr std::string_view hostEmptyMessage = "Hostname selector must not be empty.";
constexpr std::string_view hostCharactersMessage = "Hostname selector contains unsupported characters.";
constexpr std::string_view hostEmptyLabelMessage = "Hostname selector must not contain empty labels.";
constexpr std::string_view cidrMessage = "IP CIDR selector must be a valid IPv4 CIDR string.";
constexpr std::string_view portZeroMessage = "Port selectors must be greater than 0.";
constexpr std::string_view rangeZeroMessage = "Port range bounds must be greater than 0.";
constexpr std::string_view rangeOrderMessage = "Port range lower bound must be less than or equal to upper bound.";

RuleValidationIssue issue(std::string path, std::string_view message) {
    return RuleValidationIssue{Text(std::move(path)), Text(message)};
}

// The index is the zero-based position in the rule's own list, so the third subject is
// "subject[2]".
std::string selectorPath(std::string_view list, std::size_t index) {
    std::string path(list);
    path += '[';
    path += std::to_string(index);
    path += ']';
    return path;
}

// White space at the ends is ASCII 09-0D and 20 or starts with a byte of 80 or above, so a text
// with other ASCII bytes at both ends is its own trimmed form: no copy is made for it.
bool mayNeedTrimming(std::string_view text) {
    // The parameter is unsigned because a plain char may be signed, and bytes of 80 and above
    // would then be negative and pass as below 0x80.
    const auto isPlain = [](unsigned char c) { return c < 0x80 && c != 0x20 && (c < 0x09 || c > 0x0D); };
    // Empty text has to be tested first: front() and back() need at least one character. Answering
    // true also lets isBlank() go on to find it blank.
    return text.empty() || !isPlain(static_cast<unsigned char>(text.front())) ||
           !isPlain(static_cast<unsigned char>(text.back()));
}

bool isBlank(const Text& text) {
    // Text with plain bytes at both ends cannot be blank, so the trim is skipped for it.
    return mayNeedTrimming(text.view()) && trimWhitespaceAndNewlines(text.view()).empty();
}

// The ranges are spelled out so that the result does not depend on the locale. Bytes outside ASCII
// match none of them, so a host name with accented letters is refused.
bool isHostCharacter(char c, bool allowWildcards) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    if (c == '.' || c == '-') return true;
    return allowWildcards && (c == '*' || c == '?');
}

// The host name check of one destination selector: ASCII letters, digits, dots and hyphens (and
// the two glob wildcards where allowed), and no empty label. Label and name lengths, letter case
// and a leading or trailing dot are deliberately not checked: ".corp.test" is how a suffix that
// starts at a label boundary is written.
std::optional<RuleValidationIssue> validateHost(const Text& value, const std::string& path, bool allowWildcards) {
    std::string copy;
    std::string_view trimmed = value.view();
    // The trimmed text is stored in `copy`, which lives until the function returns, because
    // `trimmed` is only a view and would otherwise outlast its characters.
    if (mayNeedTrimming(trimmed)) trimmed = copy = trimWhitespaceAndNewlines(trimmed);
    // This must come before the loop: an empty text has no bad character and no "..", so it would
    // pass the remaining checks.
    if (trimmed.empty()) return issue(path, hostEmptyMessage);
    for (char c : trimmed) {
        if (!isHostCharacter(c, allowWildcards)) return issue(path, hostCharactersMessage);
    }
    // Only adjacent dots are looked for: "a..b" is refused, while ".corp.test" passes. A text that
    // also has a bad character gets the character message instead.
    if (trimmed.find("..") != std::string_view::npos) return issue(path, hostEmptyLabelMessage);
    return std::nullopt;
}

std::optional<RuleValidationIssue> validateSubject(const RuleSubject& selector, std::size_t index) {
    using Kind = RuleSubject::Kind;
    // With each kind listed and no default, a compiler that warns about unhandled enumerators will
    // point here when a kind is added. Kinds that break out of the switch share the blank check
    // below it.
    switch (selector.kind()) {
        case Kind::processTag:
        case Kind::ancestorProcessTag:
        case Kind::ttyPresent:
            return std::nullopt;
        case Kind::exactExecutable:
        case Kind::pathGlob:
        case Kind::bundleID:
        case Kind::signingID:
        case Kind::teamID:
        case Kind::cdHash:
        case Kind::ancestorBundleID:
        case Kind::ancestorSigningID:
        case Kind::cwdPrefix:
        case Kind::scriptPathSuffix:
            break;
    }
    const Text* value = selector.payloadIf<Text>();
    // A selector without a text payload is passed over, not reported.
    if (value != nullptr && isBlank(*value)) return issue(selectorPath("subject", index), selectorEmptyMessage);
    return std::nullopt;
}

std::optional<RuleValidationIssue> validateDestination(const RuleDestination& selector, std::size_t index) {
    using Kind = RuleDestination::Kind;
    switch (selector.kind()) {
        case Kind::hostnameExact:
        case Kind::hostnameSuffix:
        case Kind::hostnameGlob:
            if (const Text* host = selector.payloadIf<Text>()) {
                // Wildcards are allowed for the glob kind only, so "*.corp.test" passes there but
                // gets the character message as an exact host or a suffix.
                return validateHost(*host, selectorPath("destination", index), selector.kind() == Kind::hostnameGlob);
            }
            return std::nullopt;
        case Kind::ipCIDR:
            // Unlike host names, the network text is not trimmed first.
            if (const Text* cidr = selector.payloadIf<Text>(); cidr != nullptr && !IPv4CIDR::isValid(cidr->view())) {
                return issue(selectorPath("destination", index), cidrMessage);
            }
            return std::nullopt;
        case Kind::portExact:
            if (const auto* port = selector.payloadIf<std::uint16_t>(); port != nullptr && *port == 0) {
                return issue(selectorPath("destination", index), portZeroMessage);
            }
            return std::nullopt;
        case Kind::portRange:
            if (const auto* range = selector.payloadIf<PortRange>()) {
                // Zero is tested before order, so a range from 5 to 0 reports the zero bound and
                // not the reversed bounds.
                if (range->lowerBound == 0 || range->upperBound == 0) {
                    return issue(selectorPath("destination", index), rangeZeroMessage);
                }
                // Equal bounds pass, as a range of one port.
                if (range->lowerBound > range->upperBound) {
                    return issue(selectorPath("destination", index), rangeOrderMessage);
                }
            }
            return std::nullopt;
        case Kind::transportProtocol:
        case Kind::direction:
            return std::nullopt;
    }
    // Each listed kind returns above, so this is reached only by a value outside the enumerators.
    return std::nullopt;
}

}  // namespace

std::vector<RuleValidationIssue> validate(const Rule& rule) {
    std::vector<RuleValidationIssue> issues;
    // The rule-wide checks do not stop the run: a persistent ask rule with a blank name and no
    // destinations yields both "name" and "destination".
    if (isBlank(rule.name)) issues.push_back(issue("name", nameEmptyMessage));
    if (rule.action == RuleAction::ask && rule.scope == RuleScope::persistent && rule.destination.empty()) {
        issues.push_back(issue("destination", askWithoutDestinationMessage));
    }
    for (std::size_t i = 0; i < rule.subject.size(); ++i) {
        // The issue is moved out of the optional, which is discarded right after.
        if (auto found = validateSubject(rule.subject[i], i)) issues.push_back(std::move(*found));
    }
    for (std::size_t i = 0; i < rule.destination.size(); ++i) {
        if (auto found = validateDestination(rule.destination[i], i)) issues.push_back(std::move(*found));
    }
    return issues;
}

}  // namespace corvagate::RuleDSLValidator
