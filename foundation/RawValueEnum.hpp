#pragma once

// Enumerations stored as text. Each enumeration specialises RawValueCases with its cases in
// declaration order:
//
//   template <> struct RawValueCases<RuleAction> {
//       static constexpr std::array cases{
//           RawValueCase<RuleAction>{RuleAction::allow, "allow"}, ...};
//   };
//
// and gets rawValue(e), fromRawValue<E>(text), allCases<E>(), std::hash and the JSON coding.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Text.hpp"

namespace corvagate {

template <class E>
struct RawValueCase {
    E value;
    std::string_view raw;
};

template <class E>
struct RawValueCases;  // specialised per enumeration

template <class E>
concept RawValueEnumeration = requires {
    RawValueCases<E>::cases;
};

template <RawValueEnumeration E>
constexpr std::string_view rawValue(E value) {
    for (const auto& c : RawValueCases<E>::cases) {
        if (c.value == value) return c.raw;
    }
    return {};
}

// The case whose raw text equals the text exactly (case-sensitive, nothing trimmed).
template <RawValueEnumeration E>
std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& c : RawValueCases<E>::cases) {
        if (c.raw == text) return c.value;
    }
    if (!isAscii(text)) {
        // A non-ASCII text can still be canonically equivalent to an ASCII raw value (U+212A is K).
        for (const auto& c : RawValueCases<E>::cases) {
            if (canonicallyEqual(c.raw, text)) return c.value;
        }
    }
    return std::nullopt;
}

template <RawValueEnumeration E>
constexpr auto allCases() {
    constexpr auto& cases = RawValueCases<E>::cases;
    std::array<E, cases.size()> result{};
    for (std::size_t i = 0; i < cases.size(); ++i) result[i] = cases[i].value;
    return result;
}

// Position of the case in declaration order, counting from 0.
template <RawValueEnumeration E>
constexpr std::size_t caseIndex(E value) {
    const auto& cases = RawValueCases<E>::cases;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].value == value) return i;
    }
    return cases.size();
}

// Hashes by raw text, as the value types do.
template <RawValueEnumeration E>
struct RawValueHash {
    std::size_t operator()(E value) const noexcept { return std::hash<std::string_view>{}(rawValue(value)); }
};

}  // namespace corvagate
