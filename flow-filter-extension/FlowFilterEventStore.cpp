#include "flow-filter-extension/FlowFilterEventStore.hpp"

#include <malloc.h>

#include <exception>
#include <string>
#include <utility>

#include "foundation/JsonPrettyFields.hpp"
#include "foundation/JsonPrettyPieces.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "process-tagging/ObservedProcessNode.hpp"

namespace corvagate {

namespace {

// What every reader of the container takes (the store itself reads nothing back).
constexpr std::size_t documentSizeCap = 64 * 1024 * 1024;
// The kept texts with the document's few bytes around them stay within it.
static_assert(FlowFilterEventStore::keptTextByteLimit + 1024 * 1024 <= documentSizeCap);

// About what an argument a node held costs beyond its bytes (its text's allocation): what an event
// leaves out of a node counts as let go at that much each.
constexpr std::size_t bytesPerArgument = 64;
// What one event's text or one node's arguments left out count towards giving memory back only from
// this size: smaller pieces are taken again by the next events.
constexpr std::size_t largeRelease = 64 * 1024;

// Where the events stand in the document: {"events": [event], "generatedAt": ...}.
constexpr std::size_t eventArrayDepth = 1;

// A quarter of a second of a few thousand flows a second.
constexpr std::size_t keptInboxRoom = 2048;

// Rewritten once per drained batch: a write is not synced, the next one replaces a lost one.
DocumentOptions monitorDocumentOptions() {
    return {"the flow filter monitor snapshot", documentSizeCap, 0600, platform::Durability::replaceOnly};
}

}  // namespace

FlowFilterEventStore::FlowFilterEventStore(DocumentFile document, Options options)
    : logger_(CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter, options.logSink)),
      clock_(options.clock),
      retryBackoff_(options.retryBackoff),
      document_(std::move(document)),
      returnFreeMemory_(options.returnFreeMemory ? std::move(options.returnFreeMemory) : [] { ::malloc_trim(0); }),
      queue_(options.queue) {
    if (queue_ == nullptr) {
        ownQueue_ = std::make_unique<platform::AsioSerialQueue>("com.tovrel.CorvaGate.FlowFilterEventStore");
        queue_ = ownQueue_.get();
        queue_->async([this] { background_.enter(); });
    }
    // Room for a busy interval from the start: an inbox that grows moves every record it holds, on
    // the thread of the flow that finds it full.
    inbox_.reserve(keptInboxRoom);
    spareInbox_.reserve(keptInboxRoom);
}

FlowFilterEventStore::~FlowFilterEventStore() {
    background_.fallenBehind();  // the teardown waits for it
    queue_->sync([this] {
        takeInbox();
        persistSnapshot();
        alive_.reset();
    });
}

void FlowFilterEventStore::post(platform::Duration delay, void (FlowFilterEventStore::*work)()) {
    auto task = [this, work, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) (this->*work)();
    };
    if (delay <= platform::Duration::zero()) {
        queue_->async(std::move(task));
    } else {
        queue_->asyncAfter(delay, std::move(task));
    }
}

DocumentFile FlowFilterEventStore::document(const std::optional<std::filesystem::path>& snapshotURL,
                                            const Options& options) {
    return DocumentFile::atPath(snapshotURL, *options.fileSystem, *options.clock, monitorDocumentOptions());
}

DocumentFile FlowFilterEventStore::containerDocument(std::optional<DirectoryLocation> container,
                                                     const Options& options) {
    return DocumentFile(std::move(container), std::string(CorvaGateSharedContainer::flowFilterMonitorSnapshotFilename),
                        *options.fileSystem, *options.clock, monitorDocumentOptions());
}

void FlowFilterEventStore::record(FlowFilterEvent event, bool verboseLoggingEnabled) {
    std::vector<FlowFilterEvent> events;
    events.push_back(std::move(event));
    record(std::move(events), verboseLoggingEnabled);
}

void FlowFilterEventStore::record(std::vector<FlowFilterEvent> events, bool verboseLoggingEnabled) {
    std::optional<platform::Duration> delay;
    bool behind = false;
    {
        MutexLock guard(inboxMutex_);
        for (auto& event : events) {
            inbox_.push_back(Pending{std::make_unique<FlowFilterEvent>(std::move(event)), verboseLoggingEnabled});
        }
        delay = planDrain();
        behind = inbox_.size() >= behindRecords;
    }
    if (behind) background_.fallenBehind();
    if (delay) post(*delay, &FlowFilterEventStore::drain);
}

void FlowFilterEventStore::record(FlowEvents flow, bool verboseLoggingEnabled) {
    std::optional<platform::Duration> delay;
    bool behind = false;
    {
        MutexLock guard(inboxMutex_);
        inbox_.push_back(Pending{std::move(flow), verboseLoggingEnabled});
        delay = planDrain();
        behind = inbox_.size() >= behindRecords;
    }
    if (behind) background_.fallenBehind();
    if (delay) post(*delay, &FlowFilterEventStore::drain);
}

