#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"

#include "DocumentFuzzing.hpp"

// Requests are read by the agent, responses by the filter; either side may be any local process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvagate::fuzzing::fuzzDocument<corvagate::CorvaGatePromptBridgeRequestEnvelope>(data, size);
    corvagate::fuzzing::fuzzDocument<corvagate::CorvaGatePromptBridgeResponseEnvelope>(data, size);
    return 0;
}
