#pragma once

#include <cstddef>
#include <functional>

#include "foundation/Dates.hpp"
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
};

template <>
struct JsonCoder<CorvaGatePromptBridgeRequestEnvelope> {
    static Json encode(const CorvaGatePromptBridgeRequestEnvelope& value);
    static CorvaGatePromptBridgeRequestEnvelope decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::CorvaGatePromptBridgeRequestEnvelope> {
    std::size_t operator()(const corvagate::CorvaGatePromptBridgeRequestEnvelope& value) const;
};
