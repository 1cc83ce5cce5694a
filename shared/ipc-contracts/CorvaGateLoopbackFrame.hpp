#pragma once

// The frame both ends of the prompt loopback connection speak: the payload's length as 4 bytes,
// big-endian, then the payload (UTF-8 JSON). One frame each way per connection. Frames longer than
// `loopbackFrameLengthCap` are refused on both sides.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvagate {

inline constexpr std::size_t loopbackFrameHeaderLength = 4;
inline constexpr std::size_t loopbackFrameLengthCap = 4u * 1024u * 1024u;

// The frame of a payload no longer than the cap (callers check; a longer one cannot be sent).
std::string encodeLoopbackFrame(std::string_view payload);

// Takes a frame in pieces as reads deliver them.
class LoopbackFrameDecoder {
public:
    enum class State { incomplete, complete, overCap };

    // Consumes bytes up to the end of the frame and returns how many it took; bytes after a complete
    // frame, and every byte once the length is over the cap, are left alone.
    std::size_t feed(std::string_view bytes);

    State state() const { return state_; }
    // The length the header announces, once the header is in.
    std::uint32_t announcedLength() const { return length_; }
    bool hasHeader() const { return header_.size() == loopbackFrameHeaderLength; }
    // How many more bytes the frame needs (at least 1 while incomplete, 0 otherwise).
    std::size_t missingByteCount() const;
    // The payload of a complete frame.
    std::string takePayload() { return std::move(payload_); }

private:
    State state_ = State::incomplete;
    std::string header_;
    std::uint32_t length_ = 0;
    std::string payload_;
};

}  // namespace corvagate
