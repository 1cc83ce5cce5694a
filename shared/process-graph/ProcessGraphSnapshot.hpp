#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core-models/ProcessNode.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"
#include "process-graph/ProcessObservationEvent.hpp"

namespace corvagate {

// The graph: every node, earliest launch first.
struct ProcessGraphSnapshot {
    std::vector<ProcessNode> nodes{};

    friend bool operator==(const ProcessGraphSnapshot&, const ProcessGraphSnapshot&) = default;
};

// The body of "ProcessGraphSnapshot.json".
struct ProcessGraphSnapshotEnvelope {
    Timestamp generatedAt{};
    ProcessGraphSnapshot graph{};
    // Oldest first.
    std::vector<ProcessObservationEvent> recentEvents{};

    friend bool operator==(const ProcessGraphSnapshotEnvelope&, const ProcessGraphSnapshotEnvelope&) = default;
};

template <>
struct JsonCoder<ProcessGraphSnapshot> {
    static Json encode(const ProcessGraphSnapshot& value);
    static ProcessGraphSnapshot decode(const JsonIn& in);
};

template <>
struct JsonCoder<ProcessGraphSnapshotEnvelope> {
    static Json encode(const ProcessGraphSnapshotEnvelope& value);
    static ProcessGraphSnapshotEnvelope decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::ProcessGraphSnapshot> {
    std::size_t operator()(const corvagate::ProcessGraphSnapshot& value) const;
};

template <>
struct std::hash<corvagate::ProcessGraphSnapshotEnvelope> {
    std::size_t operator()(const corvagate::ProcessGraphSnapshotEnvelope& value) const;
};
