#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

// The shared rule set: the body of "RuleSnapshot.json" and of the vendor configuration's
// "ruleSnapshotJSON". Both keys are required; one rule that fails to read fails the whole envelope.
struct RuleSnapshotEnvelope {
    Timestamp generatedAt{};
    RuleList rules{};  // in stored order

    friend bool operator==(const RuleSnapshotEnvelope&, const RuleSnapshotEnvelope&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("generatedAt", &RuleSnapshotEnvelope::generatedAt),
            field("rules", &RuleSnapshotEnvelope::rules),
        };
    }
};

// Documents of thousands of rules are read straight from the text (RuleSnapshotDecoder), with the
// values and errors of the generic reading.
template <>
struct JsonTextDecoder<RuleSnapshotEnvelope> {
    static RuleSnapshotEnvelope decode(std::string_view text);
};

}  // namespace corvagate
