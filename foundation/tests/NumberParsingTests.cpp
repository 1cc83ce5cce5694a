/*
 * Checks that integer parsing takes the whole text or nothing, and gives no value rather than a
 * clamped or wrapped one when the number does not fit the requested type.
 */
#include "foundation/NumberParsing.hpp"

#include <gtest/gtest.h>

namespace corvagate {
namespace {

TEST(NumberParsing, UnsignedSixteenBit) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> expected;
    };
    // A sign is allowed even for an unsigned type, so it is the value that decides: "-0" gives 0
    // but "-1" gives nothing. Leading zeros don't mean octal, so "00080" is 80. Blanks,
    // separators, a hex prefix and digits outside ASCII all refuse the whole text.
    const Case cases[] = {
        {"0", 0},
        {"443", 443},
        {"+443", 443},
        {"00080", 80},
        {"65535", 65535},
        {"-0", 0},
        {"-00", 0},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"0x50", std::nullopt},
        {"8_0", std::nullopt},
        {"++1", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\u0663", std::nullopt},  // Arabic-Indic three
    };
    for (const auto& c : cases) EXPECT_EQ(parseInteger<std::uint16_t>(c.text), c.expected) << c.text;
}

// The smallest signed value has a magnitude one greater than the largest, so parsing the digits as
// a positive number and negating it afterwards would lose -9223372036854775808.
TEST(NumberParsing, SignedLimits) {
    EXPECT_EQ(parseInteger<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseInteger<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parseInteger<std::int64_t>("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseInteger<std::int64_t>("-9223372036854775809"), std::nullopt);
    EXPECT_EQ(parseInteger<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(parseInteger<std::int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(parseInteger<std::int8_t>("-0"), 0);
    EXPECT_EQ(parseInteger<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parseInteger<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace corvagate
