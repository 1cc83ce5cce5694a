/*
 * Converts a request envelope to and from a Json object and hashes it for unordered containers.
 */
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<CorvaGatePromptBridgeRequestEnvelope>::encode(const CorvaGatePromptBridgeRequestEnvelope& value) {
    // These keys must match the ones decode asks for, or an envelope written here would not read
    // back.
    Json object = Json::object();
    object["request"] = toJson(value.request);
    object["createdAt"] = toJson(value.createdAt);
    return object;
}

CorvaGatePromptBridgeRequestEnvelope JsonCoder<CorvaGatePromptBridgeRequestEnvelope>::decode(const JsonIn& in) {
    CorvaGatePromptBridgeRequestEnvelope value;
    value.request = in.get<FlowPromptRequest>("request");
    value.createdAt = in.get<Timestamp>("createdAt");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::CorvaGatePromptBridgeRequestEnvelope>::operator()(
    const corvagate::CorvaGatePromptBridgeRequestEnvelope& value) const {
    // Mixes in the same two members that equality compares; the creation time enters as its raw
    // tick count.
    corvagate::Hasher hasher;
    hasher.combine(value.request);
    hasher.combineRaw(static_cast<std::size_t>(value.createdAt.time_since_epoch().count()));
    return hasher.value();
}
