/*
 * Feeds the input after its first byte to one LoopbackFrameDecoder until the frame is complete,
 * refused or out of bytes. A complete payload must encode back to the bytes received; it is then
 * read as both envelope types, since nothing in the input says which side sent it.
 */
#include <algorithm>
#include <string>

#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"

#include "DocumentFuzzing.hpp"

using namespace corvagate;

// The bytes a loopback peer sends, delivered in reads of the size the first byte chooses: the
// decoder takes exactly one frame, refuses one over the cap, and the payload is then read as an
// envelope (the listener reads requests, the filter responses).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 16 bytes: a first byte of 0 gives 1, and 37 gives 37 % 16 + 1 = 6. It is never 0,
    // so each piece in the loop holds at least one byte.
    const std::size_t chunk = std::size_t{data[0]} % 16 + 1;
    const std::string_view stream = fuzzing::textOf(data + 1, size - 1);

    LoopbackFrameDecoder decoder;
    std::size_t taken = 0;
    while (taken < stream.size() && decoder.state() == LoopbackFrameDecoder::State::incomplete) {
        const std::string_view piece = stream.substr(taken, chunk);
        const std::size_t used = decoder.feed(piece);
        if (used > piece.size()) fuzzing::fail("the decoder took more bytes than it was given", std::string(stream));
        // Without progress the same piece would be fed forever.
        if (used == 0 && decoder.state() == LoopbackFrameDecoder::State::incomplete) {
            fuzzing::fail("an incomplete frame took no bytes", std::string(stream));
        }
        taken += used;
    }
    if (decoder.state() == LoopbackFrameDecoder::State::overCap) {
        if (decoder.announcedLength() <= loopbackFrameLengthCap)
            fuzzing::fail("a frame within the cap was refused", "");
        return 0;
    }
    // The stream ended inside the frame, so there is no payload to take.
    if (decoder.state() != LoopbackFrameDecoder::State::complete) return 0;
    // When the frame used up the stream, this feeds an empty view, which substr allows at the very
    // end.
    if (decoder.feed(stream.substr(taken)) != 0) fuzzing::fail("a complete frame took more bytes", "");
    const std::string payload = decoder.takePayload();
    if (payload.size() != decoder.announcedLength() ||
        encodeLoopbackFrame(payload) != stream.substr(0, loopbackFrameHeaderLength + payload.size())) {
        fuzzing::fail("the frame read is not the frame sent", std::string(stream));
    }
    fuzzing::checkReadersAgree<CorvaGatePromptBridgeRequestEnvelope>(payload);
    fuzzing::checkReadersAgree<CorvaGatePromptBridgeResponseEnvelope>(payload);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    fuzzing::fuzzDocument<CorvaGatePromptBridgeRequestEnvelope>(bytes, payload.size());
    fuzzing::fuzzDocument<CorvaGatePromptBridgeResponseEnvelope>(bytes, payload.size());
    return 0;
}
