#pragma once

// The names programs resolved, learned from the DNS answers they received: address -> the name
// that was asked for, kept for the answer's TTL, newest answer first, in a bounded LRU cache.
//
// Answers are hostile input: they are parsed by ldns, which checks every length and compression
// pointer; a message that does not parse whole, is no answer (QR unset), carries an error code or
// does not ask exactly one question teaches nothing. Of the answer section only A and AAAA
// records are taken, and only those for the name asked or for a name the answer's CNAME records
// lead to from it; each names its address with the name that was asked.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "foundation/Mutex.hpp"
#include "platform/Clock.hpp"

namespace corvagate::platform {

class DnsAnswerCache {
public:
    static constexpr std::size_t defaultCapacity = 65536;

    explicit DnsAnswerCache(std::size_t capacity = defaultCapacity, const Clock& clock = SystemClock::shared());

    // Learns from one DNS message in wire form; returns how many addresses it named.
    std::size_t learn(std::span<const std::uint8_t> message);
    // Learns from a packet NFLOG copied: a UDP datagram or TCP segment from port 53 (a TCP segment
    // only when it holds a whole length-prefixed message).
    std::size_t learnFromPacket(std::span<const std::uint8_t> packet);

    // The newest unexpired name for a 4- or 16-byte address, without the root's trailing dot.
    std::optional<std::string> name(std::span<const std::uint8_t> address);
    std::size_t size() const;

private:
    struct Entry {
        std::string address;
        std::string name;
        MonotonicTime expiry;
    };
    void remember(std::string address, const std::string& name, std::uint32_t ttlSeconds) CG_EXCLUDES(mutex_);

    std::size_t capacity_;
    const Clock& clock_;
    mutable Mutex mutex_;
    std::list<Entry> entries_ CG_GUARDED_BY(mutex_);  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_ CG_GUARDED_BY(mutex_);
};

}  // namespace corvagate::platform
