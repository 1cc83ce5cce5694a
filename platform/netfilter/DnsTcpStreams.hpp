#pragma once

// The DNS messages that TCP connections to port 53 carry, each a two-byte length and that many
// bytes. A server may write a length and its message apart, or several messages at once, and a
// segment may come again or ahead of one still missing: each direction is followed by its sequence
// numbers, and every whole message is handed on once, in the stream's order.
//
// Only connections this machine opened are followed, from their SYN, once it was let go (`follow`);
// a segment of any other connection is not looked at. Their replies are followed from the server's
// SYN. What arrives here is hostile, so all of it is bounded: each direction holds at most what one
// message and its length need, counted from its last whole message (the bytes read since, and what
// came ahead of a gap within that reach, each byte once, in at most `maxSpansAhead` spans); at most
// `capacity` connections are followed, and at most `userCapacity` of one user's (the user whose
// socket opened it): a new one takes the place of its user's connection idle longest when the user
// has its share, else of the one idle longest; one idle for `idleLifetime` is forgotten, and so is
// one reset, or whose server ended its stream.
//
// A segment counts only as the receiving kernel would take it, since what is read must be what the
// program read: once both SYNs carried timestamps, one whose timestamp is older than the last its
// sender's direction took is dropped (PAWS, RFC 7323), and a reset counts only at the next sequence
// number (RFC 5961; the kernel answers one elsewhere in its window with an acknowledgement and goes
// on).
//
// A direction that lost its place is never guessed at again: its connection is forgotten at once,
// since no name is better than a wrong one. It lost its place when data comes ahead of a gap beyond
// what it may hold (the receiver may have taken it, and then it never comes again), when bytes come
// again over bytes held ahead of a gap and differ from them (which copy the receiver kept cannot be
// known), when the other side acknowledges bytes it never saw (they will not be sent again), or when
// the server's data comes before its SYN. Not thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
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
    static constexpr std::size_t defaultUserCapacity = 32;
    static constexpr std::size_t maxFramedMessage = 2 + 65535;
    static constexpr std::size_t maxSpansAhead = 64;
    static constexpr std::chrono::seconds idleLifetime{30};

    // Who sent a segment: this machine, the client, or the server at port 53.
    enum class Side { client, server };

    using MessageHandler = std::function<void(std::span<const std::uint8_t>)>;
    // The user whose socket opened a connection.
    using User = std::uint32_t;

    explicit DnsTcpStreams(std::size_t capacity = defaultCapacity, std::size_t userCapacity = defaultUserCapacity);

    // Follows the connection that `syn`, a SYN this machine sent from a socket of `user`, opens. The
    // same SYN again changes nothing; a SYN with another initial sequence number on the same ports
    // begins a new connection.
    void follow(const PacketHeaders& syn, User user, MonotonicTime now);
    // Takes one TCP segment of a followed connection and calls `message` with each message it
    // completes, in order; the bytes are valid only during the call.
    void take(const PacketHeaders& segment, Side side, MonotonicTime now, const MessageHandler& message);
    // Connections followed.
    std::size_t size() const { return connections_.size(); }
    // The message bytes held, over all connections.
    std::size_t heldBytes() const;

private:
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    // One direction of a connection.
    struct Half {
        bool open = false;                       // its SYN was seen
        bool finished = false;                   // its FIN came in order: nothing more comes
        std::uint32_t initial = 0;               // its SYN's sequence number
        std::uint32_t next = 0;                  // the sequence number of the next byte in order
        std::optional<std::uint32_t> timestamp;  // the newest of its segments not ahead of a gap
        std::vector<std::uint8_t> unread;        // the bytes in order since the last whole message
        // What came ahead of a gap: ahead[i] is the byte at `next` + i where a span covers i. The spans
        // are in order and apart; none begins at 0, the byte missing.
        std::vector<std::uint8_t> ahead;
        std::vector<Span> spans;
    };
    struct Connection {
        std::string key;  // the client's direction
        User user = 0;
        Half client;
        Half server;
        bool timestamps = false;  // both SYNs carried one, so the kernel checks them
        MonotonicTime lastSeen;
    };
    using Connections = std::list<Connection>;  // idle longest first

    static void open(Half& half, const PacketHeaders& syn);
    // False when the half lost its place.
    static bool append(Half& half, std::uint32_t sequence, std::span<const std::uint8_t> bytes,
                       const MessageHandler& message);
    // Whether `bytes`, from `offset` past the next byte in order, are the same as what is held of them.
    static bool agreesWithHeld(const Half& half, std::size_t offset, std::span<const std::uint8_t> bytes);
    static bool holdAhead(Half& half, std::size_t offset, std::span<const std::uint8_t> bytes);
    static void consume(Half& half, std::span<const std::uint8_t> bytes, const MessageHandler& message);
    void forgetIdle(MonotonicTime now);
    void forget(Connections::iterator connection);

    std::size_t capacity_;
    std::size_t userCapacity_;
    Connections connections_;
    std::unordered_map<std::string, Connections::iterator> index_;
    std::unordered_map<User, std::size_t> userConnections_;
};

}  // namespace corvagate::platform
