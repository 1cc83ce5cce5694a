/*
 * Checks two functions by tables of cases: the one that decides whether a property list dictionary
 * holds usable update settings, and the URL parser that reports a text's scheme. Each refused row
 * of the first table spoils either the feed or the key and keeps the other good, so a failure
 * points at one rule. The second table pins the syntax alone, where a text without a scheme still
 * parses although the first table refuses such a feed.
 */
#include "CorvaGate/viewmodel/UpdateConfiguration.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Base64.hpp"

namespace corvagate {
namespace {

using Dictionary = platform::PropertyListObject::Dictionary;
using Object = platform::PropertyListObject;

// Lengths of 31, 32 and 33 bytes all encode to 44 characters, ending in two, one and no padding
// signs. The wrong-length rows therefore test the count of decoded bytes, since the length of the
// text is the same each time.
std::string keyOfLength(std::size_t bytes) { return base64Encode(Bytes(bytes, 0x5a)); }

TEST(CorvaGateAppUpdateConfiguration, NeedsTwoTrimmedTextsAKeyOf32BytesAndAnHttpFeed) {
    const std::string key = keyOfLength(32);
    const std::string feed = "https://updates.example.org/corvagate/appcast.xml";
    struct Case {
        const char* name;
        // No value leaves the entry out of the dictionary, which is a different case from a blank
        // text or a value of another type.
        std::optional<Object> feed;
        std::optional<Object> key;
        bool expected;
    };
    // For the bad base64 row, 40 of the key's 44 characters stay and four exclamation marks
    // follow, so the length is still right and only the alphabet is wrong. Dropping the last
    // character removes just the padding sign.
    const Case cases[] = {
        {"valid", Object(feed), Object(key), true},
        {"spaces and line breaks around both", Object(" \n" + feed + "\t "), Object("\n" + key + " \n"), true},
        {"http", Object("http://localhost:8080/feed"), Object(key), true},
        {"scheme in capitals", Object("HTTPS://updates.example.org/feed"), Object(key), true},
        {"scheme in mixed case", Object("hTtP://updates.example.org"), Object(key), true},
        {"no path after the scheme", Object("https:foo"), Object(key), true},
        {"feed missing", std::nullopt, Object(key), false},
        {"key missing", Object(feed), std::nullopt, false},
        {"blank feed", Object("  \n"), Object(key), false},
        {"blank key", Object(feed), Object(" "), false},
        {"unexpanded feed", Object("$(UPDATE_FEED_URL)"), Object(key), false},
        {"unexpanded key", Object(feed), Object("$(UPDATE_PUBLIC_KEY)"), false},
        {"key of 31 bytes", Object(feed), Object(keyOfLength(31)), false},
        {"key of 33 bytes", Object(feed), Object(keyOfLength(33)), false},
        {"key not base64", Object(feed), Object(key.substr(0, 40) + "!!!!"), false},
        {"key without padding", Object(feed), Object(key.substr(0, key.size() - 1)), false},
        {"ftp", Object("ftp://updates.example.org/feed"), Object(key), false},
        {"file", Object("file:///tmp/feed"), Object(key), false},
        {"no scheme", Object("updates.example.org/feed"), Object(key), false},
        {"not a URL", Object("https://updates example.org/feed"), Object(key), false},
        {"bad port", Object("https://updates.example.org:80a/feed"), Object(key), false},
        {"feed as a number", Object(std::int64_t{443}), Object(key), false},
        {"key as a list", Object(feed), Object(Object::Array{Object(key)}), false},
        {"key as data", Object(feed), Object(Bytes(32, 1)), false},
    };
    for (const Case& c : cases) {
        Dictionary info{{"CFBundleIdentifier", Object("com.tovrel.CorvaGate")}};
        if (c.feed) info.emplace("CGUpdateFeedURL", *c.feed);
        if (c.key) info.emplace("CGUpdatePublicKey", *c.key);
        EXPECT_EQ(hasValidUpdateConfiguration(info), c.expected) << c.name;
    }
    EXPECT_FALSE(hasValidUpdateConfiguration(std::nullopt)) << "an unreadable Info.plist";
}

TEST(CorvaGateAppUpdateConfiguration, UrlSyntaxFollowsTheGrammar) {
    struct Case {
        const char* text;
        bool parses;
        std::optional<std::string> scheme;
    };
    const Case cases[] = {
        {"https://user@[::1]:8443/a/b?q=1#top", true, "https"},
        {"HTTP://EXAMPLE.org", true, "http"},
        {"mailto:someone@example.org", true, "mailto"},
        {"/relative/path", true, std::nullopt},
        {"a%20b", true, std::nullopt},
        {"1http://x", false, std::nullopt},
        {"a%2", false, std::nullopt},
        {"https://exa mple.org", false, std::nullopt},
        {"https://[::1/x", false, std::nullopt},
        {"https://x/#a#b", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::string> scheme;
        EXPECT_EQ(parsesAsURL(c.text, scheme), c.parses) << c.text;
        // The scheme is compared only for texts that parse, so the table promises nothing about
        // what a failed parse leaves in it. Capitals come back in lower case: "HTTP" is expected
        // as "http".
        if (c.parses) {
            EXPECT_EQ(scheme, c.scheme) << c.text;
        }
    }
}

}  // namespace
}  // namespace corvagate
