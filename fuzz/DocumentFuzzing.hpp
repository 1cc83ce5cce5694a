#pragma once

// What every document fuzzer checks: reading never fails except with the reader's own errors, and
// what was read writes back to a text that reads to the same thing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.hpp"

namespace corvagate::fuzzing {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// The value read from the text, or nothing when the reader refused it with a JsonReadError.
template <class T>
std::optional<T> decoded(std::string_view text) {
    try {
        return decodeJson<T>(text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
}

// Writes the value compactly, reads it back and writes it again: both texts must be the same.
template <class T>
void checkRoundTrip(const T& value) {
    std::string first;
    try {
        first = encodeJsonCompact(value);
    } catch (const JsonWriteError&) {
        return;  // a value the writer refuses (a non-finite number) is not written at all
    }
    std::optional<T> again;
    try {
        again = decodeJson<T>(first);
    } catch (const JsonReadError& error) {
        fail("a written document does not read back", first + "\n" + error.what());
    }
    const std::string second = encodeJsonCompact(*again);
    if (second != first) fail("a written document reads back as another", first + "\n" + second);
}

template <class T>
void fuzzDocument(const std::uint8_t* data, std::size_t size) {
    if (auto value = decoded<T>(textOf(data, size))) checkRoundTrip(*value);
}

}  // namespace corvagate::fuzzing
