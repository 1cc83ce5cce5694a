/*
 * Provides loopback TCP in three forms: asynchronous connections and listeners on an Asio queue, a
 * blocking client socket with a deadline, and an in-memory network for tests. The Asio and
 * in-memory forms implement the same connection and listener interfaces, so code written against
 * those runs on either. A deadline works by closing the connection and remembering why, so that
 * the operations it ends report a time-out instead of a cancellation. The end of the stream is
 * reported as success with no bytes. In the in-memory network, a connection and the test's peer
 * share one Link, and handlers run as tasks on the executor.
 */
#include "platform/network/LoopbackSocket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace corvagate::platform {

namespace {

constexpr std::string_view handlerLabel = "loopback network";

// The Asio classes below call their users' handlers through here, so what a handler throws is
// dealt with under one label instead of passing into Asio's run loop.
template <class Function>
void deliver(Function&& function) {
    runReportingExceptions(handlerLabel, std::forward<Function>(function));
}

// An IPv4 address occupies the first 4 of the address bytes, an IPv6 one all of them. addressOf()
// is the way back.
asio::ip::tcp::endpoint endpointOf(const InetSocketAddress& address) {
    if (address.family == InetSocketAddress::Family::ipv4) {
        asio::ip::address_v4::bytes_type bytes{};
        std::copy_n(address.bytes.begin(), 4, bytes.begin());
        return {asio::ip::address_v4(bytes), address.port};
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), address.port};
}

InetSocketAddress addressOf(const asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v4()) {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        return InetSocketAddress::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, endpoint.port());
    }
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::array<std::uint8_t, 16> address{};
    std::copy(bytes.begin(), bytes.end(), address.begin());
    return InetSocketAddress::ipv6(address, endpoint.port());
}

