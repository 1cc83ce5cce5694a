#include "CorvaGate/viewmodel/RuleHostName.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <unicode/idna.h>
#include <unicode/unistr.h>

#include "CorvaGate/viewmodel/EditableRuleDraft.hpp"
#include "CorvaGate/viewmodel/RuleEditorError.hpp"

namespace corvagate {

namespace {

constexpr std::size_t kLongestLabel = 63;
constexpr std::size_t kLongestName = 253;

// The address in the text form the filter gives a flow's remote host, or nothing for a name.
std::optional<std::string> addressText(const std::string& text) {
    for (const int family : {AF_INET, AF_INET6}) {
        std::array<unsigned char, sizeof(in6_addr)> address{};
        if (inet_pton(family, text.c_str(), address.data()) != 1) continue;
        std::array<char, INET6_ADDRSTRLEN> written{};
        if (inet_ntop(family, address.data(), written.data(), written.size()) == nullptr) return std::nullopt;
        return std::string(written.data());
    }
    return std::nullopt;
}

bool isNameCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Why a name in its ASCII form can never be a flow's host, or nothing.
std::optional<std::string> nameFault(std::string_view name) {
    if (name.size() > kLongestName) return "it is longer than 253 characters";
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty()) return "it has an empty part between two dots";
        for (const char c : label)
            if (!isNameCharacter(c)) return "a host name holds only letters, digits and hyphens between its dots";
        if (label.front() == '-' || label.back() == '-') return "a part between its dots begins or ends with a hyphen";
        if (label.size() > kLongestLabel) return "a part between its dots is longer than 63 characters";
        if (dot == std::string_view::npos) return std::nullopt;
        start = dot + 1;
    }
}

[[noreturn]] void refuse(std::string_view typed, bool domain, const std::string& why) {
    throw RuleEditorError(RuleEditorError::hostNeverMatches, std::string(domain ? "The domain \"" : "The host \"") +
                                                                 std::string(typed) +
                                                                 "\" can never match a connection: " + why + ".");
}

}  // namespace

std::string ruleHostName(std::string_view typed, bool domain) {
    const std::string text(typed);
    if (text.find("://") != std::string::npos || text.find_first_of("/?#") != std::string::npos) {
        // An address with a prefix length is a network; anything else with a "/" is a web address.
        const std::string beforeSlash = text.substr(0, text.find('/'));
        if (!domain && text.find("://") == std::string::npos && addressText(beforeSlash))
            throw RuleEditorError(RuleEditorError::exactHostIsNotAHost);
        throw RuleEditorError(
            RuleEditorError::hostNeverMatches,
            std::string(domain ? "Domain" : "Exact-host") +
                " rules need a host name alone, not a web address: " + std::string(ruleEditorExampleDomain) +
                ", not http://" + std::string(ruleEditorExampleDomain) + "/path.");
    }
    if (!domain) {
        if (auto address = addressText(text)) return *address;
    }

    // The root's dot ends a name in DNS answers, never in the names the filter compares.
    std::string name = text;
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
    if (U_FAILURE(status)) refuse(typed, domain, "international names cannot be converted here");
    icu::UnicodeString ascii;
    icu::IDNAInfo info;
    idna->nameToASCII(icu::UnicodeString::fromUTF8(name), ascii, info, status);
    std::string converted;
    ascii.toUTF8String(converted);
    // The name's own faults say more than the converter's flags for them.
    if (const auto fault = nameFault(converted)) refuse(typed, domain, *fault);
    // Hyphens in the third and fourth places are no fault of a host name (r3---sn-x.googlevideo.com).
    constexpr std::uint32_t checkedAbove = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if (U_FAILURE(status) || (info.getErrors() & ~checkedAbove) != 0)
        refuse(typed, domain, "it is not a valid international name");
    return converted;
}

}  // namespace corvagate
