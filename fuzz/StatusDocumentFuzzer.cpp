/*
 * Reads the input as an agent status snapshot and checks that it round-trips.
 */
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"

#include "DocumentFuzzing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvagate::fuzzing::fuzzDocument<corvagate::PromptAgentStatusSnapshot>(data, size);
    return 0;
}
