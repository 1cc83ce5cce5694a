#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core-models/AncestorChainCut.hpp"
#include "core-models/ProcessIdentity.hpp"
#include "core-models/ProcessNode.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Shared.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "process-graph/ProcessObservationEvent.hpp"

namespace corvagate {

// Hashes an audit token by all of its bytes; tokens match only when every byte is equal.
struct AuditTokenHash {
    std::size_t operator()(const AuditToken& token) const noexcept;
};

// The node of a flow's source process and that node's ancestors, nearest parent first.
struct ProcessGraphCorrelation {
    std::optional<Shared<ProcessNode>> matchedProcessNode{};
    std::vector<Shared<ProcessNode>> ancestorChain{};
    // Why the chain stops before a parent it names (FlowContext); never set by the graph itself.
    std::optional<AncestorChainCut> ancestorChainCut{};

    friend bool operator==(const ProcessGraphCorrelation&, const ProcessGraphCorrelation&) = default;
};

// Every process seen, keyed by audit token. A plain value: copied on assignment, no lock, no I/O.
// An exited process stays with state `exited` until its owner removes it.
class ProcessGraphStore {
public:
    using NodesByAuditToken = std::unordered_map<AuditToken, ProcessNode, AuditTokenHash>;

    ProcessGraphStore() = default;
    explicit ProcessGraphStore(NodesByAuditToken nodesByAuditToken);
    // Nodes are taken as they are, keyed in list order (a later node with the same token wins);
    // no links are rebuilt or checked.
    explicit ProcessGraphStore(const ProcessGraphSnapshot& snapshot);
    explicit ProcessGraphStore(const ProcessGraphSnapshotEnvelope& snapshotEnvelope);

    const NodesByAuditToken& nodesByAuditToken() const noexcept { return nodesByAuditToken_; }

    // All nodes by ascending launch time; equal launch times are ordered by audit token bytes so
    // that the exported document does not depend on the hash table's layout.
    std::vector<ProcessNode> nodes() const;
    // The order of nodes(): whether `a` comes before `b`.
    static bool launchedBefore(const ProcessNode& a, const ProcessNode& b);
    ProcessGraphSnapshot snapshot() const;
    ProcessGraphSnapshotEnvelope exportSnapshot(std::vector<ProcessObservationEvent> recentEvents,
                                                Timestamp generatedAt) const;

    std::optional<ProcessNode> node(const AuditToken& auditToken) const;

    // Stores the node, keeping the stored child list when the new node has none and the stored
    // parent when the new node names none, then links it under its parent.
    void upsert(ProcessNode node);
    // Appends the child to the parent's child list once; a parent that is not stored is left alone
    // (no placeholder, and no link is made when the parent arrives later).
    void linkChild(const AuditToken& childAuditToken, const AuditToken& parentAuditToken);
    void markExited(const AuditToken& auditToken);
    void apply(const ProcessObservationEvent& event);

    // The tokens of every exited node that a running node descends from (following parent tokens as
    // ancestorChain does). These are what an owner that forgets exited processes must keep.
    std::unordered_set<AuditToken, AuditTokenHash> exitedAncestorsOfRunningNodes() const;
    // Adds the node of `token` and the nodes above it to `ancestors` for as long as they are stored
    // and exited, stopping early at one already there: the exited ancestors a running child of
    // `token` has.
    void addExitedAncestry(const AuditToken& token, std::unordered_set<AuditToken, AuditTokenHash>& ancestors) const;
    // Forgets the nodes and takes their tokens out of the child lists of the nodes that remain.
    void remove(const std::vector<AuditToken>& auditTokens);

    // The tokens of the nodes stored, changed or removed since the last call (every mutation above
    // records the nodes it touches), for an owner that keeps something made from each node.
    std::unordered_set<AuditToken, AuditTokenHash> takeChangedTokens() noexcept { return std::exchange(changed_, {}); }

    // Follows parent tokens until one is absent, not stored or already visited.
    std::vector<ProcessNode> ancestorChain(const AuditToken& auditToken) const;
    ProcessGraphCorrelation correlate(const std::optional<AuditToken>& sourceProcessAuditToken) const;

private:
    NodesByAuditToken nodesByAuditToken_;
    std::unordered_set<AuditToken, AuditTokenHash> changed_;
};

}  // namespace corvagate
