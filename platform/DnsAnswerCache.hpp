#pragma once

// The names programs resolved, learned from the DNS answers they received: address -> the name
// that was asked for, kept for the answer's TTL, newest answer first, in a bounded LRU cache.
//
// Answers are hostile input, read by DnsWire.hpp: a message that does not read whole (every
// record exactly as long as its RDLENGTH says), is no answer, carries an error code or does not
// ask exactly one question teaches nothing. Of the answer section only A and AAAA records of
// class IN are taken, and only those for the name asked or for a name that at most
// `maxChainLength` CNAME records lead to from it; each names its address with the name that was
// asked. The CNAME records are indexed by name, so a message costs time linear in its size.
//
// Reading a message needs no cache (`read` is static), so a flow that looks up a name never waits
// for a message being read; only storing what it taught (at most DnsMessage::maxAnswerRecords
// addresses) takes the lock that lookups take.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Mutex.hpp"
#include "platform/Clock.hpp"
#include "platform/DnsWire.hpp"

namespace corvagate::platform {

// What one answer teaches: each address with its TTL, all for the one name asked.
struct DnsAnswer {
    struct Address {
        std::string bytes;  // 4 or 16
        std::uint32_t ttlSeconds = 0;
    };
    std::string name;  // the question's name in presentation form, without the root's trailing dot
    std::vector<Address> addresses;
};

class DnsAnswerCache {
public:
    static constexpr std::size_t defaultCapacity = 65536;
    static constexpr std::size_t maxChainLength = 16;

    explicit DnsAnswerCache(std::size_t capacity = defaultCapacity, const Clock& clock = SystemClock::shared());

    // What a response teaches, or nothing when it teaches nothing (see above).
    static std::optional<DnsAnswer> read(const DnsMessage& response);
    // Stores what an answer taught; returns how many addresses it named.
    std::size_t remember(const DnsAnswer& answer) CG_EXCLUDES(mutex_);

    // Learns from a packet the log rule copied: a UDP datagram or TCP segment from port 53 (a TCP
    // segment only when it holds a whole length-prefixed message); returns how many addresses it named.
    std::size_t learnFromPacket(std::span<const std::uint8_t> packet) CG_EXCLUDES(mutex_);

    // The newest unexpired name for a 4- or 16-byte address, without the root's trailing dot.
    std::optional<std::string> name(std::span<const std::uint8_t> address) CG_EXCLUDES(mutex_);
    std::size_t size() const CG_EXCLUDES(mutex_);

private:
    struct Entry {
        std::string address;
        std::string name;
        MonotonicTime expiry;
    };

    std::size_t capacity_;
    const Clock& clock_;
    mutable Mutex mutex_;
    std::list<Entry> entries_ CG_GUARDED_BY(mutex_);  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_ CG_GUARDED_BY(mutex_);
};

}  // namespace corvagate::platform
