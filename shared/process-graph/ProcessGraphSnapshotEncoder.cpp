#include "process-graph/ProcessGraphSnapshotEncoder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/JsonPrettyFields.hpp"
#include "foundation/JsonPrettyPieces.hpp"

namespace corvagate {

namespace {

// Where the pieces stand in the document: {"graph": {"nodes": [node]}, "recentEvents": [event]}.
constexpr std::size_t nodeArrayDepth = 2;
constexpr std::size_t eventArrayDepth = 1;
}  // namespace

std::span<const std::string_view> ProcessGraphSnapshotEncoder::encodePieces(
    ProcessGraphStore& graph, std::span<const ProcessObservationEvent* const> recentEvents, Timestamp generatedAt) {
    for (const AuditToken& token : graph.takeChangedTokens()) nodeTexts_.erase(token);

    using Entry = ProcessGraphStore::NodesByAuditToken::value_type;
    std::vector<const Entry*> entries;
    entries.reserve(graph.nodesByAuditToken().size());
    for (const Entry& entry : graph.nodesByAuditToken()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return ProcessGraphStore::launchedBefore(a->second, b->second); });
    std::vector<const std::string*> nodes;
    nodes.reserve(entries.size());
    for (const Entry* entry : entries) {
        auto found = nodeTexts_.find(entry->first);
        if (found == nodeTexts_.end())
            found = nodeTexts_.emplace(entry->first, prettyArrayElement(entry->second, nodeArrayDepth)).first;
        nodes.push_back(&found->second);
    }

    // The events' texts move to the placed set; what is left behind has left the ring.
    placedEvents_.clear();
    std::vector<const std::string*> events;
    events.reserve(recentEvents.size());
    for (const ProcessObservationEvent* event : recentEvents) {
        if (const auto placed = placedEvents_.find(event->id); placed != placedEvents_.end()) {
            events.push_back(&placed->second);
            continue;
        }
        auto kept = eventTexts_.find(event->id);
        std::string text =
            kept != eventTexts_.end() ? std::move(kept->second) : prettyArrayElement(*event, eventArrayDepth);
        events.push_back(&placedEvents_.insert_or_assign(event->id, std::move(text)).first->second);
    }
    std::swap(eventTexts_, placedEvents_);

    head_ = "{\n  \"generatedAt\": ";
    appendJsonPrettyValue(generatedAt, 1, head_);
    head_ += ",\n  \"graph\": {\n    \"nodes\": ";
    openPrettyArray(nodes.empty(), head_);
    middle_.clear();
    closePrettyArray(nodes.empty(), nodeArrayDepth, middle_);
    middle_ += "\n  },\n  \"recentEvents\": ";
    openPrettyArray(events.empty(), middle_);
    tail_.clear();
    closePrettyArray(events.empty(), eventArrayDepth, tail_);
    tail_ += "\n}";

    pieces_.clear();
    pieces_.reserve(nodes.size() + events.size() + 5);
    pieces_.emplace_back(head_);
    addPrettyArrayElements(nodes, pieces_);
    pieces_.emplace_back(middle_);
    addPrettyArrayElements(events, pieces_);
    pieces_.emplace_back(tail_);
    return pieces_;
}

std::string ProcessGraphSnapshotEncoder::encode(ProcessGraphStore& graph,
                                                std::span<const ProcessObservationEvent* const> recentEvents,
                                                Timestamp generatedAt) {
    const auto pieces = encodePieces(graph, recentEvents, generatedAt);
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (const std::string_view piece : pieces) out += piece;
    return out;
}

}  // namespace corvagate
