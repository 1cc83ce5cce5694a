/*
 * Builds the snapshot document from kept texts, encoding again only what changed. Each call first
 * brings the node runs in line with the graph, then the event runs in line with the recent events,
 * and last puts a new head, middle and tail around them. Node changes are gathered first: new
 * texts go to a shared buffer, nodes that leave are marked, and new ones are inserted in order.
 * Only then are the touched runs made again, which copies those texts in and empties the marks.
 */
#include "process-graph/ProcessGraphSnapshotEncoder.hpp"

#include <algorithm>
#include <iterator>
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

// At least 1, because remakeChangedRuns divides by it.
ProcessGraphSnapshotEncoder::ProcessGraphSnapshotEncoder(std::size_t runBytes)
    : runBytes_(std::max<std::size_t>(runBytes, 1)) {}

// Equal launch times are settled by the token, so two different nodes never tie. The binary
// searches over runs and nodes rely on this order.
bool ProcessGraphSnapshotEncoder::placedBefore(const NodePlace& a, const NodePlace& b) {
    if (a.launchTime != b.launchTime) return a.launchTime < b.launchTime;
    return a.auditToken < b.auditToken;
}

// Finds the first run whose last node is not before the place. With runs ending at launch times 10
// and 20, a node at 15 belongs to the second, and so does one at 25, since a place past the end
// falls back to the last run.
std::vector<ProcessGraphSnapshotEncoder::NodeRun>::iterator ProcessGraphSnapshotEncoder::runOf(const NodePlace& place) {
    if (nodeRuns_.empty()) nodeRuns_.emplace_back();
    // Every run holds nodes, but for the one just made for the first node.
    const auto found = std::partition_point(nodeRuns_.begin(), nodeRuns_.end(), [&place](const NodeRun& run) {
        return !run.nodes.empty() && placedBefore(run.nodes.back().place, place);
    });
    return found == nodeRuns_.end() ? std::prev(found) : found;
}

// Holds a pointer into the graph's own map, which is good only because updateNodeTexts uses it
// before the graph can change again.
void ProcessGraphSnapshotEncoder::addNode(const ProcessGraphStore::NodesByAuditToken::value_type& entry) {
    const NodePlace place{entry.second.identity.launchTime, entry.first};
    addedNodes_.emplace_back(place, &entry.second);
    nodeLaunchTimes_.insert_or_assign(entry.first, place.launchTime);
}

void ProcessGraphSnapshotEncoder::updateNodeTexts(ProcessGraphStore& graph) {
    const auto& graphNodes = graph.nodesByAuditToken();
    freshText_.clear();
    addedNodes_.clear();
    const auto encodeFresh = [this](const ProcessNode& node, KeptNode& kept) {
        kept.fresh = true;
        // An offset and not a pointer, because the buffer may move as later texts are appended.
        kept.offset = freshText_.size();
        appendPrettyArrayElement(node, nodeArrayDepth, freshText_);
        kept.length = freshText_.size() - kept.offset;
    };
    const auto inRun = [](const KeptNode& kept, const NodePlace& place) { return placedBefore(kept.place, place); };

    // A node that keeps its place takes its new text there; the others are marked and added anew.
    for (const AuditToken& token : graph.takeChangedTokens()) {
        const auto node = graphNodes.find(token);
        if (const auto kept = nodeLaunchTimes_.find(token); kept != nodeLaunchTimes_.end()) {
            // The search uses the launch time the node was kept under, not its present one, since
            // that is what the run is sorted by.
            const NodePlace place{kept->second, token};
            const auto run = runOf(place);
            const auto at = std::lower_bound(run->nodes.begin(), run->nodes.end(), place, inRun);
            run->changed = true;
            if (node != graphNodes.end() && node->second.identity.launchTime == kept->second) {
                encodeFresh(node->second, *at);
                continue;
            }
            // The node has left the graph or has a new launch time. It stays in the run as a
            // marker, so the order holds for later searches, and its entry goes so that addNode
            // can record the new place.
            at->dropped = true;
            nodeLaunchTimes_.erase(kept);
        }
        if (node != graphNodes.end()) addNode(*node);
    }
    // Every node kept is in the graph, so equal counts mean the same nodes. A graph that held nodes
    // before this encoder first saw it has some it never reported as changed.
    if (nodeLaunchTimes_.size() != graphNodes.size()) {
        for (const auto& entry : graphNodes)
            if (!nodeLaunchTimes_.contains(entry.first)) addNode(entry);
    }

    // New processes are the last launched: most often they go to the end of the last run.
    std::sort(addedNodes_.begin(), addedNodes_.end(),
              [](const auto& a, const auto& b) { return placedBefore(a.first, b.first); });
    for (const auto& [place, node] : addedNodes_) {
        const auto run = runOf(place);
        const auto at = std::upper_bound(
            run->nodes.begin(), run->nodes.end(), place,
            [](const NodePlace& before, const KeptNode& kept) { return placedBefore(before, kept.place); });
        encodeFresh(*node, *run->nodes.insert(at, KeptNode{place}));
        run->changed = true;
    }
    remakeChangedRuns();
}