// Asio opens sockets without close-on-exec; children the programs start must not inherit them.
void closeOnExec(int descriptor) {
    // The present flags are read first so that setting this one leaves the others as they were.
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

std::error_code timedOutError() { return std::make_error_code(std::errc::timed_out); }
std::error_code cancelledError() { return std::make_error_code(std::errc::operation_canceled); }

// The system's errors in std::system_category (Asio has a category of its own for them), and a
// cancellation as std::errc::operation_canceled.
std::error_code translatedError(const std::error_code& error) {
    if (error == asio::error::operation_aborted) return cancelledError();
    if (error.category() == asio::system_category()) return {error.value(), std::system_category()};
    return error;
}

// Reads errno, so it must be called before anything else that could change it.
std::error_code lastSystemError() { return {errno, std::system_category()}; }

// A connection over an Asio socket, used on the queue's thread. A read or write under way holds a
// shared pointer, so the object and its buffer last until the completion; the timer and the
// hang-up watch hold weak ones and do not keep an abandoned connection alive.
class AsioConnection final : public LoopbackConnection, public std::enable_shared_from_this<AsioConnection> {
public:
    explicit AsioConnection(asio::io_context& io) : io_(io), socket_(io), timer_(io) {}

    asio::ip::tcp::socket& socket() { return socket_; }

    // What a completed operation reports: a time-out rather than the cancellation it caused.
    std::error_code translated(const std::error_code& error) const {
        return timedOut_ ? timedOutError() : translatedError(error);
    }

    void readSome(std::size_t maximum, ReadHandler done) override {
        // The failure is posted rather than delivered here, so the handler does not run inside the
        // caller's own call.
        if (!socket_.is_open()) {
            postFailure(std::move(done));
            return;
        }
        // At least one byte is asked for: a read of zero would complete with nothing, which the
        // caller would take for the end of the stream.
        auto buffer = std::make_shared<std::string>(std::max<std::size_t>(maximum, 1), '\0');
        socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer, done = std::move(done)](
                                                           const std::error_code& error, std::size_t count) {
            // The end of the stream becomes success with an empty string, since count is 0 then.
            // On an error the buffer is emptied, so bytes come only with success.
            std::error_code result = error == asio::error::eof ? std::error_code{} : self->translated(error);
            buffer->resize(result ? 0 : count);
            deliver([&] { done(result, std::move(*buffer)); });
        });
    }

    void writeAll(std::string bytes, WriteHandler done) override {
        if (!socket_.is_open()) {
            // postFailure() takes a read handler; this wrapper drops the string it passes.
            postFailure([done = std::move(done)](std::error_code error, std::string) { done(error); });
            return;
        }
        // The bytes move into shared storage that the completion handler holds, because
        // async_write() may need several sends and refers to the buffer until the last one.
        auto data = std::make_shared<std::string>(std::move(bytes));
        asio::async_write(
            socket_, asio::buffer(*data),
            [self = shared_from_this(), data, done = std::move(done)](const std::error_code& error, std::size_t) {
                const std::error_code result = self->translated(error);
                deliver([&] { done(result); });
            });
    }

    void expireAt(MonotonicTime deadline) override {
        // Cancelling first makes the new deadline replace the old one. The deadline is for the
        // connection as a whole, not for one operation, and stays in force until changed or
        // closed.
        timer_.cancel();
        if (deadline == noDeadline) return;
        timer_.expires_at(deadline);
        timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
            if (error) return;  // replaced or cancelled
            if (auto self = weak.lock(); self && self->socket_.is_open()) {
                // Set before the close, because the close makes waiting reads and writes complete
                // as cancelled, and translated() uses this flag to report timed_out to them.
                self->timedOut_ = true;
                self->closeSocket();
            }
        });
    }

    void watchForHangUp(std::function<void()> hungUp) override {
        if (!socket_.is_open()) return;
        // Waits for readability without reading. The handler runs at most once, and not at all
        // when this side closes first.
        socket_.async_wait(asio::socket_base::wait_read,
                           [weak = weak_from_this(), hungUp = std::move(hungUp)](const std::error_code& error) mutable {
                               const auto self = weak.lock();
                               if (error || !self || !self->socket_.is_open()) return;  // closed here
                               // A peek takes nothing: the end of the stream, or a broken connection, is told from
                               // bytes the peer sent after all.
                               char byte = 0;
                               ssize_t count;
                               do {
                                   count = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                               } while (count < 0 && errno == EINTR);
                               // The peer sent data, so this is no hang-up; the watch ends here
                               // without a call, and the bytes stay for the next readSome().
                               if (count > 0) return;
                               // Readiness with nothing to read proves nothing, so the watch
                               // starts again with the same handler.
                               if (count < 0 && errno == EAGAIN) {  // EWOULDBLOCK is the same number here
                                   self->watchForHangUp(std::move(hungUp));
                                   return;
                               }
                               deliver([&] { hungUp(); });
                           });
    }

    void close() override {
        timer_.cancel();
        closeSocket();
    }

    bool isOpen() const override { return socket_.is_open(); }

    InetSocketAddress localAddress() const override {
        // The stored address counts only while the socket is open; after that the socket is asked,
        // fails, and an empty address is returned.
        if (local_ && socket_.is_open()) return *local_;
        std::error_code error;
        const auto endpoint = socket_.local_endpoint(error);
        return error ? InetSocketAddress{} : addressOf(endpoint);
    }

    InetSocketAddress remoteAddress() const override {
        if (remote_ && socket_.is_open()) return *remote_;
        std::error_code error;
        const auto endpoint = socket_.remote_endpoint(error);
        return error ? InetSocketAddress{} : addressOf(endpoint);
    }

    // Ends already known where the socket was made (each would otherwise cost a system call per
    // use); reported while the socket is open, as the socket's own would be.
    void knowEnds(std::optional<InetSocketAddress> local, std::optional<InetSocketAddress> remote) {
        local_ = local;
        remote_ = remote;
    }

private:
    void closeSocket() {
        // Errors are ignored because the socket may be unconnected or closed already, which makes
        // a second close harmless. Closing completes the operations still waiting on the socket as
        // cancelled.
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void postFailure(ReadHandler done) {
        // The error is chosen now, while it is known why the socket is closed.
        asio::post(io_, [error = timedOut_ ? timedOutError() : cancelledError(), done = std::move(done)] {
            deliver([&] { done(error, {}); });
        });
    }

    asio::io_context& io_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    // Set by the deadline timer and not cleared, so later calls on the closed connection go on
    // reporting a time-out.
    bool timedOut_ = false;
    // Empty for an outgoing connection, whose local port the system picks; localAddress() then
    // asks the socket.
    std::optional<InetSocketAddress> local_;
    std::optional<InetSocketAddress> remote_;
};

