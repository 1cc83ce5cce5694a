#include "process-graph/ProcessGraphSnapshotEncoder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/Json.hpp"

namespace corvagate {

namespace {

// Where the pieces stand in the document: {"graph": {"nodes": [node]}, "recentEvents": [event]}.
constexpr std::size_t nodeDepth = 3;
constexpr std::size_t eventDepth = 2;

template <class T>
std::string pieceOf(const T& value, std::size_t depth) {
    std::string text;
    appendJsonPretty(toJson(value), depth, text);
    return text;
}

// The elements of an array at `depth`, written as the pretty writer writes them.
template <class Pieces>
void appendArray(const Pieces& pieces, std::size_t depth, std::string& out) {
    if (pieces.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out.append((depth + 1) * 2, ' ');
        out += *pieces[i];
        out += i + 1 < pieces.size() ? ",\n" : "\n";
    }
    out.append(depth * 2, ' ');
    out += ']';
}

}  // namespace

std::string ProcessGraphSnapshotEncoder::encode(ProcessGraphStore& graph,
                                                std::span<const ProcessObservationEvent* const> recentEvents,
                                                Timestamp generatedAt) {
    for (const AuditToken& token : graph.takeChangedTokens()) nodeTexts_.erase(token);

    using Entry = ProcessGraphStore::NodesByAuditToken::value_type;
    std::vector<const Entry*> entries;
    entries.reserve(graph.nodesByAuditToken().size());
    for (const Entry& entry : graph.nodesByAuditToken()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return ProcessGraphStore::launchedBefore(a->second, b->second); });
    std::vector<const std::string*> nodes;
    nodes.reserve(entries.size());
    std::size_t size = 256;
    for (const Entry* entry : entries) {
        auto found = nodeTexts_.find(entry->first);
        if (found == nodeTexts_.end())
            found = nodeTexts_.emplace(entry->first, pieceOf(entry->second, nodeDepth)).first;
        nodes.push_back(&found->second);
        size += found->second.size() + nodeDepth * 2 + 2;
    }

    std::unordered_map<Uuid, std::string> eventTexts;
    std::vector<const std::string*> events;
    events.reserve(recentEvents.size());
    for (const ProcessObservationEvent* event : recentEvents) {
        if (const auto placed = eventTexts.find(event->id); placed != eventTexts.end()) {
            events.push_back(&placed->second);
            size += placed->second.size() + eventDepth * 2 + 2;
            continue;
        }
        auto kept = eventTexts_.find(event->id);
        std::string text = kept != eventTexts_.end() ? std::move(kept->second) : pieceOf(*event, eventDepth);
        const auto placed = eventTexts.insert_or_assign(event->id, std::move(text)).first;
        events.push_back(&placed->second);
        size += placed->second.size() + eventDepth * 2 + 2;
    }
    eventTexts_ = std::move(eventTexts);

    std::string out;
    out.reserve(size);
    out += "{\n  \"generatedAt\": ";
    appendJsonPretty(toJson(generatedAt), 1, out);
    out += ",\n  \"graph\": {\n    \"nodes\": ";
    appendArray(nodes, 2, out);
    out += "\n  },\n  \"recentEvents\": ";
    appendArray(events, 1, out);
    out += "\n}";
    return out;
}

}  // namespace corvagate
