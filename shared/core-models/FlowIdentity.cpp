/*
 * Writes network endpoints and flow identities as JSON objects, reads them back, and hashes both.
 * A flow's endpoints are nested objects handled by the endpoint coder, and hashing a flow likewise
 * takes in its endpoints. Key names are repeated in encode and decode, so both must change
 * together.
 */
#include "core-models/FlowIdentity.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<NetworkEndpoint>::encode(const NetworkEndpoint& value) {
    Json object = Json::object();
    object["host"] = toJson(value.host);
    object["port"] = toJson(value.port);
    return object;
}

NetworkEndpoint JsonCoder<NetworkEndpoint>::decode(const JsonIn& in) {
    NetworkEndpoint value;
    value.host = in.get<Text>("host");
    value.port = in.get<std::uint16_t>("port");
    return value;
}

// The flow's own "port" sits beside the endpoints, each of which has a "port" one level down. A
// flow can thus carry port 443 at the top with no remote endpoint at all.
Json JsonCoder<FlowIdentity>::encode(const FlowIdentity& value) {
    Json object = Json::object();
    object["extensionGeneratedID"] = toJson(value.extensionGeneratedID);
    putOptional(object, "sourceAppAuditToken", value.sourceAppAuditToken);
    putOptional(object, "sourceProcessAuditToken", value.sourceProcessAuditToken);
    object["direction"] = toJson(value.direction);
    object["transportProtocol"] = toJson(value.transportProtocol);
    putOptional(object, "localEndpoint", value.localEndpoint);
    putOptional(object, "remoteEndpoint", value.remoteEndpoint);
    putOptional(object, "hostText", value.hostText);
    putOptional(object, "port", value.port);
    object["timestamp"] = toJson(value.timestamp);
    return object;
}

// Members that encode passes to putOptional are asked for as std::optional here; the others are
// asked for as plain values. A member that becomes optional has to change on both sides.
FlowIdentity JsonCoder<FlowIdentity>::decode(const JsonIn& in) {
    FlowIdentity value;
    value.extensionGeneratedID = in.get<Text>("extensionGeneratedID");
    value.sourceAppAuditToken = in.get<std::optional<AuditToken>>("sourceAppAuditToken");
    value.sourceProcessAuditToken = in.get<std::optional<AuditToken>>("sourceProcessAuditToken");
    value.direction = in.get<FlowDirection>("direction");
    value.transportProtocol = in.get<TransportProtocol>("transportProtocol");
    value.localEndpoint = in.get<std::optional<NetworkEndpoint>>("localEndpoint");
    value.remoteEndpoint = in.get<std::optional<NetworkEndpoint>>("remoteEndpoint");
    value.hostText = in.get<std::optional<Text>>("hostText");
    value.port = in.get<std::optional<std::uint16_t>>("port");
    value.timestamp = in.get<Timestamp>("timestamp");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::NetworkEndpoint>::operator()(const corvagate::NetworkEndpoint& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.host);
    hasher.combine(value.port);
    return hasher.value();
}

// Takes in the generated identifier and the timestamp, so it stands for one particular flow, not
// for a destination that several flows share.
std::size_t std::hash<corvagate::FlowIdentity>::operator()(const corvagate::FlowIdentity& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.extensionGeneratedID);
    hasher.combine(value.sourceAppAuditToken);
    hasher.combine(value.sourceProcessAuditToken);
    hasher.combine(value.direction);
    hasher.combine(value.transportProtocol);
    hasher.combine(value.localEndpoint);
    hasher.combine(value.remoteEndpoint);
    hasher.combine(value.hostText);
    hasher.combine(value.port);
    // The time goes in as its tick count since the epoch; equal timestamps have equal counts,
    // which keeps equal flows on equal hashes.
    hasher.combineRaw(static_cast<std::size_t>(value.timestamp.time_since_epoch().count()));
    return hasher.value();
}
