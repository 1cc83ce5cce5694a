// The loopback listener of the service host: one TCP connection per prompt on 127.0.0.1, one
// length-prefixed request frame in, one response frame out, then the connection is closed. Requests
// are answered like request files: by the automation directive when it applies, else by the
// coordinator whenever the user decides. Everything here runs on the bridge queue, except the hop
// to the coordinator.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "CorvaGateAgent/MainExecutorCheck.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"

namespace corvagate {

namespace {

enum class LoopbackFramingError {
    headerIncomplete = 11,
    closedBeforePayload = 12,
    // Refused like an unusable header: the connection is closed and nothing is read or sent.
    frameTooLong = 13,
};

class LoopbackFramingCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "CorvaGatePromptLoopback"; }
    std::string message(int code) const override {
        switch (static_cast<LoopbackFramingError>(code)) {
            case LoopbackFramingError::headerIncomplete:
                return "The loopback prompt length header was incomplete.";
            case LoopbackFramingError::closedBeforePayload:
                return "The loopback prompt connection closed before the full payload arrived.";
            case LoopbackFramingError::frameTooLong:
                return "The loopback prompt frame is longer than " + std::to_string(loopbackFrameLengthCap) + " bytes.";
        }
        return "Unknown loopback prompt framing error " + std::to_string(code) + ".";
    }
};

std::error_code makeError(LoopbackFramingError error) {
    static const LoopbackFramingCategory category;
    return {static_cast<int>(error), category};
}

// Reads are taken in pieces of at most this size, so that a long frame arriving in small segments
// does not cost a buffer of the whole remaining length for every segment.
constexpr std::size_t readChunk = 64 * 1024;

std::string describe(const platform::InetSocketAddress& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const bool v4 = address.family == platform::InetSocketAddress::Family::ipv4;
    if (::inet_ntop(v4 ? AF_INET : AF_INET6, address.bytes.data(), text.data(), text.size()) == nullptr) {
        return "<unknown>:" + std::to_string(address.port);
    }
    return v4 ? std::string(text.data()) + ":" + std::to_string(address.port)
              : "[" + std::string(text.data()) + "]:" + std::to_string(address.port);
}

}  // namespace

std::optional<platform::InetSocketAddress> CorvaGateAgentPromptServiceHost::loopbackListenerAddress() const {
    std::lock_guard guard(statusLock_);
    return loopbackListenerAddress_;
}

void CorvaGateAgentPromptServiceHost::startLoopbackListener() {
    AGENT_DCHECK_ON(mainExecutor_);
    if (loopbackListenerDisabled_) {
        logger_.notice(
            "Skipping the loopback prompt listener because automation explicitly disabled it for this CorvaGateAgent "
            "launch.");
        return;
    }
    if (!loopbackNetwork_) {
        logger_.error("Failed to initialize the loopback prompt listener: this agent was given no loopback network.");
        return;
    }
    bridgeQueue_.async([weak = weak_from_this()] {
        if (auto host = weak.lock()) host->runBridgeWork([&] { host->openLoopbackListener(); });
    });
}

// A listener that cannot be opened (the port still held by an agent that is quitting, or by anyone
// else) is tried again every loopbackListenRetryInterval until it opens or the host shuts down. The
// failure is logged and published once, not at every try.
void CorvaGateAgentPromptServiceHost::openLoopbackListener() {
    const auto address = platform::InetSocketAddress::ipv4({127, 0, 0, 1}, loopbackPort_);
    std::error_code error;
    auto listener = loopbackNetwork_->listen(address, error);
    if (!listener) {
        if (!loopbackListenFailure_) {
            const std::string retry =
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(loopbackListenRetryInterval).count()) +
                " seconds.";
            logger_.error("Failed to start the loopback prompt listener: " + error.message() + ". Trying again every " +
                          retry);
            // The main application reads why from the status, not from this log.
            publishLoopbackListenerFailed("It cannot listen on " + describe(address) + ": " + error.message() +
                                          ". It tries again every " + retry);
        }
        loopbackListenFailure_ = error;
        bridgeQueue_.asyncAfter(loopbackListenRetryInterval, [weak = weak_from_this()] {
            if (auto host = weak.lock()) host->runBridgeWork([&] { host->openLoopbackListener(); });
        });
        return;
    }
    loopbackListenFailure_.reset();
    if (loopbackListener_) loopbackListener_->close();
    loopbackListener_ = std::move(listener);
    const platform::InetSocketAddress bound = loopbackListener_->localAddress();
    {
        std::lock_guard guard(statusLock_);
        loopbackListenerAddress_ = bound;
    }
    logger_.notice("Listening for loopback prompt requests on " + describe(bound) + ".");
    publishLoopbackListenerReady();
    acceptNextLoopbackConnection();
}

