/*
 * Writes and reads a validation issue as a two-key JSON object, and hashes it over the same two
 * fields that its equality compares, so equal issues hash alike.
 */
#include "rules/rule-dsl/RuleValidationIssue.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<RuleValidationIssue>::encode(const RuleValidationIssue& value) {
    Json object = Json::object();
    object["path"] = toJson(value.path);
    object["message"] = toJson(value.message);
    return object;
}

RuleValidationIssue JsonCoder<RuleValidationIssue>::decode(const JsonIn& in) {
    RuleValidationIssue value;
    // Asks for a plain Text, not an optional, so a missing key fails the read.
    value.path = in.get<Text>("path");
    value.message = in.get<Text>("message");
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::RuleValidationIssue>::operator()(const corvagate::RuleValidationIssue& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.path);
    hasher.combine(value.message);
    return hasher.value();
}