// Accepts with accept4(): the socket is close-on-exec from the start and the peer's address comes
// with it, which saves three system calls per connection on the prompt's path.
class AsioListener final : public LoopbackListener, public std::enable_shared_from_this<AsioListener> {
public:
    explicit AsioListener(asio::io_context& io) : io_(io), acceptor_(io) {}

    asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

    // Once bound: an accepted connection's own end is the listener's address, unless that is a
    // wildcard one.
    void bound() {
        std::error_code error;
        // acceptWaiting() needs the protocol to hand a raw descriptor to Asio, so bound() must run
        // before the first accept.
        protocol_ = acceptor_.local_endpoint(error).protocol();
        const InetSocketAddress address = localAddress();
        const bool wildcard =
            std::all_of(address.bytes.begin(), address.bytes.end(), [](auto byte) { return byte == 0; });
        if (!wildcard) connectionEnd_ = address;
    }

    void accept(AcceptHandler done) override {
        // Asio only waits for readiness here; acceptWaiting() takes the connection. One call of
        // accept() yields one connection or one error, so the caller asks again for the next.
        acceptor_.async_wait(asio::socket_base::wait_read,
                             [weak = weak_from_this(), done = std::move(done)](const std::error_code& error) mutable {
                                 const auto self = weak.lock();
                                 if (error || !self) {
                                     // A waiting accept does not keep the listener alive. When the
                                     // listener is gone, the handler is still called, with a
                                     // cancellation.
                                     deliver([&] { done(self ? translatedError(error) : cancelledError(), nullptr); });
                                     return;
                                 }
                                 self->acceptWaiting(std::move(done));
                             });
    }

    void close() override {
        std::error_code ignored;
        acceptor_.close(ignored);
    }

    void acceptWaiting(AcceptHandler done) {
        // The listener may have been closed after it became ready but before this ran, and there
        // is then no descriptor to accept on.
        if (!acceptor_.is_open()) {
            deliver([&] { done(cancelledError(), nullptr); });
            return;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int descriptor;
        do {
            // accept4() overwrites the length, so it is set again before each try.
            peerLength = sizeof peer;
            descriptor = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0) {
            const int number = errno;
            // Gone again before it was taken (reset, or taken elsewhere): wait for the next.
            if (number == EAGAIN || number == ECONNABORTED || number == EPROTO) {  // EWOULDBLOCK is EAGAIN here
                accept(std::move(done));
                return;
            }
            // Other errors, such as running out of descriptors, go to the caller, who decides
            // whether to accept again.
            deliver([&] { done({number, std::system_category()}, nullptr); });
            return;
        }
        auto connection = std::make_shared<AsioConnection>(io_);
        std::error_code error;
        // On success the socket owns the descriptor and closes it. On failure it is still owned
        // here and must be closed by hand.
        connection->socket().assign(protocol_, descriptor, error);
        if (error) {
            ::close(descriptor);
            deliver([&] { done(translatedError(error), nullptr); });
            return;
        }
        connection->knowEnds(connectionEnd_,
                             InetSocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLength));
        deliver([&] { done({}, connection); });
    }

    InetSocketAddress localAddress() const override {
        std::error_code error;
        const auto endpoint = acceptor_.local_endpoint(error);
        return error ? InetSocketAddress{} : addressOf(endpoint);
    }

private:
    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp protocol_ = asio::ip::tcp::v4();
    std::optional<InetSocketAddress> connectionEnd_;
};

}  // namespace

// --- AsioLoopbackNetwork ---

AsioLoopbackNetwork::AsioLoopbackNetwork(AsioSerialQueue& queue) : queue_(queue) {}

