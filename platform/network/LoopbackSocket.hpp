#pragma once

// TCP connections on the local machine as asynchronous operations on one serial queue: connect,
// accept, read, write and close, each completing on the queue that the network is bound to, so
// that one queue carries any number of exchanges without a thread for each.
//
// A connection has one deadline on the monotonic clock for everything it does: once it passes,
// the socket is closed and every pending and later operation fails with std::errc::timed_out.
// Sends never raise SIGPIPE and interrupted system calls are retried. Every member must be used
// from the network's queue; handlers run there, and an exception from a handler is logged and
// goes no further.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/network/SocketOwner.hpp"

namespace corvagate::platform {

inline constexpr MonotonicTime noDeadline = MonotonicTime::max();

class LoopbackConnection {
public:
    using ReadHandler = std::function<void(std::error_code, std::string)>;
    using WriteHandler = std::function<void(std::error_code)>;

    virtual ~LoopbackConnection() = default;

    // Up to `maximum` bytes (at least 1). No error and no bytes: the peer closed its end.
    virtual void readSome(std::size_t maximum, ReadHandler done) = 0;
    // All of the bytes, or an error.
    virtual void writeAll(std::string bytes, WriteHandler done) = 0;
    // Replaces the deadline; noDeadline removes it.
    virtual void expireAt(MonotonicTime deadline) = 0;
    // For a connection that reads nothing more: `hungUp` runs once when the peer's stream ends (or
    // the connection breaks) with no byte left unread before the end. Nothing is read. Bytes that
    // arrive instead end the watch (they stay unread), and so does close(). At most one watch, and
    // no read while it lasts.
    virtual void watchForHangUp(std::function<void()> hungUp) = 0;
    // Closes the socket; pending operations complete with std::errc::operation_canceled. Later
    // calls do nothing. Destroying the last reference closes it too.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual InetSocketAddress localAddress() const = 0;
    virtual InetSocketAddress remoteAddress() const = 0;
};

class LoopbackListener {
public:
    using AcceptHandler = std::function<void(std::error_code, std::shared_ptr<LoopbackConnection>)>;

    virtual ~LoopbackListener() = default;
    // The next connection, without a deadline until one is set on it.
    virtual void accept(AcceptHandler done) = 0;
    virtual void close() = 0;
    virtual InetSocketAddress localAddress() const = 0;
};

class LoopbackNetwork {
public:
    using ConnectHandler = std::function<void(std::error_code, std::shared_ptr<LoopbackConnection>)>;

    virtual ~LoopbackNetwork() = default;

    // The queue every handler runs on.
    virtual Executor& executor() = 0;
    // The connection carries the deadline from here on; a connect still pending at the deadline
    // fails with std::errc::timed_out. Returns the error when no socket can be made; `done` then
    // never runs.
    [[nodiscard]] virtual std::error_code connect(const InetSocketAddress& address, MonotonicTime deadline,
                                                  ConnectHandler done) = 0;
    // A listener at the address (port 0: an ephemeral one); nullptr and the error when it fails.
    virtual std::shared_ptr<LoopbackListener> listen(const InetSocketAddress& address, std::error_code& error) = 0;
};

// The client end of one exchange that blocks the thread it runs on (a worker's), as a plain socket
// does. One deadline on the monotonic clock, given when the socket is made, covers every call: a
// call still waiting then fails with std::errc::timed_out. Sends never raise SIGPIPE; interrupted
// calls are retried. Used by one thread, except abort().
class LoopbackClientSocket {
public:
    virtual ~LoopbackClientSocket() = default;