void ProcessGraphSnapshotEncoder::remakeChangedRuns() {
    const auto liveBytes = [](const NodeRun& run) {
        std::size_t bytes = 0;
        for (const KeptNode& kept : run.nodes)
            if (!kept.dropped) bytes += kept.length;
        return bytes;
    };
    remadeRuns_.clear();
    for (std::size_t first = 0; first < nodeRuns_.size();) {
        if (!nodeRuns_[first].changed) {
            remadeRuns_.push_back(std::move(nodeRuns_[first++]));
            continue;
        }
        // A changed run with the changed ones after it, and the next ones while that is short.
        std::size_t end = first;
        std::size_t bytes = 0;
        while (end < nodeRuns_.size() && (end == first || nodeRuns_[end].changed || bytes < runBytes_ / 2))
            bytes += liveBytes(nodeRuns_[end++]);
        // Rounds to the nearest number of runs. With runBytes_ at 100, 260 bytes give (260 + 50) /
        // 100 = 3 runs with a share of 86, and 40 bytes give 0, raised to 1.
        const std::size_t count = std::max<std::size_t>(1, (bytes + runBytes_ / 2) / runBytes_);
        const std::size_t share = bytes / count;
        std::size_t made = 0;
        NodeRun remade;
        for (std::size_t index = first; index < end; ++index) {
            NodeRun& run = nodeRuns_[index];
            for (KeptNode& kept : run.nodes) {
                if (kept.dropped) continue;
                // A run is closed only when another live node follows, so none is stored empty,
                // and the last one takes all that remains. A run can pass its share by part of one
                // node's text.
                if (remade.text.size() >= share && made + 1 < count) {
                    remadeRuns_.push_back(std::move(remade));
                    remade = NodeRun{};
                    ++made;
                }
                if (remade.text.empty()) remade.text.reserve(std::min(bytes, share + share / 4));
                // The old offset is read before it is overwritten, as it still says where to copy
                // from.
                const std::size_t from = kept.offset;
                kept.offset = remade.text.size();
                remade.text.append(kept.fresh ? freshText_ : run.text, from, kept.length);
                // From here on the text lives in the run; the shared buffer is cleared at the next
                // update.
                kept.fresh = false;
                remade.nodes.push_back(std::move(kept));
            }
        }
        // When every node was dropped nothing is stored, which keeps the rule that a run holds
        // nodes and lets encodePieces tell an empty array by the absence of runs.
        if (!remade.nodes.empty()) remadeRuns_.push_back(std::move(remade));
        first = end;
    }
    nodeRuns_.swap(remadeRuns_);
    remadeRuns_.clear();
}

