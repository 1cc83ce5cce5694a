#pragma once

// What the writers that work straight from field lists, without building a Json value, need to
// know of a member's type.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Shared.hpp"

namespace corvagate::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Written as a JSON array (a byte vector is base64 text instead).
template <class T>
struct IsSequence : std::false_type {};
template <class T>
requires(!std::same_as<T, std::uint8_t>) struct IsSequence<std::vector<T>> : std::true_type {
};
template <class T, class C>
struct IsSequence<std::set<T, C>> : std::true_type {};

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<Shared<T>> : std::true_type {
    using Value = T;
};

// A record whose coder is the one its field list gives; a record with a hand-written coder is none.
template <class T>
concept ListedRecord = FieldRecord<T> && requires {
    typename JsonCoder<T>::followsFields;
};

// The values every writer writes the same way wherever they stand: as a JSON scalar.
template <class T>
concept PlainJsonScalar = std::integral<T> || std::same_as<T, std::string> || std::same_as<T, Text> ||
    std::same_as<T, Uuid> || std::same_as<T, Bytes> || std::same_as<T, Timestamp> || RawValueEnumeration<T>;

template <PlainJsonScalar T>
void appendJsonScalar(const T& value, std::string& out) {
    if constexpr (std::same_as<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::integral<T>) {
        char digits[24];
        const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
        out.append(digits, result.ptr);
    } else if constexpr (std::same_as<T, std::string>) {
        appendJsonString(value, out);
    } else if constexpr (std::same_as<T, Text>) {
        appendJsonString(value.view(), out);
    } else if constexpr (std::same_as<T, Uuid> || std::same_as<T, Bytes> || std::same_as<T, Timestamp>) {
        // Hexadecimal, base64 and ISO 8601 texts hold nothing a JSON string escapes.
        out += '"';
        if constexpr (std::same_as<T, Uuid>) {
            out += value.string();
        } else if constexpr (std::same_as<T, Bytes>) {
            appendBase64(out, value);
        } else {
            out += formatIso8601(value);
        }
        out += '"';
    } else {
        appendJsonString(rawValue(value), out);
    }
}

}  // namespace corvagate::detail
