#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentPromptSession.hpp"
#include "CorvaGateAgent/MainExecutorCheck.hpp"
#include "foundation/Published.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/FlowPromptAutomationDirective.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "ipc-contracts/PromptAgentAutomationCommandStore.hpp"
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/FileLock.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UuidSource.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "platform/network/SocketOwner.hpp"
#include "storage/CoalescingWriter.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// Everything a test replaces; the defaults are the real services.
struct CorvaGateAgentPromptServiceHostCollaborators {
    // Finds the shared container; its file system does every file operation of the host.
    SharedContainerFileManager fileManager{};
    // Nothing: the stores locate the shared container themselves.
    std::optional<std::filesystem::path> homeDirectoryURL{};
    platform::Clock* clock = &platform::SystemClock::shared();
    platform::UuidSource* uuidSource = &platform::RandomUuidSource::shared();
    // Nothing: the default log sink.
    std::shared_ptr<platform::LogSink> logSink{};
    // The user the agent runs as: only this user's command files are honoured and only this user's
    // stale session directories are pruned. Nothing: the effective user.
    std::optional<uid_t> agentUser{};
    // The network of the loopback listener: its queue must be the bridge queue and its deadlines run
    // on `clock`. Nothing: the listener cannot be made.
    platform::LoopbackNetwork* loopbackNetwork = nullptr;
    // 0: an ephemeral port.
    std::uint16_t loopbackPort = CorvaGatePromptEndpointStore::defaultLoopbackPort;
    // Tells who holds the far end of an accepted loopback connection.
    const platform::SocketOwner* socketOwner = &platform::SockDiagSocketOwner::shared();
    // Where "PromptAgentStatus.json" is written; it must outlive the host's work like the bridge
    // queue. Nothing: the bridge queue. A queue of its own keeps the write (a replace that may wait
    // for the disk) from holding up the next prompt.
    platform::Executor* statusQueue = nullptr;
};

// The agent's side of the prompt transports, for the whole life of the process: the bridge session
// of this launch (a random identifier with its Requests and Responses directories), the listener
// manifest that points clients at it, the 100 ms poll of the request directory on the bridge queue,
// the automation command file, and the status record mirrored into "PromptAgentStatus.json" and
// into the coordinator's listener status text.
//
// Threads: start(), shutdown() and everything that reads the coordinator run on the main executor;
// the poll, request and response files and the command file run on the bridge queue, the status
// file writes on the status queue (the bridge queue unless told otherwise); publishing a status
// change may come from either.
//
// Every file operation goes through directories reached by the verified walk of the shared
// container and kept open: the session directory and its Requests and Responses are opened once at
// start, and request, response and command files are handled relative to them. Everything the host
// creates is owner-only (directories 0700, files 0600). A running host keeps its session directory
// locked, so that the next launch can tell its own leftover sessions (no live agent) from live ones
// and prune them.
//
// The loopback listener (127.0.0.1, port 27839 unless told otherwise) runs on the bridge queue too.
// Each connection carries one request frame in and one response frame out. Only peers whose socket
// belongs to root or to the agent's user are served; the request must arrive within
// `loopbackRequestTimeout` of the accept (the user's decision then takes as long as it takes);
// at most `maximumLoopbackConnections` are open at once, and a client that hangs up while its
// prompt waits gives its place back; frames over 4 MiB are refused.
class CorvaGateAgentPromptServiceHost : public std::enable_shared_from_this<CorvaGateAgentPromptServiceHost> {
public:
    using Collaborators = CorvaGateAgentPromptServiceHostCollaborators;

    // The label of the queue the program makes for the host.
    static constexpr std::string_view bridgeQueueLabel = "com.tovrel.CorvaGate.AgentPromptBridge";
    // The label of the queue the program makes for the status file writes.
    static constexpr std::string_view statusQueueLabel = "com.tovrel.CorvaGate.AgentPromptStatus";
    static constexpr std::string_view disableLoopbackListenerVariable = "CORVAGATE_AGENT_DISABLE_LOOPBACK_LISTENER";
    static constexpr platform::Duration pollInterval = std::chrono::milliseconds(100);