std::optional<platform::Duration> FlowFilterEventStore::planDrain() {
    // The batch planned already takes these too: one wake-up of the queue per interval.
    if (std::exchange(drainPlanned_, true)) return std::nullopt;
    return nextDrainAt_ - clock_->monotonicNow();
}

std::vector<FlowFilterEvent> FlowFilterEventStore::events() {
    std::vector<FlowFilterEvent> result;
    background_.fallenBehind();  // a caller waits for it, until its next batch
    queue_->sync([this, &result] {
        takeInbox();
        result.reserve(ring_.size());
        for (const Kept& kept : ring_) result.push_back(kept.event);
    });
    return result;
}

void FlowFilterEventStore::drain() {
    {
        MutexLock guard(inboxMutex_);
        drainPlanned_ = false;
        nextDrainAt_ = clock_->monotonicNow() + writeInterval;
    }
    takeInbox();
    bool behind = false;
    {
        MutexLock guard(inboxMutex_);
        behind = inbox_.size() >= behindRecords;  // more came while it took the batch
    }
    if (!behind) background_.caughtUp();
    persistSnapshot();
}

void FlowFilterEventStore::takeInbox() {
    // The inbox gets the room of the batch before, so that a flow's recording allocates nothing
    // once the store has seen a busy interval.
    std::vector<Pending> batch = std::move(spareInbox_);
    batch.clear();
    {
        MutexLock guard(inboxMutex_);
        batch.swap(inbox_);
    }
    // A batch larger than the ring (a burst of flows) pushes its own first events out again.
    std::size_t batchEvents = 0;
    for (const auto& pending : batch) batchEvents += std::holds_alternative<FlowEvents>(pending.events) ? 2U : 1U;
    const auto ring = static_cast<std::size_t>(capacity);
    std::size_t passing = batchEvents > ring ? batchEvents - ring : 0;
    for (auto& pending : batch) take(std::move(pending), passing);
    // The batch's contexts go here, often the last holders of their flows' processes.
    batch.clear();
    // The room of a burst is not kept, a pending event being large; but the next inbox still starts
    // with the room of a busy interval, or it would grow from nothing again on the flows' threads.
    if (batch.capacity() <= keptInboxRoom) {
        spareInbox_ = std::move(batch);
    } else {
        batch = std::vector<Pending>();
        spareInbox_.reserve(keptInboxRoom);
    }
    if (releasedBytes_ >= releasedBytesBeforeReturn) {
        releasedBytes_ = 0;
        returnFreeMemory_();
    }
}

void FlowFilterEventStore::take(Pending pending, std::size_t& passing) {
    if (auto* event = std::get_if<std::unique_ptr<FlowFilterEvent>>(&pending.events)) {
        take(std::move(**event), pending.verbose, passing);
        return;
    }
    FlowEvents& flow = std::get<FlowEvents>(pending.events);
    if (flow.summarize) flow.summarize(flow);
    // Made once for both events, which then share the nodes it cut.
    std::optional<FlowContext> context;
    const auto made = [this, &flow, &context](FlowFilterEventKind kind, const Uuid& id, Timestamp recordedAt,
                                              Text& summary) {
        if (!context) context = flow.context ? keptContext(*flow.context) : FlowContext{};
        FlowFilterEvent event;
        event.id = id;
        event.recordedAt = recordedAt;
        event.mode = flow.mode;
        event.unknownTrafficMode = flow.unknownTrafficMode;
        event.kind = kind;
        event.summary = std::move(summary);
        event.context = *context;
        event.url = flow.url;
        return event;
    };
    // An event is made (with its own copy of the context) only where it is kept or its payload logged.
    const auto passesUnmade = [&passing, &pending] {
        if (passing == 0 || pending.verbose) return false;
        --passing;
        return true;
    };
    if (passesUnmade()) {
        logTaken(flow.mode, FlowFilterEventKind::observed, flow.observedSummary);
    } else {
        take(made(FlowFilterEventKind::observed, flow.observedID, flow.observedAt, flow.observedSummary),
             pending.verbose, passing);
    }
    if (passesUnmade()) {
        logTaken(flow.mode, FlowFilterEventKind::decided, flow.decidedSummary);
        return;
    }
    FlowFilterEvent decided = made(FlowFilterEventKind::decided, flow.decidedID, flow.decidedAt, flow.decidedSummary);
    decided.decision = std::move(flow.decision);
    decided.decisionSource = flow.decisionSource;
    take(std::move(decided), pending.verbose, passing);
}

void FlowFilterEventStore::logTaken(FlowFilterMode mode, FlowFilterEventKind kind, const Text& summary) {
    logger_.notice("[" + std::string(rawValue(mode)) + "] " + std::string(rawValue(kind)) + ": " + summary.str());
}

