/*
 * Checks socket lookup by address against live loopback sockets: a test opens sockets, asks the
 * kernel-backed lookup who holds an address, and compares the answer with what the socket's own
 * descriptor reports. LocalSocket supplies both the addresses to ask with and the expected
 * identity. A socket must stay open while it is looked up, so the order of declarations and scopes
 * matters. One test forks a child to hold a listener under another user, and the last converts
 * addresses without opening a socket.
 */
#include "platform/network/SocketOwner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace corvagate::platform {
namespace {

// A socket bound to a loopback address on an ephemeral port, closed with the object.
class LocalSocket {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which address()
    // then reports. Protocol 0 means the type's default: TCP for a stream, UDP for a datagram.
    explicit LocalSocket(int type, int family = AF_INET, bool wildcard = false, int protocol = 0)
        : descriptor_(::socket(family, type | SOCK_CLOEXEC, protocol)) {
        if (descriptor_ < 0) throw std::runtime_error("cannot create a socket");
        int result;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
            result = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
            result = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (result != 0) throw std::runtime_error("cannot bind a loopback socket");
    }
    ~LocalSocket() { ::close(descriptor_); }
    // A copy would close the same descriptor number twice, and by then it might belong to another
    // socket.
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    int descriptor() const { return descriptor_; }
    InetSocketAddress address() const { return name(::getsockname); }
    InetSocketAddress peer() const { return name(::getpeername); }
    std::uint64_t inode() const {
        struct stat status {};
        ::fstat(descriptor_, &status);
        return status.st_ino;
    }
    // The kernel's own 64-bit number for the socket. Inode numbers can come round again, so the
    // identity compares both.
    std::uint64_t cookie() const {
        std::uint64_t cookie = 0;
        socklen_t length = sizeof cookie;
        ::getsockopt(descriptor_, SOL_SOCKET, SO_COOKIE, &cookie, &length);
        return cookie;
    }
    // The user is the process's at the time of the call, not one read from the socket; they agree
    // as long as the process has not changed user since opening it.
    SocketIdentity identity() const { return {::geteuid(), inode(), cookie()}; }
    // On a stream socket this returns once the kernel has completed the handshake, with no accept
    // needed; on a datagram socket it only fixes the peer and sends nothing.
    void connectTo(const InetSocketAddress& target) const {
        sockaddr_storage storage{};
        socklen_t length;
        if (target.family == InetSocketAddress::Family::ipv4) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_port = htons(target.port);
            // Address bytes are already in network order and are copied as they stand; only the
            // port is kept in host order.
            std::memcpy(&address->sin_addr, target.bytes.data(), 4);
            length = sizeof(sockaddr_in);
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(target.port);
            std::memcpy(&address->sin6_addr, target.bytes.data(), 16);
            length = sizeof(sockaddr_in6);
        }
        if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }

private:
    // The length goes in as the room available and comes back as the size filled in, which the
    // conversion needs. An address that does not convert makes value() throw.
    InetSocketAddress name(int (*get)(int, sockaddr*, socklen_t*)) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        get(descriptor_, reinterpret_cast<sockaddr*>(&storage), &length);
        return InetSocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length).value();
    }

    int descriptor_;
};

// Opening an IPv6 socket can succeed where the loopback address is not configured, so only a bind
// settles it.
bool hasIpv6Loopback() {
    const int descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

const SocketOwner& kernel() { return SockDiagSocketOwner::shared(); }

TEST(SocketOwner, FindsListenersAndConnectionsOfBothFamilies) {
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !hasIpv6Loopback()) continue;
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LocalSocket listener(SOCK_STREAM, family);
        ASSERT_EQ(::listen(listener.descriptor(), 1), 0);
        const auto listening = listener.address();
        EXPECT_EQ(kernel().listenerAt(listening), listener.identity());

        LocalSocket client(SOCK_STREAM, family);
        client.connectTo(listening);
        // The first address is the socket's own end and the second its peer; swapped, they would
        // describe the accepted end of the same connection.
        EXPECT_EQ(kernel().socketFor(SocketProtocol::tcp, client.address(), listening), client.identity());
        EXPECT_EQ(kernel().connectionOwner(client.address(), listening), ::geteuid());
        // Seen from the wrong end, or with the wrong protocol, there is no such socket; the listener
        // the kernel would fall back to is no connection.
        EXPECT_EQ(kernel().socketFor(SocketProtocol::udp, client.address(), listening), std::nullopt);
        auto otherPort = client.address();
        // A neighbouring port that differs from the client's and is never 0: 40000 gives 40001,
        // and 65535 gives 1.
        otherPort.port = static_cast<std::uint16_t>(otherPort.port == 65535 ? 1 : otherPort.port + 1);
        EXPECT_EQ(kernel().socketFor(SocketProtocol::tcp, listening, otherPort), std::nullopt);

        LocalSocket idle(SOCK_STREAM, family);  // bound, not listening
        EXPECT_EQ(kernel().listenerAt(idle.address()), std::nullopt);
    }
}

