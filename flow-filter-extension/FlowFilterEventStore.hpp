#pragma once

// The filter's short history: the newest 256 flow events, each logged as it arrives, and the whole
// ring kept as "FlowFilterMonitorSnapshot.json" in the shared container for diagnostics.
//
// What the ring holds is bounded in bytes, whatever the flows' processes hold: an event keeps at most
// 1 KiB of each process's arguments (a last element says where they were cut), and the ring only as
// many of the newest events as fit 16 MiB of document text, the oldest going first, so that the
// document stays well within what its readers accept. Once the store has let go of much, it gives
// the free memory back to the system.
//
// Events are taken on the store's own serial queue, so recording never delays a verdict. The queue
// takes and writes them at most once per writeInterval: an event after a quiet spell is taken and
// written at once, and the events of a busier interval together when it ends, so the document is
// never more than one interval (and its write) behind, however many flows come. A batch's write
// holds exactly what the last event's own write would have held. The events' log lines are written
// when they are taken. A failed write does not stop writing for good (the container may not exist
// before the user first logs in): writing waits for a back-off, then the current ring is written
// again. The queue's thread runs in the background (BackgroundThread) but while more than
// behindRecords flows wait for it, or a caller does.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/Mutex.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"
#include "ipc-contracts/FlowFilterEventSnapshot.hpp"
#include "ipc-contracts/JsonDocumentStore.hpp"
#include "platform/base/BackgroundThread.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/LogSink.hpp"
#include "storage/DocumentFile.hpp"
#include "storage/VerifiedDirectory.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

class FlowFilterEventStore {
public:
    static constexpr std::ptrdiff_t capacity = 256;
    // What an event keeps of each of its processes' arguments, counted as a node counts them. An
    // event carries its flow's whole chain, and a chain of processes with many arguments would
    // otherwise make each one megabytes.
    static constexpr std::size_t eventArgumentByteLimit = 1024;
    // The most the kept events' texts take in the document together.
    static constexpr std::size_t keptTextByteLimit = 16 * 1024 * 1024;
    // How much the store lets go of in large pieces (texts of events that left the ring, arguments
    // that events left out of a node) before it gives free memory back: the heap does not shrink by
    // itself below what was once in use, and giving back on every flow would cost each one a walk of
    // the heap.
    static constexpr std::size_t releasedBytesBeforeReturn = 16 * 1024 * 1024;
    // Flows waiting to be taken past which the queue's thread leaves the background until it has
    // taken them: twice what a busy interval brings, and far fewer than would hold much memory.
    static constexpr std::size_t behindRecords = 4096;
    static constexpr platform::Duration defaultRetryBackoff = std::chrono::seconds(60);
    // The least time between the starts of two batches (and so of two writes).
    static constexpr platform::Duration writeInterval = std::chrono::milliseconds(250);

    struct Options {
        // Unset: a queue of the store's own ("com.tovrel.CorvaGate.FlowFilterEventStore").
        platform::Executor* queue = nullptr;
        const platform::Clock* clock = &platform::SystemClock::shared();
        platform::FileSystem* fileSystem = &platform::LinuxFileSystem::shared();
        std::shared_ptr<platform::LogSink> logSink{};  // unset: the default sink
        platform::Duration retryBackoff = defaultRetryBackoff;
        // Gives the heap's free memory back to the system; unset: malloc_trim.
        std::function<void()> returnFreeMemory{};
    };

