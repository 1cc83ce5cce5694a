#include "platform/netfilter/DnsTcpStreams.hpp"

#include <algorithm>
#include <utility>

namespace corvagate::platform {

namespace {

constexpr std::uint8_t finFlag = 0x01;
constexpr std::uint8_t synFlag = 0x02;
constexpr std::uint8_t rstFlag = 0x04;

// How far `sequence` lies past `next`, negative when before it (sequence numbers wrap).
std::int64_t distance(std::uint32_t sequence, std::uint32_t next) { return static_cast<std::int32_t>(sequence - next); }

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

}  // namespace

DnsTcpStreams::DnsTcpStreams(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void DnsTcpStreams::take(const PacketHeaders& segment, MonotonicTime now, const MessageHandler& message) {
    while (!streams_.empty() && streams_.front().lastSeen + idleLifetime <= now) forget(streams_.begin());
    const bool synchronises = (segment.tcpFlags & synFlag) != 0;
    const std::uint32_t dataStart = segment.sequenceNumber + (synchronises ? 1u : 0u);
    std::string key = directionKey(segment);
    std::list<Stream>::iterator stream;
    if (const auto found = index_.find(key); found != index_.end()) {
        stream = found->second;
        streams_.splice(streams_.end(), streams_, stream);
        stream->lastSeen = now;
        if (synchronises) {  // the same ports again: a new connection
            stream->next = dataStart;
            stream->unread.clear();
            stream->ahead.clear();
        }
    } else {
        if ((segment.tcpFlags & rstFlag) != 0 || (!synchronises && segment.payload.empty())) return;
        if (streams_.size() >= capacity_) forget(streams_.begin());
        streams_.push_back(Stream{key, dataStart, {}, {}, now});
        stream = std::prev(streams_.end());
        index_.emplace(std::move(key), stream);
    }
    append(*stream, dataStart, segment.payload, message);
    // A FIN ahead of a gap ends nothing yet: the stream stays until the gap fills or it is idle.
    if ((segment.tcpFlags & rstFlag) != 0 || ((segment.tcpFlags & finFlag) != 0 && stream->ahead.empty())) {
        forget(stream);
    }
}

void DnsTcpStreams::append(Stream& stream, std::uint32_t sequence, std::span<const std::uint8_t> bytes,
                           const MessageHandler& message) {
    if (bytes.empty()) return;
    const std::int64_t offset = distance(sequence, stream.next);
    if (offset > 0) {
        const std::size_t reach = stream.unread.size() + static_cast<std::size_t>(offset) + bytes.size();
        if (reach <= maxFramedMessage && stream.ahead.size() < maxSegmentsAhead) {
            stream.ahead.push_back(Ahead{sequence, {bytes.begin(), bytes.end()}});
        }
        return;
    }
    const auto known = static_cast<std::size_t>(-offset);
    if (known >= bytes.size()) return;  // all of it came before
    consume(stream, bytes.subspan(known), message);
    // What waited beyond the gap may follow now.
    for (auto waiting = stream.ahead.begin(); waiting != stream.ahead.end();) {
        if (distance(waiting->sequence, stream.next) > 0) {
            ++waiting;
            continue;
        }
        const Ahead taken = std::move(*waiting);
        stream.ahead.erase(waiting);
        const auto repeated = static_cast<std::size_t>(-distance(taken.sequence, stream.next));
        if (repeated < taken.bytes.size()) {
            consume(stream, std::span<const std::uint8_t>(taken.bytes).subspan(repeated), message);
        }
        waiting = stream.ahead.begin();
    }
}

void DnsTcpStreams::consume(Stream& stream, std::span<const std::uint8_t> bytes, const MessageHandler& message) {
    stream.next += static_cast<std::uint32_t>(bytes.size());
    if (stream.unread.empty()) {
        const std::size_t used = handOn(bytes, message);
        stream.unread.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
        return;
    }
    stream.unread.insert(stream.unread.end(), bytes.begin(), bytes.end());
    const std::size_t used = handOn(stream.unread, message);
    stream.unread.erase(stream.unread.begin(), stream.unread.begin() + static_cast<std::ptrdiff_t>(used));
}

void DnsTcpStreams::forget(std::list<Stream>::iterator stream) {
    index_.erase(stream->key);
    streams_.erase(stream);
}

}  // namespace corvagate::platform
