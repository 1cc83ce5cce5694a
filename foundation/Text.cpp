/*
 * Compares, searches, trims and splits UTF-8 text, treating canonically equivalent spellings as
 * equal and matching only whole user-visible characters in the prefix, suffix and containment
 * tests. Pure ASCII mostly takes a path without ICU, as it is already in canonical form and CR LF
 * is its one joined character. Other text is converted to UTF-16, and normalised to NFC where it
 * is compared or searched. Both paths must give the same answers. Trimming and splitting work on
 * the original bytes and do not normalise.
 */
#include "foundation/Text.hpp"

#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace corvagate {

// Constant-initialised, so it already exists when static initialisers in other translation units
// run.
constinit const std::string Text::noBytes{};

namespace {

// ICU owns the returned singleton, so it is not deleted here. Without it no comparison could be
// answered correctly, so failing to get it ends the program.
const icu::Normalizer2& nfcNormalizer() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || n == nullptr) std::abort();
        return n;
    }();
    return *instance;
}

// A grapheme break iterator per thread: creating one is expensive and they are not thread-safe.
icu::BreakIterator& characterBreaks() {
    // The iterator keeps its text and position between calls, so each user must call setText()
    // before asking for boundaries; the text set by an earlier caller may already be gone.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) std::abort();
        return it;
    }();
    return *iterator;
}

// ICU replaces ill-formed bytes with U+FFFD here instead of failing, which repairUtf8() relies on.
icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Text that is already normalised is returned as it is. If ICU fails, the input is returned
// unnormalised, so callers get no error.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto& n = nfcNormalizer();
    if (n.isNormalized(text, status) && U_SUCCESS(status)) return text;
    // ICU calls do nothing when handed a failed status, so it is cleared before the second
    // attempt.
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

// Decodes one code point starting at `i`; returns false for an ill-formed sequence.
bool decodeUtf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        length = 1;
        return true;
    }
    std::size_t n;
    // The smallest code point that needs this many bytes; a smaller result is an overlong
    // encoding.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 84 AA goes from 0x2 to 0x84 to 0x212A.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms such as C0 80, values past the Unicode range, and UTF-16 surrogates,
    // which are not valid in UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    length = n;
    return true;
}

// Decodes the code point that ends just before `end`.
bool decodeUtf8Backwards(std::string_view s, std::size_t end, char32_t& cp, std::size_t& length) {
    // Steps back over at most four bytes to a lead byte, then decodes forwards. The sequence must
    // finish exactly at `end`: for "a" followed by a stray 0x80, decoding finds the one-byte "a",
    // which stops short, so the result is false.
    std::size_t start = end;
    for (std::size_t k = 0; k < 4 && start > 0; ++k) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    std::size_t n = 0;
    if (!decodeUtf8(s, start, cp, n) || start + n != end) return false;
    length = n;
    return true;
}

// The range stops at U+200A, so the zero-width space U+200B is not trimmed.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool asciiBoundary(std::string_view text, std::size_t position) {
    // In ASCII the only multi-unit character is CR LF.
    return position == 0 || position >= text.size() || !(text[position - 1] == '\r' && text[position] == '\n');
}

// Whether the UTF-16 offsets [start, end) of `text` sit on character boundaries.
bool onCharacterBoundaries(const icu::UnicodeString& text, int32_t start, int32_t end) {
    auto& breaks = characterBreaks();
    breaks.setText(text);
    // Both ends of the text count as boundaries without asking the iterator.
    const bool startOk = start <= 0 || start >= text.length() || breaks.isBoundary(start);
    const bool endOk = end <= 0 || end >= text.length() || breaks.isBoundary(end);
    return startOk && endOk;
}

}  // namespace

bool isAscii(std::string_view text) noexcept {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n;
        if (!decodeUtf8(text, i, cp, n)) return false;
        i += n;
    }
    return true;
}

// Valid text comes back byte for byte, without normalisation; otherwise the round trip through
// UTF-16 puts U+FFFD in place of the ill-formed parts.
std::string repairUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    return toUtf8(toUnicode(text));
}

