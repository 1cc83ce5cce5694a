/*
 * Builds small IPv4 packets byte by byte and checks the protocol, ports and payload size that
 * parsePacketHeaders reads from them, or that it gives nothing for a transport header cut short.
 * Each case states only its transport bytes; ipv4() puts the same plain header before them, with
 * the protocol and total length filled in.
 */
#include "platform/netfilter/PacketHeaders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvagate::platform {
namespace {

// An IPv4 packet from 10.0.0.1 to 10.0.0.2 carrying `transport`.
std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::vector<std::uint8_t> transport) {
    const auto total = static_cast<std::uint16_t>(20 + transport.size());
    // 0x45 is version 4 and a header of five 32-bit words, so the transport starts at byte 20. The
    // total length goes high byte first: 11 transport bytes make 31, written 0, 31. The header
    // checksum stays zero.
    std::vector<std::uint8_t> packet{0x45,
                                     0,
                                     static_cast<std::uint8_t>(total >> 8),
                                     static_cast<std::uint8_t>(total),
                                     0,
                                     0,
                                     0,
                                     0,
                                     64,
                                     protocol,
                                     0,
                                     0,
                                     10,
                                     0,
                                     0,
                                     1,
                                     10,
                                     0,
                                     0,
                                     2};
    packet.insert(packet.end(), transport.begin(), transport.end());
    return packet;
}

// The ports of every protocol a user can send on, where it has them; an echo request's identifier
// as its source port; nothing for a header cut short.
TEST(PacketHeaders, PortsOfEveryProtocolAUserCanSendOn) {
    const struct {
        const char* name;
        // Ports are high byte first: 0x30, 0x39 is 12345. The UDP-Lite and SCTP packets cut short
        // still hold both ports, so having those is not enough: the whole header must be there, 8
        // bytes for UDP-Lite and 12 for SCTP.
        std::vector<std::uint8_t> packet;
        std::optional<std::uint16_t> sourcePort;  // absent: no headers
        std::uint16_t destinationPort;
        // What follows the transport header: 11 bytes of UDP-Lite less its 8 leave 3.
        std::size_t payload;
    } cases[] = {
        // Its length field is the checksum's coverage (8: the header alone), not the datagram's length.
        {"UDP-Lite", ipv4(136, {0x30, 0x39, 0x00, 0x09, 0, 8, 0, 0, 'a', 'b', 'c'}), 12345, 9, 3},
        {"UDP-Lite cut short", ipv4(136, {0x30, 0x39, 0x00, 0x09}), std::nullopt, 0, 0},
        {"SCTP", ipv4(132, {0x13, 0x88, 0x0b, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0}), 5000, 3000, 0},
        {"SCTP cut short", ipv4(132, {0x13, 0x88, 0x0b, 0xb8, 0, 0}), std::nullopt, 0, 0},
        {"DCCP", ipv4(33, {0x04, 0x00, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1024, 80, 0},
        {"ICMP echo request", ipv4(1, {8, 0, 0, 0, 0x12, 0x34, 0, 1}), 0x1234, 0, 0},
        {"ICMP echo reply", ipv4(1, {0, 0, 0, 0, 0x12, 0x34, 0, 1}), 0, 0, 0},
        {"ICMP cut short", ipv4(1, {8, 0, 0, 0}), std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto headers = parsePacketHeaders(c.packet);
        // Ends the test on a mismatch, so that past the next line both optionals are known to hold
        // a value.
        ASSERT_EQ(headers.has_value(), c.sourcePort.has_value());
        if (!headers) continue;
        // Byte 9 of an IPv4 header is its protocol.
        EXPECT_EQ(headers->protocol, c.packet[9]);
        EXPECT_EQ(headers->sourcePort, *c.sourcePort);
        EXPECT_EQ(headers->destinationPort, c.destinationPort);
        EXPECT_EQ(headers->payload.size(), c.payload);
    }
}

}  // namespace
}  // namespace corvagate::platform
