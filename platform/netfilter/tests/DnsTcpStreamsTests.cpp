#include "platform/netfilter/DnsTcpStreams.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvagate::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Side = DnsTcpStreams::Side;

constexpr std::uint8_t fin = 0x01;
constexpr std::uint8_t syn = 0x02;
constexpr std::uint8_t rst = 0x04;
constexpr std::uint8_t pshAck = 0x18;
constexpr std::uint8_t ack = 0x10;
constexpr std::uint32_t clientStart = 5000;

// Connections from 10.0.0.`client` port 40000 to 10.0.0.53 port 53: segments of either side go in,
// the messages handed on are kept as text.
struct Follower {
    DnsTcpStreams streams;
    std::vector<std::string> messages;

    explicit Follower(std::size_t capacity = DnsTcpStreams::defaultCapacity,
                      std::size_t userCapacity = DnsTcpStreams::defaultUserCapacity)
        : streams(capacity, userCapacity) {}

    static PacketHeaders headers(Side side, std::uint32_t sequence, const Bytes& bytes, std::uint8_t flags,
                                 std::uint32_t acknowledged, int client) {
        PacketHeaders headers;
        headers.protocol = 6;
        const std::array<std::uint8_t, 16> server{10, 0, 0, 53};
        const std::array<std::uint8_t, 16> own{10, 0, 0, static_cast<std::uint8_t>(client)};
        headers.source = side == Side::server ? server : own;
        headers.destination = side == Side::server ? own : server;
        headers.sourcePort = side == Side::server ? 53 : 40000;
        headers.destinationPort = side == Side::server ? 40000 : 53;
        headers.sequenceNumber = sequence;
        headers.acknowledgementNumber = acknowledged;
        headers.tcpFlags = flags;
        headers.payload = bytes;
        return headers;
    }

