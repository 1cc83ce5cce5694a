#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptAgentXPCProtocol.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "platform/Executor.hpp"
#include "platform/Semaphore.hpp"

namespace corvagate {

namespace fs = std::filesystem;
using Error = CorvaGatePromptAgentClientError;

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
constexpr std::string_view socketCreateText = "Failed to create the CorvaGate prompt loopback socket";
constexpr std::string_view socketTimeoutText = "Failed to configure the CorvaGate prompt loopback socket timeout";
constexpr std::string_view connectText = "Failed to connect to the CorvaGate prompt loopback listener";
constexpr std::string_view sendText = "Failed to write the CorvaGate prompt loopback request";
constexpr std::string_view receiveText = "Failed to read the CorvaGate prompt loopback response";
constexpr std::string_view listenerOwnerUnknownText =
    "Failed to find the owner of the CorvaGate prompt loopback listener.";

constexpr std::string_view bridgeSessionsDirectoryName = CorvaGatePromptEndpointStore::bridgeSessionsDirectoryName;
constexpr std::string_view requestDirectoryName = CorvaGatePromptEndpointStore::requestDirectoryName;
constexpr std::string_view responseDirectoryName = CorvaGatePromptEndpointStore::responseDirectoryName;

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
        if (state->called.test_and_set()) return;
        auto function = std::move(state->function);
        state->function = nullptr;
        if (function) function(std::move(value));
    };
}

double boundedSeconds(double seconds) {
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
        std::string encoded = encodeJsonCompact(value);
        if (encoded.size() > CorvaGatePromptAgentClient::maximumFrameLength) return std::nullopt;
        return encoded;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> encodeRequestEnvelope(const FlowPromptRequest& request, const platform::Clock& clock) {
    return encodeOutgoing(CorvaGatePromptBridgeRequestEnvelope{request, truncatedToSeconds(clock.now())});
}

std::string_view textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Error answeredAnotherPrompt(const Uuid& answered, const Uuid& expected) {
    return Error::transportFailure("The CorvaGate prompt response names prompt " + answered.string() +
                                   " instead of " + expected.string() + ".");
}

// The envelope's outcome, provided that it answers this prompt.
CorvaGatePromptResult resultFor(const CorvaGatePromptBridgeResponseEnvelope& envelope, const Uuid& promptID) {
    if (envelope.promptID != promptID) return answeredAnotherPrompt(envelope.promptID, promptID);
    if (!envelope.errorMessage && envelope.response && envelope.response->promptID != promptID) {
        return answeredAnotherPrompt(envelope.response->promptID, promptID);
    }
    return envelope.result();
}

// ---- File bridge ------------------------------------------------------------------------------

fs::path normalised(const fs::path& path) {
    fs::path result = path.lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

// The manifest's directories are taken only where the agent makes them, below the directory the
// manifest was read from, and only when nobody but that directory's owner (or root) can change them.
bool bridgeDirectoriesAreAcceptable(platform::FileSystem& fileSystem, const fs::path& manifestURL,
                                    const fs::path& requestsDirectory, const fs::path& responsesDirectory) {
    const fs::path container = normalised(manifestURL).parent_path();
    const fs::path bridge = container / bridgeSessionsDirectoryName;
    const fs::path requests = normalised(requestsDirectory);
    const fs::path responses = normalised(responsesDirectory);
    const fs::path session = requests.parent_path();
    if (container.empty() || requests.filename() != requestDirectoryName ||
        responses.filename() != responseDirectoryName || responses.parent_path() != session ||
        session.parent_path() != bridge) {
        return false;
    }
    const fs::path sessionName = session.filename();
    if (sessionName.empty() || sessionName == "." || sessionName == "..") return false;

    std::error_code error;
    const platform::FileStatus containerStatus = fileSystem.status(container, error);
    if (error || !containerStatus.exists || containerStatus.kind != platform::FileKind::directory) return false;
    for (const fs::path& directory : {bridge, session, requests, responses}) {
        const platform::FileStatus status = fileSystem.status(directory, error);
        if (error || !status.exists || status.kind != platform::FileKind::directory) return false;
        if (status.owner != containerStatus.owner && status.owner != 0) return false;
        if ((status.mode & 022) != 0) return false;
    }
    return true;
}

// Unlinks the entry relative to its directory, opened without following a final symlink.
std::error_code removeEntry(const fs::path& directory, const std::string& name) {
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return {errno, std::system_category()};
    std::error_code error;
    if (::unlinkat(descriptor, name.c_str(), 0) != 0) error = {errno, std::system_category()};
    ::close(descriptor);
    return error;
}

// ---- Loopback TCP -----------------------------------------------------------------------------

class SocketDescriptor {
public:
    explicit SocketDescriptor(int descriptor) : descriptor_(descriptor) {}
    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;
    ~SocketDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

Error socketFailure(std::string_view prefix) {
    return Error::transportFailure(CorvaGatePromptAgentClient::posixSocketErrorDescription(prefix));
}

bool setTimeouts(int socket, double seconds) {
    const double whole = std::floor(seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(whole);
    value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1'000'000);
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
           ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// A connect interrupted by a signal goes on in the background; wait for it to finish.
bool connectTo(int socket, const sockaddr_in& address, double timeoutSeconds) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINTR) return false;
    pollfd entry{socket, POLLOUT, 0};
    const int timeoutMilliseconds = static_cast<int>(std::ceil(timeoutSeconds * 1000));
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return false;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return false;
    if (pending != 0) {
        errno = pending;
        return false;
    }
    return true;
}

void sendAll(int socket, const std::string& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t count = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw socketFailure(sendText);
        }
        sent += static_cast<std::size_t>(count);
    }
}

