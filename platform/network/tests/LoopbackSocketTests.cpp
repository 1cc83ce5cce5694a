/*
 * Exercises three kinds of loopback networking: the asynchronous network on a real serial queue,
 * the blocking client sockets, and the scripted fake. In the asynchronous tests handlers pass
 * results to the test thread through promises, and the test touches the shared connections inside
 * queue.sync. The blocking client talks to a plain listening socket that the test accepts from by
 * hand. The fake runs on a ManualExecutor and a ManualClock, so its handlers and deadlines move
 * when the test runs or advances the executor.
 */
#include "platform/network/LoopbackSocket.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/TestSocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>

namespace corvagate::platform {
namespace {

// Port 0 asks for a free port; the tests read the one actually given from the listener's
// localAddress.
const InetSocketAddress anyLoopbackPort = InetSocketAddress::ipv4({127, 0, 0, 1}, 0);

// The real network on a queue of its own: the test waits for what the handlers report.
class AsioLoopbackNetworkTest : public ::testing::Test {
protected:
    // Declared before the network that is built on it, so that the network is destroyed first,
    // while the queue still exists.
    AsioSerialQueue queue{"loopback network under test"};
    AsioLoopbackNetwork network{queue};

    template <class Result>
    static Result await(std::future<Result>& future) {
        // get uses the future up, so each future can be awaited once.
        EXPECT_EQ(future.wait_for(generousWait), std::future_status::ready);
        return future.get();
    }
};

TEST_F(AsioLoopbackNetworkTest, ConnectsAcceptsAndCarriesBytesBothWays) {
    std::promise<std::string> serverGot;
    std::promise<std::pair<std::error_code, std::string>> clientGot;
    std::promise<std::string> clientThenGot;
    // The handlers capture these by reference and can run after the first sync block has returned,
    // so they live at function scope.
    std::shared_ptr<LoopbackListener> listener;
    std::shared_ptr<LoopbackConnection> accepted;
    std::pair<InetSocketAddress, InetSocketAddress> acceptedEnds;  // local, remote
    std::shared_ptr<LoopbackConnection> client;
    queue.sync([&] {
        std::error_code error;
        listener = network.listen(anyLoopbackPort, error);
        // A failing ASSERT returns from the lambda around it, not from the test, and needs that
        // lambda to return void.
        ASSERT_FALSE(error);
        listener->accept([&](std::error_code acceptError, std::shared_ptr<LoopbackConnection> connection) {
            ASSERT_FALSE(acceptError);
            accepted = connection;
            // Copied while the connection is open, because a closed one reports empty addresses
            // and the ends are compared later.
            acceptedEnds = {accepted->localAddress(), accepted->remoteAddress()};
            accepted->readSome(100, [&](std::error_code readError, std::string bytes) {
                EXPECT_FALSE(readError);
                serverGot.set_value(bytes);
                // The close waits for the write to complete, so that the client gets "pong" before
                // the end of the stream.
                accepted->writeAll("pong", [&](std::error_code) { accepted->close(); });
            });
        });
        const auto connectError = network.connect(
            listener->localAddress(), noDeadline, [&](std::error_code failure, std::shared_ptr<LoopbackConnection> c) {
                ASSERT_FALSE(failure);
                client = c;
                EXPECT_EQ(client->remoteAddress(), listener->localAddress());
                client->writeAll("ping", [&](std::error_code writeError) { EXPECT_FALSE(writeError); });
                // Started without waiting for the write above to finish: a connection may have one
                // read and one write under way together.
                client->readSome(100, [&](std::error_code readError, std::string bytes) {
                    clientGot.set_value({readError, bytes});
                    // After the peer closed: no error and no bytes.
                    client->readSome(100, [&](std::error_code, std::string rest) { clientThenGot.set_value(rest); });
                });
            });
        EXPECT_FALSE(connectError);
    });
    // A promise keeps its value, so it does not matter if a handler has already set it before the
    // future is taken.
    auto server = serverGot.get_future();
    auto got = clientGot.get_future();
    auto rest = clientThenGot.get_future();
    EXPECT_EQ(await(server), "ping");
    EXPECT_EQ(await(got), (std::pair<std::error_code, std::string>{{}, "pong"}));
    EXPECT_EQ(await(rest), "");
    // The empty read can arrive only after the accepted side closed, so from here on that
    // connection is known to be closed.
    queue.sync([&] {
        EXPECT_EQ(acceptedEnds.first, listener->localAddress());
        EXPECT_EQ(acceptedEnds.second, client->localAddress());
        EXPECT_NE(acceptedEnds.second.port, 0);
        // Closed here: its ends are no longer reported.
        EXPECT_EQ(accepted->remoteAddress(), InetSocketAddress{});
        client->close();
        listener->close();
    });
    // The listener's side closed first, so its end of that connection waits out TIME_WAIT on the
    // port; a listener opened again there (an agent restarted) must not be refused for it.
    queue.sync([&] {
        std::error_code error;
        // Listens on the port given in the first round rather than on port 0, since only the same
        // port can clash with the connection in TIME_WAIT.
        const auto again = network.listen(acceptedEnds.first, error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(again->localAddress(), acceptedEnds.first);
        again->close();
    });
}

TEST_F(AsioLoopbackNetworkTest, TheDeadlineEndsAConnectionWhoseReadWaitsAndRefusalsCarryTheSystemError) {
    std::shared_ptr<LoopbackListener> listener;
    std::promise<std::error_code> readResult;
    std::promise<std::error_code> refused;
    std::vector<std::shared_ptr<LoopbackConnection>> held;
    std::shared_ptr<LoopbackConnection> client;
    queue.sync([&] {
        std::error_code error;
        listener = network.listen(anyLoopbackPort, error);
        // Holding the accepted ends keeps them open and silent; if one were released, the
        // connection could end before the deadline does its work.
        listener->accept([&](std::error_code, std::shared_ptr<LoopbackConnection> c) { held.push_back(c); });
        (void)network.connect(
            listener->localAddress(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
            [&](std::error_code connectError, std::shared_ptr<LoopbackConnection> c) {
                ASSERT_FALSE(connectError);
                client = c;
                // The peer never writes, so the deadline is what ends this read. It was fixed at
                // the connect call, so the 50 ms include the time taken to connect.
                c->readSome(10, [&](std::error_code readError, std::string) { readResult.set_value(readError); });
            });
        // The test relies on nothing listening on port 1 of the loopback address.
        const auto closedPort = InetSocketAddress::ipv4({127, 0, 0, 1}, 1);
        (void)network.connect(closedPort, noDeadline,
                              [&](std::error_code connectError, auto) { refused.set_value(connectError); });
    });
    auto timedOut = readResult.get_future();
    auto refusal = refused.get_future();
    EXPECT_EQ(await(timedOut), std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(await(refusal), std::error_code(ECONNREFUSED, std::system_category()));
    queue.sync([&] {
        // The deadline closes the whole connection, not just the read that was waiting.
        EXPECT_FALSE(client->isOpen());
        client.reset();
        held.clear();
        listener->close();
    });
}

TEST_F(AsioLoopbackNetworkTest, AHangUpIsSeenWithoutReadingAndAClosedWatchNeverReports) {
    std::shared_ptr<LoopbackListener> listener;
    std::vector<std::shared_ptr<LoopbackConnection>> accepted;
    // Connections need not be accepted in the order they were requested, so a client is found by
    // its local port, which is the remote port of its accepted end.
    std::map<std::uint16_t, std::shared_ptr<LoopbackConnection>> clientsByPort;
    std::promise<void> allOpen;
    const auto checkAllOpen = [&] {
        // Both sizes reach 2 only at the last of the four events, whichever that is, so the
        // promise is set exactly once.
        if (accepted.size() == 2 && clientsByPort.size() == 2) allOpen.set_value();
    };
    // A named std::function can pass itself to accept again; it is captured by reference and must
    // outlive the accepting.
    std::function<void(std::error_code, std::shared_ptr<LoopbackConnection>)> next =
        [&](std::error_code acceptError, std::shared_ptr<LoopbackConnection> connection) {
            ASSERT_FALSE(acceptError);
            accepted.push_back(connection);
            // One accept delivers one connection, so it is asked for again after the first and not
            // after the second.
            if (accepted.size() < 2) listener->accept(next);
            checkAllOpen();
        };
    queue.sync([&] {
        std::error_code error;
        listener = network.listen(anyLoopbackPort, error);
        ASSERT_FALSE(error);
        listener->accept(next);
        for (int count = 0; count < 2; ++count) {
            (void)network.connect(listener->localAddress(), noDeadline,
                                  [&](std::error_code connectError, std::shared_ptr<LoopbackConnection> client) {
                                      ASSERT_FALSE(connectError);
                                      clientsByPort[client->localAddress().port] = client;
                                      checkAllOpen();
                                  });
        }
    });
    auto open = allOpen.get_future();
    await(open);

    std::promise<void> hungUp;
    bool closedWatchReported = false;
    queue.sync([&] {
        accepted[0]->watchForHangUp([&] { hungUp.set_value(); });
        accepted[1]->watchForHangUp([&] { closedWatchReported = true; });
        // Looked up before the close, because a closed connection reports port 0, which is not in
        // the map.
        const auto client = clientsByPort.at(accepted[1]->remoteAddress().port);
        accepted[1]->close();
        // The peer hangs up after the watching side has closed, which must not wake the closed
        // watch either.
        client->close();
    });
    queue.sync([&] {
        EXPECT_TRUE(accepted[0]->isOpen());
        clientsByPort.at(accepted[0]->remoteAddress().port)->close();
    });
    auto seen = hungUp.get_future();
    await(seen);
    // The closed watch's peer hung up before the other one did, so a stray report has had its
    // chance to arrive by now.
    queue.sync([&] {
        EXPECT_FALSE(closedWatchReported);
        accepted.clear();
        clientsByPort.clear();
        listener->close();
    });
}

// A listening socket of the test's own on 127.0.0.1, whose connections the test accepts itself.
struct PlainListener {
    TestSocket socket{TestSocket::Role::tcpListener, "127.0.0.1"};
    InetSocketAddress address() const { return InetSocketAddress::ipv4({127, 0, 0, 1}, socket.port()); }
    // The caller owns the returned descriptor and has to close it.
    int accept() const { return ::accept4(socket.descriptor(), nullptr, nullptr, SOCK_CLOEXEC); }
};

TEST(PosixLoopbackClientSockets, ConnectsSendsAndReceivesUntilThePeerCloses) {
    PlainListener listener;
    std::error_code error;
    auto client = PosixLoopbackClientSockets::shared().open(std::chrono::steady_clock::now() + generousWait, error);
    ASSERT_TRUE(client);
    // Succeeds before accept is called, because the kernel completes the handshake and queues the
    // connection for the listener. That lets one thread play both sides.
    ASSERT_FALSE(client->connect(listener.address()));
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    EXPECT_FALSE(client->sendAll("ping"));
    char received[4] = {};
    // MSG_WAITALL waits for all four bytes, even if they arrive in pieces.
    EXPECT_EQ(::recv(server, received, sizeof received, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(received, 4), "ping");
    ASSERT_EQ(::send(server, "pong", 4, 0), 4);
    ::close(server);
    std::string bytes;
    EXPECT_FALSE(client->receiveSome(100, bytes));
    EXPECT_EQ(bytes, "pong");
    EXPECT_FALSE(client->receiveSome(100, bytes));  // the end of the stream
    // The string still held "pong" before the call, so this also shows that receiveSome replaces
    // its content instead of appending.
    EXPECT_EQ(bytes, "");

    auto refused = PosixLoopbackClientSockets::shared().open(noDeadline, error);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->connect(InetSocketAddress::ipv4({127, 0, 0, 1}, 1)),
              std::error_code(ECONNREFUSED, std::system_category()));
}

TEST(PosixLoopbackClientSockets, ASilentPeerEndsAtTheDeadlineAndAnAbortEndsTheWaitAtOnce) {
    PlainListener listener;
    std::error_code error;
    // Long enough for the connect on a loaded machine: the receive is what waits for the deadline.
    auto late = PosixLoopbackClientSockets::shared().open(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(1500), error);
    ASSERT_FALSE(late->connect(listener.address()));
    std::string bytes;
    // The test never accepts this connection: it is established but silent, so the receive has
    // nothing to return before the deadline.
    EXPECT_EQ(late->receiveSome(10, bytes), std::make_error_code(std::errc::timed_out));

    // No deadline: only the abort from another thread ends the wait, before or during the receive.
    auto aborted = PosixLoopbackClientSockets::shared().open(noDeadline, error);
    ASSERT_FALSE(aborted->connect(listener.address()));
    auto waiting = std::async(std::launch::async, [&] {
        std::string none;
        return aborted->receiveSome(10, none);
    });
    // The other thread may not have reached receiveSome yet. The abort therefore has to be
    // remembered, not just wake a wait already under way.
    aborted->abort();
    EXPECT_EQ(waiting.get(), std::make_error_code(std::errc::operation_canceled));
    // An abort is lasting: operations begun afterwards are cancelled too.
    EXPECT_EQ(aborted->sendAll("late"), std::make_error_code(std::errc::operation_canceled));
}

TEST(FakeLoopbackNetwork, AHangUpIsReportedOnceAndBytesBeforeItEndTheWatch) {
    ManualClock clock;
    ManualExecutor executor(clock);
    FakeLoopbackNetwork network(executor, clock);
    std::error_code error;
    const auto listener = network.listen(anyLoopbackPort, error);
    std::vector<std::shared_ptr<LoopbackConnection>> accepted;
    std::function<void(std::error_code, std::shared_ptr<LoopbackConnection>)> next = [&](std::error_code,
                                                                                         auto connection) {
        accepted.push_back(connection);
        listener->accept(next);
    };
    listener->accept(next);
    // Returns the client's end at once, while the accept handlers run in runReady. The quiet
    // client connects first and so becomes accepted[0].
    const auto quiet = network.connectToListener(listener->localAddress());
    const auto chatty = network.connectToListener(listener->localAddress());
    executor.runReady();
    ASSERT_EQ(accepted.size(), 2u);
    int quietHangUps = 0;
    int chattyHangUps = 0;
    accepted[0]->watchForHangUp([&] { ++quietHangUps; });
    accepted[1]->watchForHangUp([&] { ++chattyHangUps; });
    executor.runReady();
    EXPECT_EQ(quietHangUps, 0);

    quiet->closeSending();
    chatty->send("x");
    // The end of the stream comes behind an unread "x", so this watch ends without reporting a
    // hang-up.
    chatty->closeSending();
    executor.runReady();
    EXPECT_EQ(quietHangUps, 1);
    EXPECT_EQ(chattyHangUps, 0);
    // The watch saw the byte without taking it: "x" is still there for a read.
    EXPECT_EQ(chatty->unreadByteCount(), 1u);
}

TEST(FakeLoopbackNetwork, PeersAreScriptedAndDeadlinesFollowTheManualClock) {
    ManualClock clock;
    ManualExecutor executor(clock);
    FakeLoopbackNetwork network(executor, clock);
    const auto agent = InetSocketAddress::ipv4({127, 0, 0, 1}, 9);
    network.serve(agent, [](FakeLoopbackPeer& peer) {
        if (peer.received() == "hi") peer.send("ho");
    });
    std::vector<std::string> events;
    std::shared_ptr<LoopbackConnection> connection;
    (void)network.connect(agent, clock.monotonicNow() + std::chrono::seconds(2),
                          [&](std::error_code error, std::shared_ptr<LoopbackConnection> c) {
                              ASSERT_FALSE(error);
                              connection = c;
                              c->writeAll("hi", [](std::error_code) {});
                              c->readSome(10, [&](std::error_code, std::string bytes) {
                                  events.push_back(bytes);
                                  // The script answers only "hi" and sends nothing further, so
                                  // this read stays pending until the deadline.
                                  connection->readSome(10, [&](std::error_code readError, std::string) {
                                      events.push_back(readError.message());
                                  });
                              });
                          });
    (void)network.connect(InetSocketAddress::ipv4({127, 0, 0, 1}, 10), noDeadline,
                          [&](std::error_code error, auto) { events.push_back(error.message()); });
    executor.runReady();
    // The refusal comes first although it was requested second, since the served connection still
    // has to write and get its reply.
    EXPECT_EQ(events, (std::vector<std::string>{"Connection refused", "ho"}));
    // Moves exactly to the deadline, which already counts as reached.
    executor.advance(std::chrono::seconds(2));
    EXPECT_EQ(events.back(), std::make_error_code(std::errc::timed_out).message());
    // The refused attempt leaves no peer behind; only the served connection has one.
    ASSERT_EQ(network.peers().size(), 1u);
    EXPECT_TRUE(network.peers().front()->timedOut());
    // Nothing may stay scheduled once the connection has timed out.
    EXPECT_EQ(executor.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvagate::platform
