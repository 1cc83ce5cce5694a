#pragma once

// The flat authoring form of one rule: selectors are {"type": ..., "value": ...} objects and most
// rule fields may be left out. RuleParser turns a document into a Rule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// One selector: the name of a subject or destination kind and the one field that kind reads
// ("value", "boolValue" for ttyPresent, "port" for portExact, "lowerPort"/"upperPort" for
// portRange). Fields the kind does not read are ignored.
struct RuleSelectorDocument {
    Text type{};
    std::optional<Text> value{};
    std::optional<bool> boolValue{};
    std::optional<std::uint16_t> port{};
    std::optional<std::uint16_t> lowerPort{};
    std::optional<std::uint16_t> upperPort{};

    friend bool operator==(const RuleSelectorDocument&, const RuleSelectorDocument&) = default;
};

// Absent fields take their defaults when parsed: a new random id, enabled, scope "persistent",
// priority 0, no notes. Action and scope stay texts until the parser maps them.
struct RuleDocument {
    std::optional<Uuid> id{};
    std::optional<bool> enabled{};
    Text name{};
    Text action{};
    std::vector<RuleSelectorDocument> subject{};
    std::vector<RuleSelectorDocument> destination{};
    std::optional<Text> scope{};
    std::optional<std::int64_t> priority{};
    std::optional<Text> notes{};

    friend bool operator==(const RuleDocument&, const RuleDocument&) = default;
};

// Keys as the field names; absent optionals are omitted, null reads as absent, unknown keys are
// ignored. "name", "action", "subject", "destination" (and a selector's "type") are required.
template <>
struct JsonCoder<RuleSelectorDocument> {
    static Json encode(const RuleSelectorDocument& value);
    static RuleSelectorDocument decode(const JsonIn& in);
};

template <>
struct JsonCoder<RuleDocument> {
    static Json encode(const RuleDocument& value);
    static RuleDocument decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleSelectorDocument> {
    std::size_t operator()(const corvagate::RuleSelectorDocument& value) const;
};

template <>
struct std::hash<corvagate::RuleDocument> {
    std::size_t operator()(const corvagate::RuleDocument& value) const;
};
