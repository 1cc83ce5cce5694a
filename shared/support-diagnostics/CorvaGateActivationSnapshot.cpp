#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

#include <algorithm>

#include "foundation/Hashing.hpp"

namespace corvagate {

std::string_view title(CorvaGateProtectedComponent component) {
    switch (component) {
        case CorvaGateProtectedComponent::flowFilter: return "Flow Filter";
        case CorvaGateProtectedComponent::processObserver: return "Process Observer";
    }
    return {};
}

std::string_view shortTitle(CorvaGateProtectedComponent component) {
    switch (component) {
        case CorvaGateProtectedComponent::flowFilter: return "Flow";
        case CorvaGateProtectedComponent::processObserver: return "Process";
    }
    return {};
}

std::string_view title(CorvaGateActivationState state) {
    switch (state) {
        case CorvaGateActivationState::notInstalled: return "Not Installed";
        case CorvaGateActivationState::waitingForApproval: return "Waiting For Approval";
        case CorvaGateActivationState::running: return "Running";
        case CorvaGateActivationState::disabled: return "Disabled";
        case CorvaGateActivationState::degraded: return "Degraded";
        case CorvaGateActivationState::error: return "Error";
    }
    return {};
}

bool requiresAttention(CorvaGateActivationState state) {
    switch (state) {
        case CorvaGateActivationState::running:
        case CorvaGateActivationState::disabled:
            return false;
        case CorvaGateActivationState::notInstalled:
        case CorvaGateActivationState::waitingForApproval:
        case CorvaGateActivationState::degraded:
        case CorvaGateActivationState::error:
            return true;
    }
    return true;
}

std::string_view title(CorvaGateChecklistState state) {
    switch (state) {
        case CorvaGateChecklistState::pending: return "Pending";
        case CorvaGateChecklistState::completed: return "Completed";
        case CorvaGateChecklistState::attentionRequired: return "Needs Attention";
    }
    return {};
}

std::optional<CorvaGateComponentStatus> CorvaGateActivationSnapshot::status(
    CorvaGateProtectedComponent component) const {
    const auto found = std::find_if(components.begin(), components.end(),
                                    [component](const auto& status) { return status.component == component; });
    if (found == components.end()) return std::nullopt;
    return *found;
}

int CorvaGateActivationSnapshot::attentionRequiredCount() const {
    return static_cast<int>(std::count_if(components.begin(), components.end(),
                                          [](const auto& status) { return requiresAttention(status.state); }));
}

Json JsonCoder<CorvaGateNextAction>::encode(const CorvaGateNextAction& value) {
    Json object = Json::object();
    object["title"] = toJson(value.title);
    object["detail"] = toJson(value.detail);
    return object;
}

CorvaGateNextAction JsonCoder<CorvaGateNextAction>::decode(const JsonIn& in) {
    CorvaGateNextAction value;
    value.title = in.get<Text>("title");
    value.detail = in.get<Text>("detail");
    return value;
}

Json JsonCoder<CorvaGateComponentStatus>::encode(const CorvaGateComponentStatus& value) {
    Json object = Json::object();
    object["component"] = toJson(value.component);
    object["state"] = toJson(value.state);
    object["summary"] = toJson(value.summary);
    object["detail"] = toJson(value.detail);
    putOptional(object, "nextAction", value.nextAction);
    object["bundleIdentifier"] = toJson(value.bundleIdentifier);
    object["isBundled"] = value.isBundled;
    object["isRequestInFlight"] = value.isRequestInFlight;
    putOptional(object, "lastUpdatedAt", value.lastUpdatedAt);
    return object;
}

CorvaGateComponentStatus JsonCoder<CorvaGateComponentStatus>::decode(const JsonIn& in) {
    CorvaGateComponentStatus value;
    value.component = in.get<CorvaGateProtectedComponent>("component");
    value.state = in.get<CorvaGateActivationState>("state");
    value.summary = in.get<Text>("summary");
    value.detail = in.get<Text>("detail");
    value.nextAction = in.get<std::optional<CorvaGateNextAction>>("nextAction");
    value.bundleIdentifier = in.get<Text>("bundleIdentifier");
    value.isBundled = in.get<bool>("isBundled");
    value.isRequestInFlight = in.get<bool>("isRequestInFlight");
    value.lastUpdatedAt = in.get<std::optional<Timestamp>>("lastUpdatedAt");
    return value;
}

Json JsonCoder<CorvaGateManualSetupStep>::encode(const CorvaGateManualSetupStep& value) {
    Json object = Json::object();
    object["id"] = toJson(value.id);
    object["title"] = toJson(value.title);
    object["detail"] = toJson(value.detail);
    object["state"] = toJson(value.state);
    return object;
}

CorvaGateManualSetupStep JsonCoder<CorvaGateManualSetupStep>::decode(const JsonIn& in) {
    CorvaGateManualSetupStep value;
    value.id = in.get<Text>("id");
    value.title = in.get<Text>("title");
    value.detail = in.get<Text>("detail");
    value.state = in.get<CorvaGateChecklistState>("state");
    return value;
}

Json JsonCoder<CorvaGateActivationSnapshot>::encode(const CorvaGateActivationSnapshot& value) {
    Json object = Json::object();
    object["components"] = toJson(value.components);
    object["manualSetupSteps"] = toJson(value.manualSetupSteps);
    putOptional(object, "lastEvent", value.lastEvent);
    putOptional(object, "lastUpdatedAt", value.lastUpdatedAt);
    return object;
}

CorvaGateActivationSnapshot JsonCoder<CorvaGateActivationSnapshot>::decode(const JsonIn& in) {
    CorvaGateActivationSnapshot value;
    value.components = in.get<std::vector<CorvaGateComponentStatus>>("components");
    value.manualSetupSteps = in.get<std::vector<CorvaGateManualSetupStep>>("manualSetupSteps");
    value.lastEvent = in.get<std::optional<Text>>("lastEvent");
    value.lastUpdatedAt = in.get<std::optional<Timestamp>>("lastUpdatedAt");
    return value;
}

}  // namespace corvagate

