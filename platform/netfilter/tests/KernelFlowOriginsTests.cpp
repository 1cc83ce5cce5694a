#include "platform/netfilter/KernelFlowOrigins.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "platform/netfilter/SocketProcessFinder.hpp"
#include "platform/network/SocketOwner.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {
namespace {

struct OriginTestFlow {
    int client = -1;
    int server = -1;  // kept open while the client's socket is looked up
    InetSocketAddress local;
    InetSocketAddress remote;
};

InetSocketAddress boundAddressOf(int descriptor) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    (void)::getsockname(descriptor, address, &length);
    return *InetSocketAddress::fromSockaddr(address, length);
}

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
    sockaddr_storage server = originTestAddress(family, serverText, 0, length);
    int listener = -1;
    inPeerNetworkNamespace([&] { listener = ::socket(family, type | SOCK_CLOEXEC, 0); });
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&server), length), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(listener, 4), 0);
    }
    const InetSocketAddress remote = boundAddressOf(listener);
    server = originTestAddress(family, serverText, remote.port, length);
    const int client = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), length), 0);
    } else {
        EXPECT_EQ(::sendto(client, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&server), length), 2);
    }
    return {client, listener, boundAddressOf(client), remote};
}

// Runs `body` in a private network namespace with the programs loaded, given the namespace's cookie;
// the test is skipped where that cannot be.
void withOriginsInPrivateNamespace(const std::function<void(const KernelFlowOrigins&, std::uint64_t)>& body) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading kernel programs needs root";
    const auto reason = runInPrivateNetworkNamespace([&] {
        std::string failure;
        const auto origins = KernelFlowOrigins::load(failure);
        ASSERT_TRUE(origins) << failure;
        const auto networkNamespace = KernelFlowOrigins::networkNamespaceCookie();
        ASSERT_TRUE(networkNamespace);
        body(*origins, *networkNamespace);
    });
    if (reason) GTEST_SKIP() << *reason;
}

TEST(KernelFlowOrigins, GiveTheProcessThatProcFindsForARealConnectOrSend) {
    withOriginsInPrivateNamespace([](const KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const auto expected = readProcessAuditToken(::getpid());
        ASSERT_TRUE(expected);
        const auto ownExecutable = readExecutableFile(AT_FDCWD, "/proc/self/exe");
        ASSERT_TRUE(ownExecutable);
        SocketProcessFinder finder;
        for (const auto& [family, type, server] :
             {std::tuple{AF_INET, SOCK_STREAM, PrivateNetworkAddresses::second},
              std::tuple{AF_INET, SOCK_DGRAM, PrivateNetworkAddresses::second},
              std::tuple{AF_INET6, SOCK_STREAM, PrivateNetworkAddresses::secondIpv6},
              std::tuple{AF_INET6, SOCK_DGRAM, PrivateNetworkAddresses::secondIpv6}}) {
            SCOPED_TRACE(std::string(family == AF_INET ? "IPv4 " : "IPv6 ") + (type == SOCK_STREAM ? "TCP" : "UDP"));
            const OriginTestFlow flow = openOriginTestFlow(family, type, server);
            const SocketProtocol protocol = type == SOCK_STREAM ? SocketProtocol::tcp : SocketProtocol::udp;

            const auto fromKernel = origins.originOf(networkNamespace, protocol, flow.local.port, flow.remote);
            const auto socket = SockDiagSocketOwner::shared().socketFor(protocol, flow.local, flow.remote);
            ASSERT_TRUE(socket);
            const auto holder = finder.find(socket->inode, socket->owner);
            ASSERT_TRUE(holder);
            const auto fromProc = readProcessAuditToken(*holder);
            ASSERT_TRUE(fromKernel);
            EXPECT_EQ(fromKernel->token, *expected);
            EXPECT_EQ(fromProc, expected);
            // With the file it runs, and the mount it reached it through as stat tells it.
            ASSERT_TRUE(fromKernel->image.executable);
            EXPECT_TRUE(isRecordedExecutable(*fromKernel->image.executable, *ownExecutable));
            EXPECT_EQ(fromKernel->image.executable->mountID, ownExecutable->mountID);
            EXPECT_EQ(fromKernel->image.executable->uniqueMountID, ownExecutable->uniqueMountID);

            // Another namespace's flow with the same ports is not this one.
            EXPECT_EQ(origins.originOf(networkNamespace + 1, protocol, flow.local.port, flow.remote), std::nullopt);
            ::close(flow.client);
            ::close(flow.server);
        }
    });
}

