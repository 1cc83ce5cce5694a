#pragma once

#include <cstddef>
#include <unordered_map>
#include <unordered_set>

#include "process-graph/ProcessGraphStore.hpp"
#include "process-graph/ProcessObservationEvent.hpp"

namespace corvagate {

// The exited processes that running ones descend from, for an owner that forgets the others, found
// without walking up from every running process: for each token it counts the running nodes that
// name it as their parent, and the walks start from those parents only.
//
// It follows a graph that changes only through apply() here and by the removal of exited nodes
// that no running node descends from (the ones exitedAncestors() does not give).
class ExitedAncestorIndex {
public:
    // Applies the event to the graph and counts the change of its node.
    void apply(ProcessGraphStore& graph, const ProcessObservationEvent& event);
    // What graph.exitedAncestorsOfRunningNodes() gives.
    std::unordered_set<AuditToken, AuditTokenHash> exitedAncestors(const ProcessGraphStore& graph) const;

private:
    void count(const ProcessGraphStore& graph, const AuditToken& token, bool adding);

    std::unordered_map<AuditToken, std::size_t, AuditTokenHash> runningChildren_;
};

}  // namespace corvagate
