/*
 * Checks the loopback framing, a 4-byte length followed by the payload, from the encoder's side
 * and the decoder's. One short frame is cut up in different ways and fed to a fresh decoder, whose
 * state, consumed bytes and missing bytes must match the table. Lengths at and just over the cap
 * are covered as well.
 */
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvagate {
namespace {

using State = LoopbackFrameDecoder::State;

TEST(CorvaGateLoopbackFrame, LengthGoesFirstInBigEndianOrder) {
    const std::string payload(300, 'x');
    // 300 is 0x012C. The explicit count of 4 is needed because the header contains zero bytes,
    // which would otherwise end the literal early.
    EXPECT_EQ(encodeLoopbackFrame(payload), std::string("\x00\x00\x01\x2C", 4) + payload);
    EXPECT_EQ(encodeLoopbackFrame(""), std::string(4, '\0'));
}

TEST(CorvaGateLoopbackFrame, DecodesFramesHoweverTheyAreSplit) {
    const std::string frame = encodeLoopbackFrame("{\"a\":1}");
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        State state;
        std::string payload;
        std::size_t missing;
    };
    // The payload has 7 bytes, so the frame has 11; after the first 6 of them, 5 are missing. The
    // header 00 40 00 00 announces 4194304 bytes, which is still accepted; one more is refused.
    const std::vector<Case> cases = {
        {"whole", {frame}, State::complete, "{\"a\":1}", 0},
        {"byte by byte",
         [&] {
             std::vector<std::string> bytes;
             for (const char byte : frame) bytes.emplace_back(1, byte);
             return bytes;
         }(),
         State::complete, "{\"a\":1}", 0},
        {"split inside the header", {frame.substr(0, 2), frame.substr(2)}, State::complete, "{\"a\":1}", 0},
        {"trailing bytes are left alone", {frame + "junk"}, State::complete, "{\"a\":1}", 0},
        {"length 0", {std::string(4, '\0')}, State::complete, "", 0},
        {"truncated header", {std::string("\0\0", 2)}, State::incomplete, "", 2},
        {"truncated body", {frame.substr(0, 6)}, State::incomplete, "", 5},
        {"at the cap", {std::string("\x00\x40\x00\x00", 4)}, State::incomplete, "", 4u * 1024u * 1024u},
        {"over the cap", {std::string("\x00\x40\x00\x01", 4) + "x"}, State::overCap, "", 0},
        {"largest length", {std::string("\xFF\xFF\xFF\xFF", 4)}, State::overCap, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackFrameDecoder decoder;
        std::size_t taken = 0;
        for (const auto& piece : c.pieces) taken += decoder.feed(piece);
        EXPECT_EQ(decoder.state(), c.state);
        EXPECT_EQ(decoder.missingByteCount(), c.missing);
        if (c.state == State::complete) {
            // Trailing bytes are not counted: of the 15 bytes in the "junk" row the decoder takes
            // 11.
            EXPECT_EQ(taken, 4 + c.payload.size());
            EXPECT_EQ(decoder.takePayload(), c.payload);
        }
        if (c.state == State::overCap) {
            EXPECT_EQ(taken, 4u);  // nothing past the refused header
            EXPECT_GT(decoder.announcedLength(), loopbackFrameLengthCap);
        }
    }
}

}  // namespace
}  // namespace corvagate
