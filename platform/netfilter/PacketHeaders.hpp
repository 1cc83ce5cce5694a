#pragma once

// The addresses, protocol and ports of one IP packet as netfilter hands it over, read without
// trusting any length the packet states.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvagate::platform {

struct PacketHeaders {
    enum class Family { ipv4, ipv6 };

    Family family = Family::ipv4;
    // Network byte order; an IPv4 address uses the first 4 bytes.
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    // 6 TCP, 17 UDP, 136 UDP-Lite, 132 SCTP, 33 DCCP: each with its ports. 1 ICMP and 58 ICMPv6: an
    // echo request has its identifier as its source port (a ping socket's port is that identifier,
    // and connection tracking tells its flows apart by it), and no other port. Other protocols come
    // without ports.
    int protocol = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // TCP only: the segment's sequence and acknowledgement numbers and its flags (the header's 13th
    // byte: FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10, ...).
    std::uint32_t sequenceNumber = 0;
    std::uint32_t acknowledgementNumber = 0;
    std::uint8_t tcpFlags = 0;
    // TCP only: the sender's timestamp (TSval) when the segment carries the timestamp option (RFC 7323).
    std::optional<std::uint32_t> tcpTimestamp;
    // What follows the TCP, UDP or UDP-Lite header, as far as the packet holds it.
    std::span<const std::uint8_t> payload{};

    std::size_t addressLength() const noexcept { return family == Family::ipv4 ? 4 : 16; }
    std::span<const std::uint8_t> sourceAddress() const noexcept { return {source.data(), addressLength()}; }
    std::span<const std::uint8_t> destinationAddress() const noexcept { return {destination.data(), addressLength()}; }
};

// Absent for anything that is not a whole IPv4 or IPv6 header followed, for a protocol with ports
// and for an ICMP echo request, by as much of its header as gives them; a fragment other than the
// first has no transport header and is absent too.
std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet);

// The protocol, addresses and ports of a packet: the same for every packet of its flow in its
// direction.
std::string directionKey(const PacketHeaders& headers);

// Dotted decimal for 4 bytes, the shortest standard IPv6 text for 16; empty for other lengths.
std::string addressText(std::span<const std::uint8_t> address);

}  // namespace corvagate::platform