std::string canonicalForm(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return toUtf8(nfc(toUnicode(text)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts cannot be equivalent, but an ASCII and a non-ASCII one can: "K"
    // equals U+212A.
    if (isAscii(a) && isAscii(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

// Texts equal under canonicallyEqual() must hash alike. The standard gives a string and a
// string_view of the same content the same hash, so U+212A, normalised to "K", matches the ASCII
// branch.
std::size_t canonicalHash(std::string_view text) {
    if (isAscii(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(canonicalForm(text));
}

// Orders by the bytes of the canonical forms, which for UTF-8 is code point order and does not
// depend on a locale.
int compareCanonical(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    const std::string na = canonicalForm(a);
    const std::string nb = canonicalForm(b);
    const int c = na.compare(nb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        char32_t cp;
        std::size_t n;
        // An ill-formed sequence ends the trimming, so broken bytes are kept rather than cut.
        if (!decodeUtf8(text, begin, cp, n) || !isWhitespaceOrNewline(cp)) break;
        begin += n;
    }
    while (end > begin) {
        char32_t cp;
        std::size_t n;
        if (!decodeUtf8Backwards(text, end, cp, n) || !isWhitespaceOrNewline(cp)) break;
        end -= n;
    }
    return std::string(text.substr(begin, end - begin));
}

// Works on bytes: each byte of `characters` belongs to the set by itself, so only ASCII characters
// are matched as whole characters.
std::string trimCharacters(std::string_view text, std::string_view characters) {
    const auto begin = text.find_first_not_of(characters);
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(characters);
    return std::string(text.substr(begin, end - begin + 1));
}

std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) return lowercasedASCII(text);
    icu::UnicodeString u = toUnicode(text);
    // The root locale keeps the result the same for every user; Turkish rules, for instance, would
    // lowercase "I" differently.
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (isAscii(text) && isAscii(prefix)) {
        // The boundary test stops "a\r" from being a prefix of "a\r\n".
        return text.substr(0, prefix.size()) == prefix && asciiBoundary(text, prefix.size());
    }
    const icu::UnicodeString t = nfc(toUnicode(text));
    const icu::UnicodeString p = nfc(toUnicode(prefix));
    if (!t.startsWith(p)) return false;
    // A code unit match may end inside a character: "q" is not a prefix of "q" followed by U+0301,
    // which has no composed form and stays one character of two units.
    return onCharacterBoundaries(t, 0, p.length());
}

bool hasSuffix(std::string_view text, std::string_view suffix) {
    if (suffix.empty()) return true;
    if (isAscii(text) && isAscii(suffix)) {
        if (suffix.size() > text.size()) return false;
        const std::size_t start = text.size() - suffix.size();
        return text.substr(start) == suffix && asciiBoundary(text, start);
    }
    const icu::UnicodeString t = nfc(toUnicode(text));
    const icu::UnicodeString s = nfc(toUnicode(suffix));
    if (!t.endsWith(s)) return false;
    return onCharacterBoundaries(t, t.length() - s.length(), t.length());
}

bool containsText(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (isAscii(text) && isAscii(needle)) {
        // A match that splits a character is passed over and the search resumes one byte later.
        // For "\n" in "\r\n\n", position 1 is refused and position 2 accepted.
        for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
            if (asciiBoundary(text, pos) && asciiBoundary(text, pos + needle.size())) return true;
        }
        return false;
    }
    const icu::UnicodeString t = nfc(toUnicode(text));
    const icu::UnicodeString n = nfc(toUnicode(needle));
    for (int32_t pos = t.indexOf(n); pos >= 0; pos = t.indexOf(n, pos + 1)) {
        if (onCharacterBoundaries(t, pos, pos + n.length())) return true;
    }
    return false;
}

std::size_t characterCount(std::string_view text) {
    if (isAscii(text)) {
        // Starts from the byte count and takes one off for each CR LF, so "a\r\nb" gives 3.
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') --count;
        }
        return count;
    }
    const icu::UnicodeString u = toUnicode(text);
    auto& breaks = characterBreaks();
    breaks.setText(u);
    std::size_t count = 0;
    // first() stands at offset 0, and each next() moves past one character, so the number of moves
    // is the count; empty text has none.
    for (int32_t p = breaks.first(); (p = breaks.next()) != icu::BreakIterator::DONE;) ++count;
    return count;
}

std::vector<std::string> splitText(std::string_view text, char separator, bool dropEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(separator, start);
        const auto piece = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        // "a,,b" split at "," gives three pieces, or two with `dropEmpty`. Empty text gives one
        // empty piece, or none with `dropEmpty`.
        if (!piece.empty() || !dropEmpty) pieces.emplace_back(piece);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return pieces;
}

std::string lastPathComponent(std::string_view path) { return std::string(lastPathComponentView(path)); }

// Ignores trailing slashes, so "/usr/bin/" gives "bin", while a path of slashes alone gives "/".
// Apart from that literal and the empty result, the view points into `path` and is valid only as
// long as its characters are.
std::string_view lastPathComponentView(std::string_view path) {
    if (path.empty()) return {};
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    path = path.substr(0, end);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace corvagate