TEST(SocketOwner, WildcardListenerTakesConnectionsToEveryAddress) {
    LocalSocket listener(SOCK_STREAM, AF_INET, /*wildcard=*/true);
    ASSERT_EQ(::listen(listener.descriptor(), 1), 0);
    const auto loopbackAddress = InetSocketAddress::ipv4({127, 0, 0, 1}, listener.address().port);
    EXPECT_EQ(kernel().listenerOwner(loopbackAddress), ::geteuid());
}

TEST(SocketOwner, FindsUdpSocketsConnectedOrNot) {
    LocalSocket receiver(SOCK_DGRAM);
    LocalSocket sender(SOCK_DGRAM);
    sender.connectTo(receiver.address());
    // A connected socket is found by its exact ends, an unconnected one by its own end alone.
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udp, sender.address(), receiver.address()), sender.identity());
    // The receiver never recorded a peer, yet it must be found for a datagram coming from the
    // sender.
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udp, receiver.address(), sender.address()), receiver.identity());
    EXPECT_EQ(kernel().socketFor(SocketProtocol::tcp, sender.address(), receiver.address()), std::nullopt);

    auto stranger = receiver.address();
    stranger.port = static_cast<std::uint16_t>(stranger.port == 65535 ? 1 : stranger.port + 1);
    // The sender's own end matches, but it is connected to another port, so it must not be
    // reported.
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udp, sender.address(), stranger), std::nullopt);
}

// UDP-Lite's sockets are in a table of their own: never found as UDP's, nor UDP's as theirs.
TEST(SocketOwner, FindsUdpLiteSocketsInTheirOwnTable) {
    // The protocol has to be named, since the default for a datagram socket is UDP.
    LocalSocket receiver(SOCK_DGRAM, AF_INET, false, IPPROTO_UDPLITE);
    LocalSocket sender(SOCK_DGRAM, AF_INET, false, IPPROTO_UDPLITE);
    sender.connectTo(receiver.address());
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udpLite, sender.address(), receiver.address()), sender.identity());
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udpLite, receiver.address(), sender.address()), receiver.identity());
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udp, sender.address(), receiver.address()), std::nullopt);
    // Left unconnected, so its own end alone would find it among UDP's sockets; finding nothing
    // shows that the other table was searched.
    LocalSocket udp(SOCK_DGRAM);
    EXPECT_EQ(kernel().socketFor(SocketProtocol::udpLite, udp.address(), receiver.address()), std::nullopt);
}

// The child gives up root, listens, sends its port through portPipe and then blocks on holdPipe,
// which keeps the listener open while the parent looks it up.
TEST(SocketOwner, ReportsTheUserAListenerRunsAs) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener as another user";
    }
    constexpr uid_t nobody = 65534;
    int portPipe[2];
    int holdPipe[2];
    ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(holdPipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the child of a threaded process.
        ::close(holdPipe[1]);
        ::close(portPipe[0]);
        // The group goes first: once the user is no longer root, changing the group would be
        // refused.
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(1);
        const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(descriptor, 1) != 0 ||
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(2);
        }
        const std::uint16_t port = ntohs(address.sin_port);
        if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(3);
        char ignored;
        // Nothing is ever written to this pipe. The read returns 0 when the parent closes its end,
        // which works only because the child closed its own copy of that end.
        while (::read(holdPipe[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(holdPipe[0]);
    std::uint16_t port = 0;
    // A child that exits early leaves no writer, so the read returns 0 instead of blocking; the
    // parent must have closed its own write end first.
    const bool gotPort = ::read(portPipe[0], &port, sizeof port) == sizeof port;
    if (gotPort) {
        // An expectation, not an assertion: returning here would skip releasing and reaping the
        // child.
        EXPECT_EQ(kernel().listenerOwner(InetSocketAddress::ipv4({127, 0, 0, 1}, port)), nobody);
    }
    ::close(holdPipe[1]);
    ::close(portPipe[0]);
    // Waited for only after holdPipe is closed, or parent and child would wait for each other.
    int status = 0;
    ::waitpid(child, &status, 0);
    // This is the raw wait status: a child that left with code 2 shows as 512.
    ASSERT_TRUE(gotPort) << "child exit status " << status;
}

TEST(SocketOwner, AddressesFromSockaddr) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(8080);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(InetSocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4),
              InetSocketAddress::ipv4({127, 0, 0, 1}, 8080));
    // One byte short of a full IPv4 address, 15 of 16, must be refused rather than read past its
    // end.
    EXPECT_EQ(InetSocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4 - 1), std::nullopt);

    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(443);
    ipv6.sin6_addr = in6addr_loopback;
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    EXPECT_EQ(InetSocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6),
              InetSocketAddress::ipv6(loopback6, 443));

    sockaddr local{};
    // A family other than the two internet ones has no such address to give.
    local.sa_family = AF_UNIX;
    EXPECT_EQ(InetSocketAddress::fromSockaddr(&local, sizeof local), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform
