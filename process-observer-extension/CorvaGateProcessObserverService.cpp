/*
 * Turns fork, exec and exit messages of Endpoint Security into observation events, builds a
 * process graph from them and writes it out as a snapshot document. The client's thread builds an
 * event, starts a read of its arguments where needed and queues it under pendingMutex_. The graph,
 * the charges and the files belong to the serial work queue, where a write turn applies queued
 * events in order, forgets old exited processes, persists the result and plans the next turn. What
 * each user's processes take in the document is charged to a budget, and details are cut when it
 * runs short.
 */
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "foundation/JsonPrettyPieces.hpp"
#include "foundation/Text.hpp"
#include "platform/base/SequenceChecker.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "process-tagging/ObservedProcessNode.hpp"

namespace corvagate {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Both parts are added before the cast, so the fraction survives as far as Timestamp can hold it;
// anything finer is cut off.
Timestamp timestampOf(std::int64_t seconds, std::chrono::nanoseconds fraction) {
    return Timestamp{std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds{seconds} + fraction)};
}

// The budget that ids past 65535 that no user's subordinate uids hold share.
constexpr std::uint32_t mappedIDs = 65536;

// What an event takes in the document but for its process's node (ObservedProcessNode::documentBytes,
// which counts the node as an element of the list of nodes, where it stands as deep as in an event)
// and its summary's text: its other members at their longest, measured once with the document's
// own writer.
std::size_t eventFrameBytes() {
    static const std::size_t bytes = [] {
        // Where the document lists them: {"graph": {"nodes": [node]}, "recentEvents": [event]}.
        constexpr std::size_t nodeArrayDepth = 2;
        constexpr std::size_t eventArrayDepth = 1;
        const AuditToken token(sizeof(platform::EndpointSecurityAuditToken), 0xff);
        ProcessObservationEvent event;
        event.observedAt = Timestamp(std::chrono::seconds(1'767'225'600));
        event.kind = ProcessObservationKind::exec;  // as long as the other kinds
        event.parentAuditToken = event.responsibleAuditToken = token;
        // The lowest value is the longest in text: -2147483648 has eleven characters, the highest
        // only ten. For the unsigned members below the maximum is the longest.
        event.exitStatus = std::numeric_limits<std::int32_t>::min();
        event.messageVersion = std::numeric_limits<std::uint32_t>::max();
        event.sequenceNumber = event.globalSequenceNumber = std::numeric_limits<std::uint64_t>::max();
        return prettyArrayElement(event, eventArrayDepth).size() -
               prettyArrayElement(event.process, nodeArrayDepth).size();
    }();
    return bytes;
}

// This is what a kept event is charged. The frame is an upper bound, so the charge may exceed what
// the event really takes.
std::size_t eventDocumentBytes(const ProcessObservationEvent& event) {
    return eventFrameBytes() + ObservedProcessNode::documentBytes(event.process) +
           ObservedProcessNode::textDocumentBytes(event.summary.view());
}

// What a list of arguments takes at most when it is only the element that says they were cut.
std::size_t cutElementDocumentBytes() {
    static const std::size_t bytes =
        ObservedProcessNode::argumentsDocumentBytes({Text("[arguments cut after " + std::to_string(~std::uint64_t{0}) +
                                                          " of " + std::to_string(~std::uint64_t{0}) + " bytes]")});
    return bytes;
}

// Gives text such as "Observed exec for cat (pid 42)", without a full stop, because
// makeObservation adds either a full stop or the exit status.
std::string summaryOf(std::string_view kind, const ProcessNode& node) {
    return "Observed " + std::string(kind) + " for " + lastPathComponent(node.identity.executablePath.view()) +
           " (pid " + std::to_string(node.identity.pid) + ")";
}

}  // namespace

// Lets the client's handler reach the service only while it exists; the teardown closes it, and
// waits for a handler call that is under way.
struct CorvaGateProcessObserverService::HandlerGate {
    // Held for the whole of a handler call, not only while the pointer is read, so that clearing
    // the pointer also waits for that call.
    std::mutex mutex;
    CorvaGateProcessObserverService* service = nullptr;
};

namespace {

// Returns its argument so that the check can stand in the constructor's initializer list, ahead of
// the first dereference. A null service ends in an exception there and not in a crash later.
const CorvaGateProcessObserverService::Environment& requireServices(
    const CorvaGateProcessObserverService::Environment& environment) {
    const auto& files = environment.containerFileManager;
    if (environment.processInformation == nullptr || environment.clock == nullptr ||
        environment.uuidSource == nullptr || files.fileSystem == nullptr || files.processInformation == nullptr ||
        files.groupContainer == nullptr || files.consoleUser == nullptr) {
        throw std::invalid_argument("The process observer needs every service of its environment.");
    }
    return environment;
}

ExecArgumentReads::Options argumentReadsOf(const CorvaGateProcessObserverService::Environment& environment) {
    ExecArgumentReads::Options options = environment.argumentReads;
    if (!options.desktopUser) {
        // The console user is asked at each call and not once here, since it can change while the
        // service runs. Only the pointer is captured, so the object behind it must outlive the
        // reads.
        options.desktopUser = [consoleUser = environment.containerFileManager.consoleUser] {
            return consoleUser->userID();
        };
    }
    return options;
}

}  // namespace

// Stores addresses only: the services have to outlive the environment and every observer built
// from it.
CorvaGateProcessObserverService::Environment CorvaGateProcessObserverService::environmentFor(
    platform::SystemServices& services) {
    Environment environment;
    environment.processInformation = &services.processInformation;
    environment.containerFileManager = {&services.fileSystem, &services.processInformation, &services.groupContainer,
                                        &services.consoleUser};
    environment.clock = &services.clock;
    environment.uuidSource = &services.uuidSource;
    return environment;
}

CorvaGateProcessObserverService::CorvaGateProcessObserverService(platform::EndpointSecurity& endpointSecurity,
                                                                 Environment environment)
    : endpointSecurity_(endpointSecurity),
      clock_(*requireServices(environment).clock),
      uuidSource_(*environment.uuidSource),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::processObserver, environment.logSink)),
      featureFlags_(CorvaGateFeatureFlags::resolve(*environment.processInformation)),
      // The container is reached from the home it lies in, never through a symlink on the way.
      snapshotStore_(CorvaGateSharedContainer::containerLocation(environment.containerFileManager),
                     std::string(CorvaGateSharedContainer::processGraphSnapshotFilename),
                     *environment.containerFileManager.fileSystem, *environment.clock),
      exitedProcessGracePeriod_(environment.exitedProcessGracePeriod),
      exitedProcessLimit_(environment.exitedProcessLimit),
      recentEvents_(recentEventCapacity),
      consoleUser_(*environment.containerFileManager.consoleUser),
      subordinates_(environment.subordinateUserIDs),
      argumentReads_(argumentReadsOf(environment)),
      workQueue_(environment.workQueue),
      gate_(std::make_shared<HandlerGate>()) {
    // A queue passed in is used but not owned, and has to outlive this object. Without one the
    // service creates its own.
    if (workQueue_ == nullptr) {
        ownWorkQueue_ = std::make_unique<platform::AsioSerialQueue>("com.tovrel.CorvaGate.ProcessObserver.work");
        workQueue_ = ownWorkQueue_.get();
    }
    // The gate opens only once the members are built. No client exists before start(), so no
    // handler can find it closed by mistake.
    gate_->service = this;
    if (environment.rootSnapshotDirectory) rootCopy_.emplace(*environment.rootSnapshotDirectory);
}

