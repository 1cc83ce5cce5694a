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
        std::string fresh;  // a new text, until it is copied into the nodes' text
        std::size_t offset = 0;
        std::size_t length = 0;
        bool dropped = false;  // taken out at the end of the update that drops it
    };
    static bool placedBefore(const NodePlace& a, const NodePlace& b);

    // Bring the kept texts in line with the graph and with the recent events.
    void updateNodeTexts(ProcessGraphStore& graph);
    void updateEventTexts(std::span<const ProcessObservationEvent* const> recentEvents);

    // Each kept text is an element of its array as it stands in the document: its indentation, the
    // value, and the ",\n" that follows every element but the last. The nodes are kept in the
    // document's order, in one array, so that a write sorts and looks up only the nodes that changed.
    // Their texts lie one after the other in one string, made again from the last one and the new
    // texts after a change: the kernel copies a file's bytes from scattered small texts several
    // times slower than from one run of memory, and every write copies them twice.
    std::vector<KeptNode> nodeTexts_;
    std::string nodeText_;
    std::string spareNodeText_;  // the next nodeText_, kept for its memory
    std::unordered_map<AuditToken, Timestamp, AuditTokenHash> nodeLaunchTimes_;  // where each kept node is
    std::vector<KeptNode> addedNodes_;                                           // scratch, kept for its memory
    std::string eventText_;  // the recent events' texts, in their order
    std::string spareEventText_;
    std::deque<std::pair<Uuid, std::size_t>> eventLengths_;  // the id and text length of each
    std::vector<std::string> addedEvents_;                   // scratch, kept for its memory
    std::string head_;
    std::string middle_;
    std::string tail_;
    std::vector<std::string_view> pieces_;
};

}  // namespace corvagate