void CorvaGateAgentPromptServiceHost::publishLoopbackListenerReady() {
    publishStatus([](PromptAgentStatusSnapshot& status) {
        status.loopbackListenerReady = true;
        status.statusText = Text(status.manifestPublished ? readyStatus : listenerOnlyStatus);
    });
}

void CorvaGateAgentPromptServiceHost::publishLoopbackListenerFailed(std::string_view reason) {
    publishStatus([reason = std::string(reason)](PromptAgentStatusSnapshot& status) {
        status.loopbackListenerReady = false;
        status.statusText = Text(PromptAgentListenerFailure::statusText(status.manifestPublished, reason));
    });
}

void CorvaGateAgentPromptServiceHost::acceptNextLoopbackConnection() {
    loopbackListener_->accept([weak = weak_from_this()](std::error_code error, LoopbackConnectionPointer connection) {
        const auto host = weak.lock();
        bool handled = false;
        if (host) {
            host->runBridgeWork([&] {
                handled = true;
                host->handleLoopbackConnection(error, connection);
            });
        }
        if (!handled && connection) connection->close();
    });
}

void CorvaGateAgentPromptServiceHost::handleLoopbackConnection(std::error_code error,
                                                               LoopbackConnectionPointer connection) {
    if (error) {
        if (error == std::errc::operation_canceled || !loopbackListener_) return;  // the listener was closed
        logger_.error("Failed to accept a loopback prompt connection: " + error.message());
        // Accepting again at once would spin on a lasting failure such as running out of descriptors.
        bridgeQueue_.asyncAfter(pollInterval, [weak = weak_from_this()] {
            if (auto host = weak.lock()) {
                host->runBridgeWork([&] {
                    if (host->loopbackListener_) host->acceptNextLoopbackConnection();
                });
            }
        });
        return;
    }
    admitLoopbackConnection(connection);
    // After this one's request is asked for: it is most often in already.
    acceptNextLoopbackConnection();
}

void CorvaGateAgentPromptServiceHost::admitLoopbackConnection(const LoopbackConnectionPointer& connection) {
    if (loopbackConnections_.size() >= maximumLoopbackConnections) {
        logger_.error("Closed a loopback prompt connection from " + describe(connection->remoteAddress()) +
                      " at once because " + std::to_string(maximumLoopbackConnections) +
                      " loopback prompt connections are already open.");
        connection->close();
        return;
    }
    if (!isServedLoopbackPeer(*connection)) {
        connection->close();
        return;
    }
    loopbackConnections_.insert(connection);
    // Bounds the wait for the request only; the user's decision afterwards has no time limit.
    connection->expireAt(clock_.monotonicNow() + loopbackRequestTimeout);
    receiveLoopbackRequest(connection);
}

// The peer's socket is looked up by the connection's exact four ends: a connection from any other
// local user could otherwise submit prompts and learn the user's answers.
bool CorvaGateAgentPromptServiceHost::isServedLoopbackPeer(const platform::LoopbackConnection& connection) {
    const platform::InetSocketAddress peer = connection.remoteAddress();
    const auto owner = socketOwner_.connectionOwner(peer, connection.localAddress());
    if (owner && (*owner == 0 || *owner == agentUser_)) return true;
    logger_.error("Closed the loopback prompt connection from " + describe(peer) + " without reading it because " +
                  (owner ? "its socket belongs to user " + std::to_string(*owner)
                         : std::string("the owner of its socket could not be found")) +
                  ". agentUser=" + std::to_string(agentUser_));
    return false;
}

void CorvaGateAgentPromptServiceHost::receiveLoopbackRequest(const LoopbackConnectionPointer& connection) {
    receiveLoopbackFrame(connection, bridgeQueue_,
                         [weak = weak_from_this(), connection](std::error_code error, std::string body) {
                             const auto host = weak.lock();
                             bool handled = false;
                             if (host) {
                                 // The other threads' share of the request (status file, coordinator)
                                 // is queued once the reply has been sent.
                                 const platform::HeldPosts untilReplied;
                                 host->runBridgeWork([&] {
                                     handled = true;
                                     host->takeUpLoopbackRequest(connection, error, std::move(body));
                                 });
                             }
                             if (!handled) connection->close();
                         });
}