// The order matters. The gate is closed first, while the work queue still runs, because a handler
// may be blocked in handle() waiting for the queue to make room, and it holds the gate meanwhile.
// Then the client is ended, and last the queue applies and writes what was handed over.
CorvaGateProcessObserverService::~CorvaGateProcessObserverService() {
    // The sync below would wait for itself if this ran on the work queue.
    CG_DCHECK_NOT_ON(workQueue_);
    {
        std::lock_guard guard(gate_->mutex);
        gate_->service = nullptr;
    }
    if (client_) {
        client_->unsubscribeAll();
        client_->deleteClient();
        client_.reset();
    }
    // No handler runs any more: what it handed over is written, and work queued for later ends.
    // Arguments still being read are not waited for.
    workQueue_->sync([this] {
        // With false, events whose arguments are still being read are completed as cut, so the
        // queue is emptied in this one pass.
        applyPendingEvents(false);
        if (unwritten_) persistSnapshot();
        // Reset on the queue itself: a task queued for later runs either entirely before this or
        // finds its weak pointer expired and returns without touching the object.
        alive_.reset();
    });
}

// A failure to create the client or to subscribe is logged and not thrown; the service then exists
// without receiving events.
void CorvaGateProcessObserverService::start() {
    const auto& url = snapshotStore_.snapshotURL();
    logger_.notice(std::string("Starting process observer. stubExtensions=") +
                   boolText(featureFlags_.stubExtensionsEnabled) +
                   " verboseLogging=" + boolText(featureFlags_.verboseLoggingEnabled) +
                   " snapshotPath=" + (url ? url->string() : std::string("<nil>")));
    if (featureFlags_.stubExtensionsEnabled) {
        logger_.notice(
            "Stub extension mode is enabled, but the process observer will still attempt Endpoint Security bootstrap "
            "so entitlement and TCC failures are visible in diagnostics.");
    }
    removeStaleTemporaries();
    bootstrapEndpointSecurityClient();
}

void CorvaGateProcessObserverService::removeStaleTemporaries() {
    try {
        snapshotStore_.file().removeStaleTemporaries();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to remove stale temporary snapshot files: ") + error.what());
    }
}

