/*
 * Plays the agent's side of two transports, a directory of request files and a loopback socket,
 * and takes both through the same course: decode the request envelope, list it with received(),
 * ask reply() for a body, send it. The list, the script and the stop flag are shared between the
 * test's thread and the transport threads under mutex_, and changed_ is signalled when the list
 * grows or the agent stops. The serve calls set the paths and the listener before starting the
 * thread that reads them unlocked. The destructor stops and joins both threads.
 */
#include "testing/FakePromptAgent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"
#include "testing/TestSocket.hpp"

namespace corvagate {

namespace fs = std::filesystem;

namespace {

// The builders below differ only in which optional they fill. The encoding time is part of the
// envelope, so two bodies for the same request need not be equal as text.
std::string envelopeBody(const FlowPromptRequest& request, std::optional<FlowPromptResponse> response,
                         std::optional<Text> errorMessage) {
    return encodeJsonCompact(CorvaGatePromptBridgeResponseEnvelope{
        request.id, std::move(response), std::move(errorMessage), std::chrono::system_clock::now()});
}

// A file that cannot be opened gives an empty string rather than an error; what that means is left
// to the decoding.
std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

}  // namespace

std::string FakePromptAgent::answerBody(const FlowPromptRequest& request, FlowPromptResponse response) {
    // `response` is the caller's copy, so one scripted response can answer many requests, each
    // under its own prompt id.
    response.promptID = request.id;
    return envelopeBody(request, std::move(response), std::nullopt);
}

std::string FakePromptAgent::errorBody(const FlowPromptRequest& request, const std::string& message) {
    return envelopeBody(request, std::nullopt, Text(message));
}

std::string FakePromptAgent::emptyBody(const FlowPromptRequest& request) {
    return envelopeBody(request, std::nullopt, std::nullopt);
}

FakePromptAgent::Script FakePromptAgent::answering(FlowPromptResponse response) {
    return [response](const FlowPromptRequest& request) -> std::optional<std::string> {
        return answerBody(request, response);
    };
}

// Differs from emptyBody(): nothing is sent at all, so a request file gets no response file and a
// loopback client gets an open connection without data.
FakePromptAgent::Script FakePromptAgent::silent() {
    return [](const FlowPromptRequest&) -> std::optional<std::string> { return std::nullopt; };
}

FakePromptAgent::FakePromptAgent(Script script) : script_(std::move(script)) {}

// The order matters: wake the threads, join them, then close. Closing the listener before the join
// would free a descriptor number that the loopback thread may still pass to accept4, and another
// file could have taken it by then.
FakePromptAgent::~FakePromptAgent() {
    {
        // Setting the flag under the lock keeps the bridge thread from testing it and then missing
        // the notification. It also keeps serveConnections() from parking a connection after this
        // loop has gone through them.
        std::lock_guard guard(mutex_);
        stopping_ = true;
        for (const int connection : openConnections_) ::shutdown(connection, SHUT_RDWR);
    }
    changed_.notify_all();
    // Shutting down a listening socket makes a blocked accept4 fail on Linux, and the loopback
    // thread looks at stopping_ when that happens.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (bridgeThread_.joinable()) bridgeThread_.join();
    if (loopbackThread_.joinable()) loopbackThread_.join();
    if (listener_ >= 0) ::close(listener_);
    for (const int connection : openConnections_) ::close(connection);
}

void FakePromptAgent::setScript(Script script) {
    std::lock_guard guard(mutex_);
    script_ = std::move(script);
}

void FakePromptAgent::received(const FlowPromptRequest& request) {
    {
        std::lock_guard guard(mutex_);
        // This comes before the script is asked, so waitForRequests() can return while the answer
        // is still on its way.
        requests_received_.push_back(request);
    }
    changed_.notify_all();
}

// The script runs as a copy outside the lock, so it may block, or call requests() or setScript()
// on this agent, without a deadlock. A script replaced meanwhile finishes the request it was
// called for.
std::optional<std::string> FakePromptAgent::reply(const FlowPromptRequest& request) {
    Script script;
    {
        std::lock_guard guard(mutex_);
        script = script_;
    }
    return script ? script(request) : std::nullopt;
}

std::vector<FlowPromptRequest> FakePromptAgent::requests() const {
    std::lock_guard guard(mutex_);
    return requests_received_;
}

// `count` is a total since construction, not a number of new requests: after two have arrived,
// waiting for one more takes waitForRequests(3). False means the limit passed first.
bool FakePromptAgent::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_received_.size() >= count; });
}