// Reports a failure in one of two ways. An error in making the socket is returned and the handler
// is not called; once an empty error is returned, the outcome goes to the handler on the queue's
// thread.
std::error_code AsioLoopbackNetwork::connect(const InetSocketAddress& address, MonotonicTime deadline,
                                             ConnectHandler done) {
    auto connection = std::make_shared<AsioConnection>(queue_.ioContext());
    const auto endpoint = endpointOf(address);
    const int descriptor = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) return lastSystemError();
    std::error_code error;
    connection->socket().assign(endpoint.protocol(), descriptor, error);
    if (error) {
        ::close(descriptor);
        return translatedError(error);
    }
    // The local end is left unknown because the system chooses the port while connecting.
    connection->knowEnds(std::nullopt, address);
    // Timer and socket belong to the queue's thread: start both there (at once when called there).
    auto start = [connection, endpoint, deadline, done = std::move(done)]() mutable {
        // The deadline starts before the connect so that it covers the handshake. It stays set on
        // the connection handed over, until the user calls expireAt() again.
        connection->expireAt(deadline);
        connection->socket().async_connect(endpoint,
                                           [connection, done = std::move(done)](const std::error_code& connectError) {
                                               const std::error_code result = connection->translated(connectError);
                                               if (result) {
                                                   // Also cancels the timer, which would otherwise run
                                                   // on for a connection nobody received.
                                                   connection->close();
                                                   deliver([&] { done(result, nullptr); });
                                                   return;
                                               }
                                               deliver([&] { done({}, connection); });
                                           });
    };
    if (queue_.isCurrent()) {
        start();
    } else {
        asio::post(queue_.ioContext(), std::move(start));
    }
    return {};
}

std::shared_ptr<LoopbackListener> AsioLoopbackNetwork::listen(const InetSocketAddress& address,
                                                              std::error_code& error) {
    auto listener = std::make_shared<AsioListener>(queue_.ioContext());
    const auto endpoint = endpointOf(address);
    // Each step below runs only if those before it succeeded, so error holds the first failure.
    // The listener is then dropped, and its acceptor closes the socket.
    auto& acceptor = listener->acceptor();
    error.clear();
    acceptor.open(endpoint.protocol(), error);
    if (!error) closeOnExec(acceptor.native_handle());
    // A connection the listener's side closed keeps the port in TIME_WAIT for a minute; without this,
    // a listener opened again there meanwhile is refused. A port another socket listens on still is.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return nullptr;
    // Comes after the bind, so that a request for port 0 records the port really given.
    listener->bound();
    return listener;
}

// --- PosixLoopbackClientSockets ---

namespace {

// A client socket for a thread that may block. One deadline, set when it is opened, covers the
// connect and each send and receive, and abort() from another thread ends a call that is waiting.
class PosixLoopbackClientSocket final : public LoopbackClientSocket {
public:
    PosixLoopbackClientSocket(int descriptor, MonotonicTime deadline) : descriptor_(descriptor), deadline_(deadline) {}
    ~PosixLoopbackClientSocket() override {
        std::lock_guard guard(mutex_);
        ::close(descriptor_);
    }
    PosixLoopbackClientSocket(const PosixLoopbackClientSocket&) = delete;
    PosixLoopbackClientSocket& operator=(const PosixLoopbackClientSocket&) = delete;

