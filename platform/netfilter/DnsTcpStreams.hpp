#pragma once

// The DNS messages that TCP streams to and from port 53 carry, each a two-byte length and that many
// bytes. A server may write a length and its message apart, or several messages at once, and a
// segment may come again or ahead of one still missing: each stream is followed by its sequence
// numbers, and every whole message is handed on once, in the stream's order.
//
// What arrives here is hostile, so all of it is bounded: a stream keeps at most what one message
// and its length need (the bytes since its last whole message, and at most `maxSegmentsAhead`
// segments beyond a gap within that same reach); at most `capacity` streams are followed, the one
// idle longest going first for a new one; a stream idle for `idleLifetime` is forgotten. A stream
// is followed from its SYN, or from the first segment seen of it, taken to begin a message; a FIN
// or RST ends it. Not thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/Clock.hpp"
#include "platform/netfilter/PacketHeaders.hpp"

namespace corvagate::platform {

class DnsTcpStreams {
public:
    static constexpr std::size_t defaultCapacity = 128;
    static constexpr std::size_t maxFramedMessage = 2 + 65535;
    static constexpr std::size_t maxSegmentsAhead = 64;
    static constexpr std::chrono::seconds idleLifetime{30};

    using MessageHandler = std::function<void(std::span<const std::uint8_t>)>;

    explicit DnsTcpStreams(std::size_t capacity = defaultCapacity);

    // Takes one TCP segment and calls `message` with each message it completes, in order; the
    // bytes are valid only during the call.
    void take(const PacketHeaders& segment, MonotonicTime now, const MessageHandler& message);
    std::size_t size() const { return streams_.size(); }

private:
    struct Ahead {
        std::uint32_t sequence = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Stream {
        std::string key;
        std::uint32_t next = 0;            // the sequence number of the next byte in order
        std::vector<std::uint8_t> unread;  // the bytes in order since the last whole message
        std::vector<Ahead> ahead;
        MonotonicTime lastSeen;
    };

    static void append(Stream& stream, std::uint32_t sequence, std::span<const std::uint8_t> bytes,
                       const MessageHandler& message);
    static void consume(Stream& stream, std::span<const std::uint8_t> bytes, const MessageHandler& message);
    void forget(std::list<Stream>::iterator stream);

    std::size_t capacity_;
    std::list<Stream> streams_;  // idle longest first
    std::unordered_map<std::string, std::list<Stream>::iterator> index_;
};

}  // namespace corvagate::platform