// ---- File bridge ------------------------------------------------------------------------------

void FakePromptAgent::serveFileBridge(const fs::path& container, bool pollOnThread) {
    const fs::path session = container / "CorvaGatePromptBridge" / "FA4E0A6E";
    requests_ = session / "Requests";
    responses_ = session / "Responses";
    for (const fs::path& path : {container, container / "CorvaGatePromptBridge", session, requests_, responses_}) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    // Written last, so that a client finding the manifest also finds both directories. The stream
    // is a temporary and is closed at the end of the statement, before any thread starts.
    manifest_ = container / "CorvaGatePromptAgent.endpoint";
    std::ofstream(manifest_, std::ios::binary)
        << encodeJsonCompact(CorvaGatePromptListenerRecord::fileRequestResponseRecord(
               Text(requests_.string()), Text(responses_.string()), Text("FA4E0A6E")));
    if (!pollOnThread) return;
    bridgeThread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The pass runs unlocked because received() and reply() lock mutex_ themselves. The
            // predicate below lets the destructor cut the pause short, while a notification for a
            // new request does not.
            lock.unlock();
            answerPendingRequestFiles();
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; });
        }
    });
}

// A manifest already gone is no error. The directories and the polling thread stay, so a client
// that knows the paths is still answered.
void FakePromptAgent::unpublish() {
    std::error_code ignored;
    fs::remove(manifest_, ignored);
}

void FakePromptAgent::answerPendingRequestFiles() {
    // Held for the whole pass, script included, so a script must not call this method. It also
    // guards seenRequestFiles_.
    std::lock_guard pass(bridgeMutex_);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(requests_, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json" || name.front() == '.' || seenRequestFiles_.count(name) != 0) continue;
        FlowPromptRequest request;
        try {
            request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(readWhole(entry.path())).request;
        } catch (const std::exception&) {
            continue;  // not written whole yet
        }
        // Marked only after decoding, so a half-written file is tried again in the next pass, but
        // before the script runs, so a request left unanswered is not asked twice. Names are
        // remembered for good: a later request reusing one is ignored.
        seenRequestFiles_.insert(name);
        received(request);
        if (const auto body = reply(request)) {
            // The rename puts the whole file in place at once, so a client never reads half a body
            // under the final name: a.json is written as .a.json.partial, then renamed.
            const fs::path temporary = responses_ / ("." + name + ".partial");
            std::ofstream(temporary, std::ios::binary) << *body;
            fs::rename(temporary, responses_ / name);
        }
    }
}

// ---- Loopback ---------------------------------------------------------------------------------

std::uint16_t FakePromptAgent::serveLoopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // The port in `address` is still zero, so the kernel picks a free one, and getsockname writes
    // it back for the return value.
    if (listener_ < 0 || ::bind(listener_, generic, sizeof address) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, generic, &length) != 0) {
        throw std::runtime_error("the fake prompt agent cannot listen on loopback");
    }
    loopbackThread_ = std::thread([this] { serveConnections(); });
    return ntohs(address.sin_port);
}

// Connections are served one after another, one request each, so a slow client or script holds up
// those behind it.
void FakePromptAgent::serveConnections() {
    while (true) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            std::lock_guard guard(mutex_);
            if (stopping_) return;
            continue;
        }
        std::string header;
        std::string payload;
        std::optional<std::string> body;
        bool answered = false;
        if (platform::receiveExactly(connection, header, 4)) {
            LoopbackFrameDecoder decoder;
            decoder.feed(header);
            // An announced length over the cap is refused before any payload is read, and the
            // connection is closed without a reply.
            if (decoder.state() != LoopbackFrameDecoder::State::overCap &&
                platform::receiveExactly(connection, payload, decoder.announcedLength())) {
                try {
                    const auto request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(payload).request;
                    received(request);
                    body = reply(request);
                    // Set only once the script has returned, which tells deliberate silence from a
                    // failed read, decode or script; those end in a close.
                    answered = true;
                } catch (const std::exception&) {
                }
            }
        }
        if (answered && !body) {
            std::lock_guard guard(mutex_);
            if (!stopping_) {
                openConnections_.push_back(connection);  // silent: open until the client or the agent goes
                continue;
            }
        }
        if (body) {
            // With MSG_NOSIGNAL a client that has already gone causes a failed send instead of a
            // SIGPIPE that would end the test process.
            const std::string frame = encodeLoopbackFrame(*body);
            ::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }
}

}  // namespace corvagate
