// One prompt's loopback round trip through CorvaGatePromptAgentClient (submitSync, no manifest,
// the preferred loopback listener) against a trivial agent in the same process, beside a raw
// connect-send-receive-close of the same frames to the same agent in the same run; median and p99,
// with the machine's sockets as they are and with 10,000 more TCP sockets open. Then 1,000
// background prompts to an agent that never answers, and the threads the process has meanwhile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.hpp"
#include "RawLoopbackRoundTrip.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "platform/base/Executor.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Samples kept per measurement. With 2,000 of them, about 20 lie above the p99, so a much smaller
// number would leave that figure resting on a few outliers.
constexpr int roundTrips = 2000;

// Each call draws a new id, so no two prompts sent through the client share one; the remaining
// fields are fixed.
FlowPromptRequest makeRequest() {
    FlowPromptRequest request;
    request.id = Uuid::random();
    request.context.flow.hostText = Text("api.example.test");
    request.context.flow.port = 443;
    request.context.flow.timestamp = Timestamp{std::chrono::seconds{1767225600}};
    return request;
}

// Echoes the request's id in both the envelope and the response. Decoding and encoding happen
// within the round trip, and do so for the client's and the raw exchange alike.
std::string answerFrame(const std::string& requestBody) {
    const auto request = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(requestBody).request;
    FlowPromptResponse response;
    response.promptID = request.id;
    response.action = RuleAction::allow;
    response.scope = RuleScope::session;
    const CorvaGatePromptBridgeResponseEnvelope envelope{request.id, response, std::nullopt,
                                                         Timestamp{std::chrono::seconds{1767225601}}};
    return encodeLoopbackFrame(encodeJsonCompact(envelope));
}

// The agent's side on a queue of its own: one frame in, one frame out (or none when silent), close.
class TrivialAgent {
public:
    // Port 0 lets the system pick a free port, which port() reports afterwards. Because sync waits
    // for the task, the listener exists and the first accept is pending before the constructor
    // returns.
    explicit TrivialAgent(bool silent) : silent_(silent) {
        queue_.sync([this] {
            std::error_code error;
            listener_ = network_.listen(platform::InetSocketAddress::ipv4({127, 0, 0, 1}, 0), error);
            if (error) throw std::system_error(error);
            acceptNext();
        });
    }
    // Closes on the queue, so that this does not run in the middle of another task there that uses
    // the listener or held_. held_ has entries only in a silent agent.
    ~TrivialAgent() {
        queue_.sync([this] {
            listener_->close();
            for (auto& connection : held_) connection->close();
            held_.clear();
        });
    }
    // Reads listener_ outside the queue, which works because it is assigned once, in the
    // constructor, before a caller can get here.
    std::uint16_t port() const { return listener_->localAddress().port; }

private:
    // State of one connection. No container lists the sessions: the pending read or write callback
    // holds the shared pointer, and the session goes away with the last callback.
    struct Session {
        std::shared_ptr<platform::LoopbackConnection> connection;
        LoopbackFrameDecoder decoder;
    };

    void acceptNext() {
        listener_->accept([this](std::error_code error, std::shared_ptr<platform::LoopbackConnection> connection) {
            if (error) return;
            // Asks for the next connection before reading from this one, so a slow or silent peer
            // does not hold up others. An error above ends the chain, and no further connection is
            // accepted.
            acceptNext();
            auto session = std::make_shared<Session>();
            session->connection = std::move(connection);
            // Once the frame is complete, a silent agent starts no further read and the session is
            // released. This reference keeps the connection object alive, so the peer goes on
            // waiting.
            if (silent_) held_.push_back(session->connection);
            readFrom(session);
        });
    }

    void readFrom(const std::shared_ptr<Session>& session) {
        // A frame may arrive in several pieces; the decoder keeps what it has been fed, and
        // reading goes on until it leaves the incomplete state. An error or an empty read ends the
        // session without an answer.
        session->connection->readSome(64 * 1024, [this, session](std::error_code error, std::string bytes) {
            if (error || bytes.empty()) return;
            session->decoder.feed(bytes);
            if (session->decoder.state() == LoopbackFrameDecoder::State::incomplete) {
                readFrom(session);
                return;
            }
            // Reached with a complete frame or one the decoder rejected; a rejected one gets no
            // reply.
            if (silent_ || session->decoder.state() != LoopbackFrameDecoder::State::complete) return;
            // The callback's copy of the session keeps the connection alive until the write has
            // finished, and then closes it whether or not the write succeeded.
            session->connection->writeAll(answerFrame(session->decoder.takePayload()),
                                          [session](std::error_code) { session->connection->close(); });
        });
    }

    bool silent_;
    // Declared before network_, which is constructed from it and, by reverse order of destruction,
    // is destroyed before it.
    platform::AsioSerialQueue queue_{"trivial agent"};
    platform::AsioLoopbackNetwork network_{queue_};
    std::shared_ptr<platform::LoopbackListener> listener_;
    std::vector<std::shared_ptr<platform::LoopbackConnection>> held_;
};

