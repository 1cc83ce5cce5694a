#pragma once

// The flat authoring form of one rule: selectors are {"type": ..., "value": ...} objects and most
// rule fields may be left out. RuleParser turns a document into a Rule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "foundation/Fields.hpp"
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

    static constexpr auto fields() {
        return std::tuple{
            field("type", &RuleSelectorDocument::type),           field("value", &RuleSelectorDocument::value),
            field("boolValue", &RuleSelectorDocument::boolValue), field("port", &RuleSelectorDocument::port),
            field("lowerPort", &RuleSelectorDocument::lowerPort), field("upperPort", &RuleSelectorDocument::upperPort),
        };
    }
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

    // Keys as the field names; absent optionals are omitted, null reads as absent, unknown keys are
    // ignored. "name", "action", "subject", "destination" (and a selector's "type") are required.
    static constexpr auto fields() {
        return std::tuple{
            field("id", &RuleDocument::id),           field("enabled", &RuleDocument::enabled),
            field("name", &RuleDocument::name),       field("action", &RuleDocument::action),
            field("subject", &RuleDocument::subject), field("destination", &RuleDocument::destination),
            field("scope", &RuleDocument::scope),     field("priority", &RuleDocument::priority),
            field("notes", &RuleDocument::notes),
        };
    }
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleDocument> : corvagate::FieldHash<corvagate::RuleDocument> {};
