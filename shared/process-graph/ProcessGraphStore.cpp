/*
 * Keeps a graph of processes in a hash table and updates it from fork, exec and exit events. An
 * event enters through apply, which stores the node with upsert or marks it exited; upsert then
 * adds the node to its parent's child list. Links are tokens, not pointers, so a parent or child
 * may be absent and each walk looks every step up again. The mutators also record the tokens they
 * touch in one shared set, which the owner drains to learn what to refresh. Exports sort copies of
 * the nodes, while the ancestor walks follow parent tokens upwards.
 */
#include "process-graph/ProcessGraphStore.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace corvagate {

std::size_t AuditTokenHash::operator()(const AuditToken& token) const noexcept {
    // The view is given its length explicitly because a token may contain zero bytes, which would
    // otherwise cut it short.
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
}

ProcessGraphStore::ProcessGraphStore(NodesByAuditToken nodesByAuditToken)
    : nodesByAuditToken_(std::move(nodesByAuditToken)) {}

// The changed set stays empty here: loaded nodes are not reported as changed until a mutator
// touches them, so an owner must take them from the graph itself the first time.
ProcessGraphStore::ProcessGraphStore(const ProcessGraphSnapshot& snapshot) {
    for (const ProcessNode& node : snapshot.nodes) nodesByAuditToken_.insert_or_assign(node.identity.auditToken, node);
}

// Only the graph is used; the envelope's time and recent events are not kept.
ProcessGraphStore::ProcessGraphStore(const ProcessGraphSnapshotEnvelope& snapshotEnvelope)
    : ProcessGraphStore(snapshotEnvelope.graph) {}

std::vector<ProcessNode> ProcessGraphStore::nodes() const {
    std::vector<ProcessNode> result;
    result.reserve(nodesByAuditToken_.size());
    for (const auto& entry : nodesByAuditToken_) result.push_back(entry.second);
    std::sort(result.begin(), result.end(), launchedBefore);
    return result;
}

// For example, tokens 2 and 3 both launched at time 2 come out as 2, 3; if an exec gives token 2
// the launch time 5, it moves behind 3. std::sort needs this to be a strict ordering, so equal
// nodes must compare false both ways.
bool ProcessGraphStore::launchedBefore(const ProcessNode& a, const ProcessNode& b) {
    // Keys are unique, so the token makes this a total order.
    if (a.identity.launchTime != b.identity.launchTime) return a.identity.launchTime < b.identity.launchTime;
    return a.identity.auditToken < b.identity.auditToken;
}

ProcessGraphSnapshot ProcessGraphStore::snapshot() const { return ProcessGraphSnapshot{nodes()}; }

ProcessGraphSnapshotEnvelope ProcessGraphStore::exportSnapshot(std::vector<ProcessObservationEvent> recentEvents,
                                                               Timestamp generatedAt) const {
    return ProcessGraphSnapshotEnvelope{generatedAt, snapshot(), std::move(recentEvents)};
}

std::optional<ProcessNode> ProcessGraphStore::node(const AuditToken& auditToken) const {
    const auto found = nodesByAuditToken_.find(auditToken);
    if (found == nodesByAuditToken_.end()) return std::nullopt;
    return found->second;
}

// For example, an exec of a process whose stored children are 5 and 6 usually arrives with an
// empty list, and the stored node still has 5 and 6 afterwards. An empty list therefore cannot be
// used to clear the children.
void ProcessGraphStore::upsert(ProcessNode node) {
    const AuditToken token = node.identity.auditToken;
    if (const auto existing = nodesByAuditToken_.find(token); existing != nodesByAuditToken_.end()) {
        // The stored node is replaced next: what it keeps is moved over, not copied.
        if (node.childAuditTokens.empty()) node.childAuditTokens = std::move(existing->second.childAuditTokens);
        if (!node.parentAuditToken) node.parentAuditToken = std::move(existing->second.parentAuditToken);
    }
    // Copied now because the node is moved into the table on the next line and linkChild still
    // needs its parent.
    const std::optional<AuditToken> parent = node.parentAuditToken;
    nodesByAuditToken_.insert_or_assign(token, std::move(node));
    changed_.insert(token);
    if (parent) linkChild(token, *parent);
}

// The search before appending keeps the children unique and in order of arrival. The parent is
// recorded as changed only when its list grows, so storing a known child again does not cause the
// parent to be refreshed.
void ProcessGraphStore::linkChild(const AuditToken& childAuditToken, const AuditToken& parentAuditToken) {
    const auto parent = nodesByAuditToken_.find(parentAuditToken);
    if (parent == nodesByAuditToken_.end()) return;
    std::vector<AuditToken>& children = parent->second.childAuditTokens;
    if (std::find(children.begin(), children.end(), childAuditToken) == children.end()) {
        children.push_back(childAuditToken);
        changed_.insert(parentAuditToken);
    }
}

// An unknown token is ignored, which is why apply stores a node for an unseen process first. A
// node already exited is recorded as changed again.
void ProcessGraphStore::markExited(const AuditToken& auditToken) {
    if (const auto found = nodesByAuditToken_.find(auditToken); found != nodesByAuditToken_.end()) {
        found->second.state = ProcessState::exited;
        changed_.insert(auditToken);
    }
}

void ProcessGraphStore::apply(const ProcessObservationEvent& event) {
    ProcessNode node = event.process;
    const AuditToken token = node.identity.auditToken;
    switch (event.kind) {
        case ProcessObservationKind::exit:
            // For a process already stored, the exit changes only the state and the rest of the
            // event's node is dropped, so details from earlier events survive. Only an unseen
            // process is stored from the exit event.
            if (!nodesByAuditToken_.contains(token)) {
                node.state = ProcessState::exited;
                upsert(std::move(node));
            }
            markExited(token);
            return;
        case ProcessObservationKind::fork:
        case ProcessObservationKind::exec:
            // The parent is chosen in three steps: the one in the event's node, else the one in
            // the event, else, inside upsert, the one already stored.
            if (!node.parentAuditToken) node.parentAuditToken = event.parentAuditToken;
            upsert(std::move(node));
            return;
    }
}

