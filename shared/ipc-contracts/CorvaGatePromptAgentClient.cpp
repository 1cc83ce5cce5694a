/*
 * Delivers a prompt request to the agent by named service, file bridge or loopback TCP and hands
 * back one result. Each submission looks up the published record, takes its transport, and turns
 * to loopback after certain failures, provided that the request cannot have arrived. File
 * exchanges live on the runner's executor and share one poll timer; loopback exchanges block a
 * worker thread. Both take a slot from the runner, which ExchangeEnds returns before completing.
 * submitSync waits for the same path and, when its time is up, cancels through a Cancellation
 * shared by the first attempt and its fallback.
 */
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptAgentXPCProtocol.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "ipc-contracts/PromptBridgeDirectories.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/Semaphore.hpp"

namespace corvagate {

namespace fs = std::filesystem;
using Error = CorvaGatePromptAgentClientError;

// What a transport hands on: the result for the caller, and the flag by which withLoopbackFallback
// decides on a second attempt. An initializer that names only the result leaves the flag false, as
// the loopback failures before sending do.
struct CorvaGatePromptAgentClient::TransportOutcome {
    CorvaGatePromptResult result;
    // True once the request may have reached the agent: a second delivery by fallback could then
    // show the same prompt twice.
    bool requestMayHaveArrived = false;
};

namespace {

constexpr std::string_view timedOutText = "Timed out waiting for the CorvaGate prompt agent response.";
constexpr std::string_view bridgeWriteFailedText = "Failed to write the CorvaGate prompt bridge request.";
constexpr std::string_view proxyFailedText = "Failed to create the CorvaGate prompt XPC proxy.";
constexpr std::string_view closedEarlyText =
    "The CorvaGate prompt loopback connection closed before the full payload arrived.";
// These four prefixes have no full stop because posixSocketErrorDescription completes them, with
// ": " and the system's description or with ". errno=" and the number.
constexpr std::string_view socketCreateText = "Failed to create the CorvaGate prompt loopback socket";
constexpr std::string_view connectText = "Failed to connect to the CorvaGate prompt loopback listener";
constexpr std::string_view sendText = "Failed to write the CorvaGate prompt loopback request";
constexpr std::string_view receiveText = "Failed to read the CorvaGate prompt loopback response";
constexpr std::string_view listenerOwnerUnknownText =
    "Failed to find the owner of the CorvaGate prompt loopback listener.";

// Calls the function at most once, whichever thread comes first; later calls are dropped. The
// function, and what it holds, is released as soon as it has run.
template <class Value>
std::function<void(Value)> callOnce(std::function<void(Value)> function) {
    struct State {
        std::atomic_flag called = ATOMIC_FLAG_INIT;
        std::function<void(Value)> function;
    };
    auto state = std::make_shared<State>();
    state->function = std::move(function);
    return [state](Value value) {
        // The flag is atomic because, for instance, a reply and an error handler may arrive on
        // different threads. The function is moved into a local before the call, so its captures
        // die when this call returns, even if copies of the wrapper live on; this also ends
        // ownership cycles that run through a completion.
        if (state->called.test_and_set()) return;
        auto call = std::move(state->function);
        state->function = nullptr;
        if (call) call(std::move(value));
    };
}

double boundedSeconds(double seconds) {
    // NaN needs its own test: each comparison with it is false, and std::min would pass it on. So
    // -5 and NaN give 0, and infinity gives longestTimeout.
    if (std::isnan(seconds) || seconds < 0) return 0;
    return std::min(seconds, CorvaGatePromptAgentClient::longestTimeout);
}

platform::Duration durationOf(double seconds) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(boundedSeconds(seconds)));
}