std::string framed(const std::string& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    frame.push_back(static_cast<char>((length >> 24) & 0xFF));
    frame.push_back(static_cast<char>((length >> 16) & 0xFF));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
    frame += payload;
    return frame;
}

// The listening socket must belong to the console user (the running user when nobody holds the
// console) or root: another user could have taken the port first.
std::optional<Error> listenerOwnerProblem(const platform::SocketOwner& socketOwner,
                                          const platform::ConsoleUser* consoleUser, const sockaddr_in& address) {
    const auto owner = socketOwner.listenerOwner(
        *platform::InetSocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address));
    if (!owner) return Error::transportFailure(listenerOwnerUnknownText);
    const std::optional<uid_t> consoleUserID = consoleUser ? consoleUser->userID() : std::nullopt;
    const uid_t expected = consoleUserID.value_or(::geteuid());
    if (*owner == 0 || *owner == expected) return std::nullopt;
    return Error::transportFailure("The CorvaGate prompt loopback listener belongs to user " + std::to_string(*owner) +
                                   ", neither the console user nor root.");
}

}  // namespace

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
    return preferredLoopbackHost_ && !preferredLoopbackHost_->empty() && preferredLoopbackPort_;
}

std::optional<PublishedListenerRecord> CorvaGatePromptAgentClient::loadListenerRecord() const {
    try {
        return CorvaGatePromptEndpointStore::loadPublished(fileManager_, homeDirectoryURL_);
    } catch (const std::exception&) {
        return std::nullopt;  // a broken manifest counts as none
    }
}

void CorvaGatePromptAgentClient::submit(const FlowPromptRequest& request, Completion completion) const {
    submitChoosingTransport(request, defaultAsynchronousTimeout, callOnce(std::move(completion)));
}

CorvaGatePromptResult CorvaGatePromptAgentClient::submitSync(const FlowPromptRequest& request, double timeout) const {
    struct PromptAgentSyncResultBox {
        std::mutex lock;
        std::optional<CorvaGatePromptResult> storage;
    };
    // Both outlive a timed-out wait: the exchange may still deliver into them afterwards.
    auto box = std::make_shared<PromptAgentSyncResultBox>();
    auto semaphore = std::make_shared<platform::Semaphore>(0, *services_.clock);

    submitChoosingTransport(request, timeout, callOnce<CorvaGatePromptResult>([box, semaphore](CorvaGatePromptResult result) {
        {
            std::lock_guard guard(box->lock);
            box->storage = std::move(result);
        }
        semaphore->signal();
    }));

    if (!semaphore->waitUntil(services_.clock->monotonicNow() + durationOf(timeout))) {
        return Error::transportFailure(timedOutText);
    }
    std::lock_guard guard(box->lock);
    if (!box->storage) return Error::missingResponse();
    return *box->storage;
}

void CorvaGatePromptAgentClient::submitChoosingTransport(const FlowPromptRequest& request, double timeout,
                                                         Completion completion) const {
    if (auto published = loadListenerRecord()) {
        auto fallback = withLoopbackFallback(request, timeout, completion);
        if (published->record.transport == CorvaGatePromptBridgeTransportKind::machServiceXPC) {
            serviceExchange(request, published->record, std::move(fallback));
        } else {
            fileBridgeExchange(request, *published, timeout, std::move(fallback));
        }
        return;
    }
    if (hasUsableLoopbackFallback()) {
        loopbackExchange(request, *preferredLoopbackHost_, *preferredLoopbackPort_, timeout,
                         [completion](TransportOutcome outcome) { completion(std::move(outcome.result)); });
        return;
    }
    completion(Error::missingEndpoint());
}

