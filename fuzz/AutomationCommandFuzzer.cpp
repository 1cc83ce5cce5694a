/*
 * Hands each fuzzer input to the shared document check for the automation command.
 */
#include "ipc-contracts/PromptAgentAutomationCommand.hpp"

#include "DocumentFuzzing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvagate::fuzzing::fuzzDocument<corvagate::PromptAgentAutomationCommand>(data, size);
    return 0;
}