// The JSON the client sends; absent when it cannot be encoded or would not fit a frame.
template <class Value>
std::optional<std::string> encodeOutgoing(const Value& value) {
    try {
        // The limit applies to every transport, not just to framed ones, so a request too long for
        // loopback is also refused by the file bridge and the named service. A size equal to the
        // limit still passes.
        std::string encoded = encodeJsonCompact(value);
        if (encoded.size() > CorvaGatePromptAgentClient::maximumFrameLength) return std::nullopt;
        return encoded;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> encodeRequestEnvelope(const FlowPromptRequest& request, const platform::Clock& clock) {
    // The file bridge and loopback send this envelope; the named service sends the bare request
    // instead. The time comes from the injected clock, not from the system directly.
    return encodeOutgoing(CorvaGatePromptBridgeRequestEnvelope{request, truncatedToSeconds(clock.now())});
}

// The view borrows the storage of the bytes and must not outlive them.
std::string_view textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

Error answeredAnotherPrompt(const Uuid& answered, const Uuid& expected) {
    return Error::transportFailure("The CorvaGate prompt response names prompt " + answered.string() + " instead of " +
                                   expected.string() + ".");
}

// The envelope's outcome, provided that it answers this prompt.
CorvaGatePromptResult resultFor(const CorvaGatePromptBridgeResponseEnvelope& envelope, const Uuid& promptID) {
    // Both identifiers are checked, since an envelope for prompt A could carry a response for
    // prompt B; that gives a transport failure naming B instead of A. When an error message is
    // present the inner response is not compared, and envelope.result() settles the outcome.
    if (envelope.promptID != promptID) return answeredAnotherPrompt(envelope.promptID, promptID);
    if (!envelope.errorMessage && envelope.response && envelope.response->promptID != promptID) {
        return answeredAnotherPrompt(envelope.response->promptID, promptID);
    }
    return envelope.result();
}

// ---- File bridge ------------------------------------------------------------------------------

// ---- Loopback TCP -----------------------------------------------------------------------------

Error socketFailure(std::string_view prefix, int number) {
    // posixSocketErrorDescription takes its number from errno, so the number is put there right
    // before the call.
    errno = number;
    return Error::transportFailure(CorvaGatePromptAgentClient::posixSocketErrorDescription(prefix));
}

// A send or receive that ran into the deadline reads as the socket time-out it replaces did.
int systemErrorOf(const std::error_code& error) {
    if (error == std::errc::timed_out) return EAGAIN;
    // A value from another category is not an errno number and would be described by an unrelated
    // text, so it is reported as EIO.
    return error.category() == std::system_category() || error.category() == std::generic_category() ? error.value()
                                                                                                     : EIO;
}

// The listening socket must belong to the console user (the running user when nobody holds the
// console) or root: another user could have taken the port first.
std::optional<Error> listenerOwnerProblem(const platform::SocketOwner& socketOwner,
                                          const platform::ConsoleUser* consoleUser,
                                          const platform::InetSocketAddress& address) {
    const auto owner = socketOwner.listenerOwner(address);
    if (!owner) return Error::transportFailure(listenerOwnerUnknownText);
    // A null consoleUser is treated like a console nobody holds. With console user 501, owners 0
    // and 501 pass, while 502 gives the failure below.
    const std::optional<uid_t> consoleUserID = consoleUser ? consoleUser->userID() : std::nullopt;
    const uid_t expected = consoleUserID.value_or(::geteuid());
    if (*owner == 0 || *owner == expected) return std::nullopt;
    return Error::transportFailure("The CorvaGate prompt loopback listener belongs to user " + std::to_string(*owner) +
                                   ", neither the console user nor root.");
}

}  // namespace

// ---- Exchange runner --------------------------------------------------------------------------

struct CorvaGatePromptExchangeRunner::Polls {
    std::mutex mutex;  // guards inFlight only; the rest belongs to the executor
    std::size_t inFlight = 0;
    // Each poll returns true once its exchange has ended and is then dropped. Until then its entry
    // here is what keeps a polling file exchange alive.
    std::vector<std::function<bool()>> pending;
    platform::RepeatingTimer timer;
};

CorvaGatePromptExchangeRunner::CorvaGatePromptExchangeRunner(platform::Executor& queue, platform::Clock& clock,
                                                             platform::WorkerThreads& workers,
                                                             platform::LoopbackClientSockets& sockets,
                                                             std::size_t exchangeCap)
    : queue_(queue),
      clock_(clock),
      workers_(workers),
      sockets_(sockets),
      exchangeCap_(exchangeCap),
      polls_(std::make_shared<Polls>()) {}

// The timer's callback holds polls_ weakly, so a tick that is already on its way when the runner
// goes finds nothing to do.
CorvaGatePromptExchangeRunner::~CorvaGatePromptExchangeRunner() { polls_->timer.cancel(); }

CorvaGatePromptExchangeRunner& CorvaGatePromptExchangeRunner::shared() {
    struct Shared {
        // The queue stands before the runner because members are initialized in order of
        // declaration and the runner is given the queue.
        platform::AsioSerialQueue queue{"com.tovrel.CorvaGate.prompt-exchanges"};
        CorvaGatePromptExchangeRunner runner{queue, platform::SystemClock::shared(),
                                             platform::OnDemandWorkerThreads::shared(),
                                             platform::PosixLoopbackClientSockets::shared()};
    };
    // Never deleted, so that exchanges still running on other threads at process exit do not lose
    // the queue and runner under them. Initialization of a local static is thread-safe, so
    // simultaneous first calls get the same runner.
    static Shared* shared = new Shared;
    return shared->runner;
}

std::size_t CorvaGatePromptExchangeRunner::exchangesInFlight() const {
    std::lock_guard guard(polls_->mutex);
    return polls_->inFlight;
}

bool CorvaGatePromptExchangeRunner::tryBeginExchange() {
    // Test and increment share one lock, or two threads could both take the last slot. Each true
    // must be matched by one endExchange, which ExchangeEnds::end sees to. With exchangeCap_ at 2,
    // a third caller gets false until one of the two ends.
    std::lock_guard guard(polls_->mutex);
    if (polls_->inFlight >= exchangeCap_) return false;
    ++polls_->inFlight;
    return true;
}

void CorvaGatePromptExchangeRunner::endExchange() {
    std::lock_guard guard(polls_->mutex);
    // The count is unsigned: taking 1 from 0 would wrap to the largest value and tryBeginExchange
    // would refuse everything from then on.
    if (polls_->inFlight > 0) --polls_->inFlight;
}

void CorvaGatePromptExchangeRunner::addBridgePoll(std::function<bool()> poll) {
    // Call this only on the executor, since pending and timer are not covered by the mutex.
    polls_->pending.push_back(std::move(poll));
    // One timer serves all the polls, so a poll added while it runs may see its first tick sooner
    // than a full interval. A timer that was never started has to read as cancelled here, or the
    // first poll would never be called.
    if (!polls_->timer.isCancelled()) return;
    const auto interval = durationOf(CorvaGatePromptAgentClient::responsePollIntervalSeconds);
    // The callback captures Polls weakly because Polls owns the timer that holds the callback; a
    // strong pointer would let the two keep each other alive.
    polls_->timer = executor().scheduleRepeating(interval, interval, [weak = std::weak_ptr<Polls>(polls_)] {
        const auto polls = weak.lock();
        if (!polls) return;
        // A poll may add another (a fallback never does, but nothing forbids it): take the list first.
        auto due = std::move(polls->pending);
        polls->pending.clear();
        std::vector<std::function<bool()>> remaining;
        // Polls that are not done keep their order, and new ones go behind them. With A, B and C
        // due, B done and D added during the tick, pending becomes A, C, D.
        for (auto& duePoll : due) {
            if (!duePoll()) remaining.push_back(std::move(duePoll));
        }
        for (auto& added : polls->pending) remaining.push_back(std::move(added));
        polls->pending = std::move(remaining);
        // Stops the ticking while nothing waits; the next addBridgePoll sees the cancelled timer
        // and starts a new one.
        if (polls->pending.empty()) polls->timer.cancel();
    });
}

// ---- Client -----------------------------------------------------------------------------------

struct CorvaGatePromptAgentClient::Cancellation {
    std::mutex mutex;
    // Stays true once set. A fallback exchange that begins after the caller gave up is therefore
    // refused by attach, just as the first one would be.
    bool cancelled = false;
    std::function<void()> cancelCurrent;  // runs on the thread that cancels

    // Called by the exchange that runs now; false when the caller has already given up, and the
    // exchange should not start.
    bool attach(std::function<void()> cancel) {
        std::lock_guard guard(mutex);
        // The flag is read under the lock that cancel sets it under, so no cancellation is lost:
        // either it is seen here, or it comes later and finds cancelCurrent in place.
        if (cancelled) return false;
        cancelCurrent = std::move(cancel);
        return true;
    }
    void detach() {
        std::lock_guard guard(mutex);
        cancelCurrent = nullptr;
    }
    void cancel() {
        // The callback is moved out and run after the lock is released. What it sets off may end
        // the exchange and reach detach, which takes the same mutex and would deadlock if it were
        // still held.
        std::function<void()> current;
        {
            std::lock_guard guard(mutex);
            cancelled = true;
            current = std::move(cancelCurrent);
            cancelCurrent = nullptr;
        }
        if (current) current();
    }
};

CorvaGatePromptAgentClient::CorvaGatePromptAgentClient(SharedContainerFileManager fileManager,
                                                       std::optional<fs::path> homeDirectoryURL,
                                                       std::optional<std::string> preferredLoopbackHost,
                                                       std::optional<std::uint16_t> preferredLoopbackPort,
                                                       CorvaGatePromptAgentClientServices services)
    : fileManager_(fileManager),
      homeDirectoryURL_(std::move(homeDirectoryURL)),
      preferredLoopbackHost_(std::move(preferredLoopbackHost)),
      preferredLoopbackPort_(preferredLoopbackPort),
      services_(services) {}

// ---- Transport choice -------------------------------------------------------------------------

bool CorvaGatePromptAgentClient::hasUsableLoopbackFallback() const {
    // An empty host counts as none. The host text is not parsed at this point; that happens when
    // the loopback exchange starts.
    return preferredLoopbackHost_ && !preferredLoopbackHost_->empty() && preferredLoopbackPort_;
}

std::optional<PublishedListenerRecord> CorvaGatePromptAgentClient::loadListenerRecord() const {
    try {
        return CorvaGatePromptEndpointStore::loadPublished(fileManager_, homeDirectoryURL_,
                                                           services_.manifestDirectories);
    } catch (const std::exception&) {
        return std::nullopt;  // a broken manifest counts as none
    }
}

void CorvaGatePromptAgentClient::submit(const FlowPromptRequest& request, Completion completion) const {
    // Nobody can give up on this call, hence the null cancellation. The completion may run on the
    // calling thread before submit returns, for example with missingEndpoint, or later on the
    // executor, a worker thread or a thread of the named service.
    submitChoosingTransport(request, defaultAsynchronousTimeout, callOnce(std::move(completion)), nullptr);
}

CorvaGatePromptResult CorvaGatePromptAgentClient::submitSync(const FlowPromptRequest& request, double timeout) const {
    struct PromptAgentSyncResultBox {
        std::mutex lock;
        std::optional<CorvaGatePromptResult> storage;
    };
    // Both outlive a timed-out wait: the exchange may still deliver into them afterwards.
    auto box = std::make_shared<PromptAgentSyncResultBox>();
    auto semaphore = std::make_shared<platform::Semaphore>(0, *services_.clock);
    // Shared with the first attempt and with its fallback, so that one cancel reaches whichever of
    // them runs. Do not call submitSync on the runner's executor: a file exchange needs that
    // serial queue to start and poll, and the wait below would block it.
    auto cancellation = std::make_shared<Cancellation>();

    submitChoosingTransport(request, timeout,
                            callOnce<CorvaGatePromptResult>([box, semaphore](CorvaGatePromptResult result) {
                                {
                                    // The result is stored before the signal. In the other order
                                    // the waiter could wake first, find the box empty and report
                                    // missingResponse.
                                    std::lock_guard guard(box->lock);
                                    box->storage = std::move(result);
                                }
                                semaphore->signal();
                            }),
                            cancellation);

    // A timeout that is 0, negative or NaN puts this deadline at the present moment.
    if (!semaphore->waitUntil(services_.clock->monotonicNow() + durationOf(timeout))) {
        // Nobody waits for the exchange any more: end it now rather than at its own deadline.
        cancellation->cancel();
        return Error::transportFailure(timedOutText);
    }
    std::lock_guard guard(box->lock);
    if (!box->storage) return Error::missingResponse();
    return *box->storage;
}

void CorvaGatePromptAgentClient::submitChoosingTransport(const FlowPromptRequest& request, double timeout,
                                                         Completion completion,
                                                         const CancellationPointer& cancellation) const {
    // The published record goes first even when a preferred host and port are set; these then
    // serve as its fallback. Without a record they are used directly, and a failure there is
    // final.
    if (auto published = loadListenerRecord()) {
        auto fallback = withLoopbackFallback(request, timeout, completion, cancellation);
        // Any transport kind other than machServiceXPC is handled as a file bridge.
        if (published->record.transport == CorvaGatePromptBridgeTransportKind::machServiceXPC) {
            serviceExchange(request, published->record, std::move(fallback));
        } else {
            fileBridgeExchange(request, *published, timeout, std::move(fallback), cancellation);
        }
        return;
    }
    if (hasUsableLoopbackFallback()) {
        loopbackExchange(
            request, *preferredLoopbackHost_, *preferredLoopbackPort_, timeout,
            [completion](TransportOutcome outcome) { completion(std::move(outcome.result)); }, cancellation);
        return;
    }
    completion(Error::missingEndpoint());
}

CorvaGatePromptAgentClient::TransportCompletion CorvaGatePromptAgentClient::withLoopbackFallback(
    const FlowPromptRequest& request, double timeout, Completion completion,
    const CancellationPointer& cancellation) const {
    // The client and the request are copied into the closure, since it may run long after the
    // submitting call has returned and the caller's own objects are gone.
    return [client = *this, request, timeout, completion, cancellation](TransportOutcome outcome) {
        const auto* error = std::get_if<Error>(&outcome.result);
        // A bridge whose directories cannot be opened gives a transport failure with the flag
        // false and falls back. A bridge that timed out has the flag true, so its failure is
        // passed on. A remote failure or an undecodable answer is an answer from the agent, and a
        // request that could not be encoded would fail again the same way.
        const bool fallsBack =
            error && !outcome.requestMayHaveArrived && client.hasUsableLoopbackFallback() &&
            (error->kind() == Error::Kind::transportFailure || error->kind() == Error::Kind::missingEndpoint ||
             error->kind() == Error::Kind::invalidEndpointData);
        if (!fallsBack) {
            completion(std::move(outcome.result));
            return;
        }
        // Loopback gets the full timeout anew. If the first attempt fails 1 second into a
        // submitSync of 30, the loopback deadline lies about 31 seconds after the start, but the
        // shared cancellation still ends it at 30.
        client.loopbackExchange(
            request, *client.preferredLoopbackHost_, *client.preferredLoopbackPort_, timeout,
            [completion](TransportOutcome final) { completion(std::move(final.result)); }, cancellation);
    };
}

// ---- Public transports ------------------------------------------------------------------------

void CorvaGatePromptAgentClient::submitUsingFileBridge(const FlowPromptRequest& request,
                                                       const PublishedListenerRecord& listenerRecord,
                                                       std::optional<double> timeout, Completion completion) const {
    // The public transports run just the exchange asked for. No fallback is wrapped around it, so
    // its failure goes to the completion as it is.
    auto once = callOnce(std::move(completion));
    fileBridgeExchange(
        request, listenerRecord, timeout.value_or(defaultAsynchronousTimeout),
        [once](TransportOutcome outcome) { once(std::move(outcome.result)); }, nullptr);
}

void CorvaGatePromptAgentClient::submitUsingLoopbackTCP(const FlowPromptRequest& request, const std::string& host,
                                                        std::uint16_t port, std::optional<double> timeout,
                                                        Completion completion) const {
    auto once = callOnce(std::move(completion));
    loopbackExchange(
        request, host, port, timeout.value_or(defaultAsynchronousTimeout),
        [once](TransportOutcome outcome) { once(std::move(outcome.result)); }, nullptr);
}

void CorvaGatePromptAgentClient::submitUsingMachService(const FlowPromptRequest& request,
                                                        const CorvaGatePromptListenerRecord& listenerRecord,
                                                        Completion completion) const {
    auto once = callOnce(std::move(completion));
    serviceExchange(request, listenerRecord, [once](TransportOutcome outcome) { once(std::move(outcome.result)); });
}

// ---- Exchanges --------------------------------------------------------------------------------

// What every exchange does at its two ends, on the thread it runs on: it follows its caller's
// cancellation, and it ends once, counted out of the runner, completing with its outcome.
struct CorvaGatePromptAgentClient::ExchangeEnds {
    CorvaGatePromptExchangeRunner* runner;
    TransportCompletion done;
    CancellationPointer cancellation;
    // A plain bool is enough because it is touched only on the exchange's own thread. Cancellation
    // from elsewhere is either posted to the executor or merely aborts the socket.
    bool finished = false;

    // False when the caller has already given up: the exchange has then ended without starting.
    bool follow(std::function<void()> onCancel) {
        // Without a cancellation there is nothing to follow and the exchange starts. When attach
        // refuses, the outcome may still lead to a fallback, but that is refused in turn because
        // the cancellation stays set, so no request goes out.
        if (!cancellation || cancellation->attach(std::move(onCancel))) return true;
        end({Error::transportFailure(timedOutText), false});
        return false;
    }

    // False when it had already ended.
    bool end(TransportOutcome outcome) {
        if (finished) return false;
        finished = true;
        // Both steps must precede the completion, because it may start the loopback fallback. That
        // exchange attaches its own callback, which a later detach would erase, and it needs a
        // slot, which with a cap of 1 would still be taken by this one.
        if (cancellation) cancellation->detach();
        runner->endExchange();
        auto completion = std::move(done);
        completion(std::move(outcome));
        return true;
    }
};

// ---- File bridge ------------------------------------------------------------------------------

// written -> polling (one tick of the runner's poll timer at a time) -> answered | undecodable |
// timed out | cancelled. Lives on the runner's executor.
class CorvaGatePromptAgentClient::FileBridgeExchange
    : public std::enable_shared_from_this<CorvaGatePromptAgentClient::FileBridgeExchange> {
public:
    struct Setup {
        ExchangeEnds ends;
        platform::FileSystem* fileSystem;
        fs::path manifestURL;
        fs::path requests;
        fs::path responses;
        std::string fileName;
        std::string payload;
        Uuid promptID;
        double timeout;
        // Where the home of the manifest's directory is found, for the verified walk.
        SharedContainerFileManager fileManager;
        std::optional<fs::path> homeDirectoryURL;
    };

    explicit FileBridgeExchange(Setup setup) : setup_(std::move(setup)) {}

    void start() {
        // The exchange lives on the queue: a cancellation from the caller's thread goes there.
        if (!setup_.ends.follow([weak = weak_from_this(), queue = &setup_.ends.runner->executor()] {
                // The exchange is captured weakly, so a callback waiting in the queue does not
                // prolong its life. If it has gone by then, there is nothing left to give up.
                queue->async([weak] {
                    if (auto self = weak.lock()) self->giveUp();
                });
            })) {
            return;
        }
        // Checked once; every file operation of the exchange goes through the directories the check
        // opened, so a directory swapped for a symlink afterwards redirects nothing.
        bridge_ = PromptBridgeDirectories::open(*setup_.fileSystem, setup_.fileManager, setup_.homeDirectoryURL,
                                                setup_.manifestURL, setup_.requests, setup_.responses);
        // An old answer under the same name must never be taken for this request's.
        const auto staleRemoval = bridge_ ? bridge_->removeResponse(setup_.fileName) : std::error_code{};
        // A missing old response is the usual case and no failure; any other removal error stops
        // the exchange, because an old answer might remain. The request is written last: once it
        // is out, a fresh answer may appear under the same name, and removing that would lose it.
        // Nothing is counted as delivered here, so the fallback stays open.
        if (!bridge_ || (staleRemoval && !platform::isMissing(staleRemoval)) ||
            bridge_->writeRequest(setup_.fileName, setup_.payload)) {
            finish({Error::transportFailure(bridgeWriteFailedText), false});
            return;
        }
        // The time runs from the finished write, not from the moment the caller submitted, so
        // waiting for the executor does not shorten it.
        deadline_ = setup_.ends.runner->clock().monotonicNow() + durationOf(setup_.timeout);
        // The first read follows the write at once; the deadline is tested only after a read.
        if (poll()) return;
        // The strong reference in the poll keeps the exchange alive between ticks. The runner
        // drops it when poll returns true.
        setup_.ends.runner->addBridgePoll([self = shared_from_this()] { return self->poll(); });
    }

private:
    // True once the exchange has ended.
    bool poll() {
        // A cancellation may have ended the exchange between two ticks; returning true makes the
        // runner drop the poll without touching the files again.
        if (setup_.ends.finished) return true;
        if (const auto answer = bridge_->readResponse(setup_.fileName)) {
            CorvaGatePromptBridgeResponseEnvelope envelope;
            try {
                envelope = decodeJson<CorvaGatePromptBridgeResponseEnvelope>(textOf(*answer));
            } catch (const std::exception&) {
                finish({Error::invalidResponseDecoding(), true});  // both files stay for inspection
                return true;
            }
            // Removed before the completion runs: if that submits the same prompt again, the new
            // exchange uses the same file name.
            bridge_->removeResponse(setup_.fileName);
            finish({resultFor(envelope, setup_.promptID), true});
            return true;
        }
        // An answer that arrived since the last tick has been taken above, even if the deadline
        // has passed meanwhile. With a timeout of 0 the first call already ends here, after a
        // single read.
        if (setup_.ends.runner->clock().monotonicNow() >= deadline_) {
            giveUp();
            return true;
        }
        return false;
    }

    void giveUp() {
        // A cancellation may be queued behind the tick that ended the exchange. Without this test
        // it would delete files that a later exchange for the same prompt may have written.
        if (setup_.ends.finished) return;
        if (bridge_) {
            // Taken away so that a request not yet picked up does not raise a prompt nobody waits
            // for, and no late answer is left behind.
            bridge_->removeRequest(setup_.fileName);
            bridge_->removeResponse(setup_.fileName);
        }
        finish({Error::transportFailure(timedOutText), true});
    }

    void finish(TransportOutcome outcome) { setup_.ends.end(std::move(outcome)); }

    Setup setup_;
    std::shared_ptr<const PromptBridgeDirectories> bridge_;
    platform::MonotonicTime deadline_{};
};

void CorvaGatePromptAgentClient::fileBridgeExchange(const FlowPromptRequest& request,
                                                    const PublishedListenerRecord& listenerRecord, double timeout,
                                                    TransportCompletion completion,
                                                    const CancellationPointer& cancellation) const {
    auto done = callOnce(std::move(completion));
    const auto requestsDirectory = listenerRecord.record.requestsDirectoryURL();
    const auto responsesDirectory = listenerRecord.record.responsesDirectoryURL();
    if (!requestsDirectory || !responsesDirectory) {
        done({Error::invalidEndpointData(), false});
        return;
    }
    auto payload = encodeRequestEnvelope(request, *services_.clock);
    if (!payload) {
        done({Error::invalidRequestEncoding(), false});
        return;
    }
    auto* runner = services_.runner;
    // The slot is taken only after the checks and the encoding, so the returns above have nothing
    // to give back. From here on ExchangeEnds is responsible for returning it. The failures in
    // this function complete on the calling thread.
    if (!runner->tryBeginExchange()) {
        done({Error::transportFailure(CorvaGatePromptExchangeRunner::tooManyExchangesText), false});
        return;
    }
    auto exchange =
        std::make_shared<FileBridgeExchange>(FileBridgeExchange::Setup{{runner, std::move(done), cancellation},
                                                                       services_.bridgeFileSystem,
                                                                       listenerRecord.manifestURL,
                                                                       *requestsDirectory,
                                                                       *responsesDirectory,
                                                                       request.id.string() + ".json",
                                                                       std::move(*payload),
                                                                       request.id,
                                                                       timeout,
                                                                       fileManager_,
                                                                       homeDirectoryURL_});
    // The queued call owns the exchange until start has run; after that the poll list does, if
    // there is anything left to wait for.
    runner->executor().async([started = exchange] { started->start(); });
}

// ---- Loopback TCP -----------------------------------------------------------------------------

std::string CorvaGatePromptAgentClient::posixSocketErrorDescription(std::string_view prefix) {
    // Read before anything else, as building the strings below may change errno.
    const int number = errno;
    // strerrordesc_np returns null for a number it does not know. ECONNREFUSED gives the prefix
    // and ": Connection refused"; an unknown 4000 gives the prefix and ". errno=4000".
    if (const char* message = ::strerrordesc_np(number)) return std::string(prefix) + ": " + message;
    return std::string(prefix) + ". errno=" + std::to_string(number);
}

// Blocks until all the bytes are in or throws; a byteCount of 0 returns an empty buffer without
// reading. The count comes before the socket, and swapped arguments would still compile.
Bytes CorvaGatePromptAgentClient::readExactLoopbackBytes(std::size_t byteCount, int socket) {
    Bytes buffer(byteCount, 0);
    std::size_t received = 0;
    // recv may deliver less than was asked for: 4 wanted bytes can come as 1 and then 3. A signal
    // that interrupts the wait is not a failure, so EINTR tries again with what is still open.
    while (received < byteCount) {
        const ssize_t count = ::recv(socket, buffer.data() + received, byteCount - received, 0);
        if (count == 0) throw Error::transportFailure(closedEarlyText);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw socketFailure(receiveText, errno);
        }
        received += static_cast<std::size_t>(count);
    }
    return buffer;
}