// A UDP socket connected to its peer has its port chosen only after the connect hook ran, and its
// sends pass no hook: it is recorded under its cookie and its peer, by the process that connected it.
TEST(KernelFlowOrigins, AUdpSocketConnectedToItsPeerIsRecordedAtItsConnectUnderItsCookie) {
    withOriginsInPrivateNamespace([](const KernelFlowOrigins& origins, std::uint64_t) {
        const auto expected = readProcessAuditToken(::getpid());
        const auto ownExecutable = readExecutableFile(AT_FDCWD, "/proc/self/exe");
        ASSERT_TRUE(expected && ownExecutable);
        const struct {
            const char* name;
            int family;
            const char* peer;
            bool peerIpv6;
        } cases[] = {
            {"IPv4", AF_INET, PrivateNetworkAddresses::second, false},
            {"IPv6", AF_INET6, PrivateNetworkAddresses::secondIpv6, true},
            {"IPv6 to an IPv4 peer", AF_INET6, "::ffff:10.231.0.2", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            socklen_t length = 0;
            const int peerFamily = c.peerIpv6 ? AF_INET6 : AF_INET;
            const sockaddr_storage bound = originTestAddress(
                peerFamily, c.peerIpv6 ? PrivateNetworkAddresses::secondIpv6 : PrivateNetworkAddresses::second, 0,
                length);
            int receiver = -1;
            inPeerNetworkNamespace([&] { receiver = ::socket(peerFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
            ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&bound), length), 0);
            const InetSocketAddress remote = boundAddressOf(receiver);  // as the filter sees the packet
            const sockaddr_storage peer = originTestAddress(c.family, c.peer, remote.port, length);
            const int client = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&peer), length), 0);
            ASSERT_EQ(::send(client, "hi", 2, 0), 2);
            std::uint64_t cookie = 0;
            socklen_t cookieLength = sizeof cookie;
            ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_COOKIE, &cookie, &cookieLength), 0);

            const auto origin = origins.connectedOriginOf(cookie, remote);
            ASSERT_TRUE(origin);
            EXPECT_EQ(origin->token, *expected);
            ASSERT_TRUE(origin->image.executable);
            EXPECT_TRUE(isRecordedExecutable(*origin->image.executable, *ownExecutable));
            EXPECT_EQ(origins.connectedOriginOf(cookie + 1, remote), std::nullopt);
            auto elsewhere = remote;
            elsewhere.port = static_cast<std::uint16_t>(remote.port == 65535 ? 1 : remote.port + 1);
            EXPECT_EQ(origins.connectedOriginOf(cookie, elsewhere), std::nullopt);
            ::close(client);
            ::close(receiver);
        }
    });
}