    std::error_code connect(const InetSocketAddress& address) override {
        // Checked before each step that could wait, so an abort made between two calls is noticed
        // by the next one.
        if (aborted_) return cancelledError();
        const auto remaining = deadline_ - std::chrono::steady_clock::now();
        if (remaining <= Duration::zero()) return timedOutError();
        // A blocking connect waits at most its send time-out (a listener with a full backlog
        // ignores the handshake). Sends and receives below never block in the call itself.
        const auto micros =
            std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(remaining).count(), 1);
        // With 2.5 seconds left this is 2 seconds and 500000 microseconds. Less than a microsecond
        // left is raised to 1 above, because a zero time-out would mean waiting without limit.
        const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        if (::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return lastSystemError();
        const auto endpoint = endpointOf(address);
        if (::connect(descriptor_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
        // errno is saved at once. The abort is looked at before the number, since shutting the
        // socket down can make connect() fail with an error that hides the cause.
        const int number = errno;
        if (aborted_) return cancelledError();
        if (number == EINPROGRESS) return timedOutError();  // what the time-out of a blocking connect reports
        if (number != EINTR) return {number, std::system_category()};
        // Interrupted: the handshake goes on without the call.
        if (const auto error = waitFor(POLLOUT)) return error;
        // Writable means only that the handshake is over; SO_ERROR tells how it ended, 0 for
        // connected or, for example, ECONNREFUSED.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return lastSystemError();
        return pending == 0 ? std::error_code{} : std::error_code{pending, std::system_category()};
    }

    std::error_code sendAll(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (aborted_) return cancelledError();
            // MSG_NOSIGNAL makes a broken connection an error instead of a SIGPIPE that could end
            // the process.
            const ssize_t count = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count >= 0) {
                // A send may take only part: of 100 bytes with 60 taken, the loop goes on with the
                // last 40.
                bytes.remove_prefix(static_cast<std::size_t>(count));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return aborted_ ? cancelledError() : lastSystemError();
            if (const auto error = waitFor(POLLOUT)) return error;
        }
        return {};
    }

    std::error_code receiveSome(std::size_t maximum, std::string& bytes) override {
        // The string serves as the receive buffer, at least one byte long so that a result of 0
        // means the end of the stream; it is cut to the bytes received afterwards.
        bytes.resize(std::max<std::size_t>(maximum, 1));
        while (true) {
            if (const auto error = waitFor(POLLIN)) {
                bytes.clear();
                return error;
            }
            const ssize_t count = ::recv(descriptor_, bytes.data(), bytes.size(), MSG_DONTWAIT);
            // Readiness can prove empty and a signal can interrupt; both go back to waiting, which
            // checks the deadline and the abort again.
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            const std::error_code error = count < 0 ? lastSystemError() : std::error_code{};
            bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
            // An abort shuts the socket down, which reads as the end of the stream.
            if (aborted_) {
                bytes.clear();
                return cancelledError();
            }
            return error;
        }
    }

    void abort() override {
        std::lock_guard guard(mutex_);
        // The flag is set before the shutdown, so a call woken by the shutdown finds it and
        // reports a cancellation. The lock keeps the descriptor from being closed between the two
        // steps.
        aborted_ = true;
        ::shutdown(descriptor_, SHUT_RDWR);
    }

private:
    // Until the socket is ready for `events` or the deadline passes.
    std::error_code waitFor(short events) {
        pollfd entry{descriptor_, events, 0};
        while (true) {
            if (aborted_) return cancelledError();
            // Worked out anew on each round, so interruptions do not extend the deadline.
            const auto remaining = deadline_ - std::chrono::steady_clock::now();
            if (remaining <= Duration::zero()) return timedOutError();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
            // With 1.25 seconds left this is 1 second and 250000000 nanoseconds.
            const timespec limit{static_cast<time_t>(seconds.count()),
                                 static_cast<long>(std::chrono::nanoseconds(remaining - seconds).count())};
            const int ready = ::ppoll(&entry, 1, &limit, nullptr);
            // Ready includes an error or a hang-up on the socket; the caller's next system call
            // brings that out.
            if (ready > 0) return {};
            // A result of 0 or an interruption goes round again, and the check of the remaining
            // time reports the time-out.
            if (ready < 0 && errno != EINTR) return lastSystemError();
        }
    }

    std::mutex mutex_;  // orders abort() against the close
    const int descriptor_;
    const MonotonicTime deadline_;
    // Atomic because the blocking calls read it without the mutex; they could not hold that while
    // waiting without holding up abort().
    std::atomic<bool> aborted_{false};
};

}  // namespace

PosixLoopbackClientSockets& PosixLoopbackClientSockets::shared() {
    static PosixLoopbackClientSockets sockets;
    return sockets;
}

std::unique_ptr<LoopbackClientSocket> PosixLoopbackClientSockets::open(MonotonicTime deadline, std::error_code& error) {
    error.clear();
    // Left blocking on purpose: connect() relies on the send time-out, which has no effect on a
    // non-blocking socket.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        error = lastSystemError();
        return nullptr;
    }
    return std::make_unique<PosixLoopbackClientSocket>(descriptor, deadline);
}

// --- FakeLoopbackNetwork ---

struct FakeLoopbackPeer::Link {
    Link(Executor& executorIn, Clock& clockIn) : executor(executorIn), clock(clockIn) {}