CorvaGatePromptAgentClient::TransportCompletion CorvaGatePromptAgentClient::withLoopbackFallback(
    const FlowPromptRequest& request, double timeout, Completion completion) const {
    return [client = *this, request, timeout, completion](TransportOutcome outcome) {
        const auto* error = std::get_if<Error>(&outcome.result);
        const bool fallsBack = error && !outcome.requestMayHaveArrived && client.hasUsableLoopbackFallback() &&
                               (error->kind() == Error::Kind::transportFailure ||
                                error->kind() == Error::Kind::missingEndpoint ||
                                error->kind() == Error::Kind::invalidEndpointData);
        if (!fallsBack) {
            completion(std::move(outcome.result));
            return;
        }
        client.loopbackExchange(request, *client.preferredLoopbackHost_, *client.preferredLoopbackPort_, timeout,
                                [completion](TransportOutcome final) { completion(std::move(final.result)); });
    };
}

void CorvaGatePromptAgentClient::startExchange(std::function<void()> job, const TransportCompletion& refused) const {
    if (services_.workers) {
        services_.workers->run(std::move(job));
        return;
    }
    try {
        std::thread([job = std::move(job)] { platform::runReportingExceptions("prompt client exchange", job); })
            .detach();
    } catch (const std::system_error& error) {
        refused({Error::transportFailure(error.what()), false});
    }
}

// ---- Public transports ------------------------------------------------------------------------

void CorvaGatePromptAgentClient::submitUsingFileBridge(const FlowPromptRequest& request,
                                                       const PublishedListenerRecord& listenerRecord,
                                                       std::optional<double> timeout, Completion completion) const {
    auto once = callOnce(std::move(completion));
    fileBridgeExchange(request, listenerRecord, timeout.value_or(defaultAsynchronousTimeout),
                       [once](TransportOutcome outcome) { once(std::move(outcome.result)); });
}

void CorvaGatePromptAgentClient::submitUsingLoopbackTCP(const FlowPromptRequest& request, const std::string& host,
                                                        std::uint16_t port, std::optional<double> timeout,
                                                        Completion completion) const {
    auto once = callOnce(std::move(completion));
    loopbackExchange(request, host, port, timeout.value_or(defaultAsynchronousTimeout),
                     [once](TransportOutcome outcome) { once(std::move(outcome.result)); });
}

void CorvaGatePromptAgentClient::submitUsingMachService(const FlowPromptRequest& request,
                                                        const CorvaGatePromptListenerRecord& listenerRecord,
                                                        Completion completion) const {
    auto once = callOnce(std::move(completion));
    serviceExchange(request, listenerRecord, [once](TransportOutcome outcome) { once(std::move(outcome.result)); });
}

// ---- File bridge ------------------------------------------------------------------------------

void CorvaGatePromptAgentClient::fileBridgeExchange(const FlowPromptRequest& request,
                                                    const PublishedListenerRecord& listenerRecord, double timeout,
                                                    TransportCompletion completion) const {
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

    const std::string fileName = request.id.string() + ".json";
    auto job = [done, fileName, promptID = request.id, payload = std::move(*payload),
                manifestURL = listenerRecord.manifestURL, requests = *requestsDirectory,
                responses = *responsesDirectory, timeout, fileSystem = services_.bridgeFileSystem,
                clock = services_.clock] {
        const fs::path requestFile = requests / fileName;
        const fs::path responseFile = responses / fileName;

        if (!bridgeDirectoriesAreAcceptable(*fileSystem, manifestURL, requests, responses)) {
            done({Error::transportFailure(bridgeWriteFailedText), false});
            return;
        }
        // An old answer under the same name must never be taken for this request's.
        if (const auto error = removeEntry(responses, fileName); error && !platform::isMissing(error)) {
            done({Error::transportFailure(bridgeWriteFailedText), false});
            return;
        }
        if (fileSystem->writeAtomically(requestFile, payload, 0600)) {
            done({Error::transportFailure(bridgeWriteFailedText), false});
            return;
        }

        const platform::MonotonicTime deadline = clock->monotonicNow() + durationOf(timeout);
        const auto pollInterval = durationOf(responsePollIntervalSeconds);
        while (true) {
            std::error_code readError;
            const Bytes answer = fileSystem->readFile(responseFile, platform::manifestSizeCap, readError);
            if (!readError && !answer.empty()) {
                CorvaGatePromptBridgeResponseEnvelope envelope;
                try {
                    envelope = decodeJson<CorvaGatePromptBridgeResponseEnvelope>(textOf(answer));
                } catch (const std::exception&) {
                    done({Error::invalidResponseDecoding(), true});  // both files stay for inspection
                    return;
                }
                removeEntry(responses, fileName);
                done({resultFor(envelope, promptID), true});
                return;
            }
            if (clock->monotonicNow() >= deadline) {
                removeEntry(requests, fileName);
                removeEntry(responses, fileName);
                done({Error::transportFailure(timedOutText), true});
                return;
            }
            clock->sleepFor(pollInterval);
        }
    };
    startExchange(std::move(job), done);
}

