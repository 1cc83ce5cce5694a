#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

CorvaGatePromptResult CorvaGatePromptBridgeResponseEnvelope::result() const {
    if (errorMessage) return CorvaGatePromptAgentClientError::remoteFailure(*errorMessage);
    if (response) return *response;
    return CorvaGatePromptAgentClientError::missingResponse();
}

Json JsonCoder<CorvaGatePromptBridgeResponseEnvelope>::encode(const CorvaGatePromptBridgeResponseEnvelope& value) {
    Json object = Json::object();
    object["promptID"] = toJson(value.promptID);
    putOptional(object, "response", value.response);
    putOptional(object, "errorMessage", value.errorMessage);
    object["createdAt"] = toJson(value.createdAt);
    return object;
}

CorvaGatePromptBridgeResponseEnvelope JsonCoder<CorvaGatePromptBridgeResponseEnvelope>::decode(const JsonIn& in) {
    CorvaGatePromptBridgeResponseEnvelope value;
    value.promptID = in.get<Uuid>("promptID");
    value.response = in.get<std::optional<FlowPromptResponse>>("response");
    value.errorMessage = in.get<std::optional<Text>>("errorMessage");
    value.createdAt = in.get<Timestamp>("createdAt");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::CorvaGatePromptBridgeResponseEnvelope>::operator()(
    const corvagate::CorvaGatePromptBridgeResponseEnvelope& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.promptID);
    hasher.combine(value.response);
    hasher.combine(value.errorMessage);
    hasher.combineRaw(static_cast<std::size_t>(value.createdAt.time_since_epoch().count()));
    return hasher.value();
}
