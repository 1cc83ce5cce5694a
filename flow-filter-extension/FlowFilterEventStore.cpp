#include "flow-filter-extension/FlowFilterEventStore.hpp"

#include <exception>
#include <string>
#include <utility>

#include "foundation/JsonPrettyFields.hpp"
#include "foundation/JsonPrettyPieces.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"

namespace corvagate {

namespace {

// The store reads nothing back; the cap only bounds JsonDocumentFile's reader.
constexpr std::size_t documentSizeCap = 64 * 1024 * 1024;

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
      queue_(options.queue) {
    if (queue_ == nullptr) {
        ownQueue_ = std::make_unique<platform::AsioSerialQueue>("com.tovrel.CorvaGate.FlowFilterEventStore");
        queue_ = ownQueue_.get();
    }
    // Room for a busy interval from the start: an inbox that grows moves every record it holds, on
    // the thread of the flow that finds it full.
    inbox_.reserve(keptInboxRoom);
    spareInbox_.reserve(keptInboxRoom);
}

FlowFilterEventStore::~FlowFilterEventStore() {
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
    {
        MutexLock guard(inboxMutex_);
        for (auto& event : events) {
            inbox_.push_back(Pending{std::make_unique<FlowFilterEvent>(std::move(event)), verboseLoggingEnabled});
        }
        delay = planDrain();
    }
    if (delay) post(*delay, &FlowFilterEventStore::drain);
}

void FlowFilterEventStore::record(FlowEvents flow, bool verboseLoggingEnabled) {
    std::optional<platform::Duration> delay;
    {
        MutexLock guard(inboxMutex_);
        inbox_.push_back(Pending{std::move(flow), verboseLoggingEnabled});
        delay = planDrain();
    }
    if (delay) post(*delay, &FlowFilterEventStore::drain);
}

std::optional<platform::Duration> FlowFilterEventStore::planDrain() {
    // The batch planned already takes these too: one wake-up of the queue per interval.
    if (std::exchange(drainPlanned_, true)) return std::nullopt;
    return nextDrainAt_ - clock_->monotonicNow();
}

std::vector<FlowFilterEvent> FlowFilterEventStore::events() {
    std::vector<FlowFilterEvent> result;
    queue_->sync([this, &result] {
        takeInbox();
        result = buffer_.elements();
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
    batch.clear();
    // The room of a burst is not kept: a pending event is large.
    if (batch.capacity() <= keptInboxRoom) spareInbox_ = std::move(batch);
}

void FlowFilterEventStore::take(Pending pending, std::size_t& passing) {
    if (auto* event = std::get_if<std::unique_ptr<FlowFilterEvent>>(&pending.events)) {
        take(std::move(**event), pending.verbose, passing);
        return;
    }
    FlowEvents& flow = std::get<FlowEvents>(pending.events);
    if (flow.summarize) flow.summarize(flow);
    const auto made = [&flow](FlowFilterEventKind kind, const Uuid& id, Timestamp recordedAt, Text& summary) {
        FlowFilterEvent event;
        event.id = id;
        event.recordedAt = recordedAt;
        event.mode = flow.mode;
        event.unknownTrafficMode = flow.unknownTrafficMode;
        event.kind = kind;
        event.summary = std::move(summary);
        if (flow.context) event.context = *flow.context;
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
    // The oldest event leaves the ring, and its text with it.
    if (buffer_.count() == buffer_.capacity() && !eventTexts_.empty()) eventTexts_.pop_front();
    // Moved, not copied: an event carries its flow's whole process chain.
    buffer_.append(std::move(event));
    unwrittenEvents_ = true;
}

void FlowFilterEventStore::persistSnapshot() {
    if (!snapshotURL() || !unwrittenEvents_) return;
    if (retryNotBefore_ && clock_->monotonicNow() < *retryNotBefore_) return;
    try {
        const Timestamp generatedAt = clock_->now();
        const auto pieces = encodedPieces(generatedAt);
        std::size_t size = 0;
        for (const std::string_view piece : pieces) size += piece.size();
        if (size <= document_.file().options().sizeCap) {
            document_.file().replace(pieces);
        } else {
            // Only the compact form fits the readers' cap: written as every container document is.
            document_.save(FlowFilterEventSnapshot{generatedAt, buffer_.elements()});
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

std::span<const std::string_view> FlowFilterEventStore::encodedPieces(Timestamp generatedAt) {
    // Each text is kept as soon as it is made: an encoding that fails part way leaves the texts in
    // step with the ring.
    for (auto event = buffer_.begin() + static_cast<std::ptrdiff_t>(eventTexts_.size()); event != buffer_.end();
         ++event) {
        eventTexts_.push_back(prettyArrayElement(*event, eventArrayDepth));
    }
    std::vector<const std::string*> texts;
    texts.reserve(eventTexts_.size());
    for (const std::string& text : eventTexts_) texts.push_back(&text);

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
