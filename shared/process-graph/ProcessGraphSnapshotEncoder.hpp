#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Dates.hpp"
#include "foundation/Uuid.hpp"
#include "process-graph/ProcessGraphStore.hpp"
#include "process-graph/ProcessObservationEvent.hpp"

namespace corvagate {

// The snapshot document of a graph that changes a little between one write and the next. The text
// of each node and of each event is kept, and only the nodes the graph reports as changed
// (ProcessGraphStore::takeChangedTokens) and the events not written before are encoded again; the
// rest is put together from the kept pieces. The bytes are those of ProcessGraphSnapshotStore::encode
// of graph.exportSnapshot(recentEvents, generatedAt).
class ProcessGraphSnapshotEncoder {
public:
    // The size, in bytes, around which the kept texts are gathered into runs of one string each.
    static constexpr std::size_t defaultRunBytes = 32 * 1024;

    explicit ProcessGraphSnapshotEncoder(std::size_t runBytes = defaultRunBytes);

    // Takes the graph's changed tokens, so one encoder serves one graph. `recentEvents` oldest first;
    // an event's text is kept by its id (new for every event) while the list only loses its oldest
    // events and gains new ones at its end; after any other change the rest is encoded afresh.
    std::string encode(ProcessGraphStore& graph, std::span<const ProcessObservationEvent* const> recentEvents,
                       Timestamp generatedAt);
    // The same document as pieces to be written one after the other (writev), without copying the
    // kept texts into one: they stay valid until the next call.
    std::span<const std::string_view> encodePieces(ProcessGraphStore& graph,
                                                   std::span<const ProcessObservationEvent* const> recentEvents,
                                                   Timestamp generatedAt);

private:
    // Where a node stands in the document (ProcessGraphStore::launchedBefore).
    struct NodePlace {
        Timestamp launchTime;
        AuditToken auditToken;
    };
    struct KeptNode {
        NodePlace place;
        // Where its text is: in its run's text, or, when fresh, in freshText_ until the run is made again.
        std::size_t offset = 0;
        std::size_t length = 0;
        bool fresh = false;
        bool dropped = false;  // taken out when its run is made again
    };
    // Nodes that follow one another in the document, with their texts one after the other.
    struct NodeRun {
        std::vector<KeptNode> nodes;
        std::string text;
        bool changed = false;
    };
    // The texts of events that follow one another in the recent events; the first `skipped` bytes
    // belong to events that have left.
    struct EventRun {
        std::string text;
        std::size_t skipped = 0;
        std::size_t events = 0;  // still in the recent events
    };
    static bool placedBefore(const NodePlace& a, const NodePlace& b);

    // Bring the kept texts in line with the graph and with the recent events.
    void updateNodeTexts(ProcessGraphStore& graph);
    void updateEventTexts(std::span<const ProcessObservationEvent* const> recentEvents);
    // The run that holds the node at `place`, or where a new node at `place` belongs.
    std::vector<NodeRun>::iterator runOf(const NodePlace& place);
    void addNode(const ProcessGraphStore::NodesByAuditToken::value_type& entry);
    // Makes the changed runs again, dropping nodes, joining small runs with the next and splitting
    // large ones, so that the runs stay about runBytes_ long.
    void remakeChangedRuns();

    // Each kept text is an element of its array as it stands in the document: its indentation, the
    // value, and the ",\n" that follows every element but the last. The nodes are kept in the
    // document's order, so that a write sorts and looks up only the nodes that changed. Their texts
    // lie in runs of about runBytes_: the kernel copies a file's bytes from scattered small texts
    // several times slower than from runs of memory, every write copies them twice, and only the
    // runs that hold a changed node are made again.
    std::size_t runBytes_;
    std::vector<NodeRun> nodeRuns_;
    std::vector<NodeRun> remadeRuns_;  // scratch, kept for its memory
    std::string freshText_;            // the changed nodes' new texts, until their runs are made again
    std::unordered_map<AuditToken, Timestamp, AuditTokenHash> nodeLaunchTimes_;  // where each kept node is
    std::vector<std::pair<NodePlace, const ProcessNode*>> addedNodes_;           // scratch, kept for its memory
    std::deque<EventRun> eventRuns_;
    std::deque<std::pair<Uuid, std::size_t>> eventLengths_;  // the id and text length of each recent event
    std::string head_;
    std::string middle_;
    std::string tail_;
    std::vector<std::string_view> pieces_;
};

}  // namespace corvagate
