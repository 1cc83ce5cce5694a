/*
 * Opens real TCP and UDP flows between two network namespaces and checks that two separate ways
 * lead to the process that opened them. One asks the loaded kernel programs by namespace,
 * protocol, local port and remote address. The other finds the socket, then the process holding
 * it, and reads that process's audit token. The test opens the client sockets itself, so its own
 * token is the expected answer for both.
 */
#include "platform/KernelFlowOrigins.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/PrivateNetworkNamespace.hpp"
#include "platform/ProcessAuditToken.hpp"
#include "platform/SocketOwner.hpp"
#include "platform/SocketProcessFinder.hpp"

namespace corvagate::platform {
namespace {

// Holds both ends of one flow. The descriptors are plain numbers without an owner, so whoever
// receives the flow must close them.
struct OriginTestFlow {
    int client = -1;
    int server = -1;  // kept open while the client's socket is looked up
    InetSocketAddress local;
    InetSocketAddress remote;
};

// Asks the kernel which address and port the socket really has, which is how a port chosen by the
// kernel becomes known. The descriptor must be an open IPv4 or IPv6 socket.
InetSocketAddress boundAddressOf(int descriptor) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    (void)::getsockname(descriptor, address, &length);
    return *InetSocketAddress::fromSockaddr(address, length);
}

// Fills in the address for the given family and sets length to the size of that family's
// structure, as bind and connect expect. The port is given in host order and the text must be a
// numeric address.
sockaddr_storage originTestAddress(int family, const char* text, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        ::inet_pton(AF_INET, text, &address->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text, &address->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

// A TCP connect or a UDP send (unconnected, the destination given to the send) from the private
// namespace to a socket in its peer, over the veth pair.
OriginTestFlow openOriginTestFlow(int family, int type, const char* serverText) {
    socklen_t length = 0;
    // Port 0 lets the kernel choose a free port. It is read back after bind and put into the
    // address the client uses.
    sockaddr_storage server = originTestAddress(family, serverText, 0, length);
    int listener = -1;
    // A socket stays in the namespace where it was created, so only this call has to run in the
    // peer; bind and listen can follow outside.
    inPeerNetworkNamespace([&] { listener = ::socket(family, type | SOCK_CLOEXEC, 0); });
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&server), length), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(listener, 4), 0);
    }
    const InetSocketAddress remote = boundAddressOf(listener);
    server = originTestAddress(family, serverText, remote.port, length);
    const int client = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (type == SOCK_STREAM) {
        // Nobody calls accept: the kernel completes the connection from the listener's backlog.
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), length), 0);
    } else {
        EXPECT_EQ(::sendto(client, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&server), length), 2);
    }
    // The client's address is read only now, because the connect or the send is what gives the
    // socket its local port.
    return {client, listener, boundAddressOf(client), remote};
}

TEST(KernelFlowOrigins, GiveTheProcessThatProcFindsForARealConnectOrSend) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading kernel programs needs root";
    const auto reason = runInPrivateNetworkNamespace([] {
        std::string failure;
        // The programs are loaded before a flow is opened, as they can only notice calls made
        // while they are in place.
        const auto origins = KernelFlowOrigins::load(failure);
        ASSERT_TRUE(origins) << failure;
        const auto networkNamespace = KernelFlowOrigins::networkNamespaceCookie();
        ASSERT_TRUE(networkNamespace);
        const auto expected = readProcessAuditToken(::getpid());
        ASSERT_TRUE(expected);
        SocketProcessFinder finder;
        for (const auto& [family, type, server] :
             {std::tuple{AF_INET, SOCK_STREAM, PrivateNetworkAddresses::second},
              std::tuple{AF_INET, SOCK_DGRAM, PrivateNetworkAddresses::second},
              std::tuple{AF_INET6, SOCK_STREAM, PrivateNetworkAddresses::secondIpv6},
              std::tuple{AF_INET6, SOCK_DGRAM, PrivateNetworkAddresses::secondIpv6}}) {
            SCOPED_TRACE(std::string(family == AF_INET ? "IPv4 " : "IPv6 ") + (type == SOCK_STREAM ? "TCP" : "UDP"));
            const OriginTestFlow flow = openOriginTestFlow(family, type, server);
            const SocketProtocol protocol = type == SOCK_STREAM ? SocketProtocol::tcp : SocketProtocol::udp;

            const auto fromKernel = origins->originOf(*networkNamespace, protocol, flow.local.port, flow.remote);
            // Looked up while both sockets are still open, since a closed socket could no longer
            // be traced to its holder.
            const auto socket = SockDiagSocketOwner::shared().socketFor(protocol, flow.local, flow.remote);
            ASSERT_TRUE(socket);
            const auto holder = finder.find(socket->inode, socket->owner);
            ASSERT_TRUE(holder);
            const auto fromProc = readProcessAuditToken(*holder);
            // Comparing both results with the known token also catches the case where the two ways
            // agree on a wrong process.
            EXPECT_EQ(fromKernel, expected);
            EXPECT_EQ(fromProc, expected);

            // Another namespace's flow with the same ports is not this one.
            EXPECT_EQ(origins->originOf(*networkNamespace + 1, protocol, flow.local.port, flow.remote), std::nullopt);
            ::close(flow.client);
            ::close(flow.server);
        }
    });
    // A returned reason becomes a skip. An ASSERT in the lambda leaves only the lambda, so this
    // line is still reached.
    if (reason) GTEST_SKIP() << *reason;
}

}  // namespace
}  // namespace corvagate::platform
