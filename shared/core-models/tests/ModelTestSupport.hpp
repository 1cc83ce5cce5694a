#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "foundation/Json.hpp"

namespace corvagate::testing {

// Reads `text` as a T and returns the error it must fail with.
template <class T>
JsonReadError readFailure(std::string_view text) {
    try {
        (void)decodeJson<T>(text);
    } catch (const JsonReadError& error) {
        return error;
    }
    ADD_FAILURE() << "reading did not fail: " << text;
    return JsonReadError(JsonErrorKind::malformed, {}, {});
}

template <class T>
T roundTripped(const T& value) {
    return decodeJson<T>(encodeJsonCompact(value));
}

// A golden file under tests/fixtures, without the final line end editors add.
inline std::string fixture(const std::string& name) {
    std::ifstream file(std::string(CORVAGATE_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing fixture " << name;
    std::stringstream buffer;
    buffer << file.rdbuf();
    std::string text = buffer.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace corvagate::testing