void CorvaGateProcessObserverService::bootstrapEndpointSecurityClient() {
    // The handler holds the gate and not this, so a late call after the destructor finds a null
    // service and does nothing.
    auto outcome = endpointSecurity_.newClient([gate = gate_](const platform::EndpointSecurityMessage& message) {
        std::lock_guard guard(gate->mutex);
        if (gate->service != nullptr) gate->service->handle(message);
    });
    if (outcome.result != platform::EndpointSecurityNewClientResult::success) {
        logger_.error("Unable to create Endpoint Security client: " + platform::reasonText(outcome.result));
        return;
    }
    if (!outcome.client) {
        logger_.error("Endpoint Security reported success without returning a client handle.");
        return;
    }
    const std::vector<platform::EndpointSecurityEventType> events{platform::EndpointSecurityEventType::fork,
                                                                  platform::EndpointSecurityEventType::exec,
                                                                  platform::EndpointSecurityEventType::exit};
    if (outcome.client->subscribe(events) != platform::EndpointSecurityReturn::success) {
        logger_.error("Unable to subscribe to Endpoint Security lifecycle events.");
        // client_ is not set yet, so the destructor would not end this client; it has to be
        // deleted here.
        outcome.client->deleteClient();
        return;
    }
    client_ = std::move(outcome.client);
    workQueue_->sync([this] {
        // Taken before the write, so the interval runs from the start of one write to the start of
        // the next. The first snapshot is written at once, without waiting for an event.
        const platform::MonotonicTime started = clock_.monotonicNow();
        persistSnapshot();
        std::lock_guard guard(pendingMutex_);
        nextWriteAt_ = started + snapshotWriteInterval;
    });
    logger_.notice("Process observer subscribed to fork, exec, and exit notifications.");
}

// Runs on the client's thread with the gate held. It must stay off the graph and the charges,
// which belong to the work queue; all it passes on goes through pending_.
void CorvaGateProcessObserverService::handle(const platform::EndpointSecurityMessage& message) {
    auto event = makeObservation(message);
    if (!event) return;
    PendingEvent pending{std::move(*event)};
    pending.user = budgetUserOf(pending.event.process.identity.auditToken);
    const auto* exec = std::get_if<platform::EndpointSecurityExecEvent>(&message.event);
    if (exec != nullptr && exec->unreadArguments) {
        pending.argumentAreaBytes = exec->argumentAreaBytes;
        pending.readBegan = clock_.monotonicNow();
        // The callback locks the gate, which this thread already holds, so it has to come from
        // another thread and not from within start(). One byte over the limit is requested so that
        // a longer argument area can be told from one that just fits.
        pending.argumentRead =
            argumentReads_.start(pending.user, exec->unreadArguments, argumentByteLimit + 1, [gate = gate_] {
                std::lock_guard guard(gate->mutex);
                if (gate->service != nullptr) gate->service->argumentReadEnded();
            });
        if (!pending.argumentRead) completeArguments(pending, true);  // refused: no reader is free for it
    }
    std::unique_lock lock(pendingMutex_);
    // Blocks the client when events come faster than they are applied, which bounds memory without
    // dropping any. Events that wait for a read count too. The blocked call keeps the gate, so the
    // end of a read cannot be reported meanwhile; the deadline turn, which does not need the gate,
    // still makes room.
    pendingSpace_.wait(lock, [this] { return pending_.size() + waitingForReadCount_ < pendingEventCapacity; });
    pending_.push_back(std::move(pending));
    if (!writeTurnPlanned_) return planWriteTurn(lock);
    // The planned turn takes this event too; a long wait for it is shortened by an apply.
    if (pending_.size() < pendingEventBatch || std::exchange(applyQueued_, true)) return;
    lock.unlock();
    // Only empties the queue and writes nothing, so a burst is taken in between two writes.
    // applyQueued_ keeps it to one such task at a time, and applyPendingEvents clears the flag
    // when it takes the events.
    workQueue_->async([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) applyPendingEvents();
    });
}

// Expects the lock to be held and has released it on every path, so callers must not touch guarded
// members afterwards. With a turn already planned it does nothing more, which keeps at most one in
// the queue.
void CorvaGateProcessObserverService::planWriteTurn(std::unique_lock<std::mutex>& lock) {
    if (std::exchange(writeTurnPlanned_, true)) {
        lock.unlock();
        return;
    }
    // What is left of the write interval, or zero if it has passed. With a write allowed at 10 s
    // and the clock at 7 s the turn waits 3 s, and at 12 s it runs at once.
    const platform::Duration delay = std::max(nextWriteAt_ - clock_.monotonicNow(), platform::Duration::zero());
    lock.unlock();
    auto turn = [this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) writeTurn();
    };
    if (delay == platform::Duration::zero())
        workQueue_->async(std::move(turn));
    else
        workQueue_->asyncAfter(delay, std::move(turn));
}

