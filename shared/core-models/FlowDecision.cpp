#include "core-models/FlowDecision.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowDecision>::encode(const FlowDecision& value) {
    Json object = Json::object();
    object["action"] = toJson(value.action);
    object["reasonCode"] = toJson(value.reasonCode);
    putOptional(object, "matchedRuleID", value.matchedRuleID);
    putOptional(object, "promptID", value.promptID);
    object["latencyMs"] = toJson(value.latencyMs);
    return object;
}

FlowDecision JsonCoder<FlowDecision>::decode(const JsonIn& in) {
    FlowDecision value;
    value.action = in.get<FlowDecisionAction>("action");
    value.reasonCode = in.get<Text>("reasonCode");
    value.matchedRuleID = in.get<std::optional<Uuid>>("matchedRuleID");
    value.promptID = in.get<std::optional<Uuid>>("promptID");
    value.latencyMs = in.get<double>("latencyMs");
    return value;
}

namespace FlowDecisionShadowing {

bool shouldShadowPromptDrop(const FlowDecision& decision) {
    if (decision.action != FlowDecisionAction::drop) return false;
    if (hasPrefix(decision.reasonCode.view(), "prompt_resolved_drop_")) return true;
    return hasPrefix(decision.reasonCode.view(), "prompt_agent_");
}

}  // namespace FlowDecisionShadowing

}  // namespace corvagate

std::size_t std::hash<corvagate::FlowDecision>::operator()(const corvagate::FlowDecision& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.action);
    hasher.combine(value.reasonCode);
    hasher.combine(value.matchedRuleID);
    hasher.combine(value.promptID);
    hasher.combine(value.latencyMs);
    return hasher.value();
}
