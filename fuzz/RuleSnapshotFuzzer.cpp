#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"

#include "DocumentFuzzing.hpp"
#include "RuleEvaluationFuzzing.hpp"

using namespace corvagate;

// The filter reads this document from a directory the desktop user can write, then compiles it and
// decides every flow with it. It reads it straight from the text; the generic reading must come to
// the same value or the same error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzzing::textOf(data, size);
    fuzzing::checkReadersAgree<RuleSnapshotEnvelope>(text);
    const auto snapshot = fuzzing::decoded<RuleSnapshotEnvelope>(text);
    if (CorvaGateFilterVendorConfiguration::decodedRuleSnapshot(text).has_value() != snapshot.has_value()) {
        fuzzing::fail("the vendor configuration reads a rule snapshot differently", std::string(text));
    }
    if (!snapshot) return 0;
    fuzzing::checkRoundTrip(*snapshot);
    fuzzing::checkEnginesAgree(fuzzing::sampleFlow(), snapshot->rules);
    return 0;
}
