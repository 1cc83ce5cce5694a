/*
 * Converts a prompt answer to and from JSON and hashes it. Encoding, decoding and hashing each
 * list the same six members by hand, so a member added to the struct must be added to the first
 * two to survive the round trip.
 */
#include "ipc-contracts/FlowPromptResponse.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowPromptResponse>::encode(const FlowPromptResponse& value) {
    Json object = Json::object();
    object["promptID"] = toJson(value.promptID);
    object["action"] = toJson(value.action);
    object["scope"] = toJson(value.scope);
    object["persist"] = toJson(value.persist);
    putOptional(object, "ruleSelection", value.ruleSelection);
    putOptional(object, "suggestedRule", value.suggestedRule);
    return object;
}

FlowPromptResponse JsonCoder<FlowPromptResponse>::decode(const JsonIn& in) {
    FlowPromptResponse value;
    value.promptID = in.get<Uuid>("promptID");
    value.action = in.get<RuleAction>("action");
    value.scope = in.get<RuleScope>("scope");
    value.persist = in.get<bool>("persist");
    // An answer may carry a selection, a rule, both or neither. When both are present,
    // FlowPromptResolution uses the rule and ignores the selection.
    value.ruleSelection = in.get<std::optional<FlowPromptRuleSelection>>("ruleSelection");
    value.suggestedRule = in.get<std::optional<Rule>>("suggestedRule");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::FlowPromptResponse>::operator()(const corvagate::FlowPromptResponse& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.promptID);
    hasher.combine(value.action);
    hasher.combine(value.scope);
    hasher.combine(value.persist);
    hasher.combine(value.ruleSelection);
    hasher.combine(value.suggestedRule);
    return hasher.value();
}