void CorvaGateAgentPromptServiceHost::receiveLoopbackFrame(LoopbackConnectionPointer connection,
                                                           platform::Executor& queue,
                                                           LoopbackReadCompletion completion) {
    auto headerConnection = connection;
    receiveLoopbackBytes(std::move(headerConnection), queue, loopbackFrameHeaderLength, {},
                         [connection = std::move(connection), &queue, completion = std::move(completion)](
                             std::error_code error, std::string header) mutable {
                             if (error) {
                                 completion(error, {});
                                 return;
                             }
                             LoopbackFrameDecoder decoder;
                             decoder.feed(header);
                             if (header.size() != loopbackFrameHeaderLength || !decoder.hasHeader()) {
                                 completion(makeError(LoopbackFramingError::headerIncomplete), {});
                             } else if (decoder.state() == LoopbackFrameDecoder::State::overCap) {
                                 completion(makeError(LoopbackFramingError::frameTooLong), {});
                             } else if (decoder.state() == LoopbackFrameDecoder::State::complete) {
                                 completion({}, {});  // an empty body
                             } else {
                                 receiveLoopbackBytes(std::move(connection), queue, decoder.announcedLength(), {},
                                                      std::move(completion));
                             }
                         });
}

void CorvaGateAgentPromptServiceHost::receiveLoopbackBytes(LoopbackConnectionPointer connection,
                                                           platform::Executor& queue, std::size_t byteCount,
                                                           std::string accumulatedData,
                                                           LoopbackReadCompletion completion) {
    if (accumulatedData.size() >= byteCount) {
        accumulatedData.resize(byteCount);
        completion({}, std::move(accumulatedData));
        return;
    }
    // Never more than the frame still needs, so that bytes after it stay unread.
    const std::size_t wanted = std::min(byteCount - accumulatedData.size(), readChunk);
    platform::LoopbackConnection& reader = *connection;
    reader.readSome(
        wanted, [connection = std::move(connection), &queue, byteCount, accumulatedData = std::move(accumulatedData),
                 completion = std::move(completion)](std::error_code error, std::string bytes) mutable {
            if (error) {
                completion(error, {});
                return;
            }
            accumulatedData += bytes;
            if (accumulatedData.size() >= byteCount) {
                accumulatedData.resize(byteCount);
                completion({}, std::move(accumulatedData));
                return;
            }
            if (bytes.empty()) {
                completion(makeError(LoopbackFramingError::closedBeforePayload), {});
                return;
            }
            queue.async([connection = std::move(connection), &queue, byteCount,
                         accumulatedData = std::move(accumulatedData), completion = std::move(completion)]() mutable {
                receiveLoopbackBytes(std::move(connection), queue, byteCount, std::move(accumulatedData),
                                     std::move(completion));
            });
        });
}

