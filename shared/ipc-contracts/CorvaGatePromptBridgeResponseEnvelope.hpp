#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClientError.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"

namespace corvagate {

// The outcome of one prompt exchange: the agent's answer, or why there is none.
using CorvaGatePromptResult = std::variant<FlowPromptResponse, CorvaGatePromptAgentClientError>;

// What the agent answers: the body of a bridge response file and of a loopback response frame.
// Absent optionals are left out when writing; missing or null reads as absent.
struct CorvaGatePromptBridgeResponseEnvelope {
    Uuid promptID{};
    std::optional<FlowPromptResponse> response{};
    std::optional<Text> errorMessage{};
    Timestamp createdAt{};

    // An error message wins even beside a response (remoteFailure); else the response; else
    // missingResponse. The prompt identifier and the date are not looked at.
    CorvaGatePromptResult result() const;

    friend bool operator==(const CorvaGatePromptBridgeResponseEnvelope&,
                           const CorvaGatePromptBridgeResponseEnvelope&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("promptID", &CorvaGatePromptBridgeResponseEnvelope::promptID),
            field("response", &CorvaGatePromptBridgeResponseEnvelope::response),
            field("errorMessage", &CorvaGatePromptBridgeResponseEnvelope::errorMessage),
            field("createdAt", &CorvaGatePromptBridgeResponseEnvelope::createdAt),
        };
    }
};

// Written and read on every prompt, straight between the value and the text (PromptEnvelopeCodec),
// with the bytes, values and errors of the generic writer and reader.
template <>
struct JsonTextEncoder<CorvaGatePromptBridgeResponseEnvelope> {
    static std::string encodeCompact(const CorvaGatePromptBridgeResponseEnvelope& envelope);
};
template <>
struct JsonTextDecoder<CorvaGatePromptBridgeResponseEnvelope> {
    static CorvaGatePromptBridgeResponseEnvelope decode(std::string_view text);
};

}  // namespace corvagate
