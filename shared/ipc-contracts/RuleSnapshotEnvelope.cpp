/*
 * Turns a rule snapshot into generic JSON and back, and hashes it. Encoding and decoding must keep
 * to the same two keys, since decoding takes what encoding wrote.
 */
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<RuleSnapshotEnvelope>::encode(const RuleSnapshotEnvelope& value) {
    Json object = Json::object();
    object["generatedAt"] = toJson(value.generatedAt);
    object["rules"] = toJson(value.rules);
    return object;
}

RuleSnapshotEnvelope JsonCoder<RuleSnapshotEnvelope>::decode(const JsonIn& in) {
    RuleSnapshotEnvelope value;
    value.generatedAt = in.get<Timestamp>("generatedAt");
    value.rules = in.get<std::vector<Rule>>("rules");
    return value;
}

}  // namespace corvagate

// Covers both fields that the defaulted equality compares, so equal envelopes hash alike.
std::size_t std::hash<corvagate::RuleSnapshotEnvelope>::operator()(const corvagate::RuleSnapshotEnvelope& value) const {
    corvagate::Hasher hasher;
    hasher.combineRaw(static_cast<std::size_t>(value.generatedAt.time_since_epoch().count()));
    hasher.combine(value.rules);
    return hasher.value();
}
