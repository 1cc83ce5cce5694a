/*
 * Translates rule documents and their selectors to and from JSON, and hashes both types. Each
 * encoder and its decoder name the same keys, and a renamed or added key must change in both or
 * values are lost on a round trip. Fields written with putOptional are the ones read as
 * std::optional; the others are read as plain values. The code here copies fields and does not
 * check that they make sense together.
 */
#include "rules/rule-dsl/RuleDocument.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<RuleSelectorDocument>::encode(const RuleSelectorDocument& value) {
    Json object = Json::object();
    object["type"] = toJson(value.type);
    putOptional(object, "value", value.value);
    putOptional(object, "boolValue", value.boolValue);
    putOptional(object, "port", value.port);
    putOptional(object, "lowerPort", value.lowerPort);
    putOptional(object, "upperPort", value.upperPort);
    return object;
}

// The type is kept as plain text and is not compared with known kinds, nor is a selector checked
// for having the value that suits its type.
RuleSelectorDocument JsonCoder<RuleSelectorDocument>::decode(const JsonIn& in) {
    RuleSelectorDocument value;
    value.type = in.get<Text>("type");
    value.value = in.get<std::optional<Text>>("value");
    value.boolValue = in.get<std::optional<bool>>("boolValue");
    value.port = in.get<std::optional<std::uint16_t>>("port");
    value.lowerPort = in.get<std::optional<std::uint16_t>>("lowerPort");
    value.upperPort = in.get<std::optional<std::uint16_t>>("upperPort");
    return value;
}

Json JsonCoder<RuleDocument>::encode(const RuleDocument& value) {
    Json object = Json::object();
    putOptional(object, "id", value.id);
    putOptional(object, "enabled", value.enabled);
    object["name"] = toJson(value.name);
    object["action"] = toJson(value.action);
    object["subject"] = toJson(value.subject);
    object["destination"] = toJson(value.destination);
    putOptional(object, "scope", value.scope);
    putOptional(object, "priority", value.priority);
    putOptional(object, "notes", value.notes);
    return object;
}

// Action and scope also stay text. An optional keeps an absent field apart from a set one, so a
// missing "enabled" is not the same as false.
RuleDocument JsonCoder<RuleDocument>::decode(const JsonIn& in) {
    RuleDocument value;
    value.id = in.get<std::optional<Uuid>>("id");
    value.enabled = in.get<std::optional<bool>>("enabled");
    value.name = in.get<Text>("name");
    value.action = in.get<Text>("action");
    value.subject = in.get<std::vector<RuleSelectorDocument>>("subject");
    value.destination = in.get<std::vector<RuleSelectorDocument>>("destination");
    value.scope = in.get<std::optional<Text>>("scope");
    value.priority = in.get<std::optional<std::int64_t>>("priority");
    value.notes = in.get<std::optional<Text>>("notes");
    return value;
}

}  // namespace corvagate

// Absent fields are combined too, so each keeps its place in the sequence. Equal values must hash
// equally, so a field belongs here only if equality compares it as well.
std::size_t std::hash<corvagate::RuleSelectorDocument>::operator()(const corvagate::RuleSelectorDocument& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.type);
    hasher.combine(value.value);
    hasher.combine(value.boolValue);
    hasher.combine(value.port);
    hasher.combine(value.lowerPort);
    hasher.combine(value.upperPort);
    return hasher.value();
}

// Id and notes take part, so documents that differ only there feed the hasher different input. The
// same rule about equality applies.
std::size_t std::hash<corvagate::RuleDocument>::operator()(const corvagate::RuleDocument& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.id);
    hasher.combine(value.enabled);
    hasher.combine(value.name);
    hasher.combine(value.action);
    hasher.combine(value.subject);
    hasher.combine(value.destination);
    hasher.combine(value.scope);
    hasher.combine(value.priority);
    hasher.combine(value.notes);
    return hasher.value();
}