    // The client's SYN, let go, and the server's SYN-ACK from `serverStart`.
    void open(std::uint32_t serverStart, int client = 1, MonotonicTime now = {}, DnsTcpStreams::User user = 1000) {
        streams.follow(headers(Side::client, clientStart, {}, syn, 0, client), user, now);
        server(serverStart, {}, syn | ack, client, now);
    }
    void server(std::uint32_t sequence, const Bytes& bytes, std::uint8_t flags = pshAck, int client = 1,
                MonotonicTime now = {}) {
        take(headers(Side::server, sequence, bytes, flags, clientStart + 1, client), Side::server, now);
    }
    void client(std::uint32_t acknowledged, std::uint8_t flags = ack, const Bytes& bytes = {}) {
        take(headers(Side::client, clientStart + 1, bytes, flags, acknowledged, 1), Side::client, {});
    }
    void take(const PacketHeaders& segment, Side side, MonotonicTime now) {
        streams.take(segment, side, now, [this](std::span<const std::uint8_t> message) {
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
        {"overlapping segments ahead of a gap", {{5, 12}, {9, 20}, {3, 7}, {14, n}, {1, 3}, {0, 2}}},
    };
    for (const auto& [label, segments] : cases) {
        for (const std::uint32_t initial : {1000u, 0xfffffff8u}) {  // the second wraps inside the stream
            SCOPED_TRACE(std::string(label) + " from " + std::to_string(initial));
            Follower follower;
            follower.open(initial);
            for (const auto& [start, end] : segments) {
                follower.server(initial + 1 + static_cast<std::uint32_t>(start), slice(stream, start, end));
            }
            EXPECT_EQ(follower.messages, (std::vector<std::string>{"first message", "second"}));
            EXPECT_EQ(follower.streams.heldBytes(), 0u);
        }
    }
}

// Only a connection this machine opened and let go is followed: the host follows a SYN the filter
// allowed, and nothing else, neither a refused SYN nor a connection into this machine from port 53.
TEST(DnsTcpStreams, FollowsOnlyConnectionsItWasToldToFollow) {
    const Bytes answer = framed("answer");
    Follower unfollowed;
    unfollowed.server(700, {}, syn | ack);
    unfollowed.server(701, answer);
    unfollowed.client(701 + static_cast<std::uint32_t>(answer.size()), pshAck, framed("query"));
    EXPECT_TRUE(unfollowed.messages.empty());
    EXPECT_EQ(unfollowed.streams.size(), 0u);

    // The SYN sent again changes nothing; one with another initial number is a new connection.
    Follower again;
    again.open(700);
    again.server(701, slice(answer, 0, 3));
    again.streams.follow(Follower::headers(Side::client, clientStart, {}, syn, 0, 1), 1000, {});
    again.server(704, slice(answer, 3, answer.size()));
    EXPECT_EQ(again.messages, (std::vector<std::string>{"answer"}));
    again.streams.follow(Follower::headers(Side::client, clientStart + 99, {}, syn, 0, 1), 1000, {});
    again.server(701, answer);
    EXPECT_EQ(again.messages.size(), 1u) << "the new connection's server has not answered its SYN yet";
}

// However a sender overlaps what it sends ahead of a gap, a direction holds each byte once, and no
// more than one message and its length from its last whole message.
TEST(DnsTcpStreams, HoldsAtMostOneMessagesReachAheadOfAGap) {
    const std::string large(60000, 'x');
    const Bytes stream = [&] {
        Bytes both = framed(large);
        const Bytes second = framed("second");
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }();
    Follower follower;
    follower.open(1000);
    for (std::size_t start = 1; start < 64; ++start) {  // the first byte is missing
        follower.server(1001 + static_cast<std::uint32_t>(start), slice(stream, start, stream.size() - 63 + start));
    }
    EXPECT_EQ(follower.streams.size(), 1u);
    EXPECT_LE(follower.streams.heldBytes(), DnsTcpStreams::maxFramedMessage);
    follower.server(1001, slice(stream, 0, 1));
    EXPECT_EQ(follower.messages, (std::vector<std::string>{large, "second"}));
    EXPECT_EQ(follower.streams.heldBytes(), 0u);
}

// A sender does not send again what its peer acknowledged, nor what the peer took ahead of a gap:
// a direction that missed it can only guess where its next message begins, and is forgotten.
TEST(DnsTcpStreams, AConnectionThatLostItsPlaceIsForgottenAtOnce) {
    const Bytes first = framed("first");
    const Bytes rest = [] {
        Bytes both = framed("second");
        const Bytes third = framed("third");
        both.insert(both.end(), third.begin(), third.end());
        return both;
    }();
    const auto afterFirst = static_cast<std::uint32_t>(1001 + first.size());
    const std::vector<std::pair<const char*, std::function<void(Follower&)>>> losses = {
        {"the client acknowledged an answer the follower missed",
         [&](Follower& follower) { follower.client(afterFirst); }},
        {"more ahead of a gap than one message reaches",
         [&](Follower& follower) { follower.server(afterFirst + DnsTcpStreams::maxFramedMessage, framed("beyond")); }},
        {"more spans ahead of a gap than are held",
         [&](Follower& follower) {
             for (std::uint32_t i = 1; i <= DnsTcpStreams::maxSpansAhead + 1; ++i) {
                 follower.server(afterFirst + 2 * i, Bytes{0});
             }
         }},
        {"the server's SYN again with another number", [&](Follower& follower) { follower.server(77, {}, syn | ack); }},
    };
    for (const auto& [label, lose] : losses) {
        SCOPED_TRACE(label);
        Follower follower;
        follower.open(1000);
        lose(follower);  // while the first answer is missing
        EXPECT_EQ(follower.streams.size(), 0u);
        follower.server(1001, first);
        follower.server(afterFirst, rest);
        EXPECT_TRUE(follower.messages.empty());
    }

    // Its SYN missed, the server's stream has no beginning to read from.
    Follower noSyn;
    noSyn.streams.follow(Follower::headers(Side::client, clientStart, {}, syn, 0, 1), 1000, {});
    noSyn.server(1001, first);
    EXPECT_EQ(noSyn.streams.size(), 0u);
    EXPECT_TRUE(noSyn.messages.empty());

    // What the client acknowledged and the follower saw is no loss.
    Follower whole;
    whole.open(1000);
    whole.server(1001, first);
    whole.client(afterFirst);
    whole.server(afterFirst, rest);
    EXPECT_EQ(whole.messages, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(DnsTcpStreams, KeepsABoundedNumberOfConnectionsAndForgetsIdleOrEndedOnes) {
    const Bytes message = framed("answer");
    const Bytes head = slice(message, 0, 3);
    const Bytes rest = slice(message, 3, message.size());

    Follower few(2);
    for (const int client : {1, 2, 3}) {
        few.open(0, client);
        few.server(1, head, pshAck, client);
    }
    EXPECT_EQ(few.streams.size(), 2u);
    for (const int client : {3, 2, 1}) few.server(4, rest, pshAck, client);
    EXPECT_EQ(few.messages, (std::vector<std::string>{"answer", "answer"})) << "the first connection went first";

    const MonotonicTime start{};
    Follower idle;
    for (const int client : {1, 2}) {
        idle.open(0, client, start);
        idle.server(1, head, pshAck, client, start);
    }
    idle.server(4, rest, pshAck, 1, start + DnsTcpStreams::idleLifetime - std::chrono::seconds(1));
    idle.server(4, rest, pshAck, 2, start + DnsTcpStreams::idleLifetime);
    EXPECT_EQ(idle.messages, (std::vector<std::string>{"answer"})) << "the second connection was idle too long";

    // The client may end its queries before the answers come; the server's FIN or a reset ends all.
    Follower ended;
    ended.open(0);
    ended.client(1, fin | ack);
    ended.server(1, message, pshAck | fin);
    EXPECT_EQ(ended.messages, (std::vector<std::string>{"answer"}));
    EXPECT_EQ(ended.streams.size(), 0u);

    Follower reset;
    reset.open(0);
    reset.server(1, head);
    reset.server(4, {}, rst);
    reset.server(4, rest);
    EXPECT_TRUE(reset.messages.empty());
    EXPECT_EQ(reset.streams.size(), 0u);
}

// However many connections one user opens, another user's stay followed.
TEST(DnsTcpStreams, OneUsersConnectionsTakeAtMostItsShare) {
    const Bytes message = framed("answer");
    Follower follower(4, 2);
    follower.open(0, 1, {}, 1000);
    follower.server(1, slice(message, 0, 3));
    for (const int client : {2, 3, 4, 5, 6}) follower.open(0, client, {}, 65534);
    EXPECT_EQ(follower.streams.size(), 3u);
    follower.server(4, slice(message, 3, message.size()));
    EXPECT_EQ(follower.messages, (std::vector<std::string>{"answer"}));
    for (const int client : {5, 6, 2}) follower.server(1, message, pshAck, client);
    EXPECT_EQ(follower.messages.size(), 3u) << "the user's own connection idle longest went first";
}

// Bytes that come again over bytes held ahead of a gap must be the same: the receiver kept one of
// the two, and which one cannot be known. Bytes that come again over bytes read already are the
// receiver's as they were read.
TEST(DnsTcpStreams, BytesThatComeAgainDifferentFromThoseHeldLoseThePlace) {
    const Bytes real = framed("real answer");
    Bytes forged = real;
    forged[8] = 'X';
    const std::vector<std::pair<const char*, std::function<void(Follower&)>>> differing = {
        {"again ahead of the gap", [&](Follower& follower) { follower.server(1006, slice(forged, 5, 10)); }},
        {"in order over what is held",
         [&](Follower& follower) { follower.server(1001, slice(forged, 0, real.size())); }},
    };
    for (const auto& [label, comeAgain] : differing) {
        SCOPED_TRACE(label);
        Follower follower;
        follower.open(1000);
        follower.server(1006, slice(real, 5, real.size()));  // the first five bytes are missing
        comeAgain(follower);
        EXPECT_EQ(follower.streams.size(), 0u);
        follower.server(1001, slice(real, 0, 5));
        EXPECT_TRUE(follower.messages.empty());
    }

    Follower read;
    read.open(1000);
    read.server(1001, slice(real, 0, 9));
    read.server(1001, slice(forged, 0, real.size()));
    EXPECT_EQ(read.messages, (std::vector<std::string>{"real answer"}));
    EXPECT_EQ(read.streams.size(), 1u);
}

// A segment the client's kernel drops teaches nothing: one whose timestamp is older than the last the
// server's direction took (once both SYNs carried one), and a reset anywhere but at the next
// sequence number.
TEST(DnsTcpStreams, TakesOnlyWhatTheReceivingKernelTakes) {
    const Bytes real = framed("real");
    const Bytes forged = framed("fake");
    // The segments of a connection whose SYNs carried timestamps when `timestamps` is set.
    const auto segment = [](Side side, std::uint32_t sequence, const Bytes& bytes, std::uint8_t flags,
                            std::optional<std::uint32_t> timestamp) {
        PacketHeaders headers = Follower::headers(side, sequence, bytes, flags, clientStart + 1, 1);
        headers.tcpTimestamp = timestamp;
        return headers;
    };
    const auto opened = [&](bool timestamps) {
        auto follower = std::make_unique<Follower>();
        follower->streams.follow(segment(Side::client, clientStart, {}, syn, 100), 1000, {});
        follower->take(segment(Side::server, 1000, {}, syn | ack, timestamps ? std::optional(5000u) : std::nullopt),
                       Side::server, {});
        return follower;
    };

    auto paws = opened(true);
    paws->take(segment(Side::server, 1001, forged, pshAck, 4000), Side::server, {});
    paws->take(segment(Side::server, 1001, real, pshAck, 5001), Side::server, {});
    EXPECT_EQ(paws->messages, (std::vector<std::string>{"real"}));
    paws->take(segment(Side::server, 1001 + 6, real, pshAck, 5000), Side::server, {});
    EXPECT_EQ(paws->messages.size(), 2u) << "a timestamp one behind the last is still taken";

    auto withoutTimestamps = opened(false);
    withoutTimestamps->take(segment(Side::server, 1001, real, pshAck, 4000), Side::server, {});
    EXPECT_EQ(withoutTimestamps->messages, (std::vector<std::string>{"real"})) << "timestamps were not agreed on";

    auto reset = opened(true);
    reset->take(segment(Side::server, 1001 + 3, {}, rst, std::nullopt), Side::server, {});
    reset->take(segment(Side::server, 1001, real, pshAck, 5001), Side::server, {});
    EXPECT_EQ(reset->messages, (std::vector<std::string>{"real"})) << "a reset inside the window";
    reset->take(segment(Side::server, 1001 + 6, {}, rst, 1), Side::server, {});
    EXPECT_EQ(reset->streams.size(), 0u) << "a reset at the next sequence number, whatever its timestamp";
}

}  // namespace
}  // namespace corvagate::platform
