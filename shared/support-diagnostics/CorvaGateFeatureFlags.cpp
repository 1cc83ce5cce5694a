#include "support-diagnostics/CorvaGateFeatureFlags.hpp"

#include <map>
#include <string>

#include "foundation/Hashing.hpp"

namespace corvagate {

namespace {

using Environment = std::map<std::string, std::string>;

const std::string* lookup(const Environment& environment, const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
}

bool isExactlyOne(const Environment& environment, const char* name) {
    const std::string* value = lookup(environment, name);
    return value != nullptr && canonicallyEqual(*value, "1");
}

}  // namespace

CorvaGateFeatureFlags CorvaGateFeatureFlags::resolve(const platform::ProcessInformation& processInfo) {
    const Environment& environment = processInfo.environment();
    CorvaGateFeatureFlags flags;

    flags.automationBridgeEnabled = isExactlyOne(environment, "CORVAGATE_AUTOMATION_BRIDGE");

    if (const std::string* response = lookup(environment, "CORVAGATE_AGENT_AUTOMATION_RESPONSE")) {
        // The value travels on into the filter's configuration, so it must be valid text.
        std::string trimmed = trimWhitespaceAndNewlines(repairUtf8(*response));
        if (!trimmed.empty()) flags.automationPromptResponseRawValue = Text(std::move(trimmed));
    }

    flags.shadowPromptDropEnabled = true;
    if (const std::string* shadow = lookup(environment, "CORVAGATE_SHADOW_PROMPT_DROP")) {
        const std::string normalized = lowercased(trimWhitespaceAndNewlines(*shadow));
        if (normalized == "0" || normalized == "false" || normalized == "no") flags.shadowPromptDropEnabled = false;
    }

    flags.verboseLoggingEnabled = isExactlyOne(environment, "CORVAGATE_VERBOSE_LOGGING");
    flags.stubExtensionsEnabled = isExactlyOne(environment, "CORVAGATE_STUB_EXTENSIONS");
    return flags;
}

Json JsonCoder<CorvaGateFeatureFlags>::encode(const CorvaGateFeatureFlags& value) {
    Json object = Json::object();
    object["automationBridgeEnabled"] = value.automationBridgeEnabled;
    putOptional(object, "automationPromptResponseRawValue", value.automationPromptResponseRawValue);
    object["shadowPromptDropEnabled"] = value.shadowPromptDropEnabled;
    object["verboseLoggingEnabled"] = value.verboseLoggingEnabled;
    object["stubExtensionsEnabled"] = value.stubExtensionsEnabled;
    return object;
}

CorvaGateFeatureFlags JsonCoder<CorvaGateFeatureFlags>::decode(const JsonIn& in) {
    CorvaGateFeatureFlags value;
    value.automationBridgeEnabled = in.get<bool>("automationBridgeEnabled");
    value.automationPromptResponseRawValue = in.get<std::optional<Text>>("automationPromptResponseRawValue");
    value.shadowPromptDropEnabled = in.get<bool>("shadowPromptDropEnabled");
    value.verboseLoggingEnabled = in.get<bool>("verboseLoggingEnabled");
    value.stubExtensionsEnabled = in.get<bool>("stubExtensionsEnabled");
    return value;
}

Json JsonCoder<CorvaGateRuntimeDiagnostics>::encode(const CorvaGateRuntimeDiagnostics& value) {
    Json object = Json::object();
    object["unknownTrafficMode"] = toJson(value.unknownTrafficMode);
    object["promptAgentReady"] = value.promptAgentReady;
    object["shadowPromptDropEnabled"] = value.shadowPromptDropEnabled;
    object["bootstrapAllowlistEnabled"] = value.bootstrapAllowlistEnabled;
    return object;
}

CorvaGateRuntimeDiagnostics JsonCoder<CorvaGateRuntimeDiagnostics>::decode(const JsonIn& in) {
    CorvaGateRuntimeDiagnostics value;
    value.unknownTrafficMode = in.get<UnknownTrafficMode>("unknownTrafficMode");
    value.promptAgentReady = in.get<bool>("promptAgentReady");
    value.shadowPromptDropEnabled = in.get<bool>("shadowPromptDropEnabled");
    value.bootstrapAllowlistEnabled = in.get<bool>("bootstrapAllowlistEnabled");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::CorvaGateFeatureFlags>::operator()(const corvagate::CorvaGateFeatureFlags& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.automationBridgeEnabled);
    hasher.combine(value.automationPromptResponseRawValue);
    hasher.combine(value.shadowPromptDropEnabled);
    hasher.combine(value.verboseLoggingEnabled);
    hasher.combine(value.stubExtensionsEnabled);
    return hasher.value();
}

std::size_t std::hash<corvagate::CorvaGateRuntimeDiagnostics>::operator()(
    const corvagate::CorvaGateRuntimeDiagnostics& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.unknownTrafficMode);
    hasher.combine(value.promptAgentReady);
    hasher.combine(value.shadowPromptDropEnabled);
    hasher.combine(value.bootstrapAllowlistEnabled);
    return hasher.value();
}