    virtual std::error_code connect(const InetSocketAddress& address) = 0;
    virtual std::error_code sendAll(std::string_view bytes) = 0;
    // Up to `maximum` bytes (at least 1) into `bytes`. No error and no bytes: the peer closed its end.
    virtual std::error_code receiveSome(std::size_t maximum, std::string& bytes) = 0;
    // From any thread: the call waiting now, and every later one, fails with
    // std::errc::operation_canceled. The socket itself is closed when it is destroyed.
    virtual void abort() = 0;
};

class LoopbackClientSockets {
public:
    virtual ~LoopbackClientSockets() = default;
    // A new IPv4 stream socket; nullptr and the system's error when none can be made.
    virtual std::unique_ptr<LoopbackClientSocket> open(MonotonicTime deadline, std::error_code& error) = 0;
};

// System sockets: a blocking connect (on loopback the handshake completes within the call), then
// sends and receives that wait in poll() for what is left of the deadline.
class PosixLoopbackClientSockets final : public LoopbackClientSockets {
public:
    static PosixLoopbackClientSockets& shared();
    std::unique_ptr<LoopbackClientSocket> open(MonotonicTime deadline, std::error_code& error) override;
};

// Asio sockets and timers on the serial queue's own io_context.
class AsioLoopbackNetwork final : public LoopbackNetwork {
public:
    explicit AsioLoopbackNetwork(AsioSerialQueue& queue);

    Executor& executor() override { return queue_; }
    std::error_code connect(const InetSocketAddress& address, MonotonicTime deadline, ConnectHandler done) override;
    std::shared_ptr<LoopbackListener> listen(const InetSocketAddress& address, std::error_code& error) override;

private:
    AsioSerialQueue& queue_;
};

// The far end of one fake connection, driven by the test.
class FakeLoopbackPeer {
public:
    // Everything the near end has written so far.
    const std::string& received() const { return received_; }
    // Bytes for the near end's reads.
    void send(const std::string& bytes);
    // The near end reads the end of the stream after what was sent (what a client that hangs up
    // does to it).
    void closeSending();
    // Bytes sent that the near end has not read.
    std::size_t unreadByteCount() const;
    // Whether the near end has closed the connection (itself, or at its deadline).
    bool isClosed() const;
    bool timedOut() const;
    const InetSocketAddress& nearAddress() const { return near_; }
    const InetSocketAddress& farAddress() const { return far_; }

private:
    friend class FakeLoopbackNetwork;
    struct Link;
    std::shared_ptr<Link> link_;
    std::string received_;
    InetSocketAddress near_;
    InetSocketAddress far_;
};

// Connections whose far ends the test plays. Everything runs on the executor (a ManualExecutor in
// tests) and on the executor's clock: a connect completes on the next turn of the queue, a read
// when the peer has sent something, a deadline when the clock reaches it. Listeners made with
// listen() take connections the test opens with connectToListener(), whose far end is the client.
class FakeLoopbackNetwork final : public LoopbackNetwork {
public:
    // Called when a connection to a served address opens and after each write to it.
    using Server = std::function<void(FakeLoopbackPeer&)>;

    FakeLoopbackNetwork(Executor& executor, Clock& clock);

    Executor& executor() override { return executor_; }
    std::error_code connect(const InetSocketAddress& address, MonotonicTime deadline, ConnectHandler done) override;
    // Port 0: the next free fake port. An address that already has an open listener, or one set with
    // failListening(), fails with that error.
    std::shared_ptr<LoopbackListener> listen(const InetSocketAddress& address, std::error_code& error) override;
    void failListening(const InetSocketAddress& address, std::error_code error);

    // A client connection to the listener at the address, accepted by the listener's next accept()
    // (on a later turn of the queue); the peer plays the client. The peer's near address is the
    // listener's, its far address the client's. nullptr when no listener is open there (refused).
    std::shared_ptr<FakeLoopbackPeer> connectToListener(const InetSocketAddress& address);

    // Connections to the address are accepted and handed to the server. Unserved addresses refuse
    // connections (ECONNREFUSED); a served address whose server is empty never answers a connect.
    void serve(const InetSocketAddress& address, Server server);
    std::vector<std::shared_ptr<FakeLoopbackPeer>> peers() const { return peers_; }

private:
    class Connection;
    class Listener;

    std::shared_ptr<FakeLoopbackPeer> makePeer(const InetSocketAddress& near, const InetSocketAddress& far,
                                               Server server);

    Executor& executor_;
    Clock& clock_;
    std::map<InetSocketAddress, Server> servers_;
    std::vector<std::shared_ptr<FakeLoopbackPeer>> peers_;
    std::map<InetSocketAddress, std::weak_ptr<Listener>> listeners_;
    std::map<InetSocketAddress, std::error_code> listenFailures_;
    std::uint16_t nextPort_ = 40000;
};

}  // namespace corvagate::platform
