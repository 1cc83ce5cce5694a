#pragma once

// Unicode text as the value model sees it: stored as the UTF-8 bytes it came with,
// compared and hashed by canonical equivalence (NFC), never normalised in place.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
//
// The bytes live in one immutable block shared by every copy (an empty text holds none), so a
// text is one pointer wide and a copy costs a reference count rather than the bytes: the same
// program path or signer named by thousands of rules is held once.
class Text {
public:
    Text() noexcept = default;
    Text(std::string value) : block_(value.empty() ? nullptr : new Block(std::move(value))) {}
    Text(std::string_view value) : block_(value.empty() ? nullptr : new Block(std::string(value))) {}
    Text(const char* value) : Text(std::string_view(value)) {}

    Text(const Text& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
    }
    Text(Text&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Text& operator=(const Text& other) noexcept {
        Text(other).swap(*this);
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        Text(std::move(other)).swap(*this);
        return *this;
    }
    ~Text() {
        if (block_ != nullptr && block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }

    void swap(Text& other) noexcept { std::swap(block_, other.block_); }

    const std::string& str() const noexcept { return block_ != nullptr ? block_->value : noBytes; }
    std::string_view view() const noexcept { return str(); }
    operator const std::string&() const noexcept { return str(); }
    bool empty() const noexcept { return block_ == nullptr; }

    // Whether both are copies of one text (then they are equal without looking at the bytes).
    bool sharesBytesWith(const Text& other) const noexcept { return block_ == other.block_; }

    friend bool operator==(const Text& a, const Text& b) {
        return a.block_ == b.block_ || canonicallyEqual(a.view(), b.view());
    }

private:
    struct Block {
        explicit Block(std::string bytes) noexcept : value(std::move(bytes)) {}
        std::atomic<std::size_t> references{1};
        const std::string value;
    };
    static constinit const std::string noBytes;

    Block* block_ = nullptr;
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
// Only the ASCII letters lower-cased, every other byte kept: host names as a resolver and the rules
// that name them spell them, where what other scripts fold to is not what a resolver sends.
std::string lowercasedASCII(std::string_view text);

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