    static constexpr std::string_view startingStatus = "Starting prompt bridge...";
    static constexpr std::string_view manifestPublishedListenerDisabledStatus =
        "Prompt manifest published. Loopback listener disabled for automation.";
    static constexpr std::string_view manifestPublishedListenerPendingStatus =
        "Prompt manifest published. Waiting for loopback listener readiness.";
    static constexpr std::string_view manifestUnavailableStatus =
        "Prompt manifest unavailable. Waiting for prompt listener readiness.";
    static constexpr std::string_view readyStatus = "Prompt bridge ready.";
    static constexpr std::string_view listenerOnlyStatus = "Loopback listener ready (manifest unavailable).";
    // Followed by why the listener failed (PromptAgentListenerFailure).
    static constexpr std::string_view manifestListenerFailedStatus =
        PromptAgentListenerFailure::manifestPublishedStatus;
    static constexpr std::string_view degradedStatus = PromptAgentListenerFailure::manifestMissingStatus;

    static constexpr std::string_view invalidRequestMessage = "Failed to decode the CorvaGate prompt request.";

    static constexpr platform::Duration loopbackRequestTimeout = std::chrono::seconds(10);
    // Also bounds how long a response may take to leave.
    static constexpr platform::Duration loopbackSendTimeout = std::chrono::seconds(10);
    static constexpr std::size_t maximumLoopbackConnections = 32;
    // How often a listener that could not be opened is tried again.
    static constexpr platform::Duration loopbackListenRetryInterval = std::chrono::seconds(5);

    // Writes nothing. The main executor runs the coordinator; the bridge queue (made by the program
    // with bridgeQueueLabel) must outlive the host and the work it queues there.
    static std::shared_ptr<CorvaGateAgentPromptServiceHost> make(std::shared_ptr<AgentPromptCoordinator> coordinator,
                                                                 platform::Executor& mainExecutor,
                                                                 platform::Executor& bridgeQueue,
                                                                 const platform::ProcessInformation& processInformation,
                                                                 Collaborators collaborators = {});

    // Shuts down when shutdown() was not called.
    ~CorvaGateAgentPromptServiceHost();
    CorvaGateAgentPromptServiceHost(const CorvaGateAgentPromptServiceHost&) = delete;
    CorvaGateAgentPromptServiceHost& operator=(const CorvaGateAgentPromptServiceHost&) = delete;

    // On the main executor; only the first call has an effect. Never throws.
    void start();
    // On the main executor, on quit and on SIGTERM: stops the poll, then removes the listener
    // manifest when it still names this session, the status file, the command file and the session
    // directory. Bridge work that is queued or answers that arrive later do nothing. Only the first
    // call has an effect; errors are ignored.
    void shutdown();

    const std::string& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    // The status record as it is now; from any thread.
    PromptAgentStatusSnapshot currentStatus() const;

    const std::optional<std::filesystem::path>& sessionDirectoryURL() const noexcept { return sessionDirectoryURL_; }
    const std::optional<std::filesystem::path>& requestDirectoryURL() const noexcept { return requestDirectoryURL_; }
    const std::optional<std::filesystem::path>& responseDirectoryURL() const noexcept { return responseDirectoryURL_; }
    const std::optional<std::filesystem::path>& automationCommandURL() const noexcept {
        return promptAgentAutomationCommandStore_.commandURL();
    }
    // Where the loopback listener listens, once it does; from any thread.
    std::optional<platform::InetSocketAddress> loopbackListenerAddress() const;

private:
    friend struct CorvaGateAgentPromptServiceHostTestAccess;
    struct PrivateTag {};

public:
    CorvaGateAgentPromptServiceHost(PrivateTag, std::shared_ptr<AgentPromptCoordinator> coordinator,
                                    platform::Executor& mainExecutor, platform::Executor& bridgeQueue,
                                    const platform::ProcessInformation& processInformation,
                                    Collaborators collaborators);

private:
    using StatusChange = std::function<void(PromptAgentStatusSnapshot&)>;

    // --- Lifecycle and status ---

