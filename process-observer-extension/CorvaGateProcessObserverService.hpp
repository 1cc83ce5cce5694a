#pragma once

// The process observer: follows fork, exec and exit of every process, keeps the process graph with
// the last 256 lifecycle events, and rewrites "ProcessGraphSnapshot.json" for the network filter to
// attribute flows to processes: in the shared container for the desktop programs, and in a
// directory only root can change for the filter.
//
// Keeping up with bursts: the delivery thread hands events over without waiting for the work
// queue. The queue applies every event waiting and then writes, at most once per
// snapshotWriteInterval: an event after a quiet spell is written at once, and in a burst the
// events of an interval are written together when it ends. A change therefore reaches the file
// within one interval (and the time the write itself takes), however many events come.
//
// Arguments left to read (an exec's that its source could not give, see
// EndpointSecurityExecEvent::unreadArguments) are read on reader threads of their own
// (ExecArgumentReads), never on the thread that hands events over: the process can make such a read
// wait as long as it likes. An exec waits for its read at most argumentReadDeadline on the work
// queue's clock, and the events after it wait with it, so that the order holds; a read that is late,
// or refused because readers are taken, leaves its node without arguments but for the element that
// says they were cut.
//
// Staying bounded: the graph tracks the live process tree. An exited process is forgotten once it
// has been exited for the grace period (60 s), or sooner while more than 256 exited processes
// wait out theirs (the longest exited first); an exited process that a running one descends from
// is always kept. What each user's processes may take of the document is bounded too (below,
// documentBudgetPerUser).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core-models/ProcessNode.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/SystemServices.hpp"
#include "platform/base/UuidSource.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "platform/process/SubordinateUserIDs.hpp"
#include "process-graph/ExitedAncestorIndex.hpp"
#include "process-graph/ProcessGraphSnapshotEncoder.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "process-graph/ProcessGraphStore.hpp"
#include "process-graph/ProcessObservationEvent.hpp"
#include "process-observer-extension/ExecArgumentReads.hpp"
#include "process-observer-extension/RootOwnedSnapshotCopy.hpp"
#include "process-tagging/ObservedProcessNode.hpp"
#include "process-tagging/ProcessTagger.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"
#include "support-diagnostics/CorvaGateRingBuffer.hpp"

namespace corvagate {

class CorvaGateProcessObserverService {
public:
    static constexpr std::ptrdiff_t recentEventCapacity = 256;
    static constexpr std::size_t argumentByteLimit = ObservedProcessNode::argumentByteLimit;
    // Events handed over and not yet applied; beyond this the delivery thread waits.
    static constexpr std::size_t pendingEventCapacity = 4096;
    // Events that make the work queue apply what is waiting before the next write is due, so that
    // the delivery thread does not come to wait in a burst.
    static constexpr std::size_t pendingEventBatch = 1024;
    // The least time between the starts of two snapshot writes.
    static constexpr platform::Duration snapshotWriteInterval = std::chrono::milliseconds(250);
    // What the graph keeps of one user's processes, in bytes of the document: each node of theirs
    // (ObservedProcessNode::documentBytes: paths, arguments, script and every other member, with
    // its entry in its parent's list of children) and each event of theirs among the recent ones,
    // which holds its node again. Root and the console user have a budget each of their own; every
    // other user one of documentBudgetPerUser, and all other users together otherUsersBudget. A
    // process is charged to its real user, one of ids past 65535 to the user whose subordinate uids
    // (/etc/subuid) hold it; ids past 65535 that none holds (those user namespaces map, of which one
    // login can hold thousands) share one budget, but for the console user's own.
    //
    // A process keeps everything while its node and event fit the first three quarters of its
    // budget, else the arguments that fit, then the element that says they were cut. Past that its
    // node keeps only its identity (ObservedProcessNode::identityOnly, whose process the filter
    // reads itself) and its event is not kept, while that fits the whole budget. Past the whole
    // budget a process the graph does not hold is left out with its event (an ancestor chain
    // through it ends there), and a node the graph holds keeps only its identity, never its
    // image before an exec. So the nodes and events of all users take at most 8 + 8 + 16 = 32 MiB of
    // the document (the rest of it is a few hundred bytes), and the observer's heap about twice
    // that, however many processes, paths and arguments anyone has, and no user's processes take the
    // place of root's or the console user's. Only a console user who hands the console to another
    // keeps what its processes hold until they are forgotten: up to 8 MiB more for each such user.
    static constexpr std::size_t rootAndConsoleUserBudget = 8 * 1024 * 1024;
    static constexpr std::size_t documentBudgetPerUser = 4 * 1024 * 1024;
    static constexpr std::size_t otherUsersBudget = 16 * 1024 * 1024;
    // The longest an exec waits for the read of its arguments, from when the read began.
    static constexpr platform::Duration argumentReadDeadline = std::chrono::milliseconds(100);

