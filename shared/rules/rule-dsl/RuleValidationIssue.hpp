#pragma once

#include <cstddef>
#include <functional>
#include <tuple>

#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// One authoring problem in a rule: where it lies ("name", "destination", "subject[2]",
// "destination[0]") and a fixed sentence saying what is wrong.
struct RuleValidationIssue {
    Text path{};
    Text message{};

    friend bool operator==(const RuleValidationIssue&, const RuleValidationIssue&) = default;

    // {"path": ..., "message": ...}, both required when reading.
    static constexpr auto fields() {
        return std::tuple{field("path", &RuleValidationIssue::path), field("message", &RuleValidationIssue::message)};
    }
};

}  // namespace corvagate