namespace {

void combineTime(corvagate::Hasher& hasher, const std::optional<corvagate::Timestamp>& time) {
    if (!time) {
        hasher.combineRaw(0);
        return;
    }
    hasher.combineRaw(1);
    hasher.combineRaw(static_cast<std::size_t>(time->time_since_epoch().count()));
}

}  // namespace

std::size_t std::hash<corvagate::CorvaGateNextAction>::operator()(const corvagate::CorvaGateNextAction& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.title);
    hasher.combine(value.detail);
    return hasher.value();
}

std::size_t std::hash<corvagate::CorvaGateComponentStatus>::operator()(
    const corvagate::CorvaGateComponentStatus& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.component);
    hasher.combine(value.state);
    hasher.combine(value.summary);
    hasher.combine(value.detail);
    hasher.combine(value.nextAction);
    hasher.combine(value.bundleIdentifier);
    hasher.combine(value.isBundled);
    hasher.combine(value.isRequestInFlight);
    combineTime(hasher, value.lastUpdatedAt);
    return hasher.value();
}

std::size_t std::hash<corvagate::CorvaGateManualSetupStep>::operator()(
    const corvagate::CorvaGateManualSetupStep& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.id);
    hasher.combine(value.title);
    hasher.combine(value.detail);
    hasher.combine(value.state);
    return hasher.value();
}

std::size_t std::hash<corvagate::CorvaGateActivationSnapshot>::operator()(
    const corvagate::CorvaGateActivationSnapshot& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.components);
    hasher.combine(value.manualSetupSteps);
    hasher.combine(value.lastEvent);
    combineTime(hasher, value.lastUpdatedAt);
    return hasher.value();
}
