/*
 * Checks the glob matcher in two ways: against a table of answers written by hand, and against an
 * ICU regular expression derived from the same glob. definitionOf translates a glob into that
 * expression and matchesDefinition runs it over a text. The last test crosses each pattern with
 * each text and takes the expected answer from ICU, so a new pattern or text can be added to the
 * lists without working out its results.
 */
#include "rules/rule-engine/GlobPattern.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace corvagate {
namespace {

// "?" takes exactly one character, while "*" takes a run that may be empty. For "api?.corp.test"
// on "api.corp.test" the "?" takes the dot, and the literal dot then meets "c", so it fails.
TEST(GlobPattern, WildcardsAndLiterals) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"*.corp.test", "a.corp.test", true},
        {"*.corp.test", "a.b.corp.test", true},
        {"*.corp.test", "corp.test", false},
        {"*.corp.test", "aXcorp.test", false},  // a dot in a glob matches only a dot
        {"api?.corp.test", "api1.corp.test", true},
        {"api?.corp.test", "api.corp.test", false},
        {"api?.corp.test", "api12.corp.test", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"A.test", "a.test", false},                     // case-sensitive
        {"a+b(c)[d]{2}^$|.", "a+b(c)[d]{2}^$|.", true},  // regular-expression characters stand for themselves
        {"a+b", "aab", false},
        {"a\\*b", "a\\XYZb", true},  // a backslash is a literal; the star after it is still a wildcard
        {"a\\*b", "a*b", false},
        {"caf?", "caf\u00E9", true},    // "?" is one character, not one byte
        {"caf?", "cafe\u0301", false},  // no normalisation: e + combining accent is two
        {"caf\u00E9", "cafe\u0301", false},
        {"*\u00E9*", "r\u00E9sum\u00E9", true},
        {"/Applications/Codex.app/Contents/*", "/Applications/Codex.app/Contents/MacOS/Codex", true},
        {"/Applications/Codex.app/Contents/*", "/Applications/Codex.app/Contents/", true},
        {"/Applications/Codex.app/Contents/*", "/Applications/Codex.app/Contents", false},
        {"/Applications/Codex.app/Contents/Frameworks/Codex Helper*.app/Contents/MacOS/Codex Helper*",
         "/Applications/Codex.app/Contents/Frameworks/Codex Helper (Renderer).app/Contents/MacOS/Codex Helper "
         "(Renderer)",
         true},
        // Line terminators: wildcards never cross them, and one may be left over at the very end.
        {"*", "a\nb", false},
        {"a?b", "a\nb", false},
        {"a\nb", "a\nb", true},
        {"*\n*", "ab\ncd", true},
        {"a.test", "a.test\n", true},
        {"a.test", "a.test\r\n", true},
        {"a.test", "a.test\u2028", true},
        {"a.test", "a.test\n\n", false},
        {"a.test\r", "a.test\r\n", false},  // "$" never matches between CR and LF
        {"*", "\n", true},
        {"", "\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobPattern::matches(c.pattern, c.text), c.matches) << "'" << c.pattern << "' '" << c.text << "'";
    }
}

// The rule language defines a glob as a regular expression: the pattern with every special
// character escaped, then \* -> .* and \? -> ., anchored with ^ and $, default options. The direct
// matcher must give the same answer as that expression for every pattern and text.
std::unique_ptr<icu::RegexPattern> definitionOf(const std::string& glob) {
    std::string escaped;
    for (char c : glob) {
        const auto u = static_cast<unsigned char>(c);
        // Letters and digits stay bare because a backslash would give some of them a special
        // meaning, such as \d. Bytes from 0x80 up stay bare so that no backslash lands inside a
        // multi-byte UTF-8 character.
        const bool special =
            u < 0x80 && !std::isalnum(u) && c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\v' && c != '\f';
        if (special) escaped += '\\';
        escaped += c;
    }
    std::string expression;
    // The scan moves one character at a time, so a literal backslash before a star survives. The
    // glob a\* is escaped to a\\\* and becomes a\\.*, which is a literal backslash followed by a
    // wildcard.
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '*') {
            expression += ".*";
            ++i;
        } else {
            expression += escaped[i];
        }
    }
    // Question marks get a pass of their own after the stars. They are still escaped at this
    // point, so the glob *? turns into .*. and never into the lazy quantifier .*? of regular
    // expressions.
    std::string replaced;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        if (expression[i] == '\\' && i + 1 < expression.size() && expression[i + 1] == '?') {
            replaced += '.';
            ++i;
        } else {
            replaced += expression[i];
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    // With no flags set, "." stops at line terminators and "$" also matches just before a final
    // one. The line-break rows of the table above rest on both.
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("^" + replaced + "$"), 0, parseError, status));
    // A check that ends the function cannot be used where a value is returned, so the caller tests
    // the pointer as well.
    EXPECT_TRUE(U_SUCCESS(status)) << glob;
    return pattern;
}

bool matchesDefinition(const icu::RegexPattern& pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string and does not copy it, so the string must outlive the
    // matcher.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    // The search relies on the anchors in the expression to cover the text. A full-region match
    // would not do, since it would reject the line break that "$" tolerates, as in "a*" on "a\n".
    const bool found = matcher->find(status);
    EXPECT_TRUE(U_SUCCESS(status));
    return found;
}

TEST(GlobPattern, AgreesWithTheRegularExpressionDefinition) {
    // The Kelvin sign here and the plain "K" among the texts are canonically equivalent, so a
    // matcher that normalised its input would disagree with ICU.
    const std::vector<std::string> patterns{
        "",
        "*",
        "?",
        "**",
        "*?",
        "?*",
        "a*",
        "*a",
        "a?c",
        "*.corp.test",
        "api?.corp.test",
        "a\\*",
        "a\\?b",
        "\\",
        "a.b",
        "(a)",
        "[ab]",
        "a+",
        "x|y",
        "^a$",
        "{1}",
        "*\n*",
        "a\n",
        "?\n",
        "\r\n",
        "*\r",
        "\u00E9*",
        "?\u2028",
        "caf\u00E9",
        "*\U0001F600?",
        "\u212A*",
        "a b*",
        "*\\*",
    };
    const std::vector<std::string> texts{
        "",
        "a",
        "ab",
        "abc",
        "a.b",
        "aXb",
        "a*",
        "a\\",
        "a\\b",
        "\\",
        "a\n",
        "a\r\n",
        "a\r",
        "\n",
        "\r\n",
        "\n\n",
        "a\nb",
        "x.corp.test",
        "corp.test",
        "api1.corp.test",
        "(a)",
        "[ab]",
        "a+",
        "x|y",
        "^a$",
        "{1}",
        "caf\u00E9",
        "cafe\u0301",
        "\u00E9t\u00E9",
        "\U0001F600!",
        "\U0001F600",
        "K",
        "\u212A",
        "a b c",
        "a\u2028",
        "\u0085",
        "x\u2029",
        "a\v",
        "a\f",
        "*",
        "?",
    };
    for (const auto& glob : patterns) {
        const auto definition = definitionOf(glob);
        // The inner loop dereferences the pointer, so a glob that failed to compile must end the
        // test here.
        ASSERT_TRUE(definition);
        for (const auto& text : texts) {
            EXPECT_EQ(GlobPattern::matches(glob, text), matchesDefinition(*definition, text))
                << "pattern '" << glob << "' text '" << text << "'";
        }
    }
}

}  // namespace
}  // namespace corvagate
