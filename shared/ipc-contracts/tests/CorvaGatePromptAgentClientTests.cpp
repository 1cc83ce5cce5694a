/*
 * Drives the prompt agent client over its transports: request and response files, framed JSON over
 * loopback TCP, and a named service. Most tests use a fixture whose fakes share one manual clock
 * and queue, so a test submits a request, calls runExchanges and reads the result from Outcomes
 * without real waiting. Tests of blocking and threading put real sockets, threads and the system
 * clock into `services` before they build a client. The recurring questions are which failures may
 * fall back to loopback, what a timeout leaves behind, and whether a completion runs exactly once.
 */
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptAgentXPCProtocol.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "platform/base/Executor.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "testing/ClosedLoopbackPort.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeNamedServiceConnector.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeSocketOwner.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/ManualLoopbackClientSockets.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"

namespace corvagate {

// GoogleTest finds this printer through the namespace of the result's types, so it has to stay in
// corvagate itself and not move into the unnamed namespace below.
[[maybe_unused]] static void PrintTo(const CorvaGatePromptResult& result, std::ostream* out) {
    if (const auto* response = std::get_if<FlowPromptResponse>(&result)) {
        *out << "response to " << response->promptID.string();
    } else {
        const auto& error = std::get<CorvaGatePromptAgentClientError>(result);
        *out << "error " << static_cast<int>(error.kind()) << ": \"" << error.errorDescription() << "\"";
    }
}

namespace {

namespace fs = std::filesystem;
using Error = CorvaGatePromptAgentClientError;
using Envelope = CorvaGatePromptBridgeResponseEnvelope;

// Each of these texts covers more than one cause. timedOut is used for the file bridge's deadline
// and for submitSync's own wait, bridgeWriteFailed also for directories the client refuses, and
// proxyFailed both for a missing service and for an object of the wrong type.
constexpr std::string_view timedOut = "Timed out waiting for the CorvaGate prompt agent response.";
constexpr std::string_view bridgeWriteFailed = "Failed to write the CorvaGate prompt bridge request.";
constexpr std::string_view proxyFailed = "Failed to create the CorvaGate prompt XPC proxy.";

// The random id keeps requests apart: the names of the request and response files are built from
// it, so cases that share one session directory do not meet each other's files. The other values
// are fixed.
FlowPromptRequest makeRequest() {
    FlowPromptRequest request;
    request.id = Uuid::random();
    request.context.flow.hostText = Text("api.example.test");
    request.context.flow.port = 443;
    request.context.flow.timestamp = Timestamp{std::chrono::seconds{1767225600}};
    return request;
}

// This serves both as the fake agents' answer and as the expected result, so a field changed here
// changes on both sides at once.
FlowPromptResponse answerTo(const Uuid& promptID) {
    FlowPromptResponse response;
    response.promptID = promptID;
    response.action = RuleAction::allow;
    response.scope = RuleScope::session;
    return response;
}

// The envelope's prompt id and the id inside the response are set separately, which lets a test
// wrap another prompt's response in an envelope that carries the right id.
Envelope envelope(const Uuid& promptID, std::optional<FlowPromptResponse> response,
                  std::optional<Text> errorMessage = std::nullopt) {
    return {promptID, std::move(response), std::move(errorMessage), Timestamp{std::chrono::seconds{1767225601}}};
}

std::string answered(const Uuid& promptID) { return encodeJsonCompact(envelope(promptID, answerTo(promptID))); }

// The same text is expected whether the envelope or only the response inside it names the wrong
// prompt. The id that came back goes first, the id that was asked second.
std::string otherPromptText(const Uuid& answered, const Uuid& asked) {
    return "The CorvaGate prompt response names prompt " + answered.string() + " instead of " + asked.string() + ".";
}

// What the JSON reader says about a body, as the loopback transport passes it on.
std::string decoderText(const std::string& body) {
    // Taking the message from the decoder itself keeps the expectations in step with its wording.
    // Falling through to "decoded" means that a body meant to be broken was accepted, which then
    // shows up as a mismatch in the calling test.
    try {
        decodeJson<Envelope>(body);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "decoded";
}

// Builds the header by hand instead of calling encodeLoopbackFrame, so the client's framing is
// compared with a second implementation. Each cast keeps the low 8 bits of the shifted length: for
// 300 bytes the header is 00 00 01 2C.
std::string frame(const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    return bytes + body;
}

// A file that cannot be opened gives an empty string, not an error, so the failure appears only
// when the caller decodes the text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The temporary stream is closed at the end of the statement, so the contents are complete before
// the test's next step reads them. A failed write is not reported.
void writeFile(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

// Collects outcomes from any thread.
class Outcomes {
public:
    // The returned function keeps a pointer to this object, so the Outcomes must outlive any
    // exchange that can still complete. Calls are appended and not overwritten, which is what
    // makes a second completion visible in count().
    CorvaGatePromptCompletion completion() {
        return [this](CorvaGatePromptResult result) {
            std::lock_guard guard(mutex_);
            results_.push_back(std::move(result));
            // Notifying under the lock keeps a waiting test from returning and destroying this
            // object while notify_all is still using the condition variable.
            changed_.notify_all();
        };
    }
    std::size_t count() const {
        std::lock_guard guard(mutex_);
        return results_.size();
    }
    // The size check does not stop the test, so a value is needed even when nothing arrived. A
    // test that expects missingResponse still fails in that case, through the size check.
    CorvaGatePromptResult only() const {
        std::lock_guard guard(mutex_);
        EXPECT_EQ(results_.size(), 1u);
        return results_.empty() ? CorvaGatePromptResult{Error::missingResponse()} : results_.front();
    }
    // For exchanges on real threads: the outcome is certain, only its arrival time is not.
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so an outcome that arrived earlier is not
        // missed. It accepts more than the requested count, leaving surplus completions for only()
        // to report.
        return changed_.wait_for(lock, platform::generousWait, [&] { return results_.size() >= count; });
    }
    std::vector<CorvaGatePromptResult> all() const {
        std::lock_guard guard(mutex_);
        return results_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CorvaGatePromptResult> results_;
};

// The agent's loopback listener on the fake network, at 127.0.0.1 and a port of its own: for each
// connection it reads one request frame and sends what `reply` makes of its body, then closes; a
// reply of nothing keeps the connection open and silent.
class FakeLoopbackAgent {
public:
    using Reply = std::function<std::optional<std::string>(const std::string& requestBody)>;

    FakeLoopbackAgent(platform::FakeLoopbackNetwork& network, Reply reply) : network_(network) {
        // The counter is shared by the agents of the whole test program, so each gets its own
        // port. That matters because peers() tells agents on one network apart by address alone.
        static std::uint16_t nextPort = 30000;
        port_ = nextPort++;
        // The handler starts a new decoder on each call and gives it everything received so far,
        // so it needs no state between calls.
        network.serve(address(), [reply = std::move(reply)](platform::FakeLoopbackPeer& peer) {
            LoopbackFrameDecoder decoder;
            // Both conditions must hold: a partial frame is left to grow, and a frame followed by
            // further bytes is not answered either. A client that sent more than one exact frame
            // would therefore run into its deadline.
            if (decoder.feed(peer.received()) != peer.received().size() ||
                decoder.state() != LoopbackFrameDecoder::State::complete) {
                return;  // more to come
            }
            // Without bytes the peer neither sends nor closes, so only the client's deadline or
            // cancellation ends the exchange.
            if (auto bytes = reply(decoder.takePayload())) {
                peer.send(*bytes);
                peer.closeSending();
            }
        });
    }

    // Decoding the request is part of the check: a body that is not a request envelope makes this
    // throw instead of producing an answer.
    static Reply answering() {
        return [](const std::string& body) -> std::optional<std::string> {
            const auto request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(body).request;
            return frame(answered(request.id));
        };
    }

    platform::InetSocketAddress address() const { return platform::InetSocketAddress::ipv4({127, 0, 0, 1}, port_); }
    std::uint16_t port() const { return port_; }
    std::vector<std::shared_ptr<platform::FakeLoopbackPeer>> peers() const {
        std::vector<std::shared_ptr<platform::FakeLoopbackPeer>> mine;
        // The network also holds connections made to agents of earlier cases in the same test.
        // Filtering by address keeps them out of this agent's counts.
        for (const auto& peer : network_.peers()) {
            if (peer->farAddress() == address()) mine.push_back(peer);
        }
        return mine;
    }
    std::size_t connectionCount() const { return peers().size(); }
    std::vector<std::string> requestFrames() const {
        std::vector<std::string> frames;
        for (const auto& peer : peers()) {
            // A connection on which nothing was sent is left out. This is how a test sees that the
            // client connected to a listener and then refused to hand it the prompt.
            if (!peer->received().empty()) frames.push_back(peer->received());
        }
        return frames;
    }

private:
    platform::FakeLoopbackNetwork& network_;
    std::uint16_t port_ = 0;
};

// The same agent on a real socket of 127.0.0.1 with an ephemeral port, served by a thread of its own;
// a silent connection stays open until the client closes it, which the agent counts.
class RealLoopbackAgent {
public:
    using Reply = std::function<std::optional<std::string>(const std::string& requestBody)>;

    // Binding with port 0 lets the kernel choose a free port, and getsockname reads it back. The
    // thread starts last, in the constructor's body, when the port is known and the members
    // declared after thread_ are initialised too.
    explicit RealLoopbackAgent(Reply reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // Answers every request with a response to its own prompt.
    static Reply answering() {
        return [](const std::string& body) -> std::optional<std::string> {
            const auto request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(body).request;
            return frame(answered(request.id));
        };
    }

    ~RealLoopbackAgent() {
        {
            // stopping_ is set before the sockets are shut down, so the thread finds it set when
            // its accept or recv returns because of that. Shutting down the held connection is
            // needed as well, since the thread may be blocked reading from it and not in accept.
            std::lock_guard guard(mutex_);
            stopping_ = true;
            if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        // The thread must be finished before the listener is closed, or it could call accept on a
        // descriptor number that has since been given to something else.
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::size_t connectionCount() const { return connections_.load(); }
    // For connections left silent: true once the client has closed that many.
    bool waitForClientCloses(std::size_t count) {
        std::unique_lock lock(mutex_);
        return closed_.wait_for(lock, platform::generousWait, [&] { return closedByClient_ >= count; });
    }

private:
    // Serves one connection at a time. A connection kept silent occupies the thread until the
    // client closes it or the agent is destroyed; meanwhile further clients can connect through
    // the listen backlog but are not counted or read.
    void serve() {
        while (true) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                // accept can fail for passing reasons too, so only a shutdown by the destructor
                // ends the loop.
                std::lock_guard guard(mutex_);
                if (stopping_) return;
                continue;
            }
            ++connections_;
            std::string header;
            std::string body;
            if (platform::receiveExactly(connection, header, 4)) {
                // Going through unsigned char keeps bytes of 0x80 and above from being widened as
                // negative numbers. The header 00 00 01 2C gives 256 + 44 = 300.
                const auto length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                                    (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                                    (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                                    std::uint32_t{static_cast<unsigned char>(header[3])};
                if (platform::receiveExactly(connection, body, length)) {
                    {
                        std::lock_guard guard(mutex_);
                        frames_.push_back(header + body);
                    }
                    if (auto bytes = reply_(body)) {
                        ::send(connection, bytes->data(), bytes->size(), MSG_NOSIGNAL);
                    } else {
                        {
                            // The destructor may have run its locked block already, when current_
                            // was still -1 and there was nothing to shut down. In that case the
                            // connection is shut down here; otherwise the recv below could block
                            // for good and the destructor's join with it.
                            std::lock_guard guard(mutex_);
                            current_ = connection;
                            if (stopping_) ::shutdown(connection, SHUT_RDWR);
                        }
                        // Anything the client still sends is discarded. The loop ends when recv
                        // returns 0 at the end of the stream or a negative value on an error.
                        char ignored;
                        while (::recv(connection, &ignored, 1, 0) > 0) {
                        }
                        // current_ is cleared before the descriptor is closed, so the destructor
                        // cannot shut down a number that is already in use elsewhere. An end
                        // caused by the agent's own shutdown does not count as a close by the
                        // client.
                        std::lock_guard guard(mutex_);
                        current_ = -1;
                        if (!stopping_) ++closedByClient_;
                        closed_.notify_all();
                    }
                }
            }
            ::close(connection);
        }
    }

    Reply reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the test reads it through connectionCount() without taking mutex_.
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable closed_;
    bool stopping_ = false;
    // Holds a descriptor only while a connection is being kept silent, and -1 otherwise. Like
    // stopping_ and closedByClient_, it is read and written under mutex_.
    int current_ = -1;
    std::size_t closedByClient_ = 0;
    std::vector<std::string> frames_;
};

using ClosedPort = platform::ClosedLoopbackPort;

// A named prompt service whose reply the test scripts.
class FakePromptService final : public CorvaGatePromptAgentXPCProtocol {
public:
    using Behaviour = std::function<void(const Bytes& requestData, const SubmitReply& reply)>;
    explicit FakePromptService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

    void pingWithReply(PingReply reply) override { reply("pong"); }
    void submitPromptRequestData(Bytes requestData, SubmitReply reply) override {
        // Recorded before the behaviour runs, because the behaviour may reply or break the
        // connection, and so complete the submission, before this call returns.
        received.push_back(requestData);
        behaviour_(requestData, reply);
    }

    std::vector<Bytes> received;

private:
    Behaviour behaviour_;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The cast drops fractions below the clock's unit. The deadline test compares the elapsed time
// with this value exactly, without a tolerance.
platform::Duration secondsOf(double seconds) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
}

// The exchanges of a client on a queue and workers of their own with real sockets, as in the
// programs.
struct RealExchanges {
    // Members are built in the order of their declaration, so the runner is given a reference to
    // workers before workers has been constructed. Its constructor may keep that reference but
    // must not use it.
    explicit RealExchanges(platform::OnDemandWorkerThreads::Options options = {})
        : runner(queue, platform::SystemClock::shared(), workers, platform::PosixLoopbackClientSockets::shared()),
          workers(options) {}
    ~RealExchanges() {
        queue.sync([] {});
    }  // nothing of the exchanges runs after the test

    // A cancelled loopback exchange ends on its worker, shortly after its peer has seen the socket
    // shut down.
    bool waitForNoExchanges() {
        // An empty synchronous job returns only after the jobs queued before it have run, so
        // exchanges already posted have been started or ended before the counting begins.
        queue.sync([] {});
        // Gives up after about a minute of 1 ms sleeps and returns false, so an exchange that
        // never ends fails the test instead of hanging it.
        for (int look = 0; look < 60'000 && runner.exchangesInFlight() > 0; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return runner.exchangesInFlight() == 0;
    }

    // Declared first and therefore destroyed last, after the runner that refers to it and the
    // workers whose jobs use the runner.
    platform::AsioSerialQueue queue{"prompt exchanges under test"};
    CorvaGatePromptExchangeRunner runner;
    platform::OnDemandWorkerThreads workers;  // first to go: its jobs use the runner
};

// Linux lists one directory per thread of the process here, so the count includes the test's own
// thread and those of any agent still alive.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The members are wired together in declaration order: the clock, then the executor and network on
// top of it, then the runner, and last `services`, which points to them. A test that needs a
// different part changes a pointer in `services` before it calls client(). Parts a test creates
// itself must outlive the exchanges that use them.
class CorvaGatePromptAgentClientTest : public ::testing::Test {
protected:
    CorvaGatePromptAgentClientTest() {
        makeSession();
        // Unless a test says otherwise, each listener appears to belong to the user running the
        // test. With nobody at the console that is the expected owner, so the ownership check
        // passes.
        fakeSocketOwner.setDefaultListener(platform::SocketIdentity{::geteuid(), 1});
    }

    platform::TemporaryDirectory directory{"prompt-client"};
    const fs::path home = directory.path() / "home";
    const fs::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    const fs::path manifest = container / "CorvaGatePromptAgent.endpoint";
    // The last path component has to agree with the sessionIdentifier that publishFileBridge
    // writes into the manifest.
    const fs::path session = container / "CorvaGatePromptBridge" / "5E551014";
    const fs::path requests = session / "Requests";
    const fs::path responses = session / "Responses";

    // Works on real files below the temporary directory, so the client and the tests' own
    // std::filesystem calls see the same tree.
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "self").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;  // nobody at the console: the running user is expected
    SharedContainerFileManager fileManager{&fileSystem, &processInformation, &groupContainer, &consoleUser};
    platform::ManualClock manualClock;
    platform::ManualExecutor executor{manualClock};
    platform::FakeLoopbackNetwork network{executor, manualClock};
    platform::ManualWorkerThreads workers;
    platform::ManualLoopbackClientSockets sockets{network, executor, manualClock};
    CorvaGatePromptExchangeRunner runner{executor, manualClock, workers, sockets};
    platform::FakeSocketOwner fakeSocketOwner;  // every listener is the test's own
    platform::FakeNamedServiceConnector connector;
    CorvaGatePromptAgentClientServices services{&manualClock, &fileSystem, &runner, &fakeSocketOwner, &connector};
    // The fake agent's turn between two ticks of the queue, and how many ticks there were.
    std::function<void()> betweenTicks;
    std::size_t ticks = 0;

    // Runs the exchanges to their end on the manual queue and workers, moving the clock from one due
    // time to the next.
    void runExchanges() {
        // The clock moves only when neither the queue nor the workers have anything left to do,
        // and then exactly to the next due time. The loop ends when nothing is scheduled, so an
        // exchange that kept rescheduling itself without a deadline would never let it return.
        while (true) {
            executor.runReady();
            // A worker's job can post new work to the queue, so the queue is drained again before
            // the clock is allowed to move.
            if (workers.runPending() > 0) continue;
            const auto next = executor.nextDueTime();
            if (!next) return;
            // The agent acts before the clock moves, so an answer it writes now is found by the
            // poll that is due at the new time, one tick after the request was written.
            if (betweenTicks) betweenTicks();
            ++ticks;
            manualClock.advanceTo(*next);
        }
    }

    CorvaGatePromptAgentClient client(std::optional<std::uint16_t> loopbackPort = std::nullopt,
                                      std::optional<std::string> loopbackHost = "127.0.0.1") const {
        // The host has a default, so without a port it is cleared too. The client then has no
        // loopback fallback, and a transport failure reaches the completion unchanged.
        if (!loopbackPort) loopbackHost.reset();
        return {fileManager, home, loopbackHost, loopbackPort, services};
    }

    // The agent's session directories, as the agent leaves them.
    void makeSession() {
        // Parents come before children. The mode is set explicitly because create_directories
        // follows the umask, and the client refuses directories with wider permissions, as the
        // "responses writable by others" case shows.
        for (const fs::path& path : {container, container / "CorvaGatePromptBridge", session, requests, responses}) {
            fs::create_directories(path);
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        }
    }
    void publish(const std::string& manifestJSON) { writeFile(manifest, manifestJSON); }
    void publishFileBridge(const fs::path& requestsPath, const fs::path& responsesPath) {
        Json record = Json::object();
        record["transport"] = "fileRequestResponse";
        record["requestsDirectoryPath"] = requestsPath.string();
        record["responsesDirectoryPath"] = responsesPath.string();
        record["sessionIdentifier"] = "5E551014";
        publish(writeJsonCompact(record));
    }
    void publishFileBridge() { publishFileBridge(requests, responses); }
    // The result is dereferenced unchecked, so call this only after a usable manifest has been
    // published.
    PublishedListenerRecord published() const {
        return *CorvaGatePromptEndpointStore::loadPublished(fileManager, home);
    }

    // The fake agent's side of the file bridge: answers each request file with what `reply` makes
    // of it (nothing: no answer yet).
    void answerRequestFiles(const std::function<std::optional<std::string>(const FlowPromptRequest&)>& reply) {
        // Request files are not removed here, so each tick answers again every request still in
        // the directory, including those left by earlier cases of the same test.
        for (const auto& entry : fs::directory_iterator(requests)) {
            if (entry.path().extension() != ".json") continue;
            const auto request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(readFile(entry.path())).request;
            // The answer takes the request's file name, <id>.json, in the other directory. The
            // client looks for it under that name.
            if (auto contents = reply(request)) writeFile(responses / entry.path().filename(), *contents);
        }
    }
    // The hook stays in place until the next call replaces it, so whatever `reply` captures by
    // reference must live through the following runExchanges.
    void agentAnswersWith(std::function<std::optional<std::string>(const FlowPromptRequest&)> reply) {
        betweenTicks = [this, reply = std::move(reply)] { answerRequestFiles(reply); };
    }

    fs::path requestFile(const FlowPromptRequest& request) const { return requests / (request.id.string() + ".json"); }
    fs::path responseFile(const FlowPromptRequest& request) const {
        return responses / (request.id.string() + ".json");
    }
};

// ---- File bridge ------------------------------------------------------------------------------

TEST_F(CorvaGatePromptAgentClientTest, AnswersOverThePublishedFileBridge) {
    publishFileBridge();
    agentAnswersWith([](const FlowPromptRequest& request) { return answered(request.id); });
    // Taken after the manifest is published and before the submission, so the comparison at the
    // end shows only what the client added.
    const auto before = platform::pathsBelow(directory.path());
    const FlowPromptRequest request = makeRequest();

    Outcomes outcomes;
    client().submit(request, outcomes.completion());
    // Submitting only queues the exchange: nothing is delivered until the manual queue runs.
    EXPECT_EQ(outcomes.count(), 0u);
    runExchanges();

    EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{answerTo(request.id)});
    // Read right after the write, then once per 0.1 s poll.
    EXPECT_EQ(ticks, 1u);
    EXPECT_EQ(manualClock.now() - platform::ManualClock::defaultStart, std::chrono::milliseconds(100));
    // The request file stays for the agent; the answer is taken away; nothing else was made.
    const auto sent = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(readFile(requestFile(request)));
    EXPECT_EQ(sent.request, request);
    EXPECT_EQ(sent.createdAt, platform::ManualClock::defaultStart);
    // The prompt describes a user's network traffic, and its file must be readable and writable by
    // its owner only.
    EXPECT_EQ(fs::status(requestFile(request)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(responseFile(request)));
    auto after = platform::pathsBelow(directory.path());
    after.erase(requestFile(request));
    EXPECT_EQ(after, before);
}

TEST_F(CorvaGatePromptAgentClientTest, FileBridgeAnswersAreFinal) {
    // This agent would answer properly, so a mistaken fallback would turn the expected error into
    // a success and also show up in the connection count.
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    publishFileBridge();
    const Uuid stranger = Uuid::random();
    struct Case {
        const char* name;
        std::function<std::string(const Uuid&)> answer;
        std::function<CorvaGatePromptResult(const Uuid&)> expected;
        // An envelope that decodes is taken away even when its content is refused. Only a file
        // that cannot be decoded stays where it is.
        bool answerStays;
    };
    // An error message wins over a response beside it. Both places that carry a prompt id are
    // tested: once the whole envelope belongs to a stranger, once only the response inside it.
    const std::vector<Case> cases = {
        {"error message beside a response",
         [](const Uuid& id) { return encodeJsonCompact(envelope(id, answerTo(id), Text("Denied by policy."))); },
         [](const Uuid&) { return Error::remoteFailure("Denied by policy."); }, false},
        {"neither response nor error", [](const Uuid& id) { return encodeJsonCompact(envelope(id, std::nullopt)); },
         [](const Uuid&) { return Error::missingResponse(); }, false},
        {"not an envelope", [](const Uuid&) { return std::string("{\"promptID\":1}"); },
         [](const Uuid&) { return Error::invalidResponseDecoding(); }, true},
        {"answer to another prompt", [&](const Uuid&) { return answered(stranger); },
         [&](const Uuid& id) { return Error::transportFailure(otherPromptText(stranger, id)); }, false},
        {"envelope of this prompt around another prompt's response",
         [&](const Uuid& id) { return encodeJsonCompact(envelope(id, answerTo(stranger))); },
         [&](const Uuid& id) { return Error::transportFailure(otherPromptText(stranger, id)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agentAnswersWith([&](const FlowPromptRequest& request) { return c.answer(request.id); });
        const FlowPromptRequest request = makeRequest();
        Outcomes outcomes;
        client(loopback.port()).submit(request, outcomes.completion());
        runExchanges();
        EXPECT_EQ(outcomes.only(), c.expected(request.id));
        EXPECT_EQ(fs::exists(responseFile(request)), c.answerStays);
        EXPECT_TRUE(fs::exists(requestFile(request)));
    }
    // The agent has seen each of these prompts: none goes to it a second time.
    EXPECT_EQ(loopback.connectionCount(), 0u);
}

TEST_F(CorvaGatePromptAgentClientTest, FileBridgeIgnoresStaleAndEmptyAnswers) {
    publishFileBridge();
    const FlowPromptRequest request = makeRequest();
    // Placed before the submission under the very name the client will poll. If it were taken for
    // the answer, the outcome would be a remote failure with the text "stale".
    writeFile(responseFile(request), encodeJsonCompact(envelope(request.id, std::nullopt, Text("stale"))));
    int polls = 0;
    agentAnswersWith([&](const FlowPromptRequest& asked) -> std::optional<std::string> {
        return ++polls == 1 ? "" : answered(asked.id);  // an empty file first: still no answer
    });

    Outcomes outcomes;
    client().submit(request, outcomes.completion());
    runExchanges();

    EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{answerTo(request.id)});
    // The first tick writes the empty file, which the poll at 0.1 s passes over; the second writes
    // the real answer, found at 0.2 s.
    EXPECT_EQ(ticks, 2u);
}

TEST_F(CorvaGatePromptAgentClientTest, FileBridgeGivesUpAtItsDeadlineWithoutASecondDelivery) {
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    publishFileBridge();
    struct Case {
        std::optional<double> timeout;
        platform::Duration waited;
    };
    // Zero and negative timeouts both mean no waiting, and without a timeout the limit is 600 s.
    for (const auto& [timeout, waited] : std::vector<Case>{{0.0, {}},
                                                           {-3.0, {}},
                                                           {15.0, std::chrono::seconds(15)},
                                                           // the same as an asynchronous submission
                                                           {std::nullopt, std::chrono::seconds(600)}}) {
        SCOPED_TRACE(timeout ? std::to_string(*timeout) : "none");
        const auto start = manualClock.monotonicNow();
        const FlowPromptRequest request = makeRequest();
        Outcomes outcomes;
        client(loopback.port()).submitUsingFileBridge(request, published(), timeout, outcomes.completion());
        runExchanges();

        EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{Error::transportFailure(timedOut)});
        EXPECT_GE(manualClock.monotonicNow() - start, waited);
        // The deadline may be noticed only at the next poll, so the exchange can run over by one
        // interval of 100 ms. For 15 s the end must lie below 15.101 s.
        EXPECT_LT(manualClock.monotonicNow() - start, waited + std::chrono::milliseconds(101));
        // Unlike after an answer, the request file is removed here, so an agent that looks later
        // does not find a prompt nobody is waiting for.
        EXPECT_FALSE(fs::exists(requestFile(request)));
        EXPECT_FALSE(fs::exists(responseFile(request)));
    }

    // An asynchronous submission ends too, and the timed-out prompt is not sent again over loopback.
    const auto start = manualClock.monotonicNow();
    Outcomes outcomes;
    client(loopback.port()).submit(makeRequest(), outcomes.completion());
    runExchanges();
    EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{Error::transportFailure(timedOut)});
    EXPECT_GE(manualClock.monotonicNow() - start, std::chrono::seconds(600));
    EXPECT_EQ(loopback.connectionCount(), 0u);
}

TEST_F(CorvaGatePromptAgentClientTest, BridgeDirectoriesOutsideTheAgentsSessionAreNeverUsed) {
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    const fs::path elsewhere = directory.path() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Each row spoils one property of the published directories, and the last leaves the
    // directories in order but makes the write itself fail. All of them must end in the same
    // error, with the tree unchanged.
    const std::vector<Case> cases = {
        {"requests outside the bridge",
         [&] {
             fs::create_directories(elsewhere / "Requests");
             publishFileBridge(elsewhere / "Requests", responses);
         }},
        {"requests and responses of different sessions",
         [&] {
             fs::create_directories(container / "CorvaGatePromptBridge" / "other" / "Responses");
             publishFileBridge(requests, container / "CorvaGatePromptBridge" / "other" / "Responses");
         }},
        {"a way out through ..",
         [&] {
             fs::create_directories(elsewhere / "Requests");
             // The path starts inside the session and climbs six levels: the bridge directory, the
             // group container, Group Containers, Library, home, and finally the temporary
             // directory, where "elsewhere" lies. A comparison of path prefixes alone would accept
             // it.
             publishFileBridge(session / ".." / ".." / ".." / ".." / ".." / ".." / "elsewhere" / "Requests", responses);
         }},
        {"missing requests directory",
         [&] {
             fs::remove(requests);
             publishFileBridge();
         }},
        {"session directory is a symlink",
         [&] {
             fs::remove_all(session);
             fs::create_directories(elsewhere / "Requests");
             fs::create_directories(elsewhere / "Responses");
             fs::create_directory_symlink(elsewhere, session);
             publishFileBridge();
         }},
        {"responses writable by others",
         [&] {
             fs::permissions(responses, fs::perms::all, fs::perm_options::replace);
             publishFileBridge();
         }},
        {"session owned by another user",
         [&] {
             // Giving a directory to another user needs root, so the loop skips this row for other
             // users. The group argument of -1 leaves the group unchanged.
             ASSERT_EQ(::chown(session.c_str(), ::geteuid() == 0 ? 4242 : ::geteuid(), static_cast<gid_t>(-1)), 0);
             publishFileBridge();
         }},
        {"request file cannot be written",
         [&] {
             // The directories themselves are acceptable here; only the atomic write into Requests
             // fails, with EACCES.
             fileSystem.injectError(platform::FileOperation::writeAtomically, requests, EACCES);
             publishFileBridge();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "session owned by another user" && ::geteuid() != 0) continue;
        // Earlier rows delete, relink or reassign parts of the tree, so each row starts from a new
        // one. remove_all deletes a symlink without following it, which is why "elsewhere" is
        // removed separately.
        fs::remove_all(container);
        fs::remove_all(elsewhere);
        fileSystem.clearInjectedErrors();
        makeSession();
        c.arrange();
        const auto before = platform::pathsBelow(directory.path());

        Outcomes alone;
        // Without a fallback the bridge's own error comes through, which the second submission
        // would hide behind loopback's success.
        client().submit(makeRequest(), alone.completion());
        runExchanges();
        EXPECT_EQ(alone.only(), CorvaGatePromptResult{Error::transportFailure(bridgeWriteFailed)});
        EXPECT_EQ(platform::pathsBelow(directory.path()), before);  // nothing created, nothing written

        // The request never reached the agent, so the loopback fallback applies.
        const FlowPromptRequest request = makeRequest();
        Outcomes withFallback;
        client(loopback.port()).submit(request, withFallback.completion());
        runExchanges();
        EXPECT_EQ(withFallback.only(), CorvaGatePromptResult{answerTo(request.id)});
    }
}

// ---- Transport choice -------------------------------------------------------------------------

TEST_F(CorvaGatePromptAgentClientTest, FallsBackToLoopbackWhenNothingUsableIsPublished) {
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    // Three ways of having no usable endpoint: no manifest at all, a file bridge whose requests
    // path is blank, and a manifest that is not JSON.
    for (const std::optional<std::string>& manifestJSON :
         {std::optional<std::string>{},
          std::optional<std::string>{"{\"transport\":\"fileRequestResponse\","
                                     "\"requestsDirectoryPath\":\"  \","
                                     "\"responsesDirectoryPath\":\"/r\"}"},
          std::optional<std::string>{"not json"}}) {
        SCOPED_TRACE(manifestJSON.value_or("no manifest"));
        fs::remove(manifest);
        if (manifestJSON) publish(*manifestJSON);
        const FlowPromptRequest request = makeRequest();
        Outcomes outcomes;
        client(loopback.port()).submit(request, outcomes.completion());
        runExchanges();
        EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{answerTo(request.id)});
    }

    // One frame per connection: the body's length in 4 big-endian bytes, then the envelope.
    const auto frames = loopback.requestFrames();
    // One frame for each of the three manifests above: a repeated delivery or a second connection
    // with data would raise the number.
    ASSERT_EQ(frames.size(), 3u);
    const std::string body = frames.back().substr(4);
    EXPECT_EQ(frames.back().substr(0, 4), frame(body).substr(0, 4));
    EXPECT_EQ(body.front(), '{');
    EXPECT_NO_THROW(decodeJson<CorvaGatePromptBridgeRequestEnvelope>(body));
}

TEST_F(CorvaGatePromptAgentClientTest, WithoutEndpointOrFallbackFailsAtOnce) {
    // An empty host counts as no host, and a host without a port is no fallback either.
    for (const auto& [host, port] : std::vector<std::pair<std::optional<std::string>, std::optional<std::uint16_t>>>{
             {std::nullopt, std::nullopt}, {"", 27839}, {"127.0.0.1", std::nullopt}}) {
        // Built directly and not through client(), which would drop the host from the row that has
        // no port.
        const CorvaGatePromptAgentClient noFallback(fileManager, home, host, port, services);
        Outcomes outcomes;
        noFallback.submit(makeRequest(), outcomes.completion());
        EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{Error::missingEndpoint()});  // before the return
        // Stored before the wait starts, so even a wait of 0 sees it.
        EXPECT_EQ(noFallback.submitSync(makeRequest(), 0), CorvaGatePromptResult{Error::missingEndpoint()});
    }
    // Failing at once must also leave nothing scheduled on the queue for later.
    EXPECT_EQ(executor.pendingCount(), 0u);
}

// ---- Loopback TCP -----------------------------------------------------------------------------

TEST_F(CorvaGatePromptAgentClientTest, LoopbackRepliesMapToOutcomes) {
    const Uuid stranger = Uuid::random();
    const std::string notJSON = "not json";
    struct Case {
        const char* name;
        std::function<std::string(const Uuid&)> reply;
        std::function<CorvaGatePromptResult(const Uuid&)> expected;
    };
    // The truncated body row sends 20 bytes, the 4 of the header and 16 of the body, then closes.
    // The oversized row sends a header only: 0x00400001 is 4194305, and the client must refuse on
    // that number without waiting for a body.
    const std::vector<Case> cases = {
        {"answer", [](const Uuid& id) { return frame(answered(id)); }, [](const Uuid& id) { return answerTo(id); }},
        {"peer closes after 2 bytes", [](const Uuid&) { return std::string("\0\0", 2); },
         [](const Uuid&) {
             return Error::transportFailure(
                 "The CorvaGate prompt loopback connection closed before the full payload arrived.");
         }},
        {"body shorter than announced", [](const Uuid& id) { return frame(answered(id)).substr(0, 20); },
         [](const Uuid&) {
             return Error::transportFailure(
                 "The CorvaGate prompt loopback connection closed before the full payload arrived.");
         }},
        {"zero-length frame", [](const Uuid&) { return frame(""); },
         [](const Uuid&) { return Error::transportFailure(decoderText("")); }},
        {"frame over 4 MiB", [](const Uuid&) { return std::string("\x00\x40\x00\x01", 4); },
         [](const Uuid&) {
             return Error::transportFailure(
                 "The CorvaGate prompt loopback response of 4194305 bytes is larger than the limit of 4194304 bytes.");
         }},
        {"undecodable body", [&](const Uuid&) { return frame(notJSON); },
         [&](const Uuid&) { return Error::transportFailure(decoderText(notJSON)); }},
        {"answer to another prompt", [&](const Uuid&) { return frame(answered(stranger)); },
         [&](const Uuid& id) { return Error::transportFailure(otherPromptText(stranger, id)); }},
        {"error message beside a response",
         [](const Uuid& id) { return frame(encodeJsonCompact(envelope(id, answerTo(id), Text("No.")))); },
         [](const Uuid&) { return Error::remoteFailure("No."); }},
        {"neither response nor error",
         [](const Uuid& id) { return frame(encodeJsonCompact(envelope(id, std::nullopt))); },
         [](const Uuid&) { return Error::missingResponse(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoopbackAgent loopback(network, [&](const std::string& body) -> std::optional<std::string> {
            return c.reply(decodeJson<CorvaGatePromptBridgeRequestEnvelope>(body).request.id);
        });
        const FlowPromptRequest request = makeRequest();
        Outcomes outcomes;
        // Calls the transport directly on a client without a fallback, so the result is this
        // exchange's own and no manifest is consulted.
        client().submitUsingLoopbackTCP(request, "127.0.0.1", loopback.port(), 30, outcomes.completion());
        runExchanges();
        EXPECT_EQ(outcomes.only(), c.expected(request.id));
    }
}

TEST_F(CorvaGatePromptAgentClientTest, LoopbackConnectsOnlyToADottedIPv4Listener) {
    const std::uint16_t closedPort = 1;  // nothing listens there on the fake network
    // Names and IPv6 addresses are turned down as endpoint data before any connection is tried,
    // "localhost" included. Only the last row gets as far as the network.
    const std::vector<std::pair<std::string, CorvaGatePromptResult>> cases = {
        {"localhost", Error::invalidEndpointData()},
        {"::1", Error::invalidEndpointData()},
        {" ", Error::invalidEndpointData()},
        {"127.0.0.1",
         Error::transportFailure("Failed to connect to the CorvaGate prompt loopback listener: Connection refused")},
    };
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host);
        Outcomes outcomes;
        client().submitUsingLoopbackTCP(makeRequest(), host, closedPort, 30, outcomes.completion());
        runExchanges();
        EXPECT_EQ(outcomes.only(), expected);
    }
}

// One deadline covers the whole exchange: a peer that trickles its answer cannot stretch it.
TEST_F(CorvaGatePromptAgentClientTest, LoopbackExchangeEndsAtItsDeadlineHoweverThePeerTrickles) {
    // The second half is the Linux message for EAGAIN, the error a blocking socket read reports
    // when its receive timeout expires.
    const std::string readTimedOut =
        "Failed to read the CorvaGate prompt loopback response: Resource temporarily unavailable";
    struct Case {
        const char* name;
        double timeout;
        std::optional<platform::Duration> byteInterval;  // none: silent
    };
    // In the second row the first byte arrives after 1.5 s. A limit of 2 s on each read would
    // start afresh with that byte and then with each later one; a limit on the whole exchange ends
    // at 2 s regardless.
    const std::vector<Case> cases = {
        {"silent", 0.2, std::nullopt},
        {"a byte every 1.5 s against 2 s", 2, std::chrono::milliseconds(1500)},
        {"a byte every 50 ms against 100 ms", 0.1, std::chrono::milliseconds(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::RepeatingTimer> tricklers;
        FakeLoopbackAgent slow(network, [&](const std::string& body) -> std::optional<std::string> {
            if (!c.byteInterval) return std::nullopt;
            const auto request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(body).request;
            // The newest connection is the one whose request is being handled. `slow` can be used
            // inside its own handler because that runs only once a client has connected, after
            // construction.
            auto peer = slow.peers().back();
            auto reply = std::make_shared<std::string>(frame(answered(request.id)));
            // The timer's function shares ownership of the peer and the remaining bytes, as it
            // keeps running long after this reply handler has returned.
            tricklers.push_back(executor.scheduleRepeating(*c.byteInterval, *c.byteInterval, [peer, reply] {
                if (reply->empty()) return;
                peer->send(reply->substr(0, 1));
                reply->erase(0, 1);
            }));
            return std::nullopt;
        });
        Outcomes outcomes;
        const auto start = manualClock.monotonicNow();
        client().submitUsingLoopbackTCP(makeRequest(), "127.0.0.1", slow.port(), c.timeout, outcomes.completion());
        // The exchange, including its wait, finishes inside this worker job, so runExchanges is
        // not needed. Afterwards the clock must have moved by exactly the timeout, and the client
        // must have closed its end.
        workers.runPending();
        EXPECT_EQ(manualClock.monotonicNow() - start, secondsOf(c.timeout));
        EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{Error::transportFailure(readTimedOut)});
        ASSERT_EQ(slow.peers().size(), 1u);
        EXPECT_TRUE(slow.peers().front()->isClosed());
        tricklers.clear();
    }
}

TEST_F(CorvaGatePromptAgentClientTest, LoopbackListenerMustBelongToTheConsoleUserOrRoot) {
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    services.socketOwner = &fakeSocketOwner;
    // With a user at the console, the accepted owners are that user and root.
    consoleUser.setUserID(501);
    // One request serves all rows because the expected answers in the table already contain its
    // id.
    const FlowPromptRequest request = makeRequest();
    struct Case {
        std::optional<uid_t> owner;
        CorvaGatePromptResult expected;
    };
    const std::vector<Case> cases = {
        {0, answerTo(request.id)},
        {501, answerTo(request.id)},
        {4242, Error::transportFailure(
                   "The CorvaGate prompt loopback listener belongs to user 4242, neither the console user nor root.")},
        {std::nullopt, Error::transportFailure("Failed to find the owner of the CorvaGate prompt loopback listener.")},
    };
    for (const auto& [owner, expected] : cases) {
        SCOPED_TRACE(owner ? std::to_string(*owner) : "unknown");
        // An owner of nullopt replaces the fixture's default with a listener whose owner cannot be
        // found. That must be refused just like a foreign owner.
        fakeSocketOwner.setListener(platform::InetSocketAddress::ipv4({127, 0, 0, 1}, loopback.port()),
                                    owner ? std::optional<platform::SocketIdentity>({*owner, 1}) : std::nullopt);
        const auto framesBefore = loopback.requestFrames().size();
        Outcomes outcomes;
        client(loopback.port()).submit(request, outcomes.completion());
        runExchanges();
        EXPECT_EQ(outcomes.only(), expected);
        // A refused listener never sees the prompt.
        EXPECT_EQ(loopback.requestFrames().size(), framesBefore + (std::holds_alternative<Error>(expected) ? 0 : 1));
    }
}

// ---- Named service ----------------------------------------------------------------------------

TEST_F(CorvaGatePromptAgentClientTest, WithoutANamedServiceTheServiceManifestFallsBackToLoopback) {
    // Uses the platform's own connector in place of the fake; on Linux it yields no usable proxy.
    services.serviceConnector = &platform::LinuxNamedServiceConnector::shared();
    // A manifest that is a bare JSON string is read as the name of a service.
    publish("\"group.com.tovrel.CorvaGate.shared.CorvaGatePromptAgent\"");

    Outcomes alone;
    client().submit(makeRequest(), alone.completion());
    EXPECT_EQ(alone.only(), CorvaGatePromptResult{Error::transportFailure(proxyFailed)});  // before the return

    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    const FlowPromptRequest request = makeRequest();
    Outcomes withFallback;
    client(loopback.port()).submit(request, withFallback.completion());
    runExchanges();
    EXPECT_EQ(withFallback.only(), CorvaGatePromptResult{answerTo(request.id)});
}

TEST_F(CorvaGatePromptAgentClientTest, ServiceRepliesMapToOutcomes) {
    const std::string serviceName = "group.com.tovrel.CorvaGate.shared.CorvaGatePromptAgent";
    publish("{}");  // a service manifest with the default name
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    const Uuid stranger = Uuid::random();
    using Reply = CorvaGatePromptAgentXPCProtocol::SubmitReply;
    using platform::FakeNamedServiceConnection;
    struct Case {
        const char* name;
        // Receives the connection besides the reply, so that a row can break the connection
        // instead of answering.
        std::function<void(const Uuid&, const Reply&, FakeNamedServiceConnection&)> act;
        std::function<CorvaGatePromptResult(const Uuid&)> expected;
    };
    // The service answers with a bare response where the other transports use an envelope, so an
    // envelope counts as undecodable here. Only a broken connection leads to the loopback
    // fallback; a reply, even a useless one, is final.
    const std::vector<Case> cases = {
        {"bare response",
         [](const Uuid& id, const Reply& reply, auto&) {
             reply(bytesOf(encodeJsonCompact(answerTo(id))), std::nullopt);
         },
         [](const Uuid& id) { return answerTo(id); }},
        {"error text beside bytes",
         [](const Uuid& id, const Reply& reply, auto&) { reply(bytesOf(encodeJsonCompact(answerTo(id))), "Busy."); },
         [](const Uuid&) { return Error::remoteFailure("Busy."); }},
        {"an envelope instead of a bare response",
         [](const Uuid& id, const Reply& reply, auto&) { reply(bytesOf(answered(id)), std::nullopt); },
         [](const Uuid&) { return Error::invalidResponseDecoding(); }},
        {"empty reply", [](const Uuid&, const Reply& reply, auto&) { reply(std::nullopt, std::nullopt); },
         [](const Uuid&) { return Error::missingResponse(); }},
        {"response to another prompt",
         [&](const Uuid&, const Reply& reply, auto&) {
             reply(bytesOf(encodeJsonCompact(answerTo(stranger))), std::nullopt);
         },
         [&](const Uuid& id) { return Error::transportFailure(otherPromptText(stranger, id)); }},
        // A broken connection is a transport failure: the loopback fallback answers instead.
        {"connection breaks",
         [](const Uuid&, const Reply&, FakeNamedServiceConnection& connection) {
             connection.failWithError("The connection to service named x was invalidated.");
         },
         [](const Uuid& id) { return answerTo(id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = std::make_shared<FakePromptService>([&](const Bytes& data, const Reply& reply) {
            // The request travels bare too: the bytes decode as a FlowPromptRequest with no
            // envelope around it.
            const auto id = decodeJson<FlowPromptRequest>(std::string(data.begin(), data.end())).id;
            // The connection opened last belongs to the submission now being handled.
            c.act(id, reply, *connector.connections().back());
        });
        connector.setRemoteObject(serviceName, service);
        const FlowPromptRequest request = makeRequest();
        Outcomes outcomes;
        client(loopback.port()).submit(request, outcomes.completion());
        runExchanges();
        EXPECT_EQ(outcomes.only(), c.expected(request.id));
        ASSERT_EQ(service->received.size(), 1u);
        EXPECT_EQ(decodeJson<FlowPromptRequest>(std::string(service->received[0].begin(), service->received[0].end())),
                  request);
        const auto connection = connector.connections().back();
        EXPECT_EQ(connection->serviceName(), serviceName);
        EXPECT_TRUE(connection->isResumed());
        // The connection must be invalidated whatever the outcome was, including the row in which
        // it broke.
        EXPECT_TRUE(connection->isInvalidated());
    }
    EXPECT_EQ(loopback.connectionCount(), 1u);  // only the broken connection fell back
}

TEST_F(CorvaGatePromptAgentClientTest, ServiceTransportRefusesWhatItCannotUse) {
    // A valid remote object that does not implement the prompt protocol: connecting succeeds, but
    // the object cannot be used as a prompt service.
    class NotThePromptProtocol final : public platform::RemoteObject {};
    connector.setRemoteObject("odd.service", std::make_shared<NotThePromptProtocol>());

    Outcomes nonConforming;
    client().submitUsingMachService(makeRequest(), CorvaGatePromptListenerRecord::machServiceRecord("odd.service"),
                                    nonConforming.completion());
    EXPECT_EQ(nonConforming.only(), CorvaGatePromptResult{Error::transportFailure(proxyFailed)});
    // A refusal after the connection was opened still has to invalidate it.
    EXPECT_TRUE(connector.connections().back()->isInvalidated());

    Outcomes unnamed;
    client().submitUsingMachService(makeRequest(), CorvaGatePromptListenerRecord::machServiceRecord(""),
                                    unnamed.completion());
    EXPECT_EQ(unnamed.only(), CorvaGatePromptResult{Error::invalidEndpointData()});
    EXPECT_EQ(connector.connections().size(), 1u);  // no connection for a record without a name
}

// ---- Blocking submission and exactly-once delivery --------------------------------------------

TEST_F(CorvaGatePromptAgentClientTest, SubmitSyncReturnsTheOutcomeOrItsOwnTimeout) {
    // The runner, clock and socket owner are exchanged together: real sockets cannot be paired
    // with a clock that moves only when a test moves it, or with an invented listener owner.
    RealExchanges real;
    services.runner = &real.runner;
    services.clock = &platform::SystemClock::shared();
    services.socketOwner = &platform::SockDiagSocketOwner::shared();
    RealLoopbackAgent agent(RealLoopbackAgent::answering());
    const FlowPromptRequest request = makeRequest();
    EXPECT_EQ(client(agent.port()).submitSync(request, 15), CorvaGatePromptResult{answerTo(request.id)});

    // With a silent agent the caller's wait and the exchange's own deadline end together, whichever
    // the scheduler lets come first; either way the socket is closed, not left open.
    RealLoopbackAgent silent([](const std::string&) { return std::nullopt; });
    const auto result = client(silent.port()).submitSync(makeRequest(), 1);
    EXPECT_TRUE(result == CorvaGatePromptResult{Error::transportFailure(timedOut)} ||
                result ==
                    CorvaGatePromptResult{Error::transportFailure(
                        "Failed to read the CorvaGate prompt loopback response: Resource temporarily unavailable")});
    // The agent counts only closes that come from the client, so this shows that the timed-out
    // exchange released its socket before the agent was destroyed.
    EXPECT_TRUE(silent.waitForClientCloses(1));
    EXPECT_TRUE(real.waitForNoExchanges());
}

// A caller that gives up cancels its exchange: one that has not started yet never connects.
TEST_F(CorvaGatePromptAgentClientTest, SubmitSyncThatGivesUpBeforeItsExchangeStartsSendsNothing) {
    FakeLoopbackAgent agent(network, FakeLoopbackAgent::answering());
    const auto start = manualClock.monotonicNow();
    // The manual workers do not run while the caller waits: the wait ends at its deadline.
    EXPECT_EQ(client(agent.port()).submitSync(makeRequest(), 0.5),
              CorvaGatePromptResult{Error::transportFailure(timedOut)});
    EXPECT_EQ(manualClock.monotonicNow() - start, std::chrono::milliseconds(500));
    // The abandoned job is still waiting for a worker. Running it now shows that it notices the
    // cancellation before it connects.
    runExchanges();
    EXPECT_EQ(agent.connectionCount(), 0u);
    EXPECT_EQ(runner.exchangesInFlight(), 0u);
}

TEST_F(CorvaGatePromptAgentClientTest, SubmitSyncTimeOutEndsAFileBridgeExchangeAndItsFiles) {
    publishFileBridge();
    const auto start = manualClock.monotonicNow();
    const FlowPromptRequest late = makeRequest();
    // The manual queue does not run while the caller waits: the wait ends at its deadline.
    EXPECT_EQ(client().submitSync(late, 15), CorvaGatePromptResult{Error::transportFailure(timedOut)});
    EXPECT_EQ(manualClock.monotonicNow() - start, std::chrono::seconds(15));
    // Lets the queue run whatever the cancelled exchange left behind; only after that can the
    // files and the in-flight count be judged.
    runExchanges();
    EXPECT_FALSE(fs::exists(requestFile(late)));
    EXPECT_FALSE(fs::exists(responseFile(late)));
    EXPECT_EQ(runner.exchangesInFlight(), 0u);
}

TEST_F(CorvaGatePromptAgentClientTest, ExchangesBeyondTheCapFailAtOnce) {
    // The last argument limits the exchanges in flight, here to 2.
    CorvaGatePromptExchangeRunner capped(executor, manualClock, workers, sockets, 2);
    services.runner = &capped;
    FakeLoopbackAgent silent(network, [](const std::string&) { return std::nullopt; });
    Outcomes pending;
    // One exchange gets to loopback as a fallback and the other directly; both count against the
    // same limit.
    client(silent.port()).submit(makeRequest(), pending.completion());
    client().submitUsingLoopbackTCP(makeRequest(), "127.0.0.1", silent.port(), 30, pending.completion());
    Outcomes refused;
    client(silent.port()).submit(makeRequest(), refused.completion());
    EXPECT_EQ(refused.only(), CorvaGatePromptResult{Error::transportFailure(
                                  "Too many CorvaGate prompt exchanges are in flight.")});  // before the return
    // The silent agent lets both exchanges run to their deadlines, which frees their places.
    runExchanges();
    EXPECT_EQ(pending.count(), 2u);
    EXPECT_EQ(capped.exchangesInFlight(), 0u);
    Outcomes again;
    client(silent.port()).submit(makeRequest(), again.completion());
    EXPECT_EQ(again.count(), 0u);  // room again
    // The third exchange has to end before `again` and `capped` go out of scope, since its
    // completion and its queued work refer to them.
    runExchanges();
}

TEST_F(CorvaGatePromptAgentClientTest, CompletesExactlyOnceWhenReplyAndErrorRace) {
    publish("\"racing.service\"");
    FakeLoopbackAgent loopback(network, FakeLoopbackAgent::answering());
    auto service = std::make_shared<FakePromptService>(
        [&](const Bytes& data, const CorvaGatePromptAgentXPCProtocol::SubmitReply& reply) {
            const auto id = decodeJson<FlowPromptRequest>(std::string(data.begin(), data.end())).id;
            auto connection = connector.connections().back();
            // Both threads spin on this flag, so the reply and the error start as close together
            // as possible. They are joined before the behaviour returns, which keeps the captured
            // id, reply and flag valid.
            std::atomic<bool> go{false};
            std::thread replying([&] {
                while (!go) {
                }
                reply(bytesOf(encodeJsonCompact(answerTo(id))), std::nullopt);
            });
            std::thread breaking([&] {
                while (!go) {
                }
                connection->failWithError("interrupted");
            });
            go = true;
            replying.join();
            breaking.join();
        });
    connector.setRemoteObject("racing.service", service);

    // Repeated because either side can win a round. The result is the same both ways, from the
    // service or from the loopback fallback, so the count is what exposes a double or lost
    // completion.
    for (int round = 0; round < 100; ++round) {
        const FlowPromptRequest request = makeRequest();
        Outcomes outcomes;
        client(loopback.port()).submit(request, outcomes.completion());
        runExchanges();  // a fallback, when the error won, runs here
        ASSERT_EQ(outcomes.count(), 1u);
        EXPECT_EQ(outcomes.only(), CorvaGatePromptResult{answerTo(request.id)});
    }
}

TEST_F(CorvaGatePromptAgentClientTest, ConcurrentSubmissionsEachGetTheirOwnAnswerOnce) {
    RealExchanges real;
    RealLoopbackAgent loopback(RealLoopbackAgent::answering());
    services.runner = &real.runner;
    services.clock = &platform::SystemClock::shared();
    services.socketOwner = &platform::SockDiagSocketOwner::shared();
    // A single client is shared by all the calling threads.
    const auto loopbackClient = client(loopback.port());

    constexpr std::size_t submissions = 24;
    // Both vectors have their full size before the first thread starts. Completions and threads
    // hold on to the elements, so the vectors must not grow and move them.
    std::vector<FlowPromptRequest> asked(submissions);
    std::vector<Outcomes> outcomes(submissions);
    std::vector<std::thread> callers;
    for (std::size_t index = 0; index < submissions; ++index) {
        asked[index] = makeRequest();
        callers.emplace_back([&, index] {
            // Blocking and asynchronous submissions alternate. A blocking result is passed through
            // a completion as well, so both kinds can be checked in the same way below.
            if (index % 2 == 0) {
                outcomes[index].completion()(loopbackClient.submitSync(asked[index], 60));
            } else {
                loopbackClient.submit(asked[index], outcomes[index].completion());
            }
        });
    }
    for (auto& caller : callers) caller.join();
    for (std::size_t index = 0; index < submissions; ++index) {
        // Joining the callers only shows that the asynchronous requests were submitted, so their
        // answers still have to be awaited.
        ASSERT_TRUE(outcomes[index].waitForCount(1));
        EXPECT_EQ(outcomes[index].only(), CorvaGatePromptResult{answerTo(asked[index].id)});
    }
}

// File-bridge exchanges share the queue; loopback exchanges wait for one of a bounded number of
// workers.
TEST_F(CorvaGatePromptAgentClientTest, ExchangesInFlightUseABoundedNumberOfThreads) {
    Outcomes outcomes;  // outlives the exchanges, which the agent's end may still complete
    // At most 4 worker threads. The agent is declared after this and so destroyed first, which
    // releases the connection it is holding before the workers are stopped.
    RealExchanges real({4});
    RealLoopbackAgent silent([](const std::string&) { return std::nullopt; });
    services.runner = &real.runner;
    services.clock = &platform::SystemClock::shared();
    services.socketOwner = &platform::SockDiagSocketOwner::shared();
    publishFileBridge();  // no agent reads it: each of these polls until its deadline
    // Counted after the agent has started its thread, so only threads added by the exchanges show
    // up in the difference.
    const std::size_t before = threadCount();
    for (int index = 0; index < 100; ++index) {
        client().submit(makeRequest(), outcomes.completion());
        client().submitUsingLoopbackTCP(makeRequest(), "127.0.0.1", silent.port(), 600, outcomes.completion());
    }
    // Waits until the submissions queued so far have been processed, so the counts below are taken
    // with all of them registered.
    real.queue.sync([] {});
    // 100 file exchanges and 100 loopback exchanges. The first kind needs no thread of its own; of
    // the second, 4 hold a worker and the other 96 wait their turn.
    EXPECT_EQ(real.runner.exchangesInFlight(), 200u);
    EXPECT_LE(threadCount(), before + 4);
    EXPECT_EQ(real.workers.threadCount(), 4u);
    EXPECT_EQ(outcomes.count(), 0u);
}

TEST_F(CorvaGatePromptAgentClientTest, RealLoopbackRefusalsAndListenerOwners) {
    RealExchanges real;
    services.runner = &real.runner;
    services.clock = &platform::SystemClock::shared();
    services.socketOwner = &platform::SockDiagSocketOwner::shared();
    ClosedPort closed;
    Outcomes refused;
    client().submitUsingLoopbackTCP(makeRequest(), "127.0.0.1", closed.port(), 30, refused.completion());
    ASSERT_TRUE(refused.waitForCount(1));
    EXPECT_EQ(refused.only(), CorvaGatePromptResult{Error::transportFailure(
                                  "Failed to connect to the CorvaGate prompt loopback listener: Connection refused")});

    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener as another user";
    }
    // A listener of another user (nobody) at the preferred port never sees the prompt.
    int ready[2];
    // The pipe carries the port from the child to the parent, which cannot know it before the
    // child has bound its socket.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // After fork only the calling thread exists in the child, while other threads may have held
    // locks at that moment. The child therefore keeps to plain system calls and leaves through
    // _exit, which skips destructors and GoogleTest's own reporting.
    if (child == 0) {
        ::close(ready[0]);
        // The group is changed first, because a process that has given up root may no longer
        // change its group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(2);
        }
        const std::uint16_t port = ntohs(address.sin_port);
        // The exit codes tell the failures apart: 1 for dropping privileges, 2 for the listener, 3
        // for the pipe, and 4 when the client sent data.
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(3);
        const int connection = ::accept(listener, nullptr, nullptr);
        char byte;
        // Reports whether the client sent anything before it closed.
        const bool sentSomething = connection >= 0 && ::recv(connection, &byte, 1, 0) > 0;
        ::_exit(sentSomething ? 4 : 0);
    }
    ::close(ready[1]);
    std::uint16_t port = 0;
    // Blocks until the child is listening. As the parent has closed its copy of the write end, a
    // child that exits early makes read return 0 and the assertion fail, instead of leaving the
    // test stuck.
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    Outcomes foreign;
    client(port).submit(makeRequest(), foreign.completion());
    ASSERT_TRUE(foreign.waitForCount(1));
    EXPECT_EQ(foreign.only(), CorvaGatePromptResult{Error::transportFailure(
                                  "The CorvaGate prompt loopback listener belongs to user 65534, neither the console "
                                  "user nor root.")});
    // The child blocks in accept and then in recv, so it exits only after the client has connected
    // and then sent something or closed.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Socket helpers ---------------------------------------------------------------------------

TEST(CorvaGatePromptAgentClient, SocketErrorTextsCarryTheSystemMessage) {
    // The helper takes the error from errno, so it is set directly before the call, with nothing
    // in between that could change it.
    errno = ECONNREFUSED;
    EXPECT_EQ(CorvaGatePromptAgentClient::posixSocketErrorDescription("Failed to connect"),
              "Failed to connect: Connection refused");
    // A number without a system message: the text then gives the bare number in place of a
    // description.
    errno = 9999;
    EXPECT_EQ(CorvaGatePromptAgentClient::posixSocketErrorDescription("Failed to connect"),
              "Failed to connect. errno=9999");
    // No read at all for a count of 0, even on a descriptor that is no socket.
    EXPECT_TRUE(CorvaGatePromptAgentClient::readExactLoopbackBytes(0, -1).empty());
}

}  // namespace
}  // namespace corvagate
