/*
 * Converts a snapshot to and from JSON and hashes it, leaving each event in the list to the coder
 * and hash of FlowFilterEvent.
 */
#include "ipc-contracts/FlowFilterEventSnapshot.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowFilterEventSnapshot>::encode(const FlowFilterEventSnapshot& value) {
    Json object = Json::object();
    object["generatedAt"] = toJson(value.generatedAt);
    object["events"] = toJson(value.events);
    return object;
}

FlowFilterEventSnapshot JsonCoder<FlowFilterEventSnapshot>::decode(const JsonIn& in) {
    FlowFilterEventSnapshot value;
    value.generatedAt = in.get<Timestamp>("generatedAt");
    value.events = in.get<std::vector<FlowFilterEvent>>("events");
    return value;
}

}  // namespace corvagate

// Combines both fields that operator== compares; the events go in as a list, so one changed event
// can change the hash of the whole snapshot.
std::size_t std::hash<corvagate::FlowFilterEventSnapshot>::operator()(
    const corvagate::FlowFilterEventSnapshot& value) const {
    corvagate::Hasher hasher;
    hasher.combineRaw(static_cast<std::size_t>(value.generatedAt.time_since_epoch().count()));
    hasher.combine(value.events);
    return hasher.value();
}
