#pragma once

#include <cstddef>
#include <functional>

#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// One authoring problem in a rule: where it lies ("name", "destination", "subject[2]",
// "destination[0]") and a fixed sentence saying what is wrong.
struct RuleValidationIssue {
    Text path{};
    Text message{};

    friend bool operator==(const RuleValidationIssue&, const RuleValidationIssue&) = default;
};

// {"path": ..., "message": ...}, both required when reading.
template <>
struct JsonCoder<RuleValidationIssue> {
    static Json encode(const RuleValidationIssue& value);
    static RuleValidationIssue decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleValidationIssue> {
    std::size_t operator()(const corvagate::RuleValidationIssue& value) const;
};
