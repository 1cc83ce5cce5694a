/*
 * Turns a prompt-answer selection into a JSON object, rebuilds one from such an object, and hashes
 * one. The functions name the fields by hand in the same order, so a new switch must be added to
 * each: decode demands keys that only encode writes, and a key missing from encode would make
 * freshly written selections unreadable.
 */
#include "ipc-contracts/FlowPromptRuleSelection.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowPromptRuleSelection>::encode(const FlowPromptRuleSelection& value) {
    Json object = Json::object();
    object["includeExactProcess"] = toJson(value.includeExactProcess);
    object["includeSigner"] = toJson(value.includeSigner);
    object["includeAncestorApp"] = toJson(value.includeAncestorApp);
    object["includeProcessTag"] = toJson(value.includeProcessTag);
    object["hostMatchMode"] = toJson(value.hostMatchMode);
    // Written apart from the plain assignments because an absent override leaves its key out,
    // while an empty text is still written as a value.
    putOptional(object, "hostPatternOverride", value.hostPatternOverride);
    object["includePortExact"] = toJson(value.includePortExact);
    object["includeProtocol"] = toJson(value.includeProtocol);
    return object;
}

FlowPromptRuleSelection JsonCoder<FlowPromptRuleSelection>::decode(const JsonIn& in) {
    FlowPromptRuleSelection value;
    value.includeExactProcess = in.get<bool>("includeExactProcess");
    value.includeSigner = in.get<bool>("includeSigner");
    value.includeAncestorApp = in.get<bool>("includeAncestorApp");
    value.includeProcessTag = in.get<bool>("includeProcessTag");
    value.hostMatchMode = in.get<FlowPromptHostMatchMode>("hostMatchMode");
    // Asking for an optional is what lets this key be missing; the plain gets around it fail
    // without theirs.
    value.hostPatternOverride = in.get<std::optional<Text>>("hostPatternOverride");
    value.includePortExact = in.get<bool>("includePortExact");
    value.includeProtocol = in.get<bool>("includeProtocol");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::FlowPromptRuleSelection>::operator()(
    const corvagate::FlowPromptRuleSelection& value) const {
    // Covers the same fields the defaulted equality compares, so equal selections get equal
    // hashes.
    corvagate::Hasher hasher;
    hasher.combine(value.includeExactProcess);
    hasher.combine(value.includeSigner);
    hasher.combine(value.includeAncestorApp);
    hasher.combine(value.includeProcessTag);
    hasher.combine(value.hostMatchMode);
    hasher.combine(value.hostPatternOverride);
    hasher.combine(value.includePortExact);
    hasher.combine(value.includeProtocol);
    return hasher.value();
}
