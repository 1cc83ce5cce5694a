/*
 * Decides one FlowContext read from the input in each UnknownTrafficMode, against rules built once
 * and kept across inputs, after checking that the context survives writing and reading.
 */
#include "core-models/FlowContext.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"

#include "DocumentFuzzing.hpp"
#include "RuleEvaluationFuzzing.hpp"

using namespace corvagate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto context = fuzzing::decoded<FlowContext>(fuzzing::textOf(data, size));
    if (!context) return 0;
    fuzzing::checkRoundTrip(*context);
    static const std::vector<Rule> rules = BootstrapRuleCatalog::developerBootstrapRules();
    fuzzing::checkEnginesAgree(*context, rules);
    return 0;
}