// One blocking work item on a worker thread: connect -> owner checked -> request sent -> answer
// frame read -> completed -> closed, under one deadline. A caller that gives up aborts the socket,
// which ends whichever call waits.
class CorvaGatePromptAgentClient::LoopbackExchange {
public:
    struct Setup {
        ExchangeEnds ends;
        const platform::SocketOwner* socketOwner;
        const platform::ConsoleUser* consoleUser;
        std::string host;
        std::uint16_t port;
        double timeout;
        std::string frame;
        Uuid promptID;
    };

    explicit LoopbackExchange(Setup setup) : setup_(std::move(setup)) {}

    void run() {
        // No outcome means that follow has already ended the exchange; there is then only the
        // socket to close.
        if (auto outcome = exchange()) setup_.ends.end(std::move(*outcome));
        socket_.reset();  // closed after the completion has returned
    }

private:
    // Absent when the caller had given up before it started (the exchange has then ended).
    std::optional<TransportOutcome> exchange() {
        in_addr host{};
        if (::inet_pton(AF_INET, setup_.host.c_str(), &host) != 1)
            return TransportOutcome{Error::invalidEndpointData()};
        std::array<std::uint8_t, 4> hostBytes{};
        std::memcpy(hostBytes.data(), &host, hostBytes.size());
        const auto address = platform::InetSocketAddress::ipv4(hostBytes, setup_.port);

        auto& runner = *setup_.ends.runner;
        // Without a positive timeout a silent listener would hold the exchange forever.
        const double seconds =
            boundedSeconds(setup_.timeout) > 0 ? boundedSeconds(setup_.timeout) : defaultAsynchronousTimeout;
        std::error_code error;
        socket_ = runner.sockets().open(runner.clock().monotonicNow() + durationOf(seconds), error);
        if (!socket_) return TransportOutcome{socketFailure(socketCreateText, systemErrorOf(error))};
        // This comes after the open because the callback needs a socket to abort. A caller who
        // gave up earlier is caught by the refusal, so there is no gap between the two.
        if (!setup_.ends.follow([weak = std::weak_ptr<platform::LoopbackClientSocket>(socket_)] {
                if (auto socket = weak.lock()) socket->abort();
            })) {
            return std::nullopt;
        }

        if ((error = socket_->connect(address))) {
            // Nothing has been sent, so the flag is false, unlike in the cancellations further
            // down.
            if (error == std::errc::operation_canceled) return cancelled(false);
            return TransportOutcome{
                socketFailure(connectText, error == std::errc::timed_out ? ETIMEDOUT : systemErrorOf(error))};
        }
        // Asked once connected but before the first byte is sent, so the request never goes to a
        // listener of another user. The flag stays false on refusal.
        if (auto problem = listenerOwnerProblem(*setup_.socketOwner, setup_.consoleUser, address)) {
            return TransportOutcome{std::move(*problem)};
        }
        // Part or all of the frame may have gone out before the failure, so from here on each
        // outcome counts as possibly delivered and excludes a fallback.
        if ((error = socket_->sendAll(setup_.frame))) {
            if (error == std::errc::operation_canceled) return cancelled(true);
            return TransportOutcome{socketFailure(sendText, systemErrorOf(error)), true};
        }
        return readAnswer();
    }

