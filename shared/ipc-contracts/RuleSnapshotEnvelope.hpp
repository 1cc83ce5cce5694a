#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core-models/Rule.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

// The shared rule set: the body of "RuleSnapshot.json" and of the vendor configuration's
// "ruleSnapshotJSON". Both keys are required; one rule that fails to read fails the whole envelope.
struct RuleSnapshotEnvelope {
    Timestamp generatedAt{};
    std::vector<Rule> rules{};  // in stored order

    friend bool operator==(const RuleSnapshotEnvelope&, const RuleSnapshotEnvelope&) = default;
};

template <>
struct JsonCoder<RuleSnapshotEnvelope> {
    static Json encode(const RuleSnapshotEnvelope& value);
    static RuleSnapshotEnvelope decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleSnapshotEnvelope> {
    std::size_t operator()(const corvagate::RuleSnapshotEnvelope& value) const;
};
