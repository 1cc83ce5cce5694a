#include "core-models/Rule.hpp"
#include "rules/rule-dsl/RuleDSLValidator.hpp"
#include "rules/rule-dsl/RuleParser.hpp"

#include "DocumentFuzzing.hpp"

using namespace corvagate;

// A rule written by hand (document form) and a stored rule (its own JSON form) both go through the
// validator; neither may fail other than with the parser's and the reader's errors.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzzing::textOf(data, size);
    try {
        (void)RuleDSLValidator::validate(RuleParser::parse(text));
    } catch (const JsonReadError&) {
    } catch (const RuleParsingError&) {
    }
    if (auto rule = fuzzing::decoded<Rule>(text)) {
        (void)RuleDSLValidator::validate(*rule);
        fuzzing::checkRoundTrip(*rule);
    }
    return 0;
}
