#pragma once

// The prompt envelopes travel once per prompt each way, on the path a waiting flow's verdict takes,
// so they are written straight to text and read straight from the parser's events, by the types'
// field lists, without the generic document in between.

#include <optional>
#include <string>
#include <string_view>

#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"

namespace corvagate::PromptEnvelopeCodec {

// The bytes of writeJsonCompact(toJson(envelope)); throws JsonWriteError where that does.
std::string encodeCompact(const CorvaGatePromptBridgeRequestEnvelope& envelope);
std::string encodeCompact(const CorvaGatePromptBridgeResponseEnvelope& envelope);

// The envelope when the text is a document the generic reading accepts as it stands; nothing for
// anything else (a refusal, a repeated key, a whole number written with a fraction, ...), which
// decodeJson then hands to decodeJsonDocument so that it decides and names the failing key path.
std::optional<CorvaGatePromptBridgeRequestEnvelope> readRequestDirectly(std::string_view text);
std::optional<CorvaGatePromptBridgeResponseEnvelope> readResponseDirectly(std::string_view text);

}  // namespace corvagate::PromptEnvelopeCodec
