/*
 * Checks Base64 in both directions on the same pairs of bytes and text, then that the decoder
 * refuses text outside the strict padded form.
 */
#include "foundation/Base64.hpp"

#include <gtest/gtest.h>

namespace corvagate {
namespace {

TEST(Base64, RoundTripsWithPadding) {
    struct Case {
        std::string raw;
        std::string text;
    };
    // The last value splits into 62, 63, 62, 63, the two symbols that the URL-safe alphabet spells
    // differently.
    const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                          {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFB\xFF\xBF", 3), "+/+/"}};
    for (const auto& c : cases) {
        const Bytes bytes(c.raw.begin(), c.raw.end());
        EXPECT_EQ(base64Encode(bytes), c.text);
        std::string appended = "text:";
        appendBase64(appended, bytes);
        EXPECT_EQ(appended, "text:" + c.text);
        EXPECT_EQ(base64Decode(c.text), bytes) << c.text;
    }
}

TEST(Base64, RejectsNonStrictText) {
    // "Zh==" would give the same byte as "Zg==", but with a leftover bit set.
    const char* bad[] = {
        "Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zm9v====", "Z===", "Zg==Zg==", "Zh==", "Zm9-", "Zm9_", "=Zm9"};
    for (const char* text : bad) EXPECT_FALSE(base64Decode(text)) << text;
}

}  // namespace
}  // namespace corvagate