    PromptAgentStatusSnapshot initialStatus() const;
    // Status file writes go through one coalescing writer on the status queue, and each writes the
    // record as it is when it runs: of two threads publishing at once, the later state lands last.
    void publishStatus(const StatusChange& change);
    void recordPromptReceived();
    void recordPromptResolved();
    void writeStatusFile();
    void publishPromptPresentationState();
    PromptAgentActivePromptSnapshot makeActivePromptSnapshot(const AgentPromptSession& session) const;
    static PromptAgentQueuedPromptSnapshot makeQueuedPromptSnapshot(const AgentPromptSession& session);
    // Creates, locks and publishes the session; throws on the first failure.
    void publishSession();
    void pruneStaleSessions();
    void removeSessionScopeRules();
    void removeStaleTemporaries();
    void removeOwnManifest();
    void startPolling();
    void stopPolling();

    // --- Loopback listener; on the bridge queue except where said ---

    using LoopbackConnectionPointer = std::shared_ptr<platform::LoopbackConnection>;
    // The frame's body, or the error that ended the read.
    using LoopbackReadCompletion = std::function<void(std::error_code, std::string)>;

    // On the main executor, from start().
    void startLoopbackListener();
    void openLoopbackListener();
    void acceptNextLoopbackConnection();
    void handleLoopbackConnection(std::error_code error, LoopbackConnectionPointer connection);
    void admitLoopbackConnection(const LoopbackConnectionPointer& connection);
    bool isServedLoopbackPeer(const platform::LoopbackConnection& connection);
    void receiveLoopbackRequest(const LoopbackConnectionPointer& connection);
    void takeUpLoopbackRequest(const LoopbackConnectionPointer& connection, std::error_code error, std::string body);
    static void receiveLoopbackFrame(LoopbackConnectionPointer connection, platform::Executor& queue,
                                     LoopbackReadCompletion completion);
    static void receiveLoopbackBytes(LoopbackConnectionPointer connection, platform::Executor& queue,
                                     std::size_t byteCount, std::string accumulatedData,
                                     LoopbackReadCompletion completion);
    void finishLoopbackRequest(const CorvaGatePromptBridgeRequestEnvelope& envelope,
                               const LoopbackConnectionPointer& connection,
                               const std::optional<FlowPromptResponse>& response,
                               const std::optional<std::string>& errorMessage);
    void sendLoopbackResponse(const CorvaGatePromptBridgeResponseEnvelope& envelope,
                              const LoopbackConnectionPointer& connection);
    void cancelLoopbackConnection(const LoopbackConnectionPointer& connection);
    // The client of a prompt that waits for the user has gone: its connection is closed and no
    // longer counts towards the cap; the prompt stays, and its answer is persisted but not sent.
    void closeHungUpLoopbackConnection(const LoopbackConnectionPointer& connection);
    // With the bridge work lock held (shutdown): closes the listener and every connection on the
    // bridge queue, where their sockets belong.
    void closeLoopbackListener();
    void publishLoopbackListenerReady();
    // `reason`: why, in sentences of its own, after the status sentence.
    void publishLoopbackListenerFailed(std::string_view reason = {});

    // --- File bridge, on the bridge queue ---

    // Runs the work on the calling bridge-queue thread unless the host has been shut down; shutdown
    // waits for work under way, so no file is touched after it.
    template <class Work>
    void runBridgeWork(Work&& work);
    void processPendingRequests();
    void processRequest(const std::string& requestName);
    std::optional<FlowPromptResponse> makeAutomationResponseIfNeeded(const FlowPromptRequest& request);
    // Either transport's answer: records the resolution, persists the answer's rule, if any, and
    // makes the response envelope for the request.
    CorvaGatePromptBridgeResponseEnvelope resolveAnswer(const FlowPromptRequest& request,
                                                        const std::optional<FlowPromptResponse>& response,
                                                        const std::optional<std::string>& errorMessage);
    void finishRequest(const CorvaGatePromptBridgeRequestEnvelope& envelope, const std::string& requestName,
                       const std::optional<FlowPromptResponse>& response,
                       const std::optional<std::string>& errorMessage);
    void finishInvalidRequest(const std::string& requestName, std::string_view errorMessage, std::string_view reason);
    void finishRequest(const Uuid& promptID, const std::string& requestName,
                       const CorvaGatePromptBridgeResponseEnvelope& responseEnvelope);
    void persistResolvedSnapshotIfPossible(const FlowPromptRequest& request, const FlowPromptResponse& response);
    void processPendingAutomationCommand();