    Executor& executor;
    Clock& clock;
    FakeLoopbackPeer* peer = nullptr;  // the network keeps every peer
    // Empty when the test drives the peer itself, or when the address acts as a listener that does
    // not answer.
    FakeLoopbackNetwork::Server server;
    // Bytes the peer sent that the connection has not read yet.
    std::string inbound;
    bool peerClosedSending = false;
    bool closed = false;
    bool timedOut = false;
    RepeatingTimer deadline;  // cancellable, so that a test's queue does not keep it after the close
    std::optional<std::pair<std::size_t, LoopbackConnection::ReadHandler>> pendingRead;
    std::function<void()> hangUpWatch;

    // Meaningful only once closed is set.
    std::error_code closedError() const { return timedOut ? timedOutError() : cancelledError(); }

    // Completes a waiting read once there is something to report.
    void pump(const std::shared_ptr<Link>& self) {
        // A read waits until there are bytes, an end of the stream or a close. Whoever changes one
        // of these must call pump() afterwards, or the read stays waiting.
        if (!pendingRead || (inbound.empty() && !peerClosedSending && !closed)) return;
        auto [maximum, done] = std::move(*pendingRead);
        pendingRead.reset();
        std::error_code error;
        std::string bytes;
        // A close wins over unread bytes, which stay in inbound and are not delivered.
        if (closed) {
            error = closedError();
        } else {
            // With a maximum of 4 and "abcdef" waiting, the read gets "abcd" and "ef" stays. After
            // the peer stopped sending and the bytes are used up, this gives an empty string
            // without an error.
            const std::size_t count = std::min(maximum, inbound.size());
            bytes = inbound.substr(0, count);
            inbound.erase(0, count);
        }
        executor.async([self, error, bytes = std::move(bytes), done = std::move(done)]() mutable {
            done(error, std::move(bytes));
        });
    }

    // Reports a hang-up to the watch once the stream has ended with nothing unread; unread bytes
    // end the watch.
    void checkHangUp() {
        if (!hangUpWatch || (inbound.empty() && !peerClosedSending)) return;
        // Taken out before it is queued, so the watch fires at most once.
        auto watch = std::exchange(hangUpWatch, nullptr);
        if (inbound.empty()) executor.async(std::move(watch));
    }

    void closeNow(const std::shared_ptr<Link>& self, bool byDeadline) {
        // The first close decides the reason: a deadline passing after a plain close does not turn
        // it into a time-out.
        if (closed) return;
        closed = true;
        // Dropped because a close on this side is not a hang-up by the peer.
        hangUpWatch = nullptr;
        deadline.cancel();
        // Must be set before pump(), which picks the error for a waiting read from it.
        timedOut = byDeadline;
        pump(self);
    }
};

void FakeLoopbackPeer::send(const std::string& bytes) {
    if (link_->closed) return;
    link_->inbound += bytes;
    // The waiting read is served before the watch is checked, so bytes it takes completely do not
    // end the watch. With no read waiting they stay unread and do.
    link_->pump(link_);
    link_->checkHangUp();
}

void FakeLoopbackPeer::closeSending() {
    // Bytes sent earlier are still read first; the end of the stream comes after them.
    link_->peerClosedSending = true;
    link_->pump(link_);
    link_->checkHangUp();
}

bool FakeLoopbackPeer::isClosed() const { return link_->closed; }

std::size_t FakeLoopbackPeer::unreadByteCount() const { return link_->inbound.size(); }

bool FakeLoopbackPeer::timedOut() const { return link_->timedOut; }

class FakeLoopbackNetwork::Connection final : public LoopbackConnection {
public:
    explicit Connection(std::shared_ptr<FakeLoopbackPeer::Link> link) : link_(std::move(link)) {}
    // Dropping the last pointer closes the link, as destroying a real socket would, and the test
    // sees it through isClosed().
    ~Connection() override { link_->closeNow(link_, false); }

    void readSome(std::size_t maximum, ReadHandler done) override {
        link_->pendingRead.emplace(std::max<std::size_t>(maximum, 1), std::move(done));
        link_->pump(link_);
    }

