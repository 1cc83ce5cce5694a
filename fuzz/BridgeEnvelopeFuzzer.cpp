#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"

#include "DocumentFuzzing.hpp"

// Requests are read by the agent, responses by the filter; either side may be any local process.
// Both are read and written straight from and to the text; the generic reading and writing must
// come to the same values, errors and bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = corvagate::fuzzing::textOf(data, size);
    corvagate::fuzzing::checkReadersAgree<corvagate::CorvaGatePromptBridgeRequestEnvelope>(text);
    corvagate::fuzzing::checkReadersAgree<corvagate::CorvaGatePromptBridgeResponseEnvelope>(text);
    corvagate::fuzzing::fuzzDocument<corvagate::CorvaGatePromptBridgeRequestEnvelope>(data, size);
    corvagate::fuzzing::fuzzDocument<corvagate::CorvaGatePromptBridgeResponseEnvelope>(data, size);
    return 0;
}
