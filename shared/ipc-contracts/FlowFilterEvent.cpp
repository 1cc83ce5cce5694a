/*
 * Turns a filter event into JSON and back, and hashes it for unordered containers. encode and
 * decode must use the same key texts, since a key changed on one side only would no longer be read
 * back. A new field has to be added to both of them, to the hash and to fields() in the header.
 */
#include "ipc-contracts/FlowFilterEvent.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowFilterEvent>::encode(const FlowFilterEvent& value) {
    Json object = Json::object();
    object["id"] = toJson(value.id);
    object["recordedAt"] = toJson(value.recordedAt);
    object["mode"] = toJson(value.mode);
    putOptional(object, "unknownTrafficMode", value.unknownTrafficMode);
    object["kind"] = toJson(value.kind);
    object["summary"] = toJson(value.summary);
    object["context"] = toJson(value.context);
    putOptional(object, "decision", value.decision);
    putOptional(object, "decisionSource", value.decisionSource);
    putOptional(object, "sourceAppIdentifier", value.sourceAppIdentifier);
    putOptional(object, "sourceAppVersion", value.sourceAppVersion);
    putOptional(object, "url", value.url);
    return object;
}

FlowFilterEvent JsonCoder<FlowFilterEvent>::decode(const JsonIn& in) {
    FlowFilterEvent value;
    value.id = in.get<Uuid>("id");
    value.recordedAt = in.get<Timestamp>("recordedAt");
    value.mode = in.get<FlowFilterMode>("mode");
    // Asking for an optional type is what lets the key be missing; the keys read as plain types
    // are required.
    value.unknownTrafficMode = in.get<std::optional<UnknownTrafficMode>>("unknownTrafficMode");
    value.kind = in.get<FlowFilterEventKind>("kind");
    value.summary = in.get<Text>("summary");
    value.context = in.get<FlowContext>("context");
    value.decision = in.get<std::optional<FlowDecision>>("decision");
    value.decisionSource = in.get<std::optional<FlowFilterDecisionSource>>("decisionSource");
    value.sourceAppIdentifier = in.get<std::optional<Text>>("sourceAppIdentifier");
    value.sourceAppVersion = in.get<std::optional<Text>>("sourceAppVersion");
    value.url = in.get<std::optional<Text>>("url");
    return value;
}

}  // namespace corvagate

// Feeds in the same twelve fields that the defaulted operator== compares, so equal events get
// equal hashes. The order of the calls is part of the result.
std::size_t std::hash<corvagate::FlowFilterEvent>::operator()(const corvagate::FlowFilterEvent& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.id);
    // The time goes in as its raw tick count; a time before the epoch has a negative count, which
    // the cast wraps to a large unsigned value.
    hasher.combineRaw(static_cast<std::size_t>(value.recordedAt.time_since_epoch().count()));
    hasher.combine(value.mode);
    hasher.combine(value.unknownTrafficMode);
    hasher.combine(value.kind);
    hasher.combine(value.summary);
    hasher.combine(value.context);
    hasher.combine(value.decision);
    hasher.combine(value.decisionSource);
    hasher.combine(value.sourceAppIdentifier);
    hasher.combine(value.sourceAppVersion);
    hasher.combine(value.url);
    return hasher.value();
}