    void writeAll(std::string bytes, WriteHandler done) override {
        if (link_->closed) {
            link_->executor.async([error = link_->closedError(), done = std::move(done)] { done(error); });
            return;
        }
        // The bytes reach the peer at once, but the server runs later as a task, just before the
        // write handler. If the link is closed in between, the server is skipped and the write
        // still succeeds.
        link_->peer->received_ += bytes;
        link_->executor.async([link = link_, done = std::move(done)] {
            if (link->server && !link->closed) link->server(*link->peer);
            done({});
        });
    }

    void expireAt(MonotonicTime deadline) override {
        link_->deadline.cancel();
        if (deadline == noDeadline || link_->closed) return;
        // With the clock at 2 seconds and a deadline at 5, the timer fires after 3. The first
        // firing closes the link, which cancels the timer, so the 24-hour period is not meant to
        // be reached. The pointer is weak because the link owns the timer.
        link_->deadline =
            link_->executor.scheduleRepeating(deadline - link_->clock.monotonicNow(), std::chrono::hours(24),
                                              [weak = std::weak_ptr<FakeLoopbackPeer::Link>(link_)] {
                                                  if (auto link = weak.lock()) link->closeNow(link, true);
                                              });
    }

    void watchForHangUp(std::function<void()> hungUp) override {
        if (link_->closed) return;
        link_->hangUpWatch = std::move(hungUp);
        // The peer may have stopped sending before the watch was set, so it is checked at once.
        link_->checkHangUp();
    }

    void close() override { link_->closeNow(link_, false); }
    bool isOpen() const override { return !link_->closed; }
    InetSocketAddress localAddress() const override { return link_->peer->near_; }
    InetSocketAddress remoteAddress() const override { return link_->peer->far_; }

private:
    std::shared_ptr<FakeLoopbackPeer::Link> link_;
};

FakeLoopbackNetwork::FakeLoopbackNetwork(Executor& executor, Clock& clock) : executor_(executor), clock_(clock) {}

void FakeLoopbackNetwork::serve(const InetSocketAddress& address, Server server) {
    // A second call for the address replaces the server for later connections; links already made
    // keep their own copy. An empty server makes connects to the address wait.
    servers_[address] = std::move(server);
}

std::shared_ptr<FakeLoopbackPeer> FakeLoopbackNetwork::makePeer(const InetSocketAddress& near,
                                                                const InetSocketAddress& far, Server server) {
    auto peer = std::make_shared<FakeLoopbackPeer>();
    auto link = std::make_shared<FakeLoopbackPeer::Link>(executor_, clock_);
    // A plain pointer, since the peer holds the link and a shared one back would keep both alive
    // for good. It stays valid while peers_ holds the peer.
    link->peer = peer.get();
    link->server = std::move(server);
    peer->link_ = link;
    // Near and far are seen from the connection under test: near is its local address, far its
    // remote one.
    peer->near_ = near;
    peer->far_ = far;
    peers_.push_back(peer);
    return peer;
}

// Has three outcomes: refused when nothing serves the address, waiting until the deadline when its
// server is empty, and connected otherwise. The return value is empty in each case, so failures
// arrive through the handler.
std::error_code FakeLoopbackNetwork::connect(const InetSocketAddress& address, MonotonicTime deadline,
                                             ConnectHandler done) {
    const auto served = servers_.find(address);
    if (served == servers_.end()) {
        executor_.async(
            [done = std::move(done)] { done(std::make_error_code(std::errc::connection_refused), nullptr); });
        return {};
    }
    auto peer = makePeer(InetSocketAddress::ipv4({127, 0, 0, 1}, nextPort_++), address, served->second);
    auto link = peer->link_;
    if (!link->server) {
        // A listener whose backlog is full: the connect waits for its deadline.
        if (deadline == noDeadline) return {};
        link->deadline =
            executor_.scheduleRepeating(deadline - clock_.monotonicNow(), std::chrono::hours(24),
                                        [weak = std::weak_ptr<FakeLoopbackPeer::Link>(link), done = std::move(done)] {
                                            auto alive = weak.lock();
                                            if (!alive || alive->closed) return;
                                            // Closing first marks the link as timed out, so a test
                                            // can see that through the peer when the handler runs.
                                            alive->closeNow(alive, true);
                                            done(timedOutError(), nullptr);
                                        });
        return {};
    }
    auto connection = std::make_shared<Connection>(link);
    // Set before the task is queued, so a deadline that passes first closes the link and the task
    // reports the time-out.
    connection->expireAt(deadline);
    executor_.async([link, connection, done = std::move(done)] {
        if (link->closed) {
            done(link->closedError(), nullptr);
            return;
        }
        // The server runs once on connecting, before the handler, so it can greet first; its bytes
        // wait in the link for the first read. It runs again after each write.
        link->server(*link->peer);
        done({}, connection);
    });
    return {};
}

