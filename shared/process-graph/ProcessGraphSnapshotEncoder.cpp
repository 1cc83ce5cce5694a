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

bool ProcessGraphSnapshotEncoder::placedBefore(const NodePlace& a, const NodePlace& b) {
    if (a.launchTime != b.launchTime) return a.launchTime < b.launchTime;
    return a.auditToken < b.auditToken;
}

void ProcessGraphSnapshotEncoder::updateNodeTexts(ProcessGraphStore& graph) {
    const auto& graphNodes = graph.nodesByAuditToken();
    addedNodes_.clear();
    const auto add = [this](const ProcessGraphStore::NodesByAuditToken::value_type& entry) {
        const Timestamp launchTime = entry.second.identity.launchTime;
        addedNodes_.push_back({{launchTime, entry.first}, prettyArrayElement(entry.second, nodeArrayDepth)});
        nodeLaunchTimes_.insert_or_assign(entry.first, launchTime);
    };
    const auto byPlace = [](const KeptNode& a, const KeptNode& b) { return placedBefore(a.place, b.place); };

    // Nothing moves in the array until every changed node is handled: a node that keeps its place
    // takes its new text there, the others are marked and added anew.
    bool dropped = false;
    bool changed = false;
    for (const AuditToken& token : graph.takeChangedTokens()) {
        const auto node = graphNodes.find(token);
        if (const auto kept = nodeLaunchTimes_.find(token); kept != nodeLaunchTimes_.end()) {
            const NodePlace place{kept->second, token};
            const auto at =
                std::lower_bound(nodeTexts_.begin(), nodeTexts_.end(), place,
                                 [](const KeptNode& a, const NodePlace& b) { return placedBefore(a.place, b); });
            if (node != graphNodes.end() && node->second.identity.launchTime == kept->second) {
                at->fresh = prettyArrayElement(node->second, nodeArrayDepth);
                changed = true;
                continue;
            }
            at->dropped = true;
            dropped = true;
            nodeLaunchTimes_.erase(kept);
        }
        if (node != graphNodes.end()) add(*node);
    }
    // Every node kept is in the graph, so equal counts mean the same nodes. A graph that held nodes
    // before this encoder first saw it has some it never reported as changed.
    if (nodeLaunchTimes_.size() != graphNodes.size()) {
        for (const auto& entry : graphNodes)
            if (!nodeLaunchTimes_.contains(entry.first)) add(entry);
    }

    if (dropped) std::erase_if(nodeTexts_, [](const KeptNode& kept) { return kept.dropped; });
    if (!addedNodes_.empty()) {
        std::sort(addedNodes_.begin(), addedNodes_.end(), byPlace);
        const std::size_t before = nodeTexts_.size();
        nodeTexts_.insert(nodeTexts_.end(), std::make_move_iterator(addedNodes_.begin()),
                          std::make_move_iterator(addedNodes_.end()));
        // New processes are the last launched: most often the added nodes simply follow the others.
        if (before > 0 && byPlace(nodeTexts_[before], nodeTexts_[before - 1]))
            std::inplace_merge(nodeTexts_.begin(), nodeTexts_.begin() + static_cast<std::ptrdiff_t>(before),
                               nodeTexts_.end(), byPlace);
    }
    if (!dropped && !changed && addedNodes_.empty()) return;

    // One pass in order, copying mostly from the last text, into memory kept from the write before.
    std::size_t size = 0;
    for (const KeptNode& kept : nodeTexts_) size += kept.fresh.empty() ? kept.length : kept.fresh.size();
    spareNodeText_.clear();
    if (spareNodeText_.capacity() < size) spareNodeText_.reserve(size + size / 8);
    for (KeptNode& kept : nodeTexts_) {
        const std::size_t offset = spareNodeText_.size();
        if (kept.fresh.empty()) {
            spareNodeText_.append(nodeText_, kept.offset, kept.length);
        } else {
            spareNodeText_ += kept.fresh;
            std::string().swap(kept.fresh);
        }
        kept.offset = offset;
        kept.length = spareNodeText_.size() - offset;
    }
    std::swap(nodeText_, spareNodeText_);
}

// The ring gives its events oldest first and only ever drops the oldest and appends: the kept texts
// are matched in that order, and from the first that does not match on, encoded afresh. Like the
// nodes' texts, the events' lie one after the other in one string.
void ProcessGraphSnapshotEncoder::updateEventTexts(std::span<const ProcessObservationEvent* const> recentEvents) {
    std::size_t dropped = 0;  // bytes of the events that left, at the front
    while (!eventLengths_.empty() &&
           (recentEvents.empty() || eventLengths_.front().first != recentEvents.front()->id)) {
        dropped += eventLengths_.front().second;
        eventLengths_.pop_front();
    }
    std::size_t matched = 0;
    std::size_t kept = 0;
    while (matched < eventLengths_.size() && matched < recentEvents.size() &&
           eventLengths_[matched].first == recentEvents[matched]->id)
        kept += eventLengths_[matched++].second;
    eventLengths_.resize(matched);
    if (dropped == 0 && kept == eventText_.size() && matched == recentEvents.size()) return;

    addedEvents_.clear();
    std::size_t size = kept;
    for (std::size_t index = matched; index < recentEvents.size(); ++index) {
        addedEvents_.push_back(prettyArrayElement(*recentEvents[index], eventArrayDepth));
        eventLengths_.emplace_back(recentEvents[index]->id, addedEvents_.back().size());
        size += addedEvents_.back().size();
    }
    spareEventText_.clear();
    if (spareEventText_.capacity() < size) spareEventText_.reserve(size + size / 8);
    spareEventText_.append(eventText_, dropped, kept);
    for (const std::string& text : addedEvents_) spareEventText_ += text;
    std::swap(eventText_, spareEventText_);
}

std::span<const std::string_view> ProcessGraphSnapshotEncoder::encodePieces(
    ProcessGraphStore& graph, std::span<const ProcessObservationEvent* const> recentEvents, Timestamp generatedAt) {
    updateNodeTexts(graph);
    // Every node's text, separators included, as one element run.
    std::vector<const std::string*> nodes;
    if (!nodeText_.empty()) nodes.push_back(&nodeText_);

    updateEventTexts(recentEvents);
    std::vector<const std::string*> events;
    if (!eventText_.empty()) events.push_back(&eventText_);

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
