/*
 * Checks parsing, writing, generation and ordering of UUIDs. Parsing is lenient about letter case
 * and strict about all else, while writing gives one upper-case form, so equal values have equal
 * texts.
 */
#include "foundation/Uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
    const auto lower = Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    const auto upper = Uuid::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->string(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    // Bytes are stored in the order of the text: the first pair of digits at index 0 and the last
    // at index 15.
    EXPECT_EQ(lower->bytes[0], 0x0A);
    EXPECT_EQ(lower->bytes[15], 0xF9);
}

// Braces, missing or moved hyphens, a blank and a wrong length each refuse the text; nothing is
// skipped or repaired.
TEST(Uuid, RejectsEverythingButTheCanonicalForm) {
    const char* bad[] = {
        "",
        "0A1B2C3D4E5F607182 93A4B5C6D7E8F9",
        "0A1B2C3D4E5F60718293A4B5C6D7E8F9",        // no hyphens
        "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",  // braces
        "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F",     // short
        "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9A",   // long
        "0A1B2C3D-4E5F-6071-8293_A4B5C6D7E8F9",    // wrong separator
        "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8G9",    // not hex
        " 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
        "0A1B2C3-D4E5F-6071-8293-A4B5C6D7E8F9",  // hyphen moved
    };
    for (const char* text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid u = Uuid::random();
        // The upper half of byte 6 holds the version; the next check wants the top two bits of
        // byte 8 to be binary 10, the standard variant.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// Sorting by bytes agrees with sorting the upper-case text, because the digits precede the letters
// in ASCII: 9F comes before A0 either way.
TEST(Uuid, OrdersLikeItsText) {
    const auto a = *Uuid::parse("0A000000-0000-0000-0000-000000000000");
    const auto b = *Uuid::parse("1B000000-0000-0000-0000-000000000000");
    const auto c = *Uuid::parse("9F000000-0000-0000-0000-000000000000");
    const auto d = *Uuid::parse("A0000000-0000-0000-0000-000000000000");
    EXPECT_LT(a, b);
    EXPECT_LT(c, d);
}

}  // namespace
}  // namespace corvagate
