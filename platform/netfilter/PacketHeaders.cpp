/*
 * Turns the raw bytes of an IP packet into a PacketHeaders value, and makes a byte key from the
 * headers and text from an address. parsePacketHeaders chooses a parser by the version in the
 * first byte; that parser walks the IP header, refuses later fragments and hands the rest to
 * readTransport for the ports, payload and TCP fields. The parsers test lengths before they read,
 * since the read helpers test nothing, and a packet too short for its headers yields nullopt. The
 * payload is set from a subspan of the caller's bytes, which must outlive its use.
 */
#include "platform/netfilter/PacketHeaders.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace corvagate::platform {

namespace {

// Network byte order: 0x01 0xbb reads as 443. The caller guarantees that offset + 1 is in range.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

// The high half is widened before the shift, so a set top bit cannot land in an int's sign bit.
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(readU16(bytes, offset)) << 16 | readU16(bytes, offset + 2);
}

// The TSval of the timestamp option among a TCP header's options; the options are read up to the
// first one that does not fit.
std::optional<std::uint32_t> timestampOption(std::span<const std::uint8_t> options) {
    constexpr std::uint8_t endOfOptions = 0;
    constexpr std::uint8_t noOperation = 1;
    constexpr std::uint8_t timestamp = 8;
    std::size_t at = 0;
    while (at < options.size() && options[at] != endOfOptions) {
        // This kind is a single byte with no length after it, so it is stepped over before a
        // length is read.
        if (options[at] == noOperation) {
            ++at;
            continue;
        }
        if (options.size() - at < 2) break;
        const std::size_t length = options[at + 1];
        // The length counts the kind and length bytes too; a 0 let through here would keep the
        // loop at the same place forever.
        if (length < 2 || length > options.size() - at) break;
        // Ten bytes are kind, length and two 4-byte values, TSval first. With options 01 01 08 0a,
        // the option starts at 2 and TSval is read from 4.
        if (options[at] == timestamp && length == 10) return readU32(options, at + 2);
        at += length;
    }
    return std::nullopt;
}

// Needs headers.protocol set beforehand. False means the segment is too short for its protocol,
// and both callers then drop the headers.
bool readTransport(std::span<const std::uint8_t> segment, PacketHeaders& headers) {
    if (headers.protocol == 6) {
        if (segment.size() < 20) return false;
        // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
        const std::size_t headerLength = static_cast<std::size_t>(segment[12] >> 4) * 4;
        if (headerLength < 20 || headerLength > segment.size()) return false;
        headers.payload = segment.subspan(headerLength);
        headers.sequenceNumber = readU32(segment, 4);
        headers.acknowledgementNumber = readU32(segment, 8);
        headers.tcpFlags = segment[13];
        headers.tcpTimestamp = timestampOption(segment.subspan(20, headerLength - 20));
    } else if (headers.protocol == 17) {
        if (segment.size() < 8) return false;
        const std::size_t datagramLength = readU16(segment, 4);
        std::size_t end = segment.size();
        // The datagram length includes the 8-byte header: 60 in a 100-byte segment leaves 52 bytes
        // of payload. One below 8 is ignored, and one past the segment is capped.
        if (datagramLength >= 8) end = std::min(end, datagramLength);
        headers.payload = segment.subspan(8, end - 8);
    } else if (headers.protocol == 136) {
        // Where UDP has the datagram's length, UDP-Lite has how much its checksum covers.
        if (segment.size() < 8) return false;
        headers.payload = segment.subspan(8);
    } else if (headers.protocol == 132 || headers.protocol == 33) {
        // SCTP's common header and DCCP's generic one both begin with the ports and are 12 bytes at least.
        if (segment.size() < 12) return false;
    } else if (headers.protocol == 1 || headers.protocol == 58) {
        if (segment.size() < 8) return false;
        const std::uint8_t echoRequest = headers.protocol == 1 ? 8 : 128;
        // An echo request has no ports, so its identifier takes the source port's place and tells
        // the pings of two sockets apart.
        if (segment[0] == echoRequest) headers.sourcePort = readU16(segment, 4);
        return true;
    } else {
        // Other protocols are accepted without ports or payload being read.
        return true;
    }
    headers.sourcePort = readU16(segment, 0);
    headers.destinationPort = readU16(segment, 2);
    return true;
}