std::unordered_set<AuditToken, AuditTokenHash> ProcessGraphStore::exitedAncestorsOfRunningNodes() const {
    std::unordered_set<AuditToken, AuditTokenHash> ancestors;
    // A walk stops at a running parent, whose own walk goes on from there, so most running nodes
    // cost one look-up.
    for (const auto& [token, node] : nodesByAuditToken_)
        if (node.state == ProcessState::running && node.parentAuditToken)
            addExitedAncestry(*node.parentAuditToken, ancestors);
    return ancestors;
}

void ProcessGraphStore::addExitedAncestry(const AuditToken& token,
                                          std::unordered_set<AuditToken, AuditTokenHash>& ancestors) const {
    // A chain already marked is marked all the way up to the next running node, and a cycle ends
    // at a token seen before.
    const AuditToken* next = &token;
    // With running 5 under exited 4, exited 3 and running 2, the walk starts at 4, adds 4 and 3,
    // and stops at 2.
    while (true) {
        const auto found = nodesByAuditToken_.find(*next);
        // The order of these tests matters: insert runs only for a stored node that is not
        // running, and before the parent test, so an exited node with no parent is still added.
        if (found == nodesByAuditToken_.end() || found->second.state == ProcessState::running ||
            !ancestors.insert(found->first).second || !found->second.parentAuditToken)
            return;
        next = &*found->second.parentAuditToken;
    }
}

// Works in two passes: all nodes are erased first, then each parent's list is filtered once,
// however many children it lost. A token that is unknown or listed twice is skipped. Children of a
// removed node keep its token as their parent, and ancestor walks end there.
void ProcessGraphStore::remove(const std::vector<AuditToken>& auditTokens) {
    std::unordered_set<AuditToken, AuditTokenHash> removed;
    std::unordered_set<AuditToken, AuditTokenHash> parents;
    for (const AuditToken& token : auditTokens) {
        const auto found = nodesByAuditToken_.find(token);
        if (found == nodesByAuditToken_.end()) continue;
        if (found->second.parentAuditToken) parents.insert(*found->second.parentAuditToken);
        removed.insert(token);
        changed_.insert(token);
        nodesByAuditToken_.erase(found);
    }
    for (const AuditToken& token : parents) {
        const auto parent = nodesByAuditToken_.find(token);
        // The parent may itself have been removed in the first pass, or never stored.
        if (parent == nodesByAuditToken_.end()) continue;
        if (std::erase_if(parent->second.childAuditTokens,
                          [&removed](const AuditToken& child) { return removed.contains(child); }) > 0)
            changed_.insert(token);
    }
}

std::vector<ProcessNode> ProcessGraphStore::ancestorChain(const AuditToken& auditToken) const {
    std::vector<ProcessNode> chain;
    const auto start = nodesByAuditToken_.find(auditToken);
    if (start == nodesByAuditToken_.end()) return chain;

    // The start token is deliberately not marked visited: a cycle back to it lists it once.
    // A chain is a handful of nodes: they are looked for in a short list of the graph's own keys,
    // and a set is made only for a chain too long for that.
    constexpr std::size_t listedLimit = 32;
    // Pointers to the table's keys stay valid because nothing changes the table during the walk.
    std::vector<const AuditToken*> listed;
    std::unordered_set<AuditToken, AuditTokenHash> visited;
    // Reads the list while it holds fewer than 32 tokens and the set from then on, so it must
    // switch at the same size as markVisited.
    const auto wasVisited = [&](const AuditToken& token) {
        if (listed.size() < listedLimit) {
            return std::any_of(listed.begin(), listed.end(), [&](const AuditToken* seen) { return *seen == token; });
        }
        return visited.contains(token);
    };
    const auto markVisited = [&](const AuditToken& token) {
        if (listed.size() == listedLimit) {
            visited.insert(token);
            return;
        }
        listed.push_back(&token);
        // The 32nd token fills the list, and all 32 are copied into the set at once; the 33rd goes
        // straight to the set.
        if (listed.size() == listedLimit) {
            for (const AuditToken* seen : listed) visited.insert(*seen);
        }
    };
    listed.reserve(listedLimit);
    chain.reserve(16);
    const std::optional<AuditToken>* parent = &start->second.parentAuditToken;
    while (parent->has_value()) {
        const AuditToken& token = **parent;
        // If A and B name each other as parent, the chain from A is B, A: A is added because the
        // start was not marked, and the second visit to B ends the walk.
        if (wasVisited(token)) break;
        const auto found = nodesByAuditToken_.find(token);
        if (found == nodesByAuditToken_.end()) break;
        chain.push_back(found->second);
        markVisited(found->first);
        parent = &found->second.parentAuditToken;
    }
    return chain;
}

ProcessGraphCorrelation ProcessGraphStore::correlate(const std::optional<AuditToken>& sourceProcessAuditToken) const {
    if (!sourceProcessAuditToken) return {};
    const auto found = nodesByAuditToken_.find(*sourceProcessAuditToken);
    if (found == nodesByAuditToken_.end()) return {};
    ProcessGraphCorrelation correlation{found->second, {}};
    // The chain is a temporary vector of copies, so its nodes can be moved out without touching
    // the graph.
    for (ProcessNode& ancestor : ancestorChain(*sourceProcessAuditToken)) {
        correlation.ancestorChain.emplace_back(std::move(ancestor));
    }
    return correlation;
}

}  // namespace corvagate
