#include "platform/netfilter/DnsTcpStreams.hpp"

#include <algorithm>
#include <utility>

namespace corvagate::platform {

namespace {

constexpr std::uint8_t finFlag = 0x01;
constexpr std::uint8_t synFlag = 0x02;
constexpr std::uint8_t rstFlag = 0x04;
constexpr std::uint8_t ackFlag = 0x10;

// How far the receiver lets a timestamp lag behind the last one it took (the kernel's TCP_PAWS_WINDOW).
constexpr std::int32_t pawsWindow = 1;

// How far `sequence` lies past `next`, negative when before it (sequence numbers wrap).
std::int64_t distance(std::uint32_t sequence, std::uint32_t next) { return static_cast<std::int32_t>(sequence - next); }

// The later of two timestamps (they wrap as sequence numbers do).
std::optional<std::uint32_t> later(std::optional<std::uint32_t> kept, std::optional<std::uint32_t> seen) {
    if (!seen) return kept;
    if (!kept || static_cast<std::int32_t>(*seen - *kept) >= 0) return seen;
    return kept;
}

// Hands on every whole message at the start of `bytes`; returns how many bytes they took.
std::size_t handOn(std::span<const std::uint8_t> bytes, const DnsTcpStreams::MessageHandler& message) {
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const std::size_t length = static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
        if (bytes.size() - at - 2 < length) break;
        if (length > 0) message(bytes.subspan(at + 2, length));
        at += 2 + length;
    }
    return at;
}

PacketHeaders reversed(PacketHeaders headers) {
    std::swap(headers.source, headers.destination);
    std::swap(headers.sourcePort, headers.destinationPort);
    return headers;
}

}  // namespace

DnsTcpStreams::DnsTcpStreams(std::size_t capacity, std::size_t userCapacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), userCapacity_(std::max<std::size_t>(userCapacity, 1)) {}

void DnsTcpStreams::follow(const PacketHeaders& syn, User user, MonotonicTime now) {
    forgetIdle(now);
    std::string key = directionKey(syn);
    if (const auto found = index_.find(key); found != index_.end()) {
        const auto connection = found->second;
        if (connection->client.initial == syn.sequenceNumber) {  // sent again
            connections_.splice(connections_.end(), connections_, connection);
            connection->lastSeen = now;
            return;
        }
        forget(connection);
    }
    if (const auto held = userConnections_.find(user);
        held != userConnections_.end() && held->second >= userCapacity_) {
        // The user's own connection idle longest makes room: another user's stay.
        forget(std::find_if(connections_.begin(), connections_.end(),
                            [user](const Connection& connection) { return connection.user == user; }));
    } else if (connections_.size() >= capacity_) {
        forget(connections_.begin());
    }
    Connection connection{key, user, {}, {}, false, now};
    open(connection.client, syn);
    connections_.push_back(std::move(connection));
    index_.emplace(std::move(key), std::prev(connections_.end()));
    ++userConnections_[user];
}

void DnsTcpStreams::take(const PacketHeaders& segment, Side side, MonotonicTime now, const MessageHandler& message) {
    forgetIdle(now);
    const auto found = index_.find(directionKey(side == Side::client ? segment : reversed(segment)));
    if (found == index_.end()) return;
    const auto connection = found->second;
    connections_.splice(connections_.end(), connections_, connection);
    connection->lastSeen = now;
    Half& own = side == Side::client ? connection->client : connection->server;
    const Half& other = side == Side::client ? connection->server : connection->client;
    const std::uint8_t flags = segment.tcpFlags;

    if ((flags & rstFlag) != 0) {
        // The receiver takes a reset only at the next sequence number it expects and answers one
        // elsewhere in its window with an acknowledgement: that one may be forged, and changes
        // nothing. Before the server's SYN, a reset is the server refusing the connection.
        if (!own.open || segment.sequenceNumber == own.next) forget(connection);
        return;
    }
    // The receiver drops a segment whose timestamp is older than the last one it took from the sender.
    if (connection->timestamps && own.timestamp && segment.tcpTimestamp &&
        static_cast<std::int32_t>(*own.timestamp - *segment.tcpTimestamp) > pawsWindow) {
        return;
    }
    const bool ends = [&] {
        // The other side has had every byte before the one it acknowledges: one missed here is
        // never sent again.
        if ((flags & ackFlag) != 0 && other.open && !other.finished &&
            distance(segment.acknowledgementNumber, other.next) > 0) {
            return true;
        }
        std::uint32_t dataStart = segment.sequenceNumber;
        if ((flags & synFlag) != 0) {
            if (!own.open) {
                open(own, segment);
                if (side == Side::server) connection->timestamps = connection->client.timestamp && segment.tcpTimestamp;
            } else if (segment.sequenceNumber != own.initial) {
                return true;
            }
            ++dataStart;
        } else if (!own.open) {
            // Data whose SYN was missed: where a message begins in it is anyone's guess.
            return !segment.payload.empty() || (flags & finFlag) != 0;
        }
        if (own.finished) return false;
        // The receiver keeps the timestamp of a segment that does not start ahead of a gap.
        const bool ahead = distance(dataStart, own.next) > 0;
        if (!append(own, dataStart, segment.payload, message)) return true;
        if (!ahead) own.timestamp = later(own.timestamp, segment.tcpTimestamp);
        // A FIN ahead of a gap ends nothing yet.
        const auto end = dataStart + static_cast<std::uint32_t>(segment.payload.size());
        if ((flags & finFlag) == 0 || !own.spans.empty() || distance(end, own.next) > 0) return false;
        own.finished = true;
        ++own.next;  // the FIN's own sequence number: a reset after it comes at the one after
        own.unread = {};
        own.ahead = {};
        own.spans = {};
        // Without the server's stream no answer comes any more.
        return side == Side::server || other.finished;
    }();
    if (ends) forget(connection);
}

