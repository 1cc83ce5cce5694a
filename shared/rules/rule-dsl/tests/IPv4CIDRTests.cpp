/*
 * Pins down how IPv4 text is read and how a network matches a host, as tables of cases run through
 * IPv4CIDR. The first test fixes the lenient address reading, and the second relies on the same
 * forms inside a network text. Malformed input is expected to give no value or no match, not an
 * exception.
 */
#include "rules/rule-dsl/IPv4CIDR.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvagate {
namespace {

TEST(IPv4CIDR, AddressValueReadsDottedQuadsLeniently) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0A000001u},   {"255.255.255.255", 0xFFFFFFFFu},
        {"10..0.0.1", 0x0A000001u},                               // empty pieces are dropped
        {".10.0.0.1.", 0x0A000001u}, {"010.0.0.1", 0x0A000001u},  // leading zeros are decimal
        {"+10.0.0.1", 0x0A000001u},  {"-0.0.0.1", 0x00000001u},   // a minus sign only before 0
        {"-1.0.0.1", std::nullopt},  {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt}, {"256.1.1.1", std::nullopt},
        {"::1", std::nullopt},       {"1.2.3.x", std::nullopt},
        {" 1.2.3.4", std::nullopt},  // nothing is trimmed
        {"", std::nullopt},          {"api.corp.test", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPv4CIDR::addressValue(c.text), c.value) << c.text;
    }
}

TEST(IPv4CIDR, ContainmentFollowsTheMaskedBits) {
    struct Case {
        std::string network;
        std::string host;
        bool contained;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.200.0.1", true},
        {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the network play no part
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.0/24", "10.1.2.255", true},
        {"10.1.2.0/24", "10.1.3.0", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.3/32", "10.1.2.4", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "api.corp.test", false},  // a name is never inside a network
        {"10.0.0.0//8", "10.9.9.9", true},
        {"10.0.0.0", "10.0.0.0", false},
        {"10.0.0.0/8/1", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/-1", "10.0.0.1", false},
        {"10.0.0/8", "10.0.0.1", false},
        {"", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPv4CIDR::contains(c.network, c.host), c.contained) << c.network << " " << c.host;
    }
}

}  // namespace
}  // namespace corvagate