// Moves the queued events behind those that still wait for a read, then applies from the front
// until one has to wait further. With waitForReads false nothing waits, and the list ends up
// empty.
void CorvaGateProcessObserverService::applyPendingEvents(bool waitForReads) {
    CG_DCHECK_ON(workQueue_);
    applying_.clear();
    {
        std::lock_guard guard(pendingMutex_);
        // Swapping keeps the time under the lock short, so handlers can go on queuing while the
        // events are applied.
        applying_.swap(pending_);
        applyQueued_ = false;
    }
    for (auto& pending : applying_) waitingForRead_.push_back(std::move(pending));
    applying_.clear();
    // Read once for the events applied together: a console changes hands seldom, and its reading
    // is a file's.
    consoleUserID_ = consoleUser_.userID();

    const platform::MonotonicTime now = clock_.monotonicNow();
    // Strictly first in, first out: an exec that waits for its arguments holds back all later
    // events, even complete ones. Otherwise the exit of a process could reach the graph before its
    // exec.
    while (!waitingForRead_.empty()) {
        PendingEvent& next = waitingForRead_.front();
        if (next.argumentRead) {
            const bool ended = next.argumentRead->ended();
            const platform::MonotonicTime deadline = next.readBegan + argumentReadDeadline;
            if (!ended && waitForReads && now < deadline) {
                // The read's end plans a turn; so does its deadline.
                if (!readDeadlineTurn_) {
                    // One deadline turn at a time is enough, as only the front event can hold up
                    // the list. It plans a write turn instead of applying directly, so the pace of
                    // writes is kept.
                    readDeadlineTurn_ = deadline;
                    workQueue_->asyncAfter(deadline - now, [this, alive = std::weak_ptr<int>(alive_)] {
                        if (!alive.lock()) return;
                        readDeadlineTurn_.reset();
                        std::unique_lock lock(pendingMutex_);
                        planWriteTurn(lock);
                    });
                }
                break;
            }
            // Reached when the read has ended, when its deadline has passed or when the caller
            // does not wait; an unfinished read counts as late.
            completeArguments(next, !ended);
        }
        apply(std::move(next.event), next.user);
        waitingForRead_.pop_front();
    }
    {
        std::lock_guard guard(pendingMutex_);
        // Updated before the waiters are woken, because their condition adds this count to the
        // queue's size.
        waitingForReadCount_ = waitingForRead_.size();
    }
    pendingSpace_.notify_all();
}

// Picks the budget an event is charged to. Uid 1000 is its own user; uid 100000 counts as user
// 1000 if that user holds it as a subordinate id; one that nobody holds goes to the shared 65536,
// as does a token that cannot be read.
std::uint32_t CorvaGateProcessObserverService::budgetUserOf(const AuditToken& token) const {
    // The real user, which no process of it chooses.
    const auto parts = platform::ProcessAuditToken::fromBytes(token);
    if (!parts) return mappedIDs;
    if (parts->realUserID < mappedIDs) return parts->realUserID;
    const std::uint32_t owner = subordinates_.ownerOf(parts->realUserID);
    // Asks the console user directly, since this runs on the handler's thread and consoleUserID_
    // belongs to the work queue. An owner past 65535 gets its own budget only as the console user.
    if (owner < mappedIDs || owner == consoleUser_.userID()) return owner;
    return mappedIDs;
}