    TransportOutcome readAnswer() {
        constexpr std::size_t largestRead = 64 * 1024;
        // The first read asks for the header and an answer of the usual size together: one read
        // instead of two. Bytes after the frame are never looked at; the connection carries one
        // answer and is closed after it.
        constexpr std::size_t firstRead = 4096;
        LoopbackFrameDecoder decoder;
        std::string bytes;
        while (true) {
            // Once the header is in, a read asks for no more than the frame still needs. For a
            // payload of 200000 bytes a full first read brings 4092 of them, and the other 195908
            // take at least three reads of up to 65536.
            const auto error = socket_->receiveSome(
                decoder.hasHeader() ? std::min(decoder.missingByteCount(), largestRead) : firstRead, bytes);
            if (error == std::errc::operation_canceled) return cancelled(true);
            if (error) return {socketFailure(receiveText, systemErrorOf(error)), true};
            // No error and no bytes means that the other end closed the connection while the frame
            // was still unfinished.
            if (bytes.empty()) return {Error::transportFailure(closedEarlyText), true};
            decoder.feed(bytes);
            switch (decoder.state()) {
                case LoopbackFrameDecoder::State::incomplete:
                    continue;
                // Refused on the header alone: the decoder has reserved no memory for the payload,
                // and none of it is read further.
                case LoopbackFrameDecoder::State::overCap:
                    return {Error::transportFailure("The CorvaGate prompt loopback response of " +
                                                    std::to_string(decoder.announcedLength()) +
                                                    " bytes is larger than the limit of " +
                                                    std::to_string(maximumFrameLength) + " bytes."),
                            true};
                // The break leaves only the switch and goes on to decoding, whereas the continue
                // above starts the next read.
                case LoopbackFrameDecoder::State::complete:
                    break;
            }
            try {
                // An answer for another prompt comes back from resultFor as an error value, not as
                // an exception. The catch is for text that does not decode, which here keeps the
                // reader's description instead of becoming invalidResponseDecoding as in the file
                // bridge.
                return {resultFor(decodeJson<CorvaGatePromptBridgeResponseEnvelope>(decoder.takePayload()),
                                  setup_.promptID),
                        true};
            } catch (const std::exception& decodingError) {
                return {Error::transportFailure(decodingError.what()), true};  // the JSON reader's description
            }
        }
    }

