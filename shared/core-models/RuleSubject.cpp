/*
 * Turns rule subjects into JSON and back, and hashes them, while keeping every kind paired with
 * one type of payload. The pairing is decided in payloadTypeOf alone: the constructor checks its
 * arguments against it, and decode asks it which type to read once the key has named the kind.
 * Encoding and hashing need no such choice, since they visit whatever the payload holds.
 */
#include "core-models/RuleSubject.hpp"

#include <stdexcept>
#include <string>

#include "core-models/SelectorJson.hpp"
#include "foundation/Hashing.hpp"

namespace corvagate {

namespace {

using Kind = RuleSubject::Kind;

enum class PayloadType { text, tag, flag };

PayloadType payloadTypeOf(Kind kind) {
    switch (kind) {
        case Kind::processTag:
        case Kind::ancestorProcessTag:
            return PayloadType::tag;
        case Kind::ttyPresent:
            return PayloadType::flag;
        // A kind not listed above counts as text, so a new kind with a tag or flag must be added
        // here or its payload is refused.
        default:
            return PayloadType::text;
    }
}

bool payloadFits(Kind kind, const RuleSubject::Payload& payload) {
    switch (payloadTypeOf(kind)) {
        case PayloadType::text:
            return std::holds_alternative<Text>(payload);
        case PayloadType::tag:
            return std::holds_alternative<ProcessTag>(payload);
        case PayloadType::flag:
            return std::holds_alternative<bool>(payload);
    }
    return false;
}

// Copies the names in table order, so the index readSelector returns also picks the right entry of
// RawValueCases in decode.
constexpr auto caseNames = [] {
    std::array<std::string_view, RawValueCases<Kind>::cases.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = RawValueCases<Kind>::cases[i].raw;
    return names;
}();

}  // namespace

// The check reads the members, because the payload parameter has already been moved from.
RuleSubject::RuleSubject(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {
    if (!payloadFits(kind_, payload_)) {
        throw std::invalid_argument("RuleSubject payload does not fit the case " + std::string(rawValue(kind_)));
    }
}

Json JsonCoder<RuleSubject>::encode(const RuleSubject& value) {
    const Json payload = std::visit([](const auto& p) { return toJson(p); }, value.payload());
    return writeSelector(rawValue(value.kind()), payload);
}

RuleSubject JsonCoder<RuleSubject>::decode(const JsonIn& in) {
    const auto [index, payload] = readSelector(in, caseNames);
    const Kind kind = RawValueCases<Kind>::cases[index].value;
    switch (payloadTypeOf(kind)) {
        case PayloadType::text:
            return RuleSubject(kind, payload.as<Text>());
        case PayloadType::tag:
            return RuleSubject(kind, payload.as<ProcessTag>());
        case PayloadType::flag:
            return RuleSubject(kind, payload.as<bool>());
    }
    return {};
}

}  // namespace corvagate

std::size_t std::hash<corvagate::RuleSubject>::operator()(const corvagate::RuleSubject& value) const {
    corvagate::Hasher hasher;
    // The kind goes in first, so that the same text under bundleID and teamID feeds the hasher
    // differently.
    hasher.combineRaw(corvagate::caseIndex(value.kind()));
    std::visit([&hasher](const auto& payload) { hasher.combine(payload); }, value.payload());
    return hasher.value();
}
