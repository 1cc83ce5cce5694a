/*
 * Writes a port range as a JSON object with its two bounds, reads it back and hashes it; the key
 * names must stay the same in encode and decode.
 */
#include "core-models/PortRange.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<PortRange>::encode(const PortRange& value) {
    Json object = Json::object();
    object["lowerBound"] = toJson(value.lowerBound);
    object["upperBound"] = toJson(value.upperBound);
    return object;
}

// Both bounds are read as 16-bit numbers, so 65535 is the highest either can hold.
PortRange JsonCoder<PortRange>::decode(const JsonIn& in) {
    PortRange value;
    value.lowerBound = in.get<std::uint16_t>("lowerBound");
    value.upperBound = in.get<std::uint16_t>("upperBound");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::PortRange>::operator()(const corvagate::PortRange& value) const noexcept {
    corvagate::Hasher hasher;
    hasher.combine(value.lowerBound);
    hasher.combine(value.upperBound);
    return hasher.value();
}