// Fits the event into its user's budget, then changes the graph and the charges. It goes down in
// steps: everything, then shortened arguments, then the node's identity without a recent event,
// and finally no new node at all.
void CorvaGateProcessObserverService::apply(ProcessObservationEvent event, std::uint32_t user) {
    CG_DCHECK_ON(workQueue_);
    unwritten_ = true;
    // A copy, because event.process is replaced below and the event is moved away at the end.
    const AuditToken token = event.process.identity.auditToken;
    const auto& nodes = graphStore_.nodesByAuditToken();
    const auto stored = nodes.find(token);
    // An exit marks the node it finds exited; every other event stores its process's node, and
    // what the node it replaces held is given back.
    const bool storesNode = event.kind != ProcessObservationKind::exit || stored == nodes.end();
    // Only a charge to the same user counts as given back; what another user paid for the old node
    // makes no room in this user's budget.
    std::size_t givenBack = 0;
    if (const auto held = nodeCharges_.find(token); storesNode && held != nodeCharges_.end())
        givenBack = held->second.user == user ? held->second.bytes : 0;
    // What the node adds to the document, in its list and at most in its parent's list of
    // children, and what its event adds among the recent ones.
    const std::size_t childBytes = ObservedProcessNode::childDocumentBytes();
    // Say a node takes 500 bytes, a child entry 60, the frame 400 and the summary 80. A stored
    // node then costs 500 + 60 + 400 + 500 + 80 = 1540, and an exit that only marks its node costs
    // 980.
    const auto costOf = [&](const ProcessNode& node) {
        const std::size_t nodeBytes = ObservedProcessNode::documentBytes(node);
        return (storesNode ? nodeBytes + childBytes : 0) + eventFrameBytes() + nodeBytes +
               ObservedProcessNode::textDocumentBytes(event.summary.view());
    };

    const std::size_t detailRoom = roomOf(user, givenBack, true);
    bool keepsEvent = true;
    if (const std::size_t whole = costOf(event.process); whole > detailRoom) {
        keepsEvent = false;
        // The node and its event carry the arguments twice, or once where the node is not stored.
        const std::size_t copies = storesNode ? 2 : 1;
        const std::size_t arguments = copies * ObservedProcessNode::argumentsDocumentBytes(event.process.identity.argv);
        // The cost if the arguments shrank to the cut notice alone. Say the whole is 10000, the
        // arguments take 3000 in each of two copies and a notice 100: bare is 10000 - 6000 + 200 =
        // 4200. With room for 7000, each copy may then use (7000 - 4200) / 2 = 1400 bytes more for
        // arguments.
        const std::size_t bare = whole - arguments + copies * cutElementDocumentBytes();
        if (arguments > 0 && bare <= detailRoom) {
            if (auto cut =
                    ObservedProcessNode::withArgumentsInDocumentBytes(event.process, (detailRoom - bare) / copies))
                event.process = std::move(*cut);
            keepsEvent = true;
        }
    }
    // The identity is measured against the full budget, not the share for details, so processes
    // can still be recorded after details have used up their part.
    if (!keepsEvent) {
        event.process = ObservedProcessNode::identityOnly(event.process);
        if (storesNode &&
            ObservedProcessNode::documentBytes(event.process) + childBytes > roomOf(user, givenBack, false)) {
            // Past the whole budget a process not held yet is left out; one held keeps no more
            // than its identity, never the image it had before.
            if (stored == nodes.end()) {
                logger_.notice(event.summary.view());
                return;
            }
            // The node is still applied, since skipping it would leave the graph showing the image
            // from before the exec.
            event.process.identity.argv.clear();
        }
    }

    // Changes the graph, so the iterator stored above must not be used past this point. chargeNode
    // comes after it because it measures the node as the graph now holds it.
    exitedAncestors_.apply(graphStore_, event);
    chargeNode(token, user);
    // Appended in the order of the monotonic clock, which keeps the oldest exit at the front;
    // forgetExitedProcesses relies on that.
    if (event.kind == ProcessObservationKind::exit) exits_.emplace_back(clock_.monotonicNow(), token);
    logger_.notice(event.summary.view());
    if (keepsEvent) {
        // eventCharges_ runs in step with recentEvents_, oldest first. At capacity the new event
        // displaces the oldest one, so that charge is released before the new one is added.
        if (recentEvents_.count() == recentEventCapacity && !eventCharges_.empty()) {
            release(eventCharges_.front());
            eventCharges_.pop_front();
        }
        // Measured before the event is moved into the buffer. The local variable hides the method
        // of the same name, hence this-> in the call.
        const Charge charge{user, eventDocumentBytes(event)};
        eventCharges_.push_back(charge);
        this->charge(charge);
        recentEvents_.append(std::move(event));
    }
    if (featureFlags_.verboseLoggingEnabled) {
        logger_.debug("Process graph now has " + std::to_string(graphStore_.nodesByAuditToken().size()) +
                      " nodes and " + std::to_string(recentEvents_.count()) + " buffered lifecycle events.");
    }
}

// Details may use three quarters of a budget: of 1000 bytes they get 750, and the last 250 are
// left for bare identities. An overspent budget gives 0, as the unsigned difference would wrap
// round.
std::size_t CorvaGateProcessObserverService::roomOf(std::uint32_t user, std::size_t givenBack, bool forDetails) const {
    const auto share = [forDetails](std::size_t budget) { return forDetails ? budget - budget / 4 : budget; };
    const auto left = [](std::size_t limit, std::size_t spent) { return spent < limit ? limit - spent : 0; };
    const std::size_t spent = spentBy(user) - givenBack;
    // A console user of 0 is treated as none, because root is already subtracted below and would
    // otherwise be taken off twice.
    const bool console = consoleUserID_ && *consoleUserID_ != 0;
    if (user == 0 || (console && user == *consoleUserID_)) return left(share(rootAndConsoleUserBudget), spent);
    // Computed from the totals at each call, so a change of console user moves the spending
    // between the groups without any charge being rewritten.
    const std::size_t others = spent_ - givenBack - spentBy(0) - (console ? spentBy(*consoleUserID_) : 0);
    // The tighter of two limits holds. With 300 for the user and 750 for all others as shares, 100
    // spent by the user and 700 by the group, the room is min(200, 50) = 50.
    return std::min(left(share(documentBudgetPerUser), spent), left(share(otherUsersBudget), others));
}

