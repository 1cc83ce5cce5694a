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

// What a reading came to: the value written compactly, or the error with its kind and key path.
template <class T>
std::string outcomeOf(std::string_view text, T (*decode)(std::string_view)) {
    try {
        return "value " + encodeJsonCompact(decode(text));
    } catch (const JsonReadError& error) {
        return "error " + std::string(describe(error.kind())) + " " + error.what();
    }
}

// A type read straight from the text must come to the generic reading's value or error.
template <class T>
void checkReadersAgree(std::string_view text) {
    const std::string direct = outcomeOf<T>(text, decodeJson<T>);
    const std::string generic = outcomeOf<T>(text, decodeJsonDocument<T>);
    if (direct != generic) fail("the direct and the generic reading differ", direct + "\n" + generic);
}

// Writes the value compactly, reads it back and writes it again: both texts must be the same, and
// the same as the generic writer's.
template <class T>
void checkRoundTrip(const T& value) {
    std::string first;
    try {
        first = encodeJsonCompact(value);
    } catch (const JsonWriteError&) {
        return;  // a value the writer refuses (a non-finite number) is not written at all
    }
    const std::string generic = writeJsonCompact(toJson(value));
    if (generic != first) fail("the direct and the generic writer differ", first + "\n" + generic);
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