void CorvaGateAgentPromptServiceHost::takeUpLoopbackRequest(const LoopbackConnectionPointer& connection,
                                                            std::error_code error, std::string body) {
    if (error) {
        logger_.error("Failed to receive the loopback prompt request: " + error.message());
        cancelLoopbackConnection(connection);
        return;
    }
    connection->expireAt(platform::noDeadline);

    CorvaGatePromptBridgeRequestEnvelope envelope;
    try {
        envelope = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(body);
    } catch (const std::exception& decodingError) {
        logger_.error(std::string("Failed to decode the loopback prompt request: ") + decodingError.what());
        CorvaGatePromptBridgeResponseEnvelope responseEnvelope;
        responseEnvelope.promptID = uuidSource_.next();
        responseEnvelope.errorMessage = Text(invalidRequestMessage);
        responseEnvelope.createdAt = clock_.now();
        sendLoopbackResponse(responseEnvelope, connection);
        return;
    }

    recordPromptReceived();
    if (auto response = makeAutomationResponseIfNeeded(envelope.request)) {
        finishLoopbackRequest(envelope, connection, response, std::nullopt);
        return;
    }
    // A client that gives up while the user decides gives its slot back then, not when the user
    // answers.
    connection->watchForHangUp([weak = weak_from_this(), watched = std::weak_ptr(connection)] {
        const auto host = weak.lock();
        const auto hungUp = watched.lock();
        if (host && hungUp) host->runBridgeWork([&] { host->closeHungUpLoopbackConnection(hungUp); });
    });
    // The coordinator's reply, which may wait for the user as long as the agent runs, holds the
    // connection weakly: only the host's set of connections owns it, and the host closes them on the
    // bridge queue when it shuts down. So no reply keeps a socket past the queue it belongs to,
    // whatever outlives the host (the coordinator, posts still queued on the main executor).
    mainExecutor_.async([weak = weak_from_this(), envelope, waiting = std::weak_ptr(connection)] {
        const auto host = weak.lock();
        if (!host) return;
        host->coordinator_->receivePrompt(
            envelope.request, [weak, envelope, waiting](std::optional<FlowPromptResponse> response,
                                                        std::optional<std::string> errorMessage) {
                const auto replyHost = weak.lock();
                if (!replyHost) return;
                replyHost->bridgeQueue_.async(
                    [weak, envelope, waiting, response = std::move(response), errorMessage = std::move(errorMessage)] {
                        const auto bridgeHost = weak.lock();
                        if (!bridgeHost) return;
                        const platform::HeldPosts untilReplied;
                        bridgeHost->runBridgeWork([&] {
                            bridgeHost->finishLoopbackRequest(envelope, waiting.lock(), response, errorMessage);
                        });
                    });
            });
    });
}

void CorvaGateAgentPromptServiceHost::finishLoopbackRequest(const CorvaGatePromptBridgeRequestEnvelope& envelope,
                                                            const LoopbackConnectionPointer& connection,
                                                            const std::optional<FlowPromptResponse>& response,
                                                            const std::optional<std::string>& errorMessage) {
    const CorvaGatePromptBridgeResponseEnvelope answer = resolveAnswer(envelope.request, response, errorMessage);
    if (!connection || !connection->isOpen()) {
        logger_.notice("Did not send the answer to prompt " + envelope.request.id.string() +
                       " over loopback because its client hung up.");
        return;
    }
    sendLoopbackResponse(answer, connection);
}

void CorvaGateAgentPromptServiceHost::closeHungUpLoopbackConnection(const LoopbackConnectionPointer& connection) {
    if (!loopbackConnections_.contains(connection)) return;
    logger_.notice("Closed the loopback prompt connection from " + describe(connection->remoteAddress()) +
                   " because its client hung up while its prompt waits for the user.");
    cancelLoopbackConnection(connection);
}

void CorvaGateAgentPromptServiceHost::sendLoopbackResponse(const CorvaGatePromptBridgeResponseEnvelope& envelope,
                                                           const LoopbackConnectionPointer& connection) {
    std::string body;
    try {
        body = encodeJsonCompact(envelope);
        if (body.size() > loopbackFrameLengthCap) {
            throw std::length_error("the response of " + std::to_string(body.size()) +
                                    " bytes is longer than a loopback frame may be");
        }
    } catch (const std::exception& encodingError) {
        logger_.error(std::string("Failed to encode the loopback prompt response: ") + encodingError.what());
        cancelLoopbackConnection(connection);
        return;
    }
    // A client that stops reading cannot hold the connection forever.
    connection->expireAt(clock_.monotonicNow() + loopbackSendTimeout);
    connection->writeAll(encodeLoopbackFrame(body), [weak = weak_from_this(), connection](std::error_code error) {
        const auto host = weak.lock();
        bool handled = false;
        if (host) {
            host->runBridgeWork([&] {
                handled = true;
                if (error) host->logger_.error("Failed to send the loopback prompt response: " + error.message());
                host->cancelLoopbackConnection(connection);
            });
        }
        if (!handled) connection->close();
    });
}

void CorvaGateAgentPromptServiceHost::cancelLoopbackConnection(const LoopbackConnectionPointer& connection) {
    connection->close();
    loopbackConnections_.erase(connection);
}

void CorvaGateAgentPromptServiceHost::closeLoopbackListener() {
    if (!loopbackListener_ && loopbackConnections_.empty()) return;
    bridgeQueue_.async([listener = std::move(loopbackListener_), connections = std::move(loopbackConnections_)] {
        if (listener) listener->close();
        for (const auto& connection : connections) connection->close();
    });
    loopbackListener_.reset();
    loopbackConnections_.clear();
}

}  // namespace corvagate
