/*
 * Builds length-prefixed frames and puts them together again from pieces of any size. The decoder
 * fills its header, then its payload, and moves once from incomplete to complete or overCap; there
 * is no reset, so each frame needs a new decoder.
 */
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"

#include <algorithm>

namespace corvagate {

std::string encodeLoopbackFrame(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(loopbackFrameHeaderLength + payload.size());
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((length >> shift) & 0xFFu));
    frame.append(payload);
    return frame;
}

std::size_t LoopbackFrameDecoder::missingByteCount() const {
    if (state_ != State::incomplete) return 0;
    if (!hasHeader()) return loopbackFrameHeaderLength - header_.size();
    return length_ - payload_.size();
}

std::size_t LoopbackFrameDecoder::feed(std::string_view bytes) {
    std::size_t taken = 0;
    if (state_ == State::incomplete && !hasHeader()) {
        taken = std::min(bytes.size(), loopbackFrameHeaderLength - header_.size());
        header_.append(bytes.substr(0, taken));
        if (!hasHeader()) return taken;
        length_ = 0;
        // The cast keeps bytes of 0x80 and above from being sign-extended over the higher bits.
        // Header bytes 0, 0, 1, 2 give 258.
        for (const char byte : header_) length_ = (length_ << 8) | static_cast<unsigned char>(byte);
        if (length_ > loopbackFrameLengthCap) {
            state_ = State::overCap;
            return taken;
        }
        payload_.reserve(length_);
    }
    if (state_ != State::incomplete) return taken;
    // With an announced length of 0 this takes nothing and the frame completes at once.
    const std::size_t body = std::min(bytes.size() - taken, missingByteCount());
    payload_.append(bytes.substr(taken, body));
    taken += body;
    if (payload_.size() == length_) state_ = State::complete;
    return taken;
}

}  // namespace corvagate
