/*
 * Gives the model tests their shared tools: capturing a read error, passing a value through JSON
 * and back, loading golden files, and a sample of each subject selector. Problems are reported as
 * non-fatal test failures, so each helper still returns something to its caller.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core-models/RuleSubject.hpp"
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
    // A placeholder that lets the caller go on; the test has already been marked as failed.
    return JsonReadError(JsonErrorKind::malformed, {}, {});
}

// Equality of the result proves only as much as the operator== of T compares.
template <class T>
T roundTripped(const T& value) {
    return decodeJson<T>(encodeJsonCompact(value));
}

// A golden file under tests/fixtures, without the final line end editors add.
inline std::string fixture(const std::string& name) {
    // Binary mode keeps line ends as stored, which exact comparisons need.
    std::ifstream file(std::string(CORVAGATE_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing fixture " << name;
    std::stringstream buffer;
    buffer << file.rdbuf();
    std::string text = buffer.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// One subject selector of every case, in declaration order.
inline std::vector<RuleSubject> everySubject() {
    // Kept by hand: a new kind is not covered until it gets an entry here.
    return {
        RuleSubject::exactExecutable("/usr/bin/git"),
        RuleSubject::pathGlob("/opt/*/bin/*"),
        RuleSubject::bundleID("com.example.App"),
        RuleSubject::signingID("com.apple.git"),
        RuleSubject::teamID("ABCDE12345"),
        RuleSubject::cdHash("0123456789abcdef0123456789abcdef01234567"),
        RuleSubject::processTag(ProcessTag::gradleDaemon),
        RuleSubject::ancestorBundleID("com.openai.codex"),
        RuleSubject::ancestorSigningID("com.openai.codex.helper"),
        RuleSubject::ancestorProcessTag(ProcessTag::terminal),
        RuleSubject::cwdPrefix("/home/dev/project"),
        RuleSubject::scriptPathSuffix("build.gradle.kts"),
        RuleSubject::ttyPresent(true),
    };
}

}  // namespace corvagate::testing
