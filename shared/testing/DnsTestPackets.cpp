/*
 * Writes DNS messages and IPv4 packets into byte vectors, numbers in network byte order. putDns16
 * and putDnsName append the pieces from which dnsMessage is built; its result can be given another
 * id, put behind a length prefix or passed to ipv4Packet as payload. The two port 53 wrappers only
 * fix addresses and ports for one direction each.
 */
#include "testing/DnsTestPackets.hpp"

#include <algorithm>

namespace corvagate::platform {

// Bits above the low 16 are dropped, so a 32-bit field takes two calls, upper half first.
void putDns16(DnsBytes& bytes, unsigned value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void putDnsName(DnsBytes& bytes, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        // After the last dot find returns npos, which min turns into the end of the name. "a.bc"
        // becomes 1 'a' 2 'b' 'c' 0; a trailing dot adds no label, and an empty name is the
        // closing zero alone.
        const std::size_t end = std::min(name.find('.', start), name.size());
        bytes.push_back(static_cast<std::uint8_t>(end - start));
        bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                     name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    bytes.push_back(0);
}

DnsBytes dnsNameBytes(const std::string& name) {
    DnsBytes bytes;
    putDnsName(bytes, name);
    return bytes;
}

DnsBytes dnsMessage(const std::string& question, const std::vector<DnsTestRecord>& answers, unsigned flags,
                    unsigned answerCount) {
    DnsBytes bytes;
    putDns16(bytes, 0x1234);
    putDns16(bytes, flags);
    putDns16(bytes, 1);
    // The default ~0u means the true number of answers; another value is stated as given, so the
    // header can disagree with the records that follow.
    putDns16(bytes, answerCount == ~0u ? static_cast<unsigned>(answers.size()) : answerCount);
    putDns16(bytes, 0);
    putDns16(bytes, 0);
    putDnsName(bytes, question);
    putDns16(bytes, 1);
    putDns16(bytes, 1);
    for (const DnsTestRecord& record : answers) {
        putDnsName(bytes, record.owner);
        putDns16(bytes, record.type);
        putDns16(bytes, 1);
        // A ttl of 3600 is written as 0x0000 and then 0x0e10.
        putDns16(bytes, record.ttl >> 16);
        putDns16(bytes, record.ttl & 0xffff);
        putDns16(bytes, static_cast<unsigned>(record.data.size()));
        bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    }
    return bytes;
}

DnsBytes withDnsId(DnsBytes message, unsigned id) {
    // Changes the by-value copy, so the argument stays as it was; the message needs at least two
    // bytes.
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id & 0xff);
    return message;
}

DnsBytes framedDnsMessage(const DnsBytes& message) {
    DnsBytes bytes;
    putDns16(bytes, static_cast<unsigned>(message.size()));
    bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

DnsBytes ipv4Packet(int protocol, std::uint8_t from, unsigned fromPort, std::uint8_t to, unsigned toPort,
                    const DnsBytes& payload, TcpSegmentFields tcp) {
    // A UDP header takes 8 bytes. A TCP header takes 20, or 32 with the 12 bytes of timestamp
    // option and padding. Protocols other than 17 are laid out as TCP.
    const std::size_t transportLength = protocol == 17 ? 8 : tcp.timestamp ? 32 : 20;
    const std::size_t total = 20 + transportLength + payload.size();
    // 0x45 means version 4 and a header of five 32-bit words; 0x40 sets "don't fragment". The
    // total length is filled in below, and the header checksum stays zero.
    DnsBytes packet = {0x45, 0, 0,  0, 0, 0,    0x40, 0, 64, static_cast<std::uint8_t>(protocol),
                       0,    0, 10, 0, 0, from, 10,   0, 0,  to};
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total & 0xff);
    putDns16(packet, fromPort);
    putDns16(packet, toPort);
    if (protocol == 17) {
        // The UDP length counts its own 8-byte header; a zero checksum over IPv4 means that none
        // was computed.
        putDns16(packet, static_cast<unsigned>(8 + payload.size()));
        putDns16(packet, 0);
    } else {
        putDns16(packet, tcp.sequence >> 16);
        putDns16(packet, tcp.sequence & 0xffff);
        putDns16(packet, tcp.acknowledgement >> 16);
        putDns16(packet, tcp.acknowledgement & 0xffff);
        // The header length goes in the upper four bits, in 32-bit words: 20 / 4 << 4 is 0x50, and
        // 32 bytes give 0x80. The window is 0xffff; checksum and urgent pointer are zero.
        packet.insert(packet.end(),
                      {static_cast<std::uint8_t>(transportLength / 4 << 4), tcp.flags, 0xff, 0xff, 0, 0, 0, 0});
        if (tcp.timestamp) {
            // The option is 10 bytes long, and the two NOPs bring it to 12 so that the header
            // stays a multiple of four.
            packet.insert(packet.end(), {1, 1, 8, 10});
            putDns16(packet, *tcp.timestamp >> 16);
            putDns16(packet, *tcp.timestamp & 0xffff);
            packet.insert(packet.end(), {0, 0, 0, 0});  // the echoed value
        }
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

DnsBytes packetFromPort53(int protocol, const DnsBytes& payload, TcpSegmentFields tcp) {
    return ipv4Packet(protocol, 53, 53, 1, 40000, payload, tcp);
}

DnsBytes packetToPort53(int protocol, const DnsBytes& payload, TcpSegmentFields tcp) {
    return ipv4Packet(protocol, 1, 40000, 53, 53, payload, tcp);
}

}  // namespace corvagate::platform