// Calls the function 2,100 times, drops the first 100 timings and summarizes the other 2,000, in
// microseconds. One false result ends the whole process with status 1, so the figures contain
// successful trips only.
template <class Function>
bench::Figures measure(Function&& function) {
    std::vector<double> samples;
    samples.reserve(roundTrips);
    for (int index = 0; index < roundTrips + 100; ++index) {
        const auto start = Clock::now();
        if (!function()) {
            std::fprintf(stderr, "round trip failed\n");
            std::exit(1);
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (index >= 100) samples.push_back(elapsed);  // the first ones warm up
    }
    return bench::figuresOf(std::move(samples));
}

// The kernel's tables have one line per socket after a header, so 12 line ends mean 11 sockets.
// They cover other processes' sockets too, and a table that cannot be opened adds nothing.
std::size_t tcpSocketCount() {
    std::size_t lines = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (FILE* file = std::fopen(table, "r")) {
            for (int c; (c = std::fgetc(file)) != EOF;) lines += c == '\n';
            std::fclose(file);
            --lines;  // the header
        }
    }
    return lines;
}

// Pairs of connected loopback sockets, held open.
class OtherSockets {
public:
    // Both ends of each pair belong to this process, so count is also about the number of
    // descriptors needed. The listener comes on top of it and is opened even for a count of 0.
    explicit OtherSockets(std::size_t count) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in address is still 0, so bind picks a free one; getsockname then writes it
        // back into address, which the connects below use as their target.
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4096);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Each pass adds two sockets: 10,000 gives 5,000 passes, and an odd count is rounded down.
        // Writing index + 1 < count avoids count - 1, which would wrap around for 0.
        for (std::size_t index = 0; index + 1 < count; index += 2) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
            descriptors_.push_back(client);
            // One thread can do both ends because the kernel completes the handshake through the
            // listen backlog, so connect returns before accept4 is called.
            descriptors_.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        descriptors_.push_back(listener);
    }
    ~OtherSockets() {
        for (const int descriptor : descriptors_) ::close(descriptor);
    }

private:
    std::vector<int> descriptors_;
};

// The directory has one entry per thread, the calling one included.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

int run() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // 10,000 sockets and later 1,000 open prompts exceed the usual soft limit of 1,024
    // descriptors. The hard limit still caps the value.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    platform::TemporaryDirectory home("prompt-bench");  // no manifest: the loopback listener is used
    TrivialAgent agent(false);
    const CorvaGatePromptAgentClient client({}, home.path(), "127.0.0.1", agent.port());
    // Encoded once, outside the timing, whereas the client's measurement makes and encodes a new
    // request for each trip. That work is part of the ratio.
    const std::string rawFrame = encodeLoopbackFrame(
        encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{makeRequest(), Timestamp{std::chrono::seconds{0}}}));

    std::printf(
        "| TCP sockets on the machine | client median µs | client p99 µs | raw median µs | raw p99 µs | ratio of "
        "medians | listener owner lookup median µs |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::size_t extra : {std::size_t{0}, std::size_t{10'000}}) {
        OtherSockets others(extra);
        // Counted after the extra sockets are open, so the row shows how many really exist, not
        // how many were asked for.
        const std::size_t sockets = tcpSocketCount();
        const bench::Figures viaClient =
            measure([&] { return std::holds_alternative<FlowPromptResponse>(client.submitSync(makeRequest(), 15)); });
        const bench::Figures raw = measure([&] { return rawRoundTrip(agent.port(), rawFrame); });
        const auto listening = platform::InetSocketAddress::ipv4({127, 0, 0, 1}, agent.port());
        // Times the owner lookup by itself, against the port the agent listens on, so its share of
        // the client's median can be read from the same row.
        const bench::Figures lookup =
            measure([&] { return platform::SockDiagSocketOwner::shared().listenerAt(listening).has_value(); });
        std::printf("| %zu | %.1f | %.1f | %.1f | %.1f | %.1f× | %.1f |\n", sockets, viaClient.median, viaClient.p99,
                    raw.median, raw.p99, viaClient.median / raw.median, lookup.median);
    }

    TrivialAgent silent(true);
    const CorvaGatePromptAgentClient silentClient({}, home.path(), "127.0.0.1", silent.port());
    // Taken once the silent agent and its client exist, so that threads started for them are not
    // attributed to the prompts.
    const std::size_t threadsBefore = threadCount();
    for (int index = 0; index < 1000; ++index) silentClient.submit(makeRequest(), [](CorvaGatePromptResult) {});
    auto& runner = CorvaGatePromptExchangeRunner::shared();
    // Waits for an empty task queued behind the submissions, so the counts below are not read
    // before the executor has got that far.
    runner.executor().sync([] {});
    std::printf(
        "\n| background prompts to a silent agent | exchanges in flight | threads before | threads with them in flight "
        "|\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| 1000 | %zu | %zu | %zu |\n", runner.exchangesInFlight(), threadsBefore, threadCount());
    // _Exit does not flush stdio buffers, so without this the tables could be lost when the output
    // goes to a pipe or a file.
    std::fflush(stdout);
    // The exchanges would wait ten minutes for the silent agent.
    std::_Exit(0);
}

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }
