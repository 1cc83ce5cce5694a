#pragma once

// The few parts of a DNS message the filter learns from, read from the wire without trusting it:
// the header, the one question and the answer section. The rest of a message is not read.
//
// Every record is read by its RDLENGTH: its data must lie inside the message, and a record whose
// fields the reader knows (A: 4 bytes, AAAA: 16, CNAME: one name) must fill its data exactly, or
// the whole message is refused. Names are read with at most 255 bytes and 127 compression
// pointers, each pointing before the label run it is read from, so every name costs at most a few
// hundred steps and a message at most a bounded number of records: the work is linear in its size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvagate::platform {

struct DnsName {
    // Presentation form as it came (case kept): labels joined by dots, bytes other than printable
    // ASCII, and dots or backslashes inside a label, as \DDD or \. and \\; the root is ".".
    std::string text;
    // The same text with ASCII letters in lower case: DNS compares names without regard to case.
    std::string key;

    bool operator==(const DnsName&) const = default;
};

struct DnsRecord {
    enum Type : std::uint16_t { a = 1, cname = 5, aaaa = 28 };

    DnsName owner;
    std::uint16_t type = 0;
    std::uint16_t recordClass = 0;
    std::uint32_t ttl = 0;
    std::span<const std::uint8_t> data;  // the record's RDATA, inside the message read
    std::optional<DnsName> target;       // a CNAME record's name
};

struct DnsMessage {
    static constexpr std::size_t maxAnswerRecords = 256;

    std::uint16_t id = 0;
    bool response = false;  // QR
    std::uint8_t opcode = 0;
    std::uint8_t responseCode = 0;
    DnsName questionName;
    std::uint16_t questionType = 0;
    std::uint16_t questionClass = 0;
    std::vector<DnsRecord> answers;
};

enum class DnsReading {
    whole,
    // The answer section's names are stepped over where they lie, never followed: each byte of the
    // message is looked at once. Its records come without owner (empty) and without a CNAME's
    // target; a message that reads whole also skims, not always the other way round.
    skim,
};

// Absent when the message is not a whole header, exactly one whole question and, for a response,
// at most `maxAnswerRecords` whole answer records as above. A query's answer section is not read.
std::optional<DnsMessage> readDnsMessage(std::span<const std::uint8_t> message, DnsReading reading = DnsReading::whole);

}  // namespace corvagate::platform
