/*
 * Checks text handling that works on Unicode characters rather than bytes: equality, hashing,
 * ordering, trimming, searching and counting. Many cases use two spellings of the same word, which
 * must behave alike although their bytes differ. The Text class is tested beside the free
 * functions because its equality and hash must agree with theirs, while its storage is shared
 * between copies and keeps the original bytes.
 */
#include "foundation/Text.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

// In UTF-8 this spelling takes 5 bytes and the next one 6, yet both are four characters long.
const std::string kPrecomposed = "caf\u00E9";  // é as one scalar
const std::string kDecomposed = "cafe\u0301";  // e + combining acute

// Equal texts must have equal hashes; otherwise the set below would look in the wrong bucket and
// miss the other spelling.
TEST(Text, CanonicalEquivalenceDecidesEqualityAndHash) {
    EXPECT_TRUE(canonicallyEqual(kPrecomposed, kDecomposed));
    EXPECT_EQ(canonicalHash(kPrecomposed), canonicalHash(kDecomposed));
    EXPECT_EQ(Text(kPrecomposed), Text(kDecomposed));
    EXPECT_NE(Text("Cafe"), Text("cafe"));
    EXPECT_FALSE(canonicallyEqual("cafe", kPrecomposed));

    std::unordered_set<Text> set{Text(kPrecomposed)};
    EXPECT_TRUE(set.contains(Text(kDecomposed)));

    // Bytes are kept as they came.
    EXPECT_EQ(Text(kDecomposed).str(), kDecomposed);
    // A singleton decomposition: KELVIN SIGN is canonically the letter K.
    EXPECT_TRUE(canonicallyEqual("\u212A", "K"));
}

// Copies hold one block of bytes between them, which lives as long as any of them; assigning to
// one leaves the others' bytes alone. Texts made apart from the same bytes are equal, not shared.
TEST(Text, CopiesShareTheirBytesAndOutliveEachOther) {
    const std::string path = "/Applications/Example.app/Contents/MacOS/Example";
    // Held by pointer so that the original can be destroyed in the middle of the test while its
    // copies are still in use.
    auto original = std::make_unique<Text>(path);
    Text copy = *original;
    Text assigned;
    assigned = copy;
    EXPECT_TRUE(copy.sharesBytesWith(*original));
    // Comparing addresses, not contents, is what proves that the bytes are shared.
    EXPECT_EQ(assigned.str().data(), original->str().data());

    *original = Text("other");
    EXPECT_EQ(copy.str(), path);
    original.reset();
    EXPECT_EQ(assigned.view(), path);

    // Assigning a text to itself must not release the bytes before taking them again.
    assigned = assigned;
    Text moved = std::move(copy);
    EXPECT_EQ(moved.str(), path);
    EXPECT_EQ(assigned.str(), path);
    EXPECT_EQ(static_cast<const std::string&>(moved), path);

    const Text apart(path);
    EXPECT_FALSE(apart.sharesBytesWith(moved));
    EXPECT_EQ(apart, moved);
    // Separate blocks with the same content still hash alike, since the hash goes by content and
    // not by address.
    EXPECT_EQ(std::hash<Text>{}(apart), std::hash<Text>{}(moved));

    Text target("replaced");
    target = std::move(moved);
    EXPECT_EQ(target.str(), path);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
}

// Each way of making an empty text must give the same value and hash, so that they count as one
// key in a set.
TEST(Text, EveryEmptyTextIsTheSame) {
    for (const Text& empty : {Text(), Text(""), Text(std::string()), Text(std::string_view())}) {
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.str(), "");
        EXPECT_EQ(empty, Text());
        EXPECT_NE(empty, Text(" "));
        EXPECT_EQ(std::hash<Text>{}(empty), canonicalHash(""));
    }
}

// The order is by scalar value, not by language or number: "Z" (0x5A) precedes "a" (0x61), and
// "rule 10" precedes "rule 9" because "1" is below "9". That "é" comes after "z" shows the
// composed form, U+00E9, is compared; its decomposed form would start with "e" and come before.
TEST(Text, CompareCanonicalOrdersByScalarValue) {
    EXPECT_EQ(compareCanonical(kPrecomposed, kDecomposed), 0);
    EXPECT_LT(compareCanonical("Zeta", "alpha"), 0);
    EXPECT_LT(compareCanonical("a", "ab"), 0);
    EXPECT_LT(compareCanonical("rule 10", "rule 9"), 0);
    EXPECT_GT(compareCanonical("\u00E9", "z"), 0);
}