// Replaces the charge of a token with one for the node as it stands in the graph. The old charge
// is released first, so repeated events of one process do not add up; a token without a node ends
// with no charge.
void CorvaGateProcessObserverService::chargeNode(const AuditToken& token, std::uint32_t user) {
    CG_DCHECK_ON(workQueue_);
    releaseNode(token);
    const auto& nodes = graphStore_.nodesByAuditToken();
    const auto node = nodes.find(token);
    if (node == nodes.end()) return;
    const std::optional<AuditToken>& parent = node->second.parentAuditToken;
    // The entry in a parent's list of children is paid for only if the parent is itself in the
    // graph.
    const Charge charge{user, ObservedProcessNode::documentBytes(node->second) +
                                  (parent && nodes.contains(*parent) ? ObservedProcessNode::childDocumentBytes() : 0)};
    nodeCharges_.emplace(token, charge);
    this->charge(charge);
}

void CorvaGateProcessObserverService::releaseNode(const AuditToken& token) {
    CG_DCHECK_ON(workQueue_);
    const auto held = nodeCharges_.find(token);
    if (held == nodeCharges_.end()) return;
    release(held->second);
    nodeCharges_.erase(held);
}

// The total and the per-user sums must always move together, because roomOf subtracts one from the
// other in unsigned arithmetic.
void CorvaGateProcessObserverService::charge(const Charge& charge) {
    spentByUser_[charge.user] += charge.bytes;
    spent_ += charge.bytes;
}

// Must get exactly what was charged earlier, or the sums wrap. A user who reaches zero is erased,
// so the map holds only users with something in the document.
void CorvaGateProcessObserverService::release(const Charge& charge) {
    if ((spentByUser_[charge.user] -= charge.bytes) == 0) spentByUser_.erase(charge.user);
    spent_ -= charge.bytes;
}

std::size_t CorvaGateProcessObserverService::spentBy(std::uint32_t user) const {
    const auto spent = spentByUser_.find(user);
    return spent == spentByUser_.end() ? 0 : spent->second;
}

// Fills in the arguments of an event whose read was started or refused. A read that delivered its
// text gives the arguments; one that ended without text gives none and no notice of a cut; a late
// one gives none, but an area size that marks them as cut.
void CorvaGateProcessObserverService::completeArguments(PendingEvent& pending, bool late) const {
    platform::EndpointSecurityExecEvent exec;
    // A refused read leaves argumentRead null, so it may be followed only when not late. The
    // pointer leads into the read, which is why the reset comes last.
    const std::optional<std::string>* line = late ? nullptr : &pending.argumentRead->commandLine();
    if (line != nullptr && *line) {
        for (auto& argument : platform::parseProcCommandLine(**line))
            exec.arguments.push_back(platform::EndpointSecurityStringToken{std::move(argument)});
        // As the source reads them itself (LinuxEndpointSecurity): one byte more than a node keeps
        // tells that the area goes on.
        if ((*line)->size() > argumentByteLimit)
            exec.argumentAreaBytes = std::max<std::uint64_t>(pending.argumentAreaBytes.value_or(0), (*line)->size());
    } else if (late) {
        // None kept: the whole area was cut, where its size is not known at least a byte of it.
        exec.argumentAreaBytes = std::max<std::uint64_t>(pending.argumentAreaBytes.value_or(0), 1);
    }
    pending.event.process.identity.argv = ObservedProcessNode::execArguments(exec);
    // The node was tagged in makeObservation before these arguments were there, so it is tagged
    // again with them.
    pending.event.process = ObservedProcessNode::tagged(pending.event.process, tagger_);
    pending.argumentRead.reset();
}

// Called with the gate held from the callback of the read. It only plans a turn; the event is
// completed and applied on the work queue.
void CorvaGateProcessObserverService::argumentReadEnded() {
    std::unique_lock lock(pendingMutex_);
    planWriteTurn(lock);
}

// One round of the service's work: apply, forget, write if anything changed, then plan what
// follows. A turn that changed nothing writes nothing and leaves the time of the next write as it
// was.
void CorvaGateProcessObserverService::writeTurn() {
    CG_DCHECK_ON(workQueue_);
    const platform::MonotonicTime started = clock_.monotonicNow();
    applyPendingEvents();
    if (forgetExitedProcesses()) unwritten_ = true;
    const bool writes = unwritten_;
    if (writes) persistSnapshot();
    {
        std::unique_lock lock(pendingMutex_);
        if (writes) nextWriteAt_ = started + snapshotWriteInterval;
        // Cleared under the same lock that checks pending_, so an event that arrives now is either
        // seen here or plans a turn itself. It has to come before planWriteTurn, which does
        // nothing while the flag is set.
        writeTurnPlanned_ = false;
        // Events that came during the write wait for the next turn.
        if (!pending_.empty()) planWriteTurn(lock);
    }
    schedulePruning();
}