// The image that opened a flow is told apart by the exec generation and the file it ran: a process's
// flows after an exec carry the next generation and the exec'd file, under the same token, and the
// flow it opened before carries the file it ran then, whatever it runs by the time it is read.
TEST(KernelFlowOrigins, AnExecGivesTheFlowsOfTheNewImageTheNextGenerationAndItsFile) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "the exec'd program connects through bash's /dev/tcp";
    withOriginsInPrivateNamespace([](const KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        socklen_t length = 0;
        sockaddr_storage server = originTestAddress(AF_INET, PrivateNetworkAddresses::second, 0, length);
        int listener = -1;
        inPeerNetworkNamespace([&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&server), length), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        const InetSocketAddress remote = boundAddressOf(listener);
        server = originTestAddress(AF_INET, PrivateNetworkAddresses::second, remote.port, length);
        const std::string script =
            "exec 3<>/dev/tcp/" + std::string(PrivateNetworkAddresses::second) + "/" + std::to_string(remote.port);

        // The child connects, then exec's bash, which connects again.
        const pid_t child = ::fork();
        if (child == 0) {
            const int before = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(before, reinterpret_cast<const sockaddr*>(&server), length) != 0) ::_exit(10);
            ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(11);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

        // Both connections wait in the backlog, in the order they were made.
        std::vector<KernelFlowOrigin> found;
        for (const char* which : {"before the exec", "after the exec"}) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            ASSERT_GE(accepted, 0) << which;
            const auto client = InetSocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLength);
            ASSERT_TRUE(client) << which;
            const auto origin = origins.originOf(networkNamespace, SocketProtocol::tcp, client->port, remote);
            ASSERT_TRUE(origin) << which;
            found.push_back(*origin);
            ::close(accepted);
        }
        ::close(listener);
        EXPECT_EQ(found[0].token.pid, static_cast<std::uint32_t>(child));
        EXPECT_EQ(found[1].token, found[0].token);
        EXPECT_EQ(found[1].image.execGeneration, found[0].image.execGeneration + 1);
        const auto testProgram = readExecutableFile(AT_FDCWD, "/proc/self/exe");
        const auto bash = readExecutableFile(AT_FDCWD, "/bin/bash");
        ASSERT_TRUE(testProgram && bash && found[0].image.executable && found[1].image.executable);
        EXPECT_TRUE(isRecordedExecutable(*found[0].image.executable, *testProgram));
        EXPECT_FALSE(isRecordedExecutable(*found[0].image.executable, *bash));
        EXPECT_TRUE(isRecordedExecutable(*found[1].image.executable, *bash));
    });
}

// Where stat reports what the inode holds, the recorded device and inode are what it shows; where it
// reports a device of the file system's own (btrfs, overlayfs), the inode and the mount the process
// reached the file through tell it instead.
TEST(KernelFlowOrigins, ARecordedExecutableIsTheFileStatShowsByDeviceElseByMount) {
    constexpr std::uint64_t ext4 = 0xef53;
    constexpr std::uint64_t btrfs = 0x9123683e;
    const auto seen = [](std::uint32_t minor, std::uint64_t inode, std::uint64_t mount, bool unique = true) {
        ProcExecutableFile file{8, minor, inode, 1'700'000'000, 0};
        file.mountID = mount;
        file.uniqueMountID = unique;
        return file;
    };
    const struct {
        const char* name;
        NetworkFilterExecutableFile recorded;
        ProcExecutableFile seen;
        bool same;
    } cases[] = {
        {"ext4: the same device and inode", {8, 1, 42, ext4, 100, true}, seen(1, 42, 200), true},
        {"ext4: another device", {8, 1, 42, ext4, 100, true}, seen(2, 42, 100), false},
        {"ext4: another inode", {8, 1, 42, ext4, 100, true}, seen(1, 43, 100), false},
        {"btrfs: the same inode through the same mount", {0, 30, 42, btrfs, 100, true}, seen(31, 42, 100), true},
        {"btrfs: the same inode through another mount", {0, 30, 42, btrfs, 100, true}, seen(30, 42, 101), false},
        {"btrfs: another inode", {0, 30, 42, btrfs, 100, true}, seen(31, 43, 100), false},
        {"btrfs: mount ids of two kinds", {0, 30, 42, btrfs, 100, true}, seen(31, 42, 100, false), false},
        {"btrfs: no mount seen", {0, 30, 42, btrfs, 0, true}, seen(31, 42, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isRecordedExecutable(c.recorded, c.seen), c.same) << c.name;
}

}  // namespace
}  // namespace corvagate::platform
