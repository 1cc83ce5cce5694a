#pragma once

// DNS messages and the IPv4 packets that carry them, built byte by byte for tests of what the
// filter learns from them. A test spells out exactly what is on the wire, malformed or not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvagate::platform {

using DnsBytes = std::vector<std::uint8_t>;

void putDns16(DnsBytes& bytes, unsigned value);
// A name in wire form, label by label, without compression.
void putDnsName(DnsBytes& bytes, const std::string& name);
DnsBytes dnsNameBytes(const std::string& name);

struct DnsTestRecord {
    std::string owner;
    unsigned type;  // 1 A, 5 CNAME, 28 AAAA
    std::uint32_t ttl;
    DnsBytes data;  // for CNAME: the target name in wire form
};

// A response (or, with other flags, anything else) with id 0x1234 to one question of type A, class
// IN for `question`; `answerCount` overrides the count the header states.
DnsBytes dnsMessage(const std::string& question, const std::vector<DnsTestRecord>& answers, unsigned flags = 0x8180,
                    unsigned answerCount = ~0u);
DnsBytes withDnsId(DnsBytes message, unsigned id);
// The message behind its two-byte length, as TCP carries it.
DnsBytes framedDnsMessage(const DnsBytes& message);

struct TcpSegmentFields {
    std::uint32_t sequence = 1;
    std::uint8_t flags = 0x18;  // PSH ACK
    std::uint32_t acknowledgement = 1;
    std::optional<std::uint32_t> timestamp{};  // the TSval of a timestamp option, after two NOPs
};

// An IPv4 packet from 10.0.0.`from` port `fromPort` to 10.0.0.`to` port `toPort` carrying `payload`
// over UDP (17) or TCP (6).
DnsBytes ipv4Packet(int protocol, std::uint8_t from, unsigned fromPort, std::uint8_t to, unsigned toPort,
                    const DnsBytes& payload, TcpSegmentFields tcp = {});

// Between the client 10.0.0.1 port 40000 and the resolver 10.0.0.53 port 53.
DnsBytes packetFromPort53(int protocol, const DnsBytes& payload, TcpSegmentFields tcp = {});
DnsBytes packetToPort53(int protocol, const DnsBytes& payload, TcpSegmentFields tcp = {});

}  // namespace corvagate::platform
