/*
 * Converts a prompt request to and from JSON and hashes it over the same three members that its
 * equality compares, so equal requests hash alike.
 */
#include "ipc-contracts/FlowPromptRequest.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowPromptRequest>::encode(const FlowPromptRequest& value) {
    Json object = Json::object();
    // These keys must match the ones decode reads; renaming one on a single side breaks the round
    // trip.
    object["id"] = toJson(value.id);
    object["context"] = toJson(value.context);
    putOptional(object, "suggestedRule", value.suggestedRule);
    return object;
}

FlowPromptRequest JsonCoder<FlowPromptRequest>::decode(const JsonIn& in) {
    FlowPromptRequest value;
    value.id = in.get<Uuid>("id");
    value.context = in.get<FlowContext>("context");
    value.suggestedRule = in.get<std::optional<Rule>>("suggestedRule");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::FlowPromptRequest>::operator()(const corvagate::FlowPromptRequest& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.id);
    hasher.combine(value.context);
    hasher.combine(value.suggestedRule);
    return hasher.value();
}
