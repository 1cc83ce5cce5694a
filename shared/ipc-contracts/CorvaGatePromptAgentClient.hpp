#pragma once

// Sends one prompt request to the prompt agent and delivers exactly one outcome: the agent's
// response or a CorvaGatePromptAgentClientError.
//
// The transport is the one the agent's published manifest names (the file bridge, or a named
// service), falling back once to loopback TCP when nothing usable is published or that transport
// fails before the request can have reached the agent. A failure after the request may have
// arrived (a file-bridge timeout, an answer to another prompt) is final: the same prompt is never
// delivered twice.
//
// Every wait ends: a synchronous submission waits at most its timeout and then cancels its exchange
// (a loopback socket is closed at once); an asynchronous one, and a transport started without a
// positive timeout, gives up after `defaultAsynchronousTimeout` (ten minutes, long enough for a
// person to answer the prompt window). A loopback exchange has one deadline for its connect, its
// send and every read.
//
// A loopback exchange is one blocking work item on a worker thread: connect, send the frame, wait
// in poll() for the answer until the deadline; it completes on that thread. File-bridge exchanges
// are state machines on the serial queue of a CorvaGatePromptExchangeRunner, one 100 ms timer
// polling every pending request. At most `exchangeCap` exchanges of either kind are in flight (one
// more fails at once as a transport failure).
//
// Safety rules the exchanges keep:
// - File bridge: the manifest's directories are used only when they are written, in normal form,
//   as "<manifest's directory>/CorvaGatePromptBridge/<session>/Requests" and ".../Responses", and
//   every directory from the home down to them is a real directory owned by the home's owner or
//   root, writable by nobody else (PromptBridgeDirectories); the directories opened by that check
//   serve every later write, read and unlink of the exchange. The client never creates or opens up
//   these directories; one that is missing or refused counts as a failed request write. Request
//   files are written 0600 by atomic replace (as root: handed to the directory's owner before the
//   rename); response files are read without following symlinks, regular files only, at most 4 MiB.
// - Loopback: frames above 4 MiB are refused both ways; sends never raise SIGPIPE; interrupted
//   calls are retried; after connecting, the listening socket must belong to the console user
//   (the running user when nobody holds the console) or root.
// - An answer whose prompt identifier differs from the request's is a transport failure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Base64.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClientError.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "platform/network/NamedServiceConnection.hpp"
#include "platform/network/SocketOwner.hpp"

namespace corvagate {

// Receives the outcome of one submission, once, on whichever thread finished the exchange.
using CorvaGatePromptCompletion = std::function<void(CorvaGatePromptResult)>;

// Where the exchanges of prompt clients run: loopback exchanges on the workers, file-bridge polls on
// the serial queue. Long-lived; it must outlive every exchange started on it. Thread-safe.
class CorvaGatePromptExchangeRunner {
public:
    static constexpr std::size_t defaultExchangeCap = 1024;
    static constexpr std::string_view tooManyExchangesText = "Too many CorvaGate prompt exchanges are in flight.";

    // The clock measures deadlines and the poll interval; it must be the one the queue and the
    // sockets run on.
    CorvaGatePromptExchangeRunner(platform::Executor& queue, platform::Clock& clock, platform::WorkerThreads& workers,
                                  platform::LoopbackClientSockets& sockets,
                                  std::size_t exchangeCap = defaultExchangeCap);
    ~CorvaGatePromptExchangeRunner();
    CorvaGatePromptExchangeRunner(const CorvaGatePromptExchangeRunner&) = delete;
    CorvaGatePromptExchangeRunner& operator=(const CorvaGatePromptExchangeRunner&) = delete;

    // The process's runner: a queue of its own, the process's blocking-work threads and system sockets;
    // never destroyed.
    static CorvaGatePromptExchangeRunner& shared();

    platform::Executor& executor() { return queue_; }
    platform::WorkerThreads& workers() { return workers_; }
    platform::LoopbackClientSockets& sockets() { return sockets_; }
    platform::Clock& clock() { return clock_; }
    std::size_t exchangeCap() const { return exchangeCap_; }
    std::size_t exchangesInFlight() const;

    // For the client: counts an exchange in, unless the cap is reached.
    bool tryBeginExchange();
    void endExchange();
    // For the client, on the executor: calls `poll` at every tick of the shared poll timer until it
    // returns true (done).
    void addBridgePoll(std::function<bool()> poll);

private:
    struct Polls;

    platform::Executor& queue_;
    platform::Clock& clock_;
    platform::WorkerThreads& workers_;
    platform::LoopbackClientSockets& sockets_;
    std::size_t exchangeCap_;
    std::shared_ptr<Polls> polls_;
};

// The platform services an exchange uses; the defaults are the real ones. Every service must live
// as long as any exchange that uses it (the real ones live for the whole process).
struct CorvaGatePromptAgentClientServices {
    // Stamps envelopes (wall time) and measures a synchronous caller's wait (monotonic time).
    platform::Clock* clock = &platform::SystemClock::shared();
    // The file work of the bridge exchange.
    platform::FileSystem* bridgeFileSystem = &platform::LinuxFileSystem::shared();
    // Where the exchanges run. submitSync must never be called on its queue.
    CorvaGatePromptExchangeRunner* runner = &CorvaGatePromptExchangeRunner::shared();
    // Who owns the listening socket after a loopback connect.
    const platform::SocketOwner* socketOwner = &platform::SockDiagSocketOwner::shared();
    platform::NamedServiceConnector* serviceConnector = &platform::LinuxNamedServiceConnector::shared();
    // Where the verified manifest directories are kept between submissions; none kept when absent.
    // Must outlive every submission that uses it.
    KeptManifestDirectories* manifestDirectories = nullptr;
};

// A copyable value; it keeps nothing between submissions (its services may keep the verified manifest
// directories), and submissions may run concurrently.
class CorvaGatePromptAgentClient {
public:
    using Completion = CorvaGatePromptCompletion;

