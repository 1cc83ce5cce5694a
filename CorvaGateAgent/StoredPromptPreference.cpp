#include "CorvaGateAgent/StoredPromptPreference.hpp"

namespace corvagate {

StoredPromptPreference StoredPromptPreference::make(AgentPromptDecisionPreset preset,
                                                    const FlowPromptRuleSelection& selection) {
    return StoredPromptPreference{preset,
                                  selection.includeExactProcess,
                                  selection.includeAncestorApp,
                                  selection.includeProcessTag,
                                  selection.hostMatchMode,
                                  selection.hostPatternOverride,
                                  selection.includePortExact,
                                  selection.includeProtocol};
}

Json JsonCoder<StoredPromptPreference>::encode(const StoredPromptPreference& value) {
    Json object = Json::object();
    object["preset"] = toJson(value.preset);
    object["includeExactProcess"] = toJson(value.includeExactProcess);
    object["includeAncestorApp"] = toJson(value.includeAncestorApp);
    object["includeProcessTag"] = toJson(value.includeProcessTag);
    object["hostMatchMode"] = toJson(value.hostMatchMode);
    putOptional(object, "hostPatternOverride", value.hostPatternOverride);
    object["includePortExact"] = toJson(value.includePortExact);
    object["includeProtocol"] = toJson(value.includeProtocol);
    return object;
}

StoredPromptPreference JsonCoder<StoredPromptPreference>::decode(const JsonIn& in) {
    StoredPromptPreference value;
    value.preset = in.get<AgentPromptDecisionPreset>("preset");
    value.includeExactProcess = in.get<bool>("includeExactProcess");
    value.includeAncestorApp = in.get<bool>("includeAncestorApp");
    value.includeProcessTag = in.get<bool>("includeProcessTag");
    value.hostMatchMode = in.get<FlowPromptHostMatchMode>("hostMatchMode");
    value.hostPatternOverride = in.get<std::optional<Text>>("hostPatternOverride");
    value.includePortExact = in.get<bool>("includePortExact");
    value.includeProtocol = in.get<bool>("includeProtocol");
    return value;
}

}  // namespace corvagate