    // What the service works with, made by the program's main (or a test); the process information,
    // clock and UUID source are required.
    struct Environment {
        const platform::ProcessInformation* processInformation = nullptr;
        // Finds the shared container once, at construction; its file system does the file work.
        SharedContainerFileManager containerFileManager{};
        const platform::Clock* clock = nullptr;
        platform::UuidSource* uuidSource = nullptr;
        // The serial work queue; none: a queue of the service's own.
        platform::Executor* workQueue = nullptr;
        // None: the default log sink.
        std::shared_ptr<platform::LogSink> logSink{};
        // The directory of the root-owned copy of the document; none: no such copy.
        std::optional<std::filesystem::path> rootSnapshotDirectory{RootOwnedSnapshotCopy::defaultDirectory};
        platform::Duration exitedProcessGracePeriod = std::chrono::seconds(60);
        std::size_t exitedProcessLimit = 256;
        // Where arguments left to read are read (ExecArgumentReads::Options); unset, the desktop
        // user is the container's console user.
        ExecArgumentReads::Options argumentReads{};
        // Owner lines of subordinate uids (platform::SubordinateUserIDs).
        std::filesystem::path subordinateUserIDs = "/etc/subuid";
    };

    // The real services of a program.
    static Environment environmentFor(platform::SystemServices& services);

    // Resolves the flags and the snapshot location; starts nothing. Throws std::invalid_argument
    // when a required service is missing.
    CorvaGateProcessObserverService(platform::EndpointSecurity& endpointSecurity, Environment environment);
    // Teardown: with a client, unsubscribes from everything and deletes it, then applies and writes
    // the events still waiting; the snapshot file stays. Must not run on the work queue or on the
    // client's delivery thread.
    ~CorvaGateProcessObserverService();

    CorvaGateProcessObserverService(const CorvaGateProcessObserverService&) = delete;
    CorvaGateProcessObserverService& operator=(const CorvaGateProcessObserverService&) = delete;

    // Removes the hidden temporaries that a killed earlier run left beside the snapshot, opens the
    // client and subscribes to fork, exec and exit, then writes the first snapshot. A failure is
    // logged and leaves the service idle: no retry, no snapshot. Call once, before the main loop.
    void start();

    // The document the service would write now: the graph and the recent events, with every event
    // handed over so far but those that wait for an exec's arguments being read, taken on the work
    // queue. For diagnostics and tests; it writes nothing.
    ProcessGraphSnapshotEnvelope currentSnapshot();

    const CorvaGateFeatureFlags& featureFlags() const noexcept { return featureFlags_; }
    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return snapshotStore_.snapshotURL(); }

    // One message, on the client's delivery thread: the event is handed to the work queue, and the
    // call waits only while pendingEventCapacity events are waiting there. The summary is logged
    // when the event is applied, before the write that follows.
    void handle(const platform::EndpointSecurityMessage& message);

    // The event a message stands for; none for event types other than fork, exec and exit.
    std::optional<ProcessObservationEvent> makeObservation(const platform::EndpointSecurityMessage& message) const;
    ProcessNode makeTaggedNode(const platform::EndpointSecurityProcess& process, Timestamp observedAt,
                               std::uint32_t messageVersion, std::vector<Text> argv, std::optional<Text> cwd,
                               std::optional<Text> scriptPath) const;

private:
    struct HandlerGate;
    // An event handed over, with the read of its exec's arguments where one was left to read.
    struct PendingEvent {
        ProcessObservationEvent event;
        std::uint32_t user = 0;  // whose budget it spends
        std::shared_ptr<const ExecArgumentReads::Read> argumentRead{};
        std::optional<std::uint64_t> argumentAreaBytes{};
        platform::MonotonicTime readBegan{};
    };