    static constexpr double responsePollIntervalSeconds = 0.1;
    static constexpr double defaultAsynchronousTimeout = 600;
    // Longer timeouts count as this long (one day); NaN and negative timeouts count as 0.
    static constexpr double longestTimeout = 86400;
    static constexpr std::size_t maximumFrameLength = loopbackFrameLengthCap;

    // `fileManager` and `homeDirectoryURL` find the listener manifest (CorvaGatePromptEndpointStore);
    // the loopback fallback is usable when the host is present and not empty and the port present.
    CorvaGatePromptAgentClient(SharedContainerFileManager fileManager,
                               std::optional<std::filesystem::path> homeDirectoryURL,
                               std::optional<std::string> preferredLoopbackHost,
                               std::optional<std::uint16_t> preferredLoopbackPort,
                               CorvaGatePromptAgentClientServices services = {});

    const SharedContainerFileManager& fileManager() const { return fileManager_; }
    const std::optional<std::filesystem::path>& homeDirectoryURL() const { return homeDirectoryURL_; }
    const std::optional<std::string>& preferredLoopbackHost() const { return preferredLoopbackHost_; }
    const std::optional<std::uint16_t>& preferredLoopbackPort() const { return preferredLoopbackPort_; }
    double responsePollInterval() const { return responsePollIntervalSeconds; }

    // Returns at once. Failures known at once (no endpoint, an endpoint without what its transport
    // needs, a request that cannot be encoded, no service proxy) complete before the return, on the
    // calling thread, unless a loopback attempt follows; everything else completes later on the
    // exchange's thread. Waits end after `defaultAsynchronousTimeout`.
    void submit(const FlowPromptRequest& request, Completion completion) const;

    // Blocks for at most `timeout` seconds after the transport has been started, measured on the
    // monotonic clock, and returns "Timed out waiting for the CorvaGate prompt agent response." as a
    // transport failure when no outcome came; the exchange is then cancelled and its outcome dropped.
    CorvaGatePromptResult submitSync(const FlowPromptRequest& request, double timeout) const;

    // The transports, each completing exactly once. `timeout` absent: `defaultAsynchronousTimeout`.
    // The file bridge takes the manifest together with the file it was read from, whose directory
    // the bridge directories must lie in.
    void submitUsingFileBridge(const FlowPromptRequest& request, const PublishedListenerRecord& listenerRecord,
                               std::optional<double> timeout, Completion completion) const;
    // `host` must be a dotted IPv4 address. The exchange's deadline is `timeout` after it starts when
    // that is above 0, else `defaultAsynchronousTimeout`.
    void submitUsingLoopbackTCP(const FlowPromptRequest& request, const std::string& host, std::uint16_t port,
                                std::optional<double> timeout, Completion completion) const;
    // No deadline of its own: a blocking caller's deadline bounds the wait.
    void submitUsingMachService(const FlowPromptRequest& request, const CorvaGatePromptListenerRecord& listenerRecord,
                                Completion completion) const;

    // The prefix, ": " and the system's message for the calling thread's current errno; the prefix,
    // ". errno=" and the number when the system has no message for it.
    static std::string posixSocketErrorDescription(std::string_view prefix);
    // Exactly `byteCount` bytes from a connected socket (none read for 0), retrying interrupted
    // receives. Throws CorvaGatePromptAgentClientError (transportFailure) when the peer closes
    // early or a receive fails or times out. Never closes the socket.
    static Bytes readExactLoopbackBytes(std::size_t byteCount, int socket);

private:
    struct TransportOutcome;
    using TransportCompletion = std::function<void(TransportOutcome)>;
    // Lets a synchronous caller that gave up cancel whichever exchange runs for it.
    struct Cancellation;
    using CancellationPointer = std::shared_ptr<Cancellation>;
    struct ExchangeEnds;
    class LoopbackExchange;
    class FileBridgeExchange;

    bool hasUsableLoopbackFallback() const;
    std::optional<PublishedListenerRecord> loadListenerRecord() const;

    void submitChoosingTransport(const FlowPromptRequest& request, double timeout, Completion completion,
                                 const CancellationPointer& cancellation) const;
    TransportCompletion withLoopbackFallback(const FlowPromptRequest& request, double timeout, Completion completion,
                                             const CancellationPointer& cancellation) const;

    void fileBridgeExchange(const FlowPromptRequest& request, const PublishedListenerRecord& listenerRecord,
                            double timeout, TransportCompletion completion,
                            const CancellationPointer& cancellation) const;
    void loopbackExchange(const FlowPromptRequest& request, const std::string& host, std::uint16_t port, double timeout,
                          TransportCompletion completion, const CancellationPointer& cancellation) const;
    void serviceExchange(const FlowPromptRequest& request, const CorvaGatePromptListenerRecord& listenerRecord,
                         TransportCompletion completion) const;

    SharedContainerFileManager fileManager_;
    std::optional<std::filesystem::path> homeDirectoryURL_;
    std::optional<std::string> preferredLoopbackHost_;
    std::optional<std::uint16_t> preferredLoopbackPort_;
    CorvaGatePromptAgentClientServices services_;
};

}  // namespace corvagate
