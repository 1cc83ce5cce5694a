/*
 * Turns a flow context into a JSON object and back, and hashes it. The two directions agree only
 * through key names spelled out in both, so a key renamed in one must be renamed in the other.
 */
#include "core-models/FlowContext.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<FlowContext>::encode(const FlowContext& value) {
    Json object = Json::object();
    object["flow"] = toJson(value.flow);
    putOptional(object, "matchedProcessNode", value.matchedProcessNode);
    object["ancestorChain"] = toJson(value.ancestorChain);
    putOptional(object, "matchedHostname", value.matchedHostname);
    object["dnsConfidence"] = toJson(value.dnsConfidence);
    object["networkProfile"] = toJson(value.networkProfile);
    return object;
}

// Keys are looked up by name, so their order in the input does not matter here.
FlowContext JsonCoder<FlowContext>::decode(const JsonIn& in) {
    FlowContext value;
    value.flow = in.get<FlowIdentity>("flow");
    value.matchedProcessNode = in.get<std::optional<ProcessNode>>("matchedProcessNode");
    value.ancestorChain = in.get<std::vector<ProcessNode>>("ancestorChain");
    value.matchedHostname = in.get<std::optional<Text>>("matchedHostname");
    value.dnsConfidence = in.get<DNSConfidence>("dnsConfidence");
    value.networkProfile = in.get<NetworkProfile>("networkProfile");
    return value;
}

}  // namespace corvagate

// Equal contexts must hash equally, so only members that operator== compares may be combined here,
// in one fixed order.
std::size_t std::hash<corvagate::FlowContext>::operator()(const corvagate::FlowContext& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.flow);
    hasher.combine(value.matchedProcessNode);
    hasher.combine(value.ancestorChain);
    hasher.combine(value.matchedHostname);
    hasher.combine(value.dnsConfidence);
    hasher.combine(value.networkProfile);
    return hasher.value();
}