std::optional<PacketHeaders> parseIpv4(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (headerLength < 20 || headerLength > packet.size()) return std::nullopt;
    const std::size_t totalLength = readU16(packet, 2);
    // Drops trailing bytes that are not part of the packet. A total length smaller than the
    // header, such as 0, is ignored.
    if (totalLength >= headerLength) packet = packet.first(std::min(packet.size(), totalLength));
    // The mask leaves out the flag bits, so a first fragment, which still holds the transport
    // header, passes.
    if ((readU16(packet, 6) & 0x1fff) != 0) return std::nullopt;  // a later fragment
    PacketHeaders headers;
    headers.family = PacketHeaders::Family::ipv4;
    headers.protocol = packet[9];
    std::copy_n(packet.begin() + 12, 4, headers.source.begin());
    std::copy_n(packet.begin() + 16, 4, headers.destination.begin());
    if (!readTransport(packet.subspan(headerLength), headers)) return std::nullopt;
    return headers;
}

std::optional<PacketHeaders> parseIpv6(std::span<const std::uint8_t> packet) {
    if (packet.size() < 40) return std::nullopt;
    const std::size_t payloadLength = readU16(packet, 4);
    packet = packet.first(std::min(packet.size(), 40 + payloadLength));
    PacketHeaders headers;
    headers.family = PacketHeaders::Family::ipv6;
    std::copy_n(packet.begin() + 8, 16, headers.source.begin());
    std::copy_n(packet.begin() + 24, 16, headers.destination.begin());
    int next = packet[6];
    std::size_t offset = 40;
    // Hop-by-hop, routing, fragment and destination options may come before the transport header.
    for (int hops = 0; hops < 8; ++hops) {
        if (next != 0 && next != 43 && next != 44 && next != 60) break;
        if (offset + 8 > packet.size()) return std::nullopt;
        if (next == 44) {
            // The offset is in the upper 13 bits: 0x0001, a first fragment with more to come,
            // passes, and 0x0008 does not.
            if ((readU16(packet, offset + 2) & 0xfff8) != 0) return std::nullopt;  // a later fragment
            next = packet[offset];
            offset += 8;
        } else {
            // The length byte counts 8-byte units after the first: 0 means 8 bytes, 2 means 24.
            const std::size_t length = (static_cast<std::size_t>(packet[offset + 1]) + 1) * 8;
            next = packet[offset];
            offset += length;
        }
        if (offset > packet.size()) return std::nullopt;
    }
    // After eight extension headers the walk stops; a further one must not be taken for a
    // transport protocol.
    if (next == 0 || next == 43 || next == 44 || next == 60) return std::nullopt;
    headers.protocol = next;
    if (!readTransport(packet.subspan(offset), headers)) return std::nullopt;
    return headers;
}

}  // namespace

std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
        case 4:
            return parseIpv4(packet);
        case 6:
            return parseIpv6(packet);
        default:
            return std::nullopt;
    }
}

// The key is raw bytes, possibly with zeros inside, so it is not printable text. Source comes
// before destination, so a reply, with the two swapped, has another key.
std::string directionKey(const PacketHeaders& headers) {
    std::string key;
    // One protocol byte, two 16-byte addresses and two 2-byte ports make 37.
    key.reserve(37);
    key += static_cast<char>(headers.protocol);
    key.append(reinterpret_cast<const char*>(headers.source.data()), headers.addressLength());
    key.append(reinterpret_cast<const char*>(headers.destination.data()), headers.addressLength());
    for (const std::uint16_t port : {headers.sourcePort, headers.destinationPort}) {
        key += static_cast<char>(port >> 8);
        key += static_cast<char>(port & 0xff);
    }
    return key;
}

// An address of neither 4 nor 16 bytes gives an empty string.
std::string addressText(std::span<const std::uint8_t> address) {
    if (address.size() == 4) {
        // Every flow names two addresses, and inet_ntop formats IPv4 through sprintf: a few
        // microseconds of a flow's wait went there.
        std::string dotted;
        dotted.reserve(15);
        for (std::size_t index = 0; index < 4; ++index) {
            if (index > 0) dotted += '.';
            const unsigned octet = address[index];
            if (octet >= 100) dotted += static_cast<char>('0' + octet / 100);
            // Leading zeros are left out but inner ones kept: 105 gives 1, then 10 % 10 = 0, then
            // 5.
            if (octet >= 10) dotted += static_cast<char>('0' + octet / 10 % 10);
            dotted += static_cast<char>('0' + octet % 10);
        }
        return dotted;
    }
    if (address.size() != 16) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace corvagate::platform
