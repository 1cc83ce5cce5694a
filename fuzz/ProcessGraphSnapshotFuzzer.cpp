/*
 * Reads the input as a process graph envelope and checks that it round-trips.
 */
#include "process-graph/ProcessGraphSnapshot.hpp"

#include "DocumentFuzzing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvagate::fuzzing::fuzzDocument<corvagate::ProcessGraphSnapshotEnvelope>(data, size);
    return 0;
}
