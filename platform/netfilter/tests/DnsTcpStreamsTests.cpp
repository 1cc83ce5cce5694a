#include "platform/netfilter/DnsTcpStreams.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvagate::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t syn = 0x02;
constexpr std::uint8_t rst = 0x04;

// Feeds segments of streams from 10.0.0.53 port 53 to 10.0.0.`client` and keeps the messages
// handed on, as text.
struct Follower {
    DnsTcpStreams streams;
    std::vector<std::string> messages;

    explicit Follower(std::size_t capacity = DnsTcpStreams::defaultCapacity) : streams(capacity) {}

    void segment(std::uint32_t sequence, const Bytes& bytes, std::uint8_t flags = 0x18, int client = 1,
                 MonotonicTime now = {}) {
        PacketHeaders headers;
        headers.protocol = 6;
        headers.source = {10, 0, 0, 53};
        headers.destination = {10, 0, 0, static_cast<std::uint8_t>(client)};
        headers.sourcePort = 53;
        headers.destinationPort = 40000;
        headers.sequenceNumber = sequence;
        headers.tcpFlags = flags;
        headers.payload = bytes;
        streams.take(headers, now, [this](std::span<const std::uint8_t> message) {
            messages.emplace_back(message.begin(), message.end());
        });
    }
};

Bytes framed(const std::string& message) {
    Bytes bytes{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size() & 0xff)};
    bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

Bytes slice(const Bytes& bytes, std::size_t start, std::size_t end) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

TEST(DnsTcpStreams, HandsOnEveryWholeMessageOnceInTheStreamsOrder) {
    Bytes stream = framed("first message");
    const Bytes second = framed("second");
    stream.insert(stream.end(), second.begin(), second.end());
    const std::size_t n = stream.size();

    // Segments as [start, end) of the stream, in the order they arrive.
    using Segments = std::vector<std::pair<std::size_t, std::size_t>>;
    Segments everyByte;
    for (std::size_t i = 0; i < n; ++i) everyByte.emplace_back(i, i + 1);
    Segments everyByteBackwards(everyByte.rbegin(), everyByte.rend());
    const std::vector<std::pair<const char*, Segments>> cases = {
        {"one segment", {{0, n}}},
        {"a length apart from its message", {{0, 2}, {2, n}}},
        {"split at every byte", everyByte},
        {"every byte, last first", everyByteBackwards},
        {"segments sent again, whole and overlapping", {{0, 10}, {0, 10}, {4, 20}, {0, n}, {20, n}}},
        {"a later segment ahead of an earlier one", {{10, n}, {0, 10}}},
    };
    for (const auto& [label, segments] : cases) {
        for (const std::uint32_t initial : {1000u, 0xfffffff8u}) {  // the second wraps inside the stream
            SCOPED_TRACE(std::string(label) + " from " + std::to_string(initial));
            Follower follower;
            follower.segment(initial, {}, syn | 0x10);
            for (const auto& [start, end] : segments) {
                follower.segment(initial + 1 + static_cast<std::uint32_t>(start), slice(stream, start, end));
            }
            EXPECT_EQ(follower.messages, (std::vector<std::string>{"first message", "second"}));
        }
    }

    // A stream whose SYN was not seen is followed from its first segment.
    Follower follower;
    follower.segment(77, stream);
    EXPECT_EQ(follower.messages.size(), 2u);
}

TEST(DnsTcpStreams, KeepsABoundedNumberOfStreamsAndForgetsIdleOrEndedOnes) {
    const Bytes message = framed("answer");
    const Bytes head = slice(message, 0, 3);
    const Bytes rest = slice(message, 3, message.size());  // "nswer": read afresh, a length beyond it

    Follower few(2);
    for (const int client : {1, 2, 3}) few.segment(1, head, 0x18, client);
    EXPECT_EQ(few.streams.size(), 2u);
    for (const int client : {3, 2, 1}) few.segment(4, rest, 0x18, client);
    EXPECT_EQ(few.messages, (std::vector<std::string>{"answer", "answer"})) << "the first stream went first";

    const MonotonicTime start{};
    Follower idle;
    idle.segment(1, head, 0x18, 1, start);
    idle.segment(1, head, 0x18, 2, start);
    idle.segment(4, rest, 0x18, 1, start + DnsTcpStreams::idleLifetime - std::chrono::seconds(1));
    idle.segment(4, rest, 0x18, 2, start + DnsTcpStreams::idleLifetime);
    EXPECT_EQ(idle.messages, (std::vector<std::string>{"answer"})) << "the second stream was idle too long";

    Follower reset;
    reset.segment(1, head);
    reset.segment(4, {}, rst);
    reset.segment(4, rest);
    EXPECT_TRUE(reset.messages.empty());
}

}  // namespace
}  // namespace corvagate::platform
