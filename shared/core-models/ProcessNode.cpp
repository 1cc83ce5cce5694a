/*
 * Converts a node of the process graph to and from JSON and hashes it, leaving the nested identity
 * to its own conversion and hash. Links to other nodes are written as audit tokens, so related
 * nodes are not pulled in.
 */
#include "core-models/ProcessNode.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<ProcessNode>::encode(const ProcessNode& value) {
    Json object = Json::object();
    object["identity"] = toJson(value.identity);
    // Starting from an array keeps an empty tag set an empty array. The set iterates in enumerator
    // order, so git inserted before shell is still written after it.
    Json tags = Json::array();
    for (const ProcessTag tag : value.tags) tags.push_back(toJson(tag));
    object["tags"] = std::move(tags);
    putOptional(object, "parentAuditToken", value.parentAuditToken);
    object["childAuditTokens"] = toJson(value.childAuditTokens);
    object["state"] = toJson(value.state);
    return object;
}

ProcessNode JsonCoder<ProcessNode>::decode(const JsonIn& in) {
    ProcessNode value;
    value.identity = in.get<ProcessIdentity>("identity");
    // A repeated tag collapses into the set.
    for (const ProcessTag tag : in.get<std::vector<ProcessTag>>("tags")) value.tags.insert(tag);
    value.parentAuditToken = in.get<std::optional<AuditToken>>("parentAuditToken");
    value.childAuditTokens = in.get<std::vector<AuditToken>>("childAuditTokens");
    value.state = in.get<ProcessState>("state");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::ProcessNode>::operator()(const corvagate::ProcessNode& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.identity);
    // The set's order does not depend on insertion, so nodes with equal tags feed the hasher the
    // same sequence.
    hasher.combine(value.tags);
    hasher.combine(value.parentAuditToken);
    hasher.combine(value.childAuditTokens);
    hasher.combine(value.state);
    return hasher.value();
}
