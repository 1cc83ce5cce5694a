#pragma once

// Unicode text as the value model sees it: stored as the UTF-8 bytes it came with,
// compared and hashed by canonical equivalence (NFC), never normalised in place.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvagate {

// True when the two UTF-8 texts are canonically equivalent. Pure ASCII compares byte-wise.
// Invalid UTF-8 is compared after repair to U+FFFD.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Hash that agrees with canonicallyEqual.
std::size_t canonicalHash(std::string_view text);

// The NFC form of the text (invalid UTF-8 repaired first).
std::string canonicalForm(std::string_view text);

// Three-way comparison: 0 when canonically equivalent, otherwise the order of the NFC forms by
// Unicode scalar value (a proper prefix first). For UTF-8 this is byte order of the NFC forms.
int compareCanonical(std::string_view a, std::string_view b);

// A text field of a value type: keeps its bytes, compares by canonical equivalence.
class Text {
public:
    Text() = default;
    Text(std::string value) : value_(std::move(value)) {}
    Text(std::string_view value) : value_(value) {}
    Text(const char* value) : value_(value) {}

    const std::string& str() const noexcept { return value_; }
    std::string_view view() const noexcept { return value_; }
    operator const std::string&() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }

    friend bool operator==(const Text& a, const Text& b) { return canonicallyEqual(a.value_, b.value_); }

private:
    std::string value_;
};

// For unordered containers keyed by plain strings that must follow canonical equivalence.
struct CanonicalTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return canonicalHash(text); }
    std::size_t operator()(const Text& text) const { return canonicalHash(text.view()); }
};
struct CanonicalTextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
    bool operator()(const Text& a, const Text& b) const { return a == b; }
};

// Unicode White_Space plus line ends (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) removed at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Removes the given ASCII characters at both ends, any number in any order.
std::string trimCharacters(std::string_view text, std::string_view characters);

// Locale-independent full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);

// Prefix, suffix and substring tests on canonically equivalent text, character by character
// (grapheme clusters): "e" is not a prefix of "e\u0301x" because the first character is é.
bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);
bool containsText(std::string_view text, std::string_view needle);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// Splits at every occurrence of the ASCII separator; empty pieces are dropped when asked.
std::vector<std::string> splitText(std::string_view text, char separator, bool dropEmpty);

// Last component of a file path: "/usr/bin/git" -> "git", "/usr/bin/" -> "bin", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);
// The same, as a view into `path` (or of "/").
std::string_view lastPathComponentView(std::string_view path);

bool isAscii(std::string_view text) noexcept;
bool isValidUtf8(std::string_view text) noexcept;
// Replaces every ill-formed sequence by U+FFFD; valid text is returned unchanged.
std::string repairUtf8(std::string_view text);

}  // namespace corvagate

template <>
struct std::hash<corvagate::Text> {
    std::size_t operator()(const corvagate::Text& text) const { return corvagate::canonicalHash(text.view()); }
};