// Matches waiting accepts with queued connections. Either may come first: accept(), enqueue() and
// close() each store their part and call pump(), which acts once the parts fit.
class FakeLoopbackNetwork::Listener final : public LoopbackListener {
public:
    Listener(Executor& executor, const InetSocketAddress& address) : executor_(executor), address_(address) {}
    ~Listener() override { close(); }

    void accept(AcceptHandler done) override {
        pendingAccept_ = std::move(done);
        pump();
    }

    // Connections waiting in the backlog are refused: their clients read the end of the stream.
    void close() override {
        if (closed_) return;
        // Set before pump(), so that an accept still waiting is told of the cancellation.
        closed_ = true;
        for (const auto& connection : backlog_) connection->close();
        backlog_.clear();
        pump();
    }

    InetSocketAddress localAddress() const override { return address_; }
    bool isOpen() const { return !closed_; }

    void enqueue(std::shared_ptr<LoopbackConnection> connection) {
        backlog_.push_back(std::move(connection));
        pump();
    }

private:
    void pump() {
        if (!pendingAccept_ || (!closed_ && backlog_.empty())) return;
        AcceptHandler done = std::move(pendingAccept_);
        // Cleared by hand because a moved-from function may still count as set, and pump() tests
        // it.
        pendingAccept_ = nullptr;
        if (closed_) {
            executor_.async([done = std::move(done)] { done(cancelledError(), nullptr); });
            return;
        }
        // Taken from the front, so connections are accepted in the order they came.
        std::shared_ptr<LoopbackConnection> connection = std::move(backlog_.front());
        backlog_.erase(backlog_.begin());
        executor_.async([done = std::move(done), connection = std::move(connection)] { done({}, connection); });
    }

    Executor& executor_;
    InetSocketAddress address_;
    AcceptHandler pendingAccept_;
    std::vector<std::shared_ptr<LoopbackConnection>> backlog_;
    bool closed_ = false;
};

std::shared_ptr<LoopbackListener> FakeLoopbackNetwork::listen(const InetSocketAddress& requested,
                                                              std::error_code& error) {
    error.clear();
    // Looked up by the address as requested, before a port is chosen, so a failure set for port 0
    // applies to requests for port 0.
    if (const auto failure = listenFailures_.find(requested); failure != listenFailures_.end()) {
        error = failure->second;
        return nullptr;
    }
    InetSocketAddress address = requested;
    if (address.port == 0) address.port = nextPort_++;
    // Only a weak pointer is kept, so an address is free again once its listener is closed or
    // destroyed.
    if (const auto existing = listeners_[address].lock(); existing && existing->isOpen()) {
        error = std::make_error_code(std::errc::address_in_use);
        return nullptr;
    }
    auto listener = std::make_shared<Listener>(executor_, address);
    listeners_[address] = listener;
    return listener;
}

void FakeLoopbackNetwork::failListening(const InetSocketAddress& address, std::error_code error) {
    listenFailures_[address] = error;
}

// Plays a client from outside: the test gets the peer, and the listener's accept gets the
// connection. No server is set, so the test sends and closes by hand. Null when nothing listens at
// the address.
std::shared_ptr<FakeLoopbackPeer> FakeLoopbackNetwork::connectToListener(const InetSocketAddress& address) {
    const auto found = listeners_.find(address);
    const auto listener = found == listeners_.end() ? nullptr : found->second.lock();
    if (!listener || !listener->isOpen()) return nullptr;
    auto peer = makePeer(address, InetSocketAddress::ipv4({127, 0, 0, 1}, nextPort_++), nullptr);
    listener->enqueue(std::make_shared<Connection>(peer->link_));
    return peer;
}

}  // namespace corvagate::platform