void FlowFilterEventStore::take(FlowFilterEvent event, bool verbose, std::size_t& passing) {
    // A flow's events were cut as they were made; this only looks at their nodes again.
    event.context = keptContext(event.context);
    logTaken(event.mode, event.kind, event.summary);
    if (verbose) {
        try {
            logger_.debug("Flow event payload: " + writeJsonPretty(toJson(event)));
        } catch (const std::exception&) {
            // An event that cannot be written out has no payload line; nothing else depends on it.
        }
    }
    if (passing > 0) {
        --passing;
        return;
    }
    keep(std::move(event));
}

void FlowFilterEventStore::keep(FlowFilterEvent event) {
    // Encoded once, as it is kept: the document is put together from the kept texts, and their
    // sizes bound the ring.
    std::string text;
    try {
        text = prettyArrayElement(event, eventArrayDepth);
    } catch (const std::exception& error) {
        logger_.error(std::string("Flow event left out of the flow monitor snapshot: ") + error.what());
        return;
    }
    if (text.size() > keptTextByteLimit) {
        logger_.error("Flow event left out of the flow monitor snapshot: its " + std::to_string(text.size()) +
                      " bytes are more than the " + std::to_string(keptTextByteLimit) + " its events may take");
        return;
    }
    keptTextBytes_ += text.size();
    // Moved, not copied: an event carries its flow's whole process chain.
    ring_.push_back(Kept{std::move(event), std::move(text)});
    while (ring_.size() > static_cast<std::size_t>(capacity) || keptTextBytes_ > keptTextByteLimit) {
        const std::size_t bytes = ring_.front().text.size();
        keptTextBytes_ -= bytes;
        if (bytes >= largeRelease) releasedBytes_ += bytes;
        ring_.pop_front();
    }
    unwrittenEvents_ = true;
}

FlowContext FlowFilterEventStore::keptContext(const FlowContext& context) {
    FlowContext kept = context;
    const auto keptNode = [this](Shared<ProcessNode>& node) {
        auto cut = ObservedProcessNode::withArgumentsWithin(node.get(), eventArgumentByteLimit);
        if (!cut) return;
        const std::size_t leftOut = (node->identity.argv.size() - cut->identity.argv.size()) * bytesPerArgument;
        if (leftOut >= largeRelease) releasedBytes_ += leftOut;
        node = std::move(*cut);
    };
    if (kept.matchedProcessNode) keptNode(*kept.matchedProcessNode);
    for (Shared<ProcessNode>& ancestor : kept.ancestorChain) keptNode(ancestor);
    return kept;
}

void FlowFilterEventStore::persistSnapshot() {
    if (!snapshotURL() || !unwrittenEvents_) return;
    if (retryNotBefore_ && clock_->monotonicNow() < *retryNotBefore_) return;
    try {
        const Timestamp generatedAt = clock_->now();
        const auto pieces = documentPieces(generatedAt);
        std::size_t size = 0;
        for (const std::string_view piece : pieces) size += piece.size();
        if (size <= document_.file().options().sizeCap) {
            document_.file().replace(pieces);
        } else {
            // Only the compact form fits the readers' cap (which is smaller than the kept texts' bound
            // only where a caller gave a cap of its own): written as every container document is.
            FlowFilterEventSnapshot snapshot{generatedAt, {}};
            snapshot.events.reserve(ring_.size());
            for (const Kept& kept : ring_) snapshot.events.push_back(kept.event);
            document_.save(snapshot);
        }
        unwrittenEvents_ = false;
        retryNotBefore_.reset();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to persist flow monitor snapshot: ") + error.what());
        retryNotBefore_ = clock_->monotonicNow() + retryBackoff_;
        // Without a later event the ring would otherwise stay unwritten after the back-off.
        post(retryBackoff_, &FlowFilterEventStore::persistSnapshot);
    }
}

std::span<const std::string_view> FlowFilterEventStore::documentPieces(Timestamp generatedAt) {
    std::vector<const std::string*> texts;
    texts.reserve(ring_.size());
    for (const Kept& kept : ring_) texts.push_back(&kept.text);

    documentHead_ = "{\n  \"events\": ";
    openPrettyArray(texts.empty(), documentHead_);
    documentTail_.clear();
    closePrettyArray(texts.empty(), eventArrayDepth, documentTail_);
    documentTail_ += ",\n  \"generatedAt\": ";
    appendJsonPrettyValue(generatedAt, eventArrayDepth, documentTail_);
    documentTail_ += "\n}";

    documentPieces_.clear();
    documentPieces_.reserve(texts.size() + 3);
    documentPieces_.emplace_back(documentHead_);
    addPrettyArrayElements(texts, documentPieces_);
    documentPieces_.emplace_back(documentTail_);
    return documentPieces_;
}

}  // namespace corvagate
