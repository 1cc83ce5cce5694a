/*
 * Turns the process graph snapshot and its envelope into JSON and back, and hashes them. The
 * envelope's coder reaches the inner graph through the graph's own coder, so the node list has one
 * format. The keys written by encode are the ones decode asks for, and both must change together
 * or stored documents stop loading.
 */
#include "process-graph/ProcessGraphSnapshot.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<ProcessGraphSnapshot>::encode(const ProcessGraphSnapshot& value) {
    Json object = Json::object();
    object["nodes"] = toJson(value.nodes);
    return object;
}

ProcessGraphSnapshot JsonCoder<ProcessGraphSnapshot>::decode(const JsonIn& in) {
    ProcessGraphSnapshot value;
    value.nodes = in.get<std::vector<ProcessNode>>("nodes");
    return value;
}

Json JsonCoder<ProcessGraphSnapshotEnvelope>::encode(const ProcessGraphSnapshotEnvelope& value) {
    Json object = Json::object();
    object["generatedAt"] = toJson(value.generatedAt);
    object["graph"] = toJson(value.graph);
    object["recentEvents"] = toJson(value.recentEvents);
    return object;
}

ProcessGraphSnapshotEnvelope JsonCoder<ProcessGraphSnapshotEnvelope>::decode(const JsonIn& in) {
    ProcessGraphSnapshotEnvelope value;
    value.generatedAt = in.get<Timestamp>("generatedAt");
    value.graph = in.get<ProcessGraphSnapshot>("graph");
    value.recentEvents = in.get<std::vector<ProcessObservationEvent>>("recentEvents");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::ProcessGraphSnapshot>::operator()(const corvagate::ProcessGraphSnapshot& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.nodes);
    return hasher.value();
}

// Covers the same three members that equality compares, so equal envelopes hash alike. The time
// goes in as its raw tick count.
std::size_t std::hash<corvagate::ProcessGraphSnapshotEnvelope>::operator()(
    const corvagate::ProcessGraphSnapshotEnvelope& value) const {
    corvagate::Hasher hasher;
    hasher.combineRaw(static_cast<std::size_t>(value.generatedAt.time_since_epoch().count()));
    hasher.combine(value.graph);
    hasher.combine(value.recentEvents);
    return hasher.value();
}