// ---- Loopback TCP -----------------------------------------------------------------------------

std::string CorvaGatePromptAgentClient::posixSocketErrorDescription(std::string_view prefix) {
    const int number = errno;
    if (const char* message = ::strerrordesc_np(number)) return std::string(prefix) + ": " + message;
    return std::string(prefix) + ". errno=" + std::to_string(number);
}

Bytes CorvaGatePromptAgentClient::readExactLoopbackBytes(std::size_t byteCount, int socket) {
    Bytes buffer(byteCount, 0);
    std::size_t received = 0;
    while (received < byteCount) {
        const ssize_t count = ::recv(socket, buffer.data() + received, byteCount - received, 0);
        if (count == 0) throw Error::transportFailure(closedEarlyText);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw socketFailure(receiveText);
        }
        received += static_cast<std::size_t>(count);
    }
    return buffer;
}

void CorvaGatePromptAgentClient::loopbackExchange(const FlowPromptRequest& request, const std::string& host,
                                                  std::uint16_t port, double timeout,
                                                  TransportCompletion completion) const {
    auto done = callOnce(std::move(completion));
    auto payload = encodeRequestEnvelope(request, *services_.clock);
    if (!payload) {
        done({Error::invalidRequestEncoding(), false});
        return;
    }
    // Without a positive timeout a silent listener would hold the exchange forever.
    const double socketTimeout = boundedSeconds(timeout) > 0 ? boundedSeconds(timeout) : defaultAsynchronousTimeout;

    auto job = [done, host, port, socketTimeout, promptID = request.id, frame = framed(*payload),
                socketOwner = services_.socketOwner, consoleUser = fileManager_.consoleUser] {
        SocketDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket.get() < 0) {
            done({socketFailure(socketCreateText), false});
            return;
        }
        // From here on the socket is closed after the completion has returned.
        if (!setTimeouts(socket.get(), socketTimeout)) {
            done({socketFailure(socketTimeoutText), false});
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            done({Error::invalidEndpointData(), false});
            return;
        }
        if (!connectTo(socket.get(), address, socketTimeout)) {
            done({socketFailure(connectText), false});
            return;
        }
        if (auto problem = listenerOwnerProblem(*socketOwner, consoleUser, address)) {
            done({std::move(*problem), false});
            return;
        }
        std::optional<CorvaGatePromptResult> result;
        try {
            sendAll(socket.get(), frame);
            const Bytes header = readExactLoopbackBytes(4, socket.get());
            const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
            if (length > maximumFrameLength) {
                throw Error::transportFailure("The CorvaGate prompt loopback response of " + std::to_string(length) +
                                              " bytes is larger than the limit of " +
                                              std::to_string(maximumFrameLength) + " bytes.");
            }
            const Bytes body = readExactLoopbackBytes(length, socket.get());
            const auto envelope = decodeJson<CorvaGatePromptBridgeResponseEnvelope>(textOf(body));
            result = resultFor(envelope, promptID);
        } catch (const Error& error) {
            result = error;
        } catch (const std::exception& error) {
            result = Error::transportFailure(error.what());  // the JSON reader's description
        }
        done({std::move(*result), true});
    };
    startExchange(std::move(job), done);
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
    auto payload = encodeOutgoing(request);
    if (!payload) {
        done({Error::invalidRequestEncoding(), false});
        return;
    }

    auto connection = services_.serviceConnector->makeConnection(listenerRecord.machServiceName->str());
    connection->resume();
    // The handlers hold the connection until it is invalidated, which drops them.
    auto proxy = connection->remoteObjectProxy([connection, done](const std::string& errorDescription) {
        connection->invalidate();
        done({Error::transportFailure(errorDescription), false});
    });
    auto service = std::dynamic_pointer_cast<CorvaGatePromptAgentXPCProtocol>(proxy);
    if (!service) {
        connection->invalidate();
        done({Error::transportFailure(proxyFailedText), false});
        return;
    }
    service->submitPromptRequestData(
        Bytes(payload->begin(), payload->end()),
        [connection, done, promptID = request.id](std::optional<Bytes> responseData,
                                                  std::optional<std::string> errorMessage) {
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
            done({std::move(result), true});
            connection->invalidate();
        });
}

}  // namespace corvagate