    // Writes `document` (see containerDocument); one without a location: events are kept and logged,
    // never written. Touches no file.
    FlowFilterEventStore(DocumentFile document, Options options);
    // The document at the path as it stands (document()): for a directory the caller owns.
    FlowFilterEventStore(const std::optional<std::filesystem::path>& snapshotURL, Options options)
        : FlowFilterEventStore(document(snapshotURL, options), options) {}
    explicit FlowFilterEventStore(const std::optional<std::filesystem::path>& snapshotURL)
        : FlowFilterEventStore(snapshotURL, Options{}) {}
    FlowFilterEventStore(const FlowFilterEventStore&) = delete;
    FlowFilterEventStore& operator=(const FlowFilterEventStore&) = delete;
    // Events already recorded are taken and written before the store goes, without waiting for
    // their interval.
    ~FlowFilterEventStore();

    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return document_.file().path(); }
    // The monitor document at `snapshotURL` as the store writes it.
    static DocumentFile document(const std::optional<std::filesystem::path>& snapshotURL, const Options& options);
    // The monitor document ("FlowFilterMonitorSnapshot.json") in the container as the verified walk
    // reaches it: the one a root process may write in a directory another user owns.
    static DocumentFile containerDocument(std::optional<DirectoryLocation> container, const Options& options);

    // What differs between the two events of one flow, observed then decided; the rest they share.
    // A flow's thread hands over this much, and the events themselves (each with its own copy of
    // the context, which carries the flow's process chain) are made on the store's queue.
    struct FlowEvents {
        std::shared_ptr<const FlowContext> context;  // null: an empty context
        FlowFilterMode mode = FlowFilterMode::enforce;
        std::optional<UnknownTrafficMode> unknownTrafficMode{};
        std::optional<Text> url{};
        Uuid observedID{};
        Timestamp observedAt{};
        Text observedSummary{};
        Uuid decidedID{};
        Timestamp decidedAt{};
        Text decidedSummary{};
        FlowDecision decision{};
        std::optional<FlowFilterDecisionSource> decisionSource{};
        // Whether the verdict let a drop through (shadow mode), which the decided summary says.
        bool shadowVerdict = false;
        // Set: makes both summaries from the rest of the record, on the store's queue, in place of
        // those given (a flow's thread then leaves them to the store).
        void (*summarize)(FlowEvents&) = nullptr;
    };

    // Queues the events, in this order, for the store's queue; returns at once and never fails.
    void record(std::vector<FlowFilterEvent> events, bool verboseLoggingEnabled);
    void record(FlowFilterEvent event, bool verboseLoggingEnabled);
    // The same for a flow's observed and decided events.
    void record(FlowEvents flow, bool verboseLoggingEnabled);

    // The ring, oldest first, with every event recorded so far (those waiting for their interval
    // are taken now; their write still comes when it is due). Not from the store's own queue's work.
    std::vector<FlowFilterEvent> events();

private:
    struct Pending {
        // A whole event is several times the size of a flow's record, and only rarely recorded:
        // it is kept apart, so that the inbox's entries stay small.
        std::variant<FlowEvents, std::unique_ptr<FlowFilterEvent>> events;
        bool verbose = false;
    };

    // Takes what is waiting and writes; the next batch may start writeInterval after this one.
    void drain();
    // Takes what is waiting into the ring, without writing.
    void takeInbox();
    // Takes a pending entry's events. The first `passing` events of a batch would leave the ring
    // within that batch: they are logged, and a flow's are not even made unless a payload line
    // needs them; each one taken so counts `passing` down.
    void take(Pending pending, std::size_t& passing);
    // Logs the event and, unless it is passing, keeps it in the ring.
    void take(FlowFilterEvent event, bool verbose, std::size_t& passing);
    // Keeps the event and its text; the oldest events go while the ring is over either bound.
    void keep(FlowFilterEvent event);
    // The context as an event keeps it: each node's arguments within eventArgumentByteLimit.
    FlowContext keptContext(const FlowContext& context);
    void logTaken(FlowFilterMode mode, FlowFilterEventKind kind, const Text& summary);
    // Marks a batch planned; the delay until it may start when none was.
    std::optional<platform::Duration> planDrain() CG_REQUIRES(inboxMutex_);
    void persistSnapshot();
    // The document of the ring as it stands, as pieces that stay valid until the next change of the
    // ring.
    std::span<const std::string_view> documentPieces(Timestamp generatedAt);
    // Queues `work` for the store's queue after `delay`; it does not run once the store is going.
    void post(platform::Duration delay, void (FlowFilterEventStore::*work)());

    Logger logger_;
    const platform::Clock* clock_;
    platform::Duration retryBackoff_;
    JsonDocumentStore<FlowFilterEventSnapshot> document_;
    std::function<void()> returnFreeMemory_;
    struct Kept {
        FlowFilterEvent event;
        std::string text;  // as it stands in the document's array
    };
    std::deque<Kept> ring_;  // oldest first
    std::size_t keptTextBytes_ = 0;
    std::size_t releasedBytes_ = 0;  // since free memory was last given back
    std::string documentHead_;
    std::string documentTail_;
    std::vector<std::string_view> documentPieces_;
    bool unwrittenEvents_ = false;
    std::optional<platform::MonotonicTime> retryNotBefore_;

    Mutex inboxMutex_;
    std::vector<Pending> inbox_ CG_GUARDED_BY(inboxMutex_);
    std::vector<Pending> spareInbox_;  // on the queue: the emptied batch, whose room the next inbox takes
    bool drainPlanned_ CG_GUARDED_BY(inboxMutex_) = false;
    // When the next batch may start; the first one at once.
    platform::MonotonicTime nextDrainAt_ CG_GUARDED_BY(inboxMutex_){};

    // Work queued for later holds this weakly; the teardown ends it on the queue.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // The store's own queue's thread, which writes in the background; before the queue, which it outlives.
    platform::BackgroundThread background_;

    // Last, so that it goes first: its remaining work still finds every other member.
    std::unique_ptr<platform::Executor> ownQueue_;
    platform::Executor* queue_;
};

}  // namespace corvagate