    void removeStaleTemporaries();
    void bootstrapEndpointSecurityClient();
    // On the work queue only. Events after an exec whose arguments are still being read wait with
    // it until the read ends or its deadline passes, unless `waitForReads` is false.
    void applyPendingEvents(bool waitForReads = true);
    // Whose budget a process spends, and whose share of the readers the read of its arguments takes.
    std::uint32_t budgetUserOf(const AuditToken& token) const;
    // Applies one event whose arguments are known, within the budget of `user`.
    void apply(ProcessObservationEvent event, std::uint32_t user);
    // What is left of the budget of `user` (of its first three quarters, for details) once it has
    // given back `givenBack` bytes of its own.
    std::size_t roomOf(std::uint32_t user, std::size_t givenBack, bool forDetails) const;
    // Sets what the graph's node of `token` holds against the budget of `user`.
    void chargeNode(const AuditToken& token, std::uint32_t user);
    void releaseNode(const AuditToken& token);
    // The node of an exec whose arguments were left to read, with what the read found.
    void completeArguments(PendingEvent& pending, bool late) const;
    // From a reader: an exec's read has ended.
    void argumentReadEnded();
    // Applies what is waiting, forgets what is due and writes; then plans the next write.
    void writeTurn();
    // Plans a write turn unless one is planned: at once when the last write started an interval
    // ago, else when the interval ends. Called with pendingMutex_ held; returns with it released.
    void planWriteTurn(std::unique_lock<std::mutex>& lock);
    // True when some were forgotten; sets when the next may be due.
    bool forgetExitedProcesses();
    void schedulePruning();
    void persistSnapshot();

    platform::EndpointSecurity& endpointSecurity_;
    const platform::Clock& clock_;
    platform::UuidSource& uuidSource_;

    Logger logger_;
    CorvaGateFeatureFlags featureFlags_;
    ProcessTagger tagger_;
    ProcessGraphSnapshotStore snapshotStore_;
    std::optional<RootOwnedSnapshotCopy> rootCopy_;
    platform::Duration exitedProcessGracePeriod_;
    std::size_t exitedProcessLimit_;
    ProcessGraphStore graphStore_;                               // work queue only
    ExitedAncestorIndex exitedAncestors_;                        // work queue only: follows graphStore_
    CorvaGateRingBuffer<ProcessObservationEvent> recentEvents_;  // work queue only
    // Exited processes still in the graph, longest exited first, with when their exit was applied.
    std::deque<std::pair<platform::MonotonicTime, AuditToken>> exits_;  // work queue only
    std::optional<platform::MonotonicTime> nextForgetting_;             // work queue only
    bool pruningScheduled_ = false;                                     // work queue only
    bool unwritten_ = false;               // work queue only: the graph or the events changed since the last write
    ProcessGraphSnapshotEncoder encoder_;  // work queue only
    std::unique_ptr<platform::EndpointSecurityClient> client_;

    // Document bytes held against a user's budget.
    struct Charge {
        std::uint32_t user = 0;
        std::size_t bytes = 0;
    };
    void charge(const Charge& charge);
    void release(const Charge& charge);
    std::size_t spentBy(std::uint32_t user) const;
    const platform::ConsoleUser& consoleUser_;
    platform::SubordinateUserIDs subordinates_;
    std::optional<std::uint32_t> consoleUserID_;                          // work queue only: as of the last apply
    std::unordered_map<AuditToken, Charge, AuditTokenHash> nodeCharges_;  // work queue only
    std::deque<Charge> eventCharges_;                             // work queue only: recentEvents_', oldest first
    std::unordered_map<std::uint32_t, std::size_t> spentByUser_;  // work queue only
    std::size_t spent_ = 0;                                       // work queue only: every user's

    ExecArgumentReads argumentReads_;
    // Events taken from pending_ that wait for an exec's read before them.
    std::deque<PendingEvent> waitingForRead_;                  // work queue only
    std::optional<platform::MonotonicTime> readDeadlineTurn_;  // work queue only: a turn planned then

    std::mutex pendingMutex_;
    std::condition_variable pendingSpace_;
    std::vector<PendingEvent> applying_;     // work queue only: kept for its memory
    std::vector<PendingEvent> pending_;      // guarded by pendingMutex_
    std::size_t waitingForReadCount_ = 0;    // guarded by pendingMutex_: waitingForRead_'s size
    bool applyQueued_ = false;               // guarded by pendingMutex_: an apply without a write
    bool writeTurnPlanned_ = false;          // guarded by pendingMutex_
    platform::MonotonicTime nextWriteAt_{};  // guarded by pendingMutex_: when the next write may start
    // Work queued for later holds this weakly; the teardown ends it on the work queue.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::unique_ptr<platform::Executor> ownWorkQueue_;
    platform::Executor* workQueue_;
    std::shared_ptr<HandlerGate> gate_;
};

}  // namespace corvagate