// Removes exited processes whose grace period has passed, or the oldest ones beyond the limit, and
// sets nextForgetting_ for the next that will be due. The result says whether the graph changed
// and has to be written.
bool CorvaGateProcessObserverService::forgetExitedProcesses() {
    CG_DCHECK_ON(workQueue_);
    nextForgetting_.reset();
    if (exits_.empty()) return false;
    const platform::MonotonicTime now = clock_.monotonicNow();
    // The front is the oldest exit, so if it is not due and the count is within the limit, the
    // longer pass below can be skipped.
    if (exits_.front().first + exitedProcessGracePeriod_ > now && exits_.size() <= exitedProcessLimit_) {
        nextForgetting_ = exits_.front().first + exitedProcessGracePeriod_;
        return false;
    }

    const auto& nodes = graphStore_.nodesByAuditToken();
    const auto stillExited = [&nodes](const AuditToken& token) {
        const auto found = nodes.find(token);
        return found != nodes.end() && found->second.state == ProcessState::exited;
    };
    // Exited nodes in this set are kept however old they are, and they do not count toward the
    // limit.
    const auto ancestors = exitedAncestors_.exitedAncestors(graphStore_);
    std::size_t removable = 0;
    for (const auto& [exitedAt, token] : exits_)
        if (stillExited(token) && !ancestors.contains(token)) ++removable;

    std::deque<std::pair<platform::MonotonicTime, AuditToken>> kept;
    std::vector<AuditToken> forgotten;
    for (auto& entry : exits_) {
        // Drops entries whose node is gone from the graph or no longer marked exited, so an
        // outdated exit cannot remove a live node.
        if (!stillExited(entry.second)) continue;
        if (ancestors.contains(entry.second)) {
            kept.push_back(std::move(entry));
        } else if (entry.first + exitedProcessGracePeriod_ <= now || removable > exitedProcessLimit_) {
            // Oldest first, until the count is back at the limit: with a limit of 100 and 103
            // removable, the first three go even within their grace period.
            forgotten.push_back(std::move(entry.second));
            --removable;
        } else {
            // The first entry kept here is the earliest due, given the order of exits_. Kept
            // ancestors set no time, as their age does not decide when they go.
            if (!nextForgetting_) nextForgetting_ = entry.first + exitedProcessGracePeriod_;
            kept.push_back(std::move(entry));
        }
    }
    exits_ = std::move(kept);
    graphStore_.remove(forgotten);
    // The charges go back together with the nodes; otherwise forgotten processes would go on using
    // up their user's budget.
    for (const AuditToken& token : forgotten) releaseNode(token);
    return !forgotten.empty();
}

// Without further events the document would keep exited processes until the next one comes.
void CorvaGateProcessObserverService::schedulePruning() {
    CG_DCHECK_ON(workQueue_);
    // One timer at a time; its flag is cleared when it fires, before the next turn plans another.
    if (pruningScheduled_ || !nextForgetting_) return;
    pruningScheduled_ = true;
    const platform::Duration delay = std::max(*nextForgetting_ - clock_.monotonicNow(), platform::Duration::zero());
    workQueue_->asyncAfter(delay, [this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.lock()) return;
        pruningScheduled_ = false;
        // The turn forgets what is due and writes; it plans the next pruning itself.
        std::unique_lock lock(pendingMutex_);
        planWriteTurn(lock);
    });
}

// Must not be called on the work queue, whose sync would wait for itself. Queued events are
// applied first, but those behind a read still under way are not in the result. Nothing is written
// here; unwritten_ stays set for the planned turn.
ProcessGraphSnapshotEnvelope CorvaGateProcessObserverService::currentSnapshot() {
    ProcessGraphSnapshotEnvelope envelope;
    workQueue_->sync([this, &envelope] {
        applyPendingEvents();
        envelope = graphStore_.exportSnapshot(recentEvents_.elements(), clock_.now());
    });
    return envelope;
}

// Encodes the document once and writes it to the shared container, to the root copy, or to both.
// Errors are logged and never leave this method, so a failed write does not stop the turn.
void CorvaGateProcessObserverService::persistSnapshot() {
    CG_DCHECK_ON(workQueue_);
    unwritten_ = false;  // a failed write is logged, and the next change writes again
    const bool toContainer = snapshotStore_.snapshotURL().has_value();
    if (!toContainer && !rootCopy_) {
        graphStore_.takeChangedTokens();  // kept for the encoder only
        return;
    }
    const auto logFailure = [this](const std::string& description) {
        logger_.error("Failed to persist process graph snapshot: " + description);
    };
    try {
        // Pointers spare a copy of each event. They hold because the buffer changes only on this
        // queue, which is busy here until the write is done.
        std::vector<const ProcessObservationEvent*> events;
        events.reserve(static_cast<std::size_t>(recentEvents_.count()));
        for (const auto& event : recentEvents_) events.push_back(&event);
        // The kept pieces go to both files as they are, never copied into one text.
        const auto document = encoder_.encodePieces(graphStore_, events, clock_.now());
        // The root copy takes each run of pieces right after the container copy has: the second
        // copy is then read from the processor's cache, not from memory untouched since the last
        // write, which made the two copies cost about a third less here. What the container copy
        // did not take (it failed, or there is none) the root copy takes after it.
        std::error_code rootError;
        std::optional<RootOwnedSnapshotCopy::Replacement> root =
            rootCopy_ ? rootCopy_->beginReplacement(rootError) : std::nullopt;
        std::size_t rootPieces = 0;
        // Remembers the first error and appends no more after it. The count tells how far the root
        // copy has come when the container's write ends or fails.
        const platform::PiecesWritten alsoToRoot = [&](std::span<const std::string_view> run) {
            if (!rootError) rootError = root->append(run);
            rootPieces += run.size();
        };
        if (toContainer) {
            try {
                snapshotStore_.saveEncoded(document, root ? alsoToRoot : platform::PiecesWritten{});
            } catch (const std::exception& error) {
                logFailure(error.what());
            }
        }
        // If the container copy threw after 6 of 10 pieces, the remaining 4 are appended here and
        // the root copy is still complete. Without a container rootPieces is 0, and the whole
        // document goes in at this point.
        if (root && !rootError) rootError = root->append(document.subspan(rootPieces));
        // Committed only when every piece was appended, so a partial document does not replace the
        // last good copy.
        if (root && !rootError) rootError = root->commit();
        if (rootError) logFailure(rootCopy_->filePath().string() + ": " + rootError.message());
    } catch (const std::exception& error) {
        logFailure(error.what());
    }
}