    // What the caller that gave up would have been told; nobody reads it any more.
    static TransportOutcome cancelled(bool requestMayHaveArrived) {
        return {Error::transportFailure(timedOutText), requestMayHaveArrived};
    }

    Setup setup_;
    // The only lasting owner. The cancel callback holds a weak pointer and locks it while it
    // aborts, so the socket cannot be destroyed in the middle of that call, even if run resets it
    // at that moment.
    std::shared_ptr<platform::LoopbackClientSocket> socket_;
};

void CorvaGatePromptAgentClient::loopbackExchange(const FlowPromptRequest& request, const std::string& host,
                                                  std::uint16_t port, double timeout, TransportCompletion completion,
                                                  const CancellationPointer& cancellation) const {
    auto done = callOnce(std::move(completion));
    auto payload = encodeRequestEnvelope(request, *services_.clock);
    if (!payload) {
        done({Error::invalidRequestEncoding(), false});
        return;
    }
    auto* runner = services_.runner;
    // As each loopback exchange keeps a worker thread for its whole duration, the runner's cap
    // also bounds how many threads wait on agents.
    if (!runner->tryBeginExchange()) {
        done({Error::transportFailure(CorvaGatePromptExchangeRunner::tooManyExchangesText), false});
        return;
    }
    auto exchange = std::make_shared<LoopbackExchange>(LoopbackExchange::Setup{{runner, std::move(done), cancellation},
                                                                               services_.socketOwner,
                                                                               fileManager_.consoleUser,
                                                                               host,
                                                                               port,
                                                                               timeout,
                                                                               encodeLoopbackFrame(*payload),
                                                                               request.id});
    // The work item owns the exchange, and the completion runs on the worker thread; a slow one
    // holds both that thread and the open socket.
    runner->workers().run([exchange] { exchange->run(); });
}

