/*
 * Decides whether the app's information dictionary holds a usable update feed address and public
 * key, by looking at the text alone and fetching nothing. hasValidUpdateConfiguration() trims both
 * values, checks the key, then hands the address to parsesAsURL(). That function cuts off the
 * fragment and the query, then the scheme and the authority, and checks each piece against the
 * characters it may hold; what remains is the path.
 */
#include "CorvaGate/viewmodel/UpdateConfiguration.hpp"

#include <string>

#include "foundation/Base64.hpp"
#include "foundation/Text.hpp"
#include "platform/system/SoftwareUpdater.hpp"

namespace corvagate {

namespace {

// Plain ASCII ranges, independent of the locale. Bytes of non-ASCII letters fail all these tests,
// so such letters pass only when percent-encoded.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// pchar and the further characters a part allows; percent-encodings are checked here too.
bool consistsOf(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // Two more characters must follow the "%": "%4" fails here, since 0 + 2 reaches its
            // size of 2, while "%41" goes on to the hex check.
            if (i + 2 >= part.size()) return false;
            if (!isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':' && c != '@' &&
                   extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) return false;
    for (const char c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool isAuthority(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        // consistsOf() lets "@" through, so a second one is looked for separately: "a@b@c" splits
        // at the last "@" and is refused for the one left in "a@b".
        if (userInfo.find('@') != std::string_view::npos || !consistsOf(userInfo, "")) return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    // Brackets let a host contain colons: "[::1]:443" gives the literal "::1" and the port "443",
    // while "[::1]443" is refused.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view literal = authority.substr(1, close - 1);
        if (literal.empty()) return false;
        for (const char c : literal) {
            if (!isHex(c) && c != ':' && c != '.' && !isUnreserved(c) && !isSubDelimiter(c)) return false;
        }
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const auto colon = authority.rfind(':');
        const std::string_view host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        // A colon left in the host means an address without brackets: "::1" splits at its last
        // colon, leaves ":" and fails.
        if (host.find(':') != std::string_view::npos || host.find('@') != std::string_view::npos ||
            !consistsOf(host, "")) {
            return false;
        }
    }
    // An empty port passes, so "host:" is accepted like "host".
    for (const char c : port) {
        if (!isDigit(c)) return false;
    }
    return true;
}

}  // namespace

bool parsesAsURL(std::string_view text, std::optional<std::string>& lowercasedScheme) {
    lowercasedScheme.reset();
    std::string_view rest = text;
    // The fragment goes first because a "?" after the "#" belongs to it: "a#b?c" has no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!consistsOf(rest.substr(hash + 1), "/?")) return false;
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        if (!consistsOf(rest.substr(question + 1), "/?")) return false;
        rest = rest.substr(0, question);
    }
    // A colon before the first slash ends a scheme; a relative reference may not have one there.
    const auto colon = rest.find(':');
    // With no slash, find() gives npos, which is larger than any position, so "a:b" has the scheme
    // "a". In "a/b:c" the slash comes first and the colon is part of the path.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
        const std::string_view scheme = rest.substr(0, colon);
        if (!isScheme(scheme)) return false;
        // Set before the rest is checked, so it can hold a scheme even when the function returns
        // false; look at the result first.
        lowercasedScheme = lowercased(scheme);
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (!isAuthority(rest.substr(0, slash))) return false;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return consistsOf(rest, "/");
}

bool hasValidUpdateConfiguration(const std::optional<platform::PropertyListObject::Dictionary>& infoDictionary) {
    if (!infoDictionary) return false;
    const auto text = [&](std::string_view key) -> const std::string* {
        const auto found = infoDictionary->find(std::string(key));
        return found == infoDictionary->end() ? nullptr : found->second.text();
    };
    const std::string* feed = text(platform::SoftwareUpdater::feedURLKey);
    if (feed == nullptr) return false;
    const std::string* key = text(platform::SoftwareUpdater::publicKeyKey);
    if (key == nullptr) return false;
    const std::string feedURL = trimWhitespaceAndNewlines(*feed);
    const std::string publicKey = trimWhitespaceAndNewlines(*key);
    if (feedURL.empty() || publicKey.empty()) return false;
    // Refuses a build variable such as "$(NAME)" that was never filled in. The URL check would not
    // catch it, as "$", "(" and ")" are allowed characters in a path.
    if (containsText(feedURL, "$(") || containsText(publicKey, "$(")) return false;
    const auto decoded = base64Decode(publicKey);
    if (!decoded || decoded->size() != 32) return false;
    std::optional<std::string> scheme;
    if (!parsesAsURL(feedURL, scheme)) return false;
    // An address without a scheme leaves the optional empty, which equals neither text, so a
    // relative reference is refused. "HTTPS" passes, as the scheme was lowercased.
    return scheme == "https" || scheme == "http";
}

}  // namespace corvagate
