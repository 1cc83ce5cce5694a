#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // an event's text is kept by its id, which is new for every event.
    std::string encode(ProcessGraphStore& graph, std::span<const ProcessObservationEvent* const> recentEvents,
                       Timestamp generatedAt);
    // The same document as pieces to be written one after the other (writev), without copying the
    // kept texts into one: they stay valid until the next call.
    std::span<const std::string_view> encodePieces(ProcessGraphStore& graph,
                                                   std::span<const ProcessObservationEvent* const> recentEvents,
                                                   Timestamp generatedAt);

private:
    // Each kept text is an element of its array as it stands in the document: its indentation, the
    // value, and the ",\n" that follows every element but the last.
    std::unordered_map<AuditToken, std::string, AuditTokenHash> nodeTexts_;
    std::unordered_map<Uuid, std::string> eventTexts_;
    std::unordered_map<Uuid, std::string> placedEvents_;  // scratch, kept for its memory
    std::string head_;
    std::string middle_;
    std::string tail_;
    std::vector<std::string_view> pieces_;
};

}  // namespace corvagate
