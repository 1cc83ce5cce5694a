/*
 * Converts a rule to and from a JSON object and hashes it. Both directions use the same ten keys
 * and have to change together; origin is the one key whose absence is filled with a fixed value on
 * reading.
 */
#include "core-models/Rule.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<Rule>::encode(const Rule& value) {
    Json object = Json::object();
    object["id"] = toJson(value.id);
    object["enabled"] = toJson(value.enabled);
    object["name"] = toJson(value.name);
    object["action"] = toJson(value.action);
    object["subject"] = toJson(value.subject);
    object["destination"] = toJson(value.destination);
    object["scope"] = toJson(value.scope);
    object["origin"] = toJson(value.origin);
    object["priority"] = toJson(value.priority);
    putOptional(object, "notes", value.notes);
    return object;
}

Rule JsonCoder<Rule>::decode(const JsonIn& in) {
    Rule value;
    value.id = in.get<Uuid>("id");
    value.enabled = in.get<bool>("enabled");
    value.name = in.get<Text>("name");
    value.action = in.get<RuleAction>("action");
    value.subject = in.get<std::vector<RuleSubject>>("subject");
    value.destination = in.get<std::vector<RuleDestination>>("destination");
    value.scope = in.get<RuleScope>("scope");
    // Reading it as optional first is what makes room for the fallback. A rule read without an
    // origin therefore becomes manual, and encoding it again writes that value out.
    value.origin = in.get<std::optional<RuleOrigin>>("origin").value_or(RuleOrigin::manual);
    value.priority = in.get<std::int64_t>("priority");
    value.notes = in.get<std::optional<Text>>("notes");
    return value;
}

}  // namespace corvagate

// Covers the same members as operator==, so equal rules hash alike. Changing any of them changes
// the input to the hash, so a rule used as a key in an unordered container must not be modified
// there.
std::size_t std::hash<corvagate::Rule>::operator()(const corvagate::Rule& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.id);
    hasher.combine(value.enabled);
    hasher.combine(value.name);
    hasher.combine(value.action);
    hasher.combine(value.subject);
    hasher.combine(value.destination);
    hasher.combine(value.scope);
    hasher.combine(value.origin);
    hasher.combine(value.priority);
    hasher.combine(value.notes);
    return hasher.value();
}
