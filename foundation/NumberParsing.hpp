#pragma once

// Integers from text: an optional single "+" or "-", then one or more ASCII digits, nothing else
// (no blanks, no base prefixes). Leading zeros are fine. The value must fit T: "-0" reads as 0 for
// unsigned types, "-1" does not.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace corvagate {

std::optional<std::int64_t> parseSignedInteger(std::string_view text, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> parseUnsignedInteger(std::string_view text, std::uint64_t max);

template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
    if constexpr (std::is_signed_v<T>) {
        auto value = parseSignedInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!value) return std::nullopt;
        return static_cast<T>(*value);
    } else {
        auto value = parseUnsignedInteger(text, std::numeric_limits<T>::max());
        if (!value) return std::nullopt;
        return static_cast<T>(*value);
    }
}

}  // namespace corvagate
