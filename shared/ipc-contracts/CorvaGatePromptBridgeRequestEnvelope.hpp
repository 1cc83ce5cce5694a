#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"

namespace corvagate {

// What a client sends: the body of a bridge request file and of a loopback request frame. Written
// compact; both keys are required on reading.
struct CorvaGatePromptBridgeRequestEnvelope {
    FlowPromptRequest request{};
    Timestamp createdAt{};  // stamped by the client when it builds the envelope

    friend bool operator==(const CorvaGatePromptBridgeRequestEnvelope&,
                           const CorvaGatePromptBridgeRequestEnvelope&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("request", &CorvaGatePromptBridgeRequestEnvelope::request),
            field("createdAt", &CorvaGatePromptBridgeRequestEnvelope::createdAt),
        };
    }
};

// Written and read on every prompt, straight between the value and the text (PromptEnvelopeCodec),
// with the bytes, values and errors of the generic writer and reader.
template <>
struct JsonTextEncoder<CorvaGatePromptBridgeRequestEnvelope> {
    static std::string encodeCompact(const CorvaGatePromptBridgeRequestEnvelope& envelope);
};
template <>
struct JsonTextDecoder<CorvaGatePromptBridgeRequestEnvelope> {
    static CorvaGatePromptBridgeRequestEnvelope decode(std::string_view text);
};

}  // namespace corvagate