// The ring gives its events oldest first and only ever drops the oldest and appends: the kept texts
// are matched in that order, and from the first that does not match on, encoded afresh. New texts
// are appended to the last run until it is long enough; a run goes once its events have all left.
void ProcessGraphSnapshotEncoder::updateEventTexts(std::span<const ProcessObservationEvent* const> recentEvents) {
    while (!eventLengths_.empty() &&
           (recentEvents.empty() || eventLengths_.front().first != recentEvents.front()->id)) {
        EventRun& run = eventRuns_.front();
        // Leaving bytes are skipped, not erased, so the rest of the run need not move. A run with
        // texts of 100, 120 and 90 bytes that loses its first starts at byte 100 with 2 events
        // left.
        run.skipped += eventLengths_.front().second;
        eventLengths_.pop_front();
        if (--run.events == 0) eventRuns_.pop_front();
    }
    std::size_t matched = 0;
    while (matched < eventLengths_.size() && matched < recentEvents.size() &&
           eventLengths_[matched].first == recentEvents[matched]->id)
        ++matched;
    // Goes backwards, so the text to remove is always at the end of the last run and can be cut
    // off by length.
    while (eventLengths_.size() > matched) {
        EventRun& run = eventRuns_.back();
        run.text.resize(run.text.size() - eventLengths_.back().second);
        eventLengths_.pop_back();
        if (--run.events == 0) eventRuns_.pop_back();
    }
    for (const ProcessObservationEvent* event : recentEvents.subspan(matched)) {
        // The size includes skipped bytes, so a run that has lost its early events is not filled
        // up again and can go once the others leave. The last event may carry a run past the
        // limit, hence the extra quarter reserved.
        if (eventRuns_.empty() || eventRuns_.back().text.size() >= runBytes_) {
            eventRuns_.emplace_back();
            eventRuns_.back().text.reserve(runBytes_ + runBytes_ / 4);
        }
        EventRun& run = eventRuns_.back();
        const std::size_t offset = run.text.size();
        appendPrettyArrayElement(*event, eventArrayDepth, run.text);
        eventLengths_.emplace_back(event->id, run.text.size() - offset);
        ++run.events;
    }
}

std::span<const std::string_view> ProcessGraphSnapshotEncoder::encodePieces(
    ProcessGraphStore& graph, std::span<const ProcessObservationEvent* const> recentEvents, Timestamp generatedAt) {
    updateNodeTexts(graph);
    updateEventTexts(recentEvents);
    const bool noNodes = nodeRuns_.empty();
    const bool noEvents = eventRuns_.empty();

    head_ = "{\n  \"generatedAt\": ";
    appendJsonPrettyValue(generatedAt, 1, head_);
    head_ += ",\n  \"graph\": {\n    \"nodes\": ";
    openPrettyArray(noNodes, head_);
    middle_.clear();
    closePrettyArray(noNodes, nodeArrayDepth, middle_);
    middle_ += "\n  },\n  \"recentEvents\": ";
    openPrettyArray(noEvents, middle_);
    tail_.clear();
    closePrettyArray(noEvents, eventArrayDepth, tail_);
    tail_ += "\n}";

    pieces_.clear();
    pieces_.reserve(nodeRuns_.size() + eventRuns_.size() + 5);
    pieces_.emplace_back(head_);
    for (const NodeRun& run : nodeRuns_) pieces_.emplace_back(run.text);
    // The call gets only the views, so it can settle how the last element ends without touching
    // the kept text, which may have a follower in the next document.
    if (!noNodes) endPrettyArrayElements(pieces_);
    pieces_.emplace_back(middle_);
    for (const EventRun& run : eventRuns_) pieces_.push_back(std::string_view(run.text).substr(run.skipped));
    if (!noEvents) endPrettyArrayElements(pieces_);
    pieces_.emplace_back(tail_);
    return pieces_;
}

// Adds up the sizes first so that the result is allocated once. The string owns its bytes, unlike
// the pieces.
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
