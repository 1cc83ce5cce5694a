/*
 * Converts an automation command to and from a JSON object and hashes it. Reading demands the
 * prompt id, the preset and the creation time, so a command lacking one fails as a whole instead
 * of falling back to the struct's default preset.
 */
#include "ipc-contracts/PromptAgentAutomationCommand.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<PromptAgentAutomationCommand>::encode(const PromptAgentAutomationCommand& value) {
    Json object = Json::object();
    object["promptID"] = toJson(value.promptID);
    object["preset"] = toJson(value.preset);
    object["createdAt"] = toJson(value.createdAt);
    return object;
}

PromptAgentAutomationCommand JsonCoder<PromptAgentAutomationCommand>::decode(const JsonIn& in) {
    PromptAgentAutomationCommand value;
    value.promptID = in.get<Uuid>("promptID");
    value.preset = in.get<FlowPromptAutomationPreset>("preset");
    value.createdAt = in.get<Timestamp>("createdAt");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::PromptAgentAutomationCommand>::operator()(
    const corvagate::PromptAgentAutomationCommand& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.promptID);
    hasher.combine(value.preset);
    // The time enters as its tick count since the clock's epoch; a negative count wraps on the
    // cast, which is well defined and still gives equal times equal hashes.
    hasher.combineRaw(static_cast<std::size_t>(value.createdAt.time_since_epoch().count()));
    return hasher.value();
}
