/*
 * Plain value types for a process graph at one moment and for the document that carries it, with
 * memberwise equality and a fields() list that pairs each member with a name.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <tuple>
#include <vector>

#include "core-models/ProcessNode.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "process-graph/ProcessObservationEvent.hpp"

namespace corvagate {

// The graph: every node, earliest launch first.
struct ProcessGraphSnapshot {
    std::vector<ProcessNode> nodes{};

    friend bool operator==(const ProcessGraphSnapshot&, const ProcessGraphSnapshot&) = default;

    // The name is also the key the JSON coder uses. The coder and the hash list members by hand,
    // so a new member has to be added there too.
    static constexpr auto fields() { return std::tuple{field("nodes", &ProcessGraphSnapshot::nodes)}; }
};

// The body of "ProcessGraphSnapshot.json".
struct ProcessGraphSnapshotEnvelope {
    // Starts at the clock's epoch until set.
    Timestamp generatedAt{};
    ProcessGraphSnapshot graph{};
    // Oldest first.
    std::vector<ProcessObservationEvent> recentEvents{};

    friend bool operator==(const ProcessGraphSnapshotEnvelope&, const ProcessGraphSnapshotEnvelope&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("generatedAt", &ProcessGraphSnapshotEnvelope::generatedAt),
            field("graph", &ProcessGraphSnapshotEnvelope::graph),
            field("recentEvents", &ProcessGraphSnapshotEnvelope::recentEvents),
        };
    }
};

}  // namespace corvagate
