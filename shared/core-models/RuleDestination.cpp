/*
 * Keeps the case of a destination selector and the type of its payload in agreement, and converts
 * the pair to and from JSON. payloadIndexOf is the shared rule: the constructor checks against it
 * and decoding uses it to choose the type to read.
 */
#include "core-models/RuleDestination.hpp"

#include <stdexcept>
#include <string>

#include "core-models/SelectorJson.hpp"
#include "foundation/Hashing.hpp"

namespace corvagate {

namespace {

using Kind = RuleDestination::Kind;

// Position of the payload alternative that each case carries.
std::size_t payloadIndexOf(Kind kind) {
    switch (kind) {
        case Kind::portExact:
            return 1;
        case Kind::portRange:
            return 2;
        case Kind::transportProtocol:
            return 3;
        case Kind::direction:
            return 4;
        // The three hostname cases and ipCIDR carry text, the first alternative. A new case also
        // lands here unless it gets its own label.
        default:
            return 0;
    }
}

// Keeps the order of RawValueCases, so an index found among these names also selects the Kind:
// portExact is at 4 in both.
constexpr auto caseNames = [] {
    std::array<std::string_view, RawValueCases<Kind>::cases.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = RawValueCases<Kind>::cases[i].raw;
    return names;
}();

}  // namespace

RuleDestination::RuleDestination(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {
    // A text given with Kind::portExact has index 0 where 1 is required, so it throws.
    if (payload_.index() != payloadIndexOf(kind_)) {
        throw std::invalid_argument("RuleDestination payload does not fit the case " + std::string(rawValue(kind_)));
    }
}

Json JsonCoder<RuleDestination>::encode(const RuleDestination& value) {
    const Json payload = std::visit([](const auto& p) { return toJson(p); }, value.payload());
    return writeSelector(rawValue(value.kind()), payload);
}

RuleDestination JsonCoder<RuleDestination>::decode(const JsonIn& in) {
    const auto [index, payload] = readSelector(in, caseNames);
    const Kind kind = RawValueCases<Kind>::cases[index].value;
    // Switching on the payload position lets the four text cases share one branch.
    switch (payloadIndexOf(kind)) {
        case 1:
            return RuleDestination(kind, payload.as<std::uint16_t>());
        case 2:
            return RuleDestination(kind, payload.as<PortRange>());
        case 3:
            return RuleDestination(kind, payload.as<TransportProtocol>());
        case 4:
            return RuleDestination(kind, payload.as<FlowDirection>());
        default:
            return RuleDestination(kind, payload.as<Text>());
    }
}

}  // namespace corvagate

std::size_t std::hash<corvagate::RuleDestination>::operator()(const corvagate::RuleDestination& value) const {
    corvagate::Hasher hasher;
    // Without the case, an exact hostname and a suffix with the same text would hash alike.
    hasher.combineRaw(corvagate::caseIndex(value.kind()));
    std::visit([&hasher](const auto& payload) { hasher.combine(payload); }, value.payload());
    return hasher.value();
}
