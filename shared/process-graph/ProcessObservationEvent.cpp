/*
 * Converts a process event to and from JSON and hashes it. The encoder and decoder mirror each
 * other field by field, and these events are part of the snapshot envelope, so a key changed on
 * one side only would keep saved events from reading back as they were.
 */
#include "process-graph/ProcessObservationEvent.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<ProcessObservationEvent>::encode(const ProcessObservationEvent& value) {
    Json object = Json::object();
    object["id"] = toJson(value.id);
    object["observedAt"] = toJson(value.observedAt);
    object["kind"] = toJson(value.kind);
    object["process"] = toJson(value.process);
    // The five fields that may be empty go through putOptional, which matches the std::optional
    // reads in decode.
    putOptional(object, "parentAuditToken", value.parentAuditToken);
    putOptional(object, "responsibleAuditToken", value.responsibleAuditToken);
    putOptional(object, "exitStatus", value.exitStatus);
    object["messageVersion"] = toJson(value.messageVersion);
    putOptional(object, "sequenceNumber", value.sequenceNumber);
    putOptional(object, "globalSequenceNumber", value.globalSequenceNumber);
    object["summary"] = toJson(value.summary);
    return object;
}

// Fills a default event one key at a time; a new field needs a line here, in encode and in the
// hash below.
ProcessObservationEvent JsonCoder<ProcessObservationEvent>::decode(const JsonIn& in) {
    ProcessObservationEvent value;
    value.id = in.get<Uuid>("id");
    value.observedAt = in.get<Timestamp>("observedAt");
    value.kind = in.get<ProcessObservationKind>("kind");
    value.process = in.get<ProcessNode>("process");
    value.parentAuditToken = in.get<std::optional<AuditToken>>("parentAuditToken");
    value.responsibleAuditToken = in.get<std::optional<AuditToken>>("responsibleAuditToken");
    value.exitStatus = in.get<std::optional<std::int32_t>>("exitStatus");
    value.messageVersion = in.get<std::uint32_t>("messageVersion");
    value.sequenceNumber = in.get<std::optional<std::uint64_t>>("sequenceNumber");
    value.globalSequenceNumber = in.get<std::optional<std::uint64_t>>("globalSequenceNumber");
    value.summary = in.get<Text>("summary");
    return value;
}

}  // namespace corvagate

// Covers the same fields that equality compares, so equal events get equal hashes. The order of
// the calls is fixed, and equal values must be fed in the same way each time.
std::size_t std::hash<corvagate::ProcessObservationEvent>::operator()(
    const corvagate::ProcessObservationEvent& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.id);
    // The time is hashed as its raw tick count since the epoch, at the full resolution of the
    // Timestamp type.
    hasher.combineRaw(static_cast<std::size_t>(value.observedAt.time_since_epoch().count()));
    hasher.combine(value.kind);
    hasher.combine(value.process);
    hasher.combine(value.parentAuditToken);
    hasher.combine(value.responsibleAuditToken);
    hasher.combine(value.exitStatus);
    hasher.combine(value.messageVersion);
    hasher.combine(value.sequenceNumber);
    hasher.combine(value.globalSequenceNumber);
    hasher.combine(value.summary);
    return hasher.value();
}
