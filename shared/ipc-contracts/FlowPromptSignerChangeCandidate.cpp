/*
 * Converts a signer-change candidate to and from a JSON object and hashes it. All three fields are
 * required on reading, so encode writes them unconditionally, and its key names must stay
 * identical to those in decode.
 */
#include "ipc-contracts/FlowPromptSignerChangeCandidate.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowPromptSignerChangeCandidate>::encode(const FlowPromptSignerChangeCandidate& value) {
    Json object = Json::object();
    object["existingRuleID"] = toJson(value.existingRuleID);
    object["existingRuleName"] = toJson(value.existingRuleName);
    object["previousSigner"] = toJson(value.previousSigner);
    return object;
}

FlowPromptSignerChangeCandidate JsonCoder<FlowPromptSignerChangeCandidate>::decode(const JsonIn& in) {
    FlowPromptSignerChangeCandidate value;
    value.existingRuleID = in.get<Uuid>("existingRuleID");
    value.existingRuleName = in.get<Text>("existingRuleName");
    value.previousSigner = in.get<Text>("previousSigner");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::FlowPromptSignerChangeCandidate>::operator()(
    const corvagate::FlowPromptSignerChangeCandidate& value) const {
    // Mixes in the rule's name and signer as well as its id, because equality compares all three:
    // two candidates for one rule with different signers are distinct.
    corvagate::Hasher hasher;
    hasher.combine(value.existingRuleID);
    hasher.combine(value.existingRuleName);
    hasher.combine(value.previousSigner);
    return hasher.value();
}
