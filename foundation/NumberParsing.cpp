/*
 * Parses decimal integers in two steps: the text is split into a sign and digits, then the digits
 * are accumulated as an unsigned magnitude against the largest value that sign permits. Keeping
 * the magnitude unsigned lets the lowest signed value be read without overflow. Malformed and
 * out-of-range text both give nullopt.
 */
#include "foundation/NumberParsing.hpp"

namespace corvagate {
namespace {

struct SignedDigits {
    bool negative = false;
    std::string_view digits;
};

std::optional<SignedDigits> splitSign(std::string_view text) {
    SignedDigits result;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    result.digits = text;
    return result;
}

// Accumulates the magnitude, giving up as soon as it exceeds `limit`.
std::optional<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit) {
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so value * 10 + d cannot exceed the limit or wrap. With limit
        // 127, "128" reaches value 12 and d 8: (127 - 8) / 10 is 11, so it is refused, while "127"
        // gives 12 and passes. Testing d first keeps limit - d from wrapping.
        if (d > limit || value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseSignedInteger(std::string_view text, std::int64_t min, std::int64_t max) {
    const auto parts = splitSign(text);
    if (!parts) return std::nullopt;
    if (parts->negative) {
        const auto limit = static_cast<std::uint64_t>(-(min + 1)) + 1;  // |min| without overflow
        const auto m = magnitude(parts->digits, limit);
        if (!m) return std::nullopt;
        if (*m == 0) return 0;
        // In two's complement, ~(m - 1) is -m: for 5, ~4 is -5.
        return static_cast<std::int64_t>(~(*m - 1));  // -m, also for |INT64_MIN|
    }
    const auto m = magnitude(parts->digits, static_cast<std::uint64_t>(max));
    if (!m) return std::nullopt;
    return static_cast<std::int64_t>(*m);
}

std::optional<std::uint64_t> parseUnsignedInteger(std::string_view text, std::uint64_t max) {
    const auto parts = splitSign(text);
    if (!parts) return std::nullopt;
    // A limit of 0 after "-" accepts "-0" and "-000" but refuses any nonzero digit.
    const auto m = magnitude(parts->digits, parts->negative ? 0 : max);
    if (!m) return std::nullopt;
    return *m;
}

}  // namespace corvagate