    std::shared_ptr<AgentPromptCoordinator> coordinator_;
    platform::Executor& mainExecutor_;
    platform::Executor& bridgeQueue_;
    Logger logger_;
    SharedContainerFileManager fileManager_;
    platform::FileSystem& fileSystem_;
    std::optional<std::filesystem::path> homeDirectoryURL_;
    platform::Clock& clock_;
    platform::UuidSource& uuidSource_;
    uid_t agentUser_;
    RuleSnapshotStore ruleSnapshotStore_;
    PromptAgentStatusStore promptAgentStatusStore_;
    std::optional<FlowPromptAutomationDirective> automationDirective_;
    bool loopbackListenerDisabled_;
    std::string sessionIdentifier_;

    mutable std::mutex statusLock_;
    PromptAgentStatusSnapshot promptAgentStatus_;
    // Numbers the status changes; guarded by statusLock_.
    std::uint64_t statusSequence_ = 0;
    // The number of the change whose text the coordinator shows; main executor only. Shared with the
    // posts that carry the texts, which may run after the host is gone.
    std::shared_ptr<std::uint64_t> shownStatusSequence_ = std::make_shared<std::uint64_t>(0);
    // Held by a status file write while it runs and by shutdown() while it removes the file, so that
    // no write lands after that.
    std::mutex statusFileLock_;
    CoalescingWriter statusWriter_;

    // Held by bridge work while it runs and by shutdown(), which sets shutDown_ under it.
    std::mutex bridgeWorkLock_;
    std::atomic<bool> shutDown_{false};

    platform::RepeatingTimer pollTimer_;
    // Bridge queue only: names of the request files taken up and not finished (or whose removal
    // failed).
    std::set<std::string> pendingRequestNames_;
    platform::LoopbackNetwork* loopbackNetwork_;
    std::uint16_t loopbackPort_;
    const platform::SocketOwner& socketOwner_;
    // Bridge queue only: the listener and every connection accepted and not yet cancelled.
    std::shared_ptr<platform::LoopbackListener> loopbackListener_;
    // Bridge queue only: why the listener could not be opened, while it is tried again.
    std::optional<std::error_code> loopbackListenFailure_;
    std::set<LoopbackConnectionPointer> loopbackConnections_;
    // Guarded by statusLock_.
    std::optional<platform::InetSocketAddress> loopbackListenerAddress_;
    // Bridge queue only: the command file that could not be used, until it changes.
    std::optional<platform::FileIdentity> rejectedCommandFile_;

    bool started_ = false;
    SubscriptionToken activePromptObserver_;
    SubscriptionToken promptWindowVisibilityObserver_;
    // Opened by start() before the poll begins, closed by shutdown(); read on the bridge queue.
    platform::Directory sessionsDirectory_;  // the session directory's parent
    platform::Directory sessionDirectory_;
    platform::Directory requestDirectory_;
    platform::Directory responseDirectory_;
    std::optional<platform::FileLock> sessionDirectoryLock_;

    std::optional<std::filesystem::path> sessionDirectoryURL_;
    std::optional<std::filesystem::path> requestDirectoryURL_;
    std::optional<std::filesystem::path> responseDirectoryURL_;
    PromptAgentAutomationCommandStore promptAgentAutomationCommandStore_;
};

template <class Work>
void CorvaGateAgentPromptServiceHost::runBridgeWork(Work&& work) {
    AGENT_DCHECK_ON(bridgeQueue_);
    std::lock_guard guard(bridgeWorkLock_);
    if (shutDown_) return;
    std::forward<Work>(work)();
}

}  // namespace corvagate