// Translates a message into an event, or gives nothing for other event types and for a message
// whose payload does not match its type. It changes nothing in the graph, as it runs on the
// handler's thread.
std::optional<ProcessObservationEvent> CorvaGateProcessObserverService::makeObservation(
    const platform::EndpointSecurityMessage& message) const {
    const std::uint32_t version = message.version;
    const Timestamp observedAt = timestampOf(message.time.seconds, std::chrono::nanoseconds{message.time.nanoseconds});

    ProcessObservationEvent event;
    switch (message.eventType) {
        case platform::EndpointSecurityEventType::fork: {
            const auto* fork = std::get_if<platform::EndpointSecurityForkEvent>(&message.event);
            if (fork == nullptr) return std::nullopt;
            event.kind = ProcessObservationKind::fork;
            // The node described is the new child, not the process that forked; for an exec it is
            // the target, and for an exit the sender of the message itself.
            event.process = makeTaggedNode(fork->child, observedAt, version, {}, std::nullopt, std::nullopt);
            event.summary = summaryOf("fork", event.process) + ".";
            break;
        }
        case platform::EndpointSecurityEventType::exec: {
            const auto* exec = std::get_if<platform::EndpointSecurityExecEvent>(&message.event);
            if (exec == nullptr) return std::nullopt;
            event.kind = ProcessObservationKind::exec;
            // The working directory is read only from message version 3 on and the script from
            // version 2, since older messages do not carry these fields. Arguments still unread at
            // this point are filled in by completeArguments.
            event.process =
                makeTaggedNode(exec->target, observedAt, version, ObservedProcessNode::execArguments(*exec),
                               version >= 3 ? ObservedProcessNode::nonEmptyPath(exec->cwd) : std::nullopt,
                               version >= 2 ? ObservedProcessNode::nonEmptyPath(exec->script) : std::nullopt);
            event.summary = summaryOf("exec", event.process) + ".";
            break;
        }
        case platform::EndpointSecurityEventType::exit: {
            const auto* exit = std::get_if<platform::EndpointSecurityExitEvent>(&message.event);
            if (exit == nullptr) return std::nullopt;
            event.kind = ProcessObservationKind::exit;
            event.process = makeTaggedNode(message.process, observedAt, version, {}, std::nullopt, std::nullopt);
            event.process.state = ProcessState::exited;
            event.exitStatus = exit->status;
            event.summary = summaryOf("exit", event.process) + " with status " + std::to_string(exit->status) + ".";
            break;
        }
        default:
            return std::nullopt;
    }

    // Drawn only for messages that become events, so ignored ones use up no id.
    event.id = uuidSource_.next();
    event.observedAt = observedAt;
    event.messageVersion = version;
    // Left empty for versions that lack the field, which keeps an absent number apart from a real
    // 0.
    if (version >= 2) event.sequenceNumber = message.sequenceNumber;
    if (version >= 4) event.globalSequenceNumber = message.globalSequenceNumber;
    event.parentAuditToken = event.process.parentAuditToken;
    event.responsibleAuditToken = event.process.identity.responsibleAuditToken;
    return event;
}

ProcessNode CorvaGateProcessObserverService::makeTaggedNode(const platform::EndpointSecurityProcess& process,
                                                            Timestamp observedAt, std::uint32_t messageVersion,
                                                            std::vector<Text> argv, std::optional<Text> cwd,
                                                            std::optional<Text> scriptPath) const {
    // Tags are derived from the finished node, so whoever changes it later has to tag it again, as
    // completeArguments does.
    return ObservedProcessNode::tagged(
        ObservedProcessNode::untagged(process, observedAt, messageVersion, std::move(argv), std::move(cwd),
                                      std::move(scriptPath)),
        tagger_);
}

}  // namespace corvagate
