/*
 * Keeps the parent counts true across an event by taking the event's node out, letting the graph
 * apply the event, and counting the node as it then stands.
 */
#include "process-graph/ExitedAncestorIndex.hpp"

namespace corvagate {

void ExitedAncestorIndex::apply(ProcessGraphStore& graph, const ProcessObservationEvent& event) {
    // An event changes the state and parent of its own node only.
    const AuditToken& token = event.process.identity.auditToken;
    // This must come before the graph changes, as the old parent is lost afterwards. A running
    // child that moves from A to B lowers A here and raises B below.
    count(graph, token, false);
    graph.apply(event);
    count(graph, token, true);
}

void ExitedAncestorIndex::count(const ProcessGraphStore& graph, const AuditToken& token, bool adding) {
    const auto& nodes = graph.nodesByAuditToken();
    const auto found = nodes.find(token);
    if (found == nodes.end() || found->second.state != ProcessState::running || !found->second.parentAuditToken) return;
    const AuditToken& parent = *found->second.parentAuditToken;
    if (adding) {
        ++runningChildren_[parent];
        return;
    }
    // Erasing at zero keeps parents without running children out of the walks.
    if (const auto counted = runningChildren_.find(parent); counted != runningChildren_.end() && --counted->second == 0)
        runningChildren_.erase(counted);
}

std::unordered_set<AuditToken, AuditTokenHash> ExitedAncestorIndex::exitedAncestors(
    const ProcessGraphStore& graph) const {
    std::unordered_set<AuditToken, AuditTokenHash> ancestors;
    for (const auto& [parent, children] : runningChildren_) graph.addExitedAncestry(parent, ancestors);
    return ancestors;
}

}  // namespace corvagate