// Only the ends are trimmed, so the blank within "a b" stays, and text made up of whitespace
// becomes empty.
TEST(Text, TrimsUnicodeWhitespaceAndLineEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"  host \t\n", "host"}, {"\u00A0\u2003host\u3000\u2028", "host"},
        {"\u0085x\u202F", "x"},  {"a b", "a b"},
        {" \r\n ", ""},          {"", ""},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespaceAndNewlines(c.input), c.expected) << c.input;
}

// The result may have more scalars than the input, as the last case shows, so lowercasing can't be
// done in place one scalar at a time.
TEST(Text, LowercasesWithFullMappingIndependentOfLocale) {
    EXPECT_EQ(lowercased("GitHub.COM"), "github.com");
    EXPECT_EQ(lowercased("\u00C9COLE"), "\u00E9cole");
    EXPECT_EQ(lowercased("I"), "i");             // no Turkish dotless i
    EXPECT_EQ(lowercased("\u0130"), "i\u0307");  // full mapping: İ -> i + combining dot
}

TEST(Text, PrefixSuffixAndContainsWorkOnCharacters) {
    EXPECT_TRUE(hasPrefix("/Users/dev/project", "/Users/dev"));
    // The bytes differ at the accent, so a plain byte comparison would fail here.
    EXPECT_TRUE(hasPrefix(kDecomposed + "/x", kPrecomposed));
    EXPECT_FALSE(hasPrefix(kDecomposed, "cafe"));  // the fourth character is é, not e
    EXPECT_TRUE(hasPrefix("abc", ""));
    EXPECT_FALSE(hasPrefix("ab", "abc"));

    EXPECT_TRUE(hasSuffix("/tmp/run.py", ".py"));
    EXPECT_TRUE(hasSuffix("x" + kPrecomposed, kDecomposed));
    EXPECT_FALSE(hasSuffix("e\u0301", "\u0301"));  // half a character is no suffix
    // A carriage return and line feed form one character, so the line feed alone is not a suffix.
    EXPECT_FALSE(hasSuffix("\r\n", "\n"));

    EXPECT_TRUE(containsText("/usr/local/bin/node", "bin/no"));
    // The only "e" in the text belongs to an accented character, so it does not match by itself.
    EXPECT_FALSE(containsText("ae\u0301b", "e"));
    EXPECT_TRUE(containsText("a\u00E9b", "e\u0301"));
}

TEST(Text, CountsGraphemeClusters) {
    EXPECT_EQ(characterCount("uk"), 2u);
    EXPECT_EQ(characterCount(kDecomposed), 4u);
    EXPECT_EQ(characterCount("\U0001F1E9\U0001F1EA"), 1u);  // one flag
    EXPECT_EQ(characterCount("\r\n"), 1u);
    EXPECT_EQ(characterCount(""), 0u);
}

// A trailing slash is ignored, so "/usr/bin/" gives "bin", but the root path keeps its slash
// instead of becoming empty.
TEST(Text, LastPathComponent) {
    EXPECT_EQ(lastPathComponent("/usr/bin/git"), "git");
    EXPECT_EQ(lastPathComponent("/usr/bin/"), "bin");
    EXPECT_EQ(lastPathComponent("git"), "git");
    EXPECT_EQ(lastPathComponent("/"), "/");
    EXPECT_EQ(lastPathComponent(""), "");
}

// The first text splits into six pieces, four of them empty, so dropping those leaves "a" and "b".
TEST(Text, SplitDropsEmptyPiecesOnRequest) {
    EXPECT_EQ(splitText("..a..b.", '.', true), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitText("a..b", '.', false), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(splitText("", '.', true).empty());
}

TEST(Text, RepairsInvalidUtf8) {
    EXPECT_TRUE(isValidUtf8("plain \u00E9"));
    // The byte 0xC3 announces a second byte that never comes.
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(repairUtf8("a\xFF"
                         "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(repairUtf8("ok"), "ok");
    // The second argument is a set of characters, not a string to match: both kinds of bracket are
    // stripped from either end, however many there are.
    EXPECT_EQ(trimCharacters("[[::1]]", "[]"), "::1");
}

}  // namespace
}  // namespace corvagate