// ---- Named service ----------------------------------------------------------------------------

void CorvaGatePromptAgentClient::serviceExchange(const FlowPromptRequest& request,
                                                 const CorvaGatePromptListenerRecord& listenerRecord,
                                                 TransportCompletion completion) const {
    // The platform promises one of reply or error handler; the completion runs once regardless.
    auto done = callOnce(std::move(completion));
    if (!listenerRecord.machServiceName || listenerRecord.machServiceName->empty()) {
        done({Error::invalidEndpointData(), false});
        return;
    }
    // The service takes the bare request and answers with a bare FlowPromptResponse, without the
    // envelopes of the other two transports. The prompt identifier is therefore compared in the
    // reply block itself, not by resultFor.
    auto payload = encodeOutgoing(request);
    if (!payload) {
        done({Error::invalidRequestEncoding(), false});
        return;
    }

    // This exchange takes no slot from the runner and follows neither a deadline nor a
    // cancellation. When submitSync has given up, a late reply still lands in its shared box and
    // is not read.
    auto connection = services_.serviceConnector->makeConnection(listenerRecord.machServiceName->str());
    connection->resume();
    // The handlers hold the connection until it is invalidated, which drops them.
    auto proxy = connection->remoteObjectProxy([connection, done](const std::string& errorDescription) {
        connection->invalidate();
        done({Error::transportFailure(errorDescription), false});
    });
    // The cast gives null both for a null proxy and for one of another type. Nothing has been
    // submitted yet, so the flag is false and loopback may be tried.
    auto service = std::dynamic_pointer_cast<CorvaGatePromptAgentXPCProtocol>(proxy);
    if (!service) {
        connection->invalidate();
        done({Error::transportFailure(proxyFailedText), false});
        return;
    }
    service->submitPromptRequestData(Bytes(payload->begin(), payload->end()),
                                     [connection, done, promptID = request.id](
                                         std::optional<Bytes> responseData, std::optional<std::string> errorMessage) {
                                         // Stands when the reply carries neither data nor an error
                                         // message. If it carries both, the error message wins and
                                         // the data is not decoded.
                                         CorvaGatePromptResult result = Error::missingResponse();
                                         if (errorMessage) {
                                             result = Error::remoteFailure(*errorMessage);
                                         } else if (responseData) {
                                             try {
                                                 auto response = decodeJson<FlowPromptResponse>(textOf(*responseData));
                                                 if (response.promptID == promptID) {
                                                     result = std::move(response);
                                                 } else {
                                                     result = answeredAnotherPrompt(response.promptID, promptID);
                                                 }
                                             } catch (const std::exception&) {
                                                 result = Error::invalidResponseDecoding();
                                             }
                                         }
                                         // Completing comes before invalidating: if invalidation
                                         // sets off the error handler, that finds the single
                                         // completion already used and cannot replace the answer.
                                         done({std::move(result), true});
                                         connection->invalidate();
                                     });
}

}  // namespace corvagate
