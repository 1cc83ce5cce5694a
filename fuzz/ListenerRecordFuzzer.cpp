/*
 * Reads the input as a prompt listener record and checks that an accepted one round-trips.
 */
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"

#include "DocumentFuzzing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvagate::fuzzing::fuzzDocument<corvagate::CorvaGatePromptListenerRecord>(data, size);
    return 0;
}