std::size_t DnsTcpStreams::heldBytes() const {
    std::size_t held = 0;
    for (const Connection& connection : connections_) {
        for (const Half* half : {&connection.client, &connection.server})
            held += half->unread.size() + half->ahead.size();
    }
    return held;
}

void DnsTcpStreams::open(Half& half, const PacketHeaders& syn) {
    half.open = true;
    half.initial = syn.sequenceNumber;
    half.next = syn.sequenceNumber + 1;
    half.timestamp = syn.tcpTimestamp;
}

bool DnsTcpStreams::append(Half& half, std::uint32_t sequence, std::span<const std::uint8_t> bytes,
                           const MessageHandler& message) {
    if (bytes.empty()) return true;
    const std::int64_t offset = distance(sequence, half.next);
    if (offset > 0) {
        return agreesWithHeld(half, static_cast<std::size_t>(offset), bytes) &&
               holdAhead(half, static_cast<std::size_t>(offset), bytes);
    }
    const auto known = static_cast<std::size_t>(-offset);
    if (known >= bytes.size()) return true;  // all of it came before, and the receiver keeps what it read
    bytes = bytes.subspan(known);
    if (!agreesWithHeld(half, 0, bytes)) return false;
    consume(half, bytes, message);
    // What waited beyond the gap may follow now.
    while (!half.spans.empty() && half.spans.front().begin == 0) {
        consume(half, std::span<const std::uint8_t>(half.ahead).first(half.spans.front().end), message);
    }
    return true;
}

bool DnsTcpStreams::agreesWithHeld(const Half& half, std::size_t offset, std::span<const std::uint8_t> bytes) {
    const std::size_t end = offset + bytes.size();
    for (const Span& span : half.spans) {
        if (span.begin >= end) break;
        if (span.end <= offset) continue;
        const std::size_t from = std::max(offset, span.begin);
        const std::size_t to = std::min(end, span.end);
        if (!std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(from - offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(to - offset),
                        half.ahead.begin() + static_cast<std::ptrdiff_t>(from))) {
            return false;
        }
    }
    return true;
}

bool DnsTcpStreams::holdAhead(Half& half, std::size_t offset, std::span<const std::uint8_t> bytes) {
    const std::size_t end = offset + bytes.size();
    // Beyond the reach of the message being read: the receiver may have taken it, and it would not
    // come again.
    if (half.unread.size() + end > maxFramedMessage) return false;
    if (half.ahead.size() < end) half.ahead.resize(end);
    std::copy(bytes.begin(), bytes.end(), half.ahead.begin() + static_cast<std::ptrdiff_t>(offset));
    Span merged{offset, end};
    std::vector<Span> spans;
    spans.reserve(half.spans.size() + 1);
    bool placed = false;
    for (const Span& span : half.spans) {
        if (span.end < merged.begin) {
            spans.push_back(span);
        } else if (span.begin > merged.end) {
            if (!placed) spans.push_back(merged);
            placed = true;
            spans.push_back(span);
        } else {  // overlapping or touching
            merged = {std::min(merged.begin, span.begin), std::max(merged.end, span.end)};
        }
    }
    if (!placed) spans.push_back(merged);
    half.spans = std::move(spans);
    return half.spans.size() <= maxSpansAhead;
}

void DnsTcpStreams::consume(Half& half, std::span<const std::uint8_t> bytes, const MessageHandler& message) {
    half.next += static_cast<std::uint32_t>(bytes.size());
    if (half.unread.empty()) {
        const std::size_t used = handOn(bytes, message);
        half.unread.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    } else {
        half.unread.insert(half.unread.end(), bytes.begin(), bytes.end());
        const std::size_t used = handOn(half.unread, message);
        half.unread.erase(half.unread.begin(), half.unread.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // What was held ahead of these bytes now begins that much nearer; `bytes` may lie in it, and are
    // read by now.
    const std::size_t count = bytes.size();
    if (half.ahead.empty()) return;
    if (count >= half.ahead.size()) {
        half.ahead.clear();
        half.spans.clear();
        return;
    }
    half.ahead.erase(half.ahead.begin(), half.ahead.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<Span> kept;
    for (Span span : half.spans) {
        if (span.end <= count) continue;
        span.begin = span.begin > count ? span.begin - count : 0;
        span.end -= count;
        kept.push_back(span);
    }
    half.spans = std::move(kept);
}

void DnsTcpStreams::forgetIdle(MonotonicTime now) {
    while (!connections_.empty() && connections_.front().lastSeen + idleLifetime <= now) {
        forget(connections_.begin());
    }
}

void DnsTcpStreams::forget(Connections::iterator connection) {
    if (const auto held = userConnections_.find(connection->user);
        held != userConnections_.end() && --held->second == 0) {
        userConnections_.erase(held);
    }
    index_.erase(connection->key);
    connections_.erase(connection);
}

}  // namespace corvagate::platform
