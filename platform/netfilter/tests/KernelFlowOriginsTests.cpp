#include "platform/netfilter/KernelFlowOrigins.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <linux/prctl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/CommandRunner.hpp"
#include "platform/netfilter/KernelFlowOriginsRecords.h"
#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "platform/netfilter/SocketProcessFinder.hpp"
#include "platform/network/SocketOwner.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "testing/BtrfsLoopMount.hpp"
#include "testing/CommandedChild.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"
#include "testing/TestUsers.hpp"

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

// The owner of every socket the test makes itself, as the queue would report it for its packets.
constexpr std::uint32_t rootsSocket = 0;

SocketProtocol protocolOf(int type) { return type == SOCK_STREAM ? SocketProtocol::tcp : SocketProtocol::udp; }

std::string runningKernelRelease() {
    utsname name{};
    return ::uname(&name) == 0 ? name.release : "unknown";
}

// Why a test of `hook` cannot run here: the running kernel lacks it. Nothing where it has it, and
// there the test must find the hook loaded and working.
std::optional<std::string> kernelLacks(bool KernelFlowOriginHooks::*hook, const char* what) {
    if (KernelFlowOrigins::hooksOfRunningKernel().*hook) return std::nullopt;
    return "Linux " + runningKernelRelease() + " has no " + what;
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
void withOriginsInPrivateNamespace(const std::function<void(KernelFlowOrigins&, std::uint64_t)>& body,
                                   const KernelFlowOrigins::Options& options = {}) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading kernel programs needs root";
    const auto reason = runInPrivateNetworkNamespace([&] {
        std::string failure;
        const auto origins = KernelFlowOrigins::loadWith(options, failure);
        ASSERT_TRUE(origins) << failure;
        const auto networkNamespace = KernelFlowOrigins::networkNamespaceCookie();
        ASSERT_TRUE(networkNamespace);
        body(*origins, *networkNamespace);
    });
    if (reason) GTEST_SKIP() << *reason;
}

// The programs loaded in a private network namespace, so that their hook on its output path is in
// the way of no other test's nor of the machine's own: for what they tell of processes, which no
// namespace bounds.
struct LoadedApart {
    std::unique_ptr<KernelFlowOrigins> origins;  // nothing when they did not load: `failure` says why
    std::string failure;
    std::optional<std::string> noNamespace;  // why there was no namespace to load them in
};

LoadedApart loadInPrivateNamespace() {
    LoadedApart loaded;
    loaded.noNamespace =
        runInPrivateNetworkNamespace([&] { loaded.origins = KernelFlowOrigins::load(loaded.failure); });
    return loaded;
}

// A kernel is tried without a hook only where it truly lacks it: from the release on that brought
// each hook, the kernel's type information must show it, so that no test of it skips there.
TEST(KernelFlowOrigins, TheHooksFoundAreThoseOfTheKernelsRelease) {
    const std::string release = runningKernelRelease();
    int major = 0, minor = 0;
    if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2) GTEST_SKIP() << "release " << release;
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "Linux " << release << " has no BTF";
    const auto atLeast = [&](int wantedMajor, int wantedMinor) {
        return major > wantedMajor || (major == wantedMajor && minor >= wantedMinor);
    };
    const KernelFlowOriginHooks hooks = KernelFlowOrigins::hooksOfRunningKernel();
    SCOPED_TRACE("Linux " + release);
    EXPECT_EQ(hooks.connectedUdpSends, atLeast(6, 4));
    EXPECT_EQ(hooks.execs, atLeast(6, 10));
    const std::string cost = KernelFlowOrigins::whatMissingHooksCost(hooks);
    EXPECT_EQ(cost.empty(), hooks.connectedUdpSends && hooks.execs) << cost;
    EXPECT_EQ(cost.find("6.4") != std::string::npos, !hooks.connectedUdpSends) << cost;
    EXPECT_EQ(cost.find("6.10") != std::string::npos, !hooks.execs) << cost;
}

TEST(KernelFlowOrigins, GiveTheProcessThatProcFindsForARealConnectOrSend) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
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

            const auto fromKernel = origins.originOf(networkNamespace, protocol, rootsSocket, flow.local, flow.remote);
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
            EXPECT_EQ(origins.originOf(networkNamespace + 1, protocol, rootsSocket, flow.local, flow.remote),
                      std::nullopt);
            ::close(flow.client);
            ::close(flow.server);
        }
    });
}

// A UDP socket of the peer namespace bound to its address of `family` and an ephemeral port, and
// that address as the filter sees a packet sent to it.
std::pair<int, InetSocketAddress> receiverInPeer(int family) {
    socklen_t length = 0;
    const sockaddr_storage bound = originTestAddress(
        family, family == AF_INET ? PrivateNetworkAddresses::second : PrivateNetworkAddresses::secondIpv6, 0, length);
    int receiver = -1;
    inPeerNetworkNamespace([&] { receiver = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    EXPECT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&bound), length), 0);
    return {receiver, boundAddressOf(receiver)};
}

// A UDP socket connected to its peer sends through no cgroup hook: it is recorded at each send all
// the same, under its flow, as the process that sends.
// Where the kernel has no netfilter programs, whose hook sees those sends, the socket is recorded as
// it connects instead, as the connecting process.
TEST(KernelFlowOrigins, AUdpSocketConnectedToItsPeerIsRecordedAtItsSendsElseAtItsConnect) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const bool atSends = origins.hooks().connectedUdpSends;
        if (!atSends && !origins.hooks().connectedUdpConnects)
            GTEST_SKIP() << "Linux " << runningKernelRelease()
                         << " has neither netfilter programs nor function tracing";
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
            const auto [receiver, remote] = receiverInPeer(c.peerIpv6 ? AF_INET6 : AF_INET);
            const sockaddr_storage peer = originTestAddress(c.family, c.peer, remote.port, length);
            const int client = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&peer), length), 0);
            const InetSocketAddress local = boundAddressOf(client);
            const auto atConnect = origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, local, remote);
            if (atSends) {
                EXPECT_EQ(atConnect, std::nullopt) << "a connect sends nothing";
            } else {
                ASSERT_TRUE(atConnect) << "recorded as it connects";
                EXPECT_EQ(atConnect->token, *expected);
            }
            ASSERT_EQ(::send(client, "hi", 2, 0), 2);

            const auto origin = origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, local, remote);
            ASSERT_TRUE(origin);
            EXPECT_EQ(origin->token, *expected);
            ASSERT_TRUE(origin->image.executable);
            EXPECT_TRUE(isRecordedExecutable(*origin->image.executable, *ownExecutable));
            EXPECT_EQ(origins.originOf(networkNamespace + 1, SocketProtocol::udp, rootsSocket, local, remote),
                      std::nullopt);
            EXPECT_EQ(origins.originOf(networkNamespace, SocketProtocol::tcp, rootsSocket, local, remote),
                      std::nullopt);
            ::close(client);
            ::close(receiver);
        }
    });
}
// A TCP listener in the peer namespace, and the bash script that connects to it through /dev/tcp.
struct OriginTestListener {
    int descriptor = -1;
    InetSocketAddress address;
    std::string connectScript;
};

OriginTestListener listenForOriginTest() {
    socklen_t length = 0;
    const sockaddr_storage server = originTestAddress(AF_INET, PrivateNetworkAddresses::second, 0, length);
    OriginTestListener listener;
    inPeerNetworkNamespace(
        [&] { listener.descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    EXPECT_EQ(::bind(listener.descriptor, reinterpret_cast<const sockaddr*>(&server), length), 0);
    EXPECT_EQ(::listen(listener.descriptor, 4), 0);
    listener.address = boundAddressOf(listener.descriptor);
    listener.connectScript = "exec 3<>/dev/tcp/" + std::string(PrivateNetworkAddresses::second) + "/" +
                             std::to_string(listener.address.port);
    return listener;
}

// The origins of the `count` connections waiting at the listener, in the order they were made;
// fewer where one has none. Closes the listener.
std::vector<KernelFlowOrigin> acceptedOrigins(const KernelFlowOrigins& origins, std::uint64_t networkNamespace,
                                              const OriginTestListener& listener, std::size_t count) {
    std::vector<KernelFlowOrigin> found;
    for (std::size_t connection = 0; connection < count; ++connection) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int accepted = ::accept(listener.descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (accepted < 0) break;
        const auto client = InetSocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLength);
        ::close(accepted);
        const auto origin =
            client ? origins.originOf(networkNamespace, SocketProtocol::tcp, rootsSocket, *client, listener.address)
                   : std::nullopt;
        if (!origin) break;
        found.push_back(*origin);
    }
    ::close(listener.descriptor);
    return found;
}

// Waits for the child and says whether it exited with 0.
::testing::AssertionResult originTestChildSucceeded(pid_t child) {
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "no child";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wait status " << status;
}

// A UDP socket of the test's namespace, bound to any address of `family` and an ephemeral port.
int boundUdpSocket(int family) {
    const int socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_storage any = originTestAddress(family, family == AF_INET ? "0.0.0.0" : "::", 0, length);
    EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&any), length), 0);
    return socket;
}

InetSocketAddress inetAddress(int family, const char* text, std::uint16_t port) {
    socklen_t length = 0;
    const sockaddr_storage address = originTestAddress(family, text, port, length);
    return *InetSocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

// A second address of the private namespace's own, beside its first on the same interface; none
// when it could not be added.
const char* secondLocalAddress() {
    constexpr const char* address = "10.231.0.3";
    const CommandResult added = runCommand("/usr/sbin/ip", {"addr", "add", std::string(address) + "/24", "dev", "cg0"});
    EXPECT_EQ(added.exitStatus, 0) << added.errorText;
    return added.exitStatus == 0 ? address : nullptr;
}

// Another user's socket on the same port and another local address of the machine, sending to the
// same peer, has its own record: neither socket's sends stand for the other's, whichever sent last.
TEST(KernelFlowOrigins, AnotherSocketOnTheSamePortAndAnotherLocalAddressHasARecordOfItsOwn) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const char* const secondLocal = secondLocalAddress();
        ASSERT_TRUE(secondLocal);
        const uid_t user = testUser(1);
        enum class Way { tcpConnect, connectedUdpSend, boundUdpSendTo };
        for (const Way way : {Way::tcpConnect, Way::connectedUdpSend, Way::boundUdpSendTo}) {
            SCOPED_TRACE(static_cast<int>(way));
            const int type = way == Way::tcpConnect ? SOCK_STREAM : SOCK_DGRAM;
            int server = -1;
            socklen_t length = 0;
            sockaddr_storage peer = originTestAddress(AF_INET, PrivateNetworkAddresses::second, 0, length);
            inPeerNetworkNamespace([&] { server = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
            ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&peer), length), 0);
            if (type == SOCK_STREAM) {
                ASSERT_EQ(::listen(server, 4), 0);
            }
            const InetSocketAddress remote = boundAddressOf(server);
            peer = originTestAddress(AF_INET, PrivateNetworkAddresses::second, remote.port, length);

            // Opens the flow from `local` (its port 0: any) and gives its socket; -1 on failure.
            const auto open = [&](const char* local, std::uint16_t port) {
                const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
                socklen_t bindLength = 0;
                const sockaddr_storage from = originTestAddress(AF_INET, local, port, bindLength);
                const auto* to = reinterpret_cast<const sockaddr*>(&peer);
                const bool opened =
                    ::bind(socket, reinterpret_cast<const sockaddr*>(&from), bindLength) == 0 &&
                    (way == Way::boundUdpSendTo ? ::sendto(socket, "hi", 2, 0, to, length) == 2
                                                : ::connect(socket, to, length) == 0 &&
                                                      (way == Way::tcpConnect || ::send(socket, "hi", 2, 0) == 2));
                if (!opened) ::close(socket);
                return opened ? socket : -1;
            };
            const int own = open(PrivateNetworkAddresses::first, 0);
            ASSERT_GE(own, 0) << std::strerror(errno);
            const InetSocketAddress ownLocal = boundAddressOf(own);
            // The other user's process takes the same port on the second address, and opens its
            // flow after this one's, to the same peer.
            int opened[2], looked[2];
            ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(looked, O_CLOEXEC), 0);
            const pid_t other = ::fork();
            if (other == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                    ::setresuid(user, user, user) != 0)
                    ::_exit(10);
                const char result = open(secondLocal, ownLocal.port) >= 0 ? 'y' : 'n';
                (void)!::write(opened[1], &result, 1);
                char byte = 0;
                ::close(looked[1]);
                (void)!::read(looked[0], &byte, 1);  // until the test has looked
                ::_exit(0);
            }
            ::close(opened[1]);
            ::close(looked[0]);
            char result = 0;
            const bool told = ::read(opened[0], &result, 1) == 1;
            ::close(opened[0]);
            const auto ownOrigin = origins.originOf(networkNamespace, protocolOf(type), rootsSocket, ownLocal, remote);
            const auto otherOrigin = origins.originOf(networkNamespace, protocolOf(type), user,
                                                      inetAddress(AF_INET, secondLocal, ownLocal.port), remote);
            ::close(looked[1]);
            ::waitpid(other, nullptr, 0);
            ASSERT_TRUE(told && result == 'y') << "the other user's flow did not open";
            ASSERT_TRUE(ownOrigin && otherOrigin);
            EXPECT_EQ(ownOrigin->token.pid, static_cast<std::uint32_t>(::getpid()));
            EXPECT_EQ(otherOrigin->token.pid, static_cast<std::uint32_t>(other));
            EXPECT_EQ(otherOrigin->token.realUserID, user);
            ::close(own);
            ::close(server);
        }
    });
}

// One UDP socket's way of sending to the peer from a given port: bound to `bound` (any address
// where "0.0.0.0"), sharing the port where `reuse`, connected to the peer or sending to it, and, for
// a send to it, naming the source `source` with IP_PKTINFO where given.
struct SharedPortSend {
    const char* bound;
    bool reuse = false;
    bool connected = false;
    const char* source = nullptr;
};

// Opens `send`'s socket on `port` and sends from it to `peer`; the socket, or -1 on failure.
int sendFromSharedPort(const SharedPortSend& send, std::uint16_t port, const sockaddr_in& peer) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (send.reuse) (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = 0;
    const sockaddr_storage from = originTestAddress(AF_INET, send.bound, port, length);
    bool sent = ::bind(socket, reinterpret_cast<const sockaddr*>(&from), length) == 0;
    if (sent && send.connected) {
        sent = ::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
               ::send(socket, "hi", 2, 0) == 2;
    } else if (sent) {
        sent = send.source != nullptr
                   ? sendNamingSource(socket, peer, send.source, "hi")
                   : ::sendto(socket, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 2;
    }
    if (!sent) ::close(socket);
    return sent ? socket : -1;
}

// A UDP receiver in the peer namespace, its address as the peer of a flow and as a send names it,
// and a port free on every address of the test's namespace, for the flow's senders to share.
struct SharedPortFlow {
    int receiver = -1;
    InetSocketAddress remote;
    sockaddr_in peer{};
    std::uint16_t port = 0;
};

SharedPortFlow sharedPortFlow() {
    SharedPortFlow flow;
    std::tie(flow.receiver, flow.remote) = receiverInPeer(AF_INET);
    flow.peer = TestSocket::socketAddress(PrivateNetworkAddresses::second, flow.remote.port);
    const int probe = boundUdpSocket(AF_INET);
    flow.port = boundAddressOf(probe).port;
    ::close(probe);
    return flow;
}

// Another user's socket that sends on the addresses of this one's (the same port after this socket
// is gone, a port both share, a source named with IP_PKTINFO, the very same five-tuple) never makes
// its sends count for this socket's packets, nor this socket's for its own: a record stands only for
// a socket of the packet's own socket's owner.
TEST(KernelFlowOrigins, AnotherUsersSocketOnTheSameAddressesNeverStandsForThisOnes) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const char* const secondLocal = secondLocalAddress();
        ASSERT_TRUE(secondLocal);
        const uid_t user = testUser(0);
        const char* first = PrivateNetworkAddresses::first;
        const struct {
            const char* name;
            SharedPortSend roots;
            SharedPortSend users;
            bool usersFirst = false;     // root's socket opens once the user's is gone
            bool rootsClosed = false;    // root's socket is gone before the user's opens
            bool rootSendsLast = false;  // root's socket sends again after the user's
            bool usersRecorded = true;   // under the packet's addresses (else under those it named)
        } cases[] = {
            {.name = "a port taken again after root's socket is gone",
             .roots = {.bound = first, .connected = true},
             .users = {.bound = "0.0.0.0"},
             .rootsClosed = true},
            {.name = "a port taken again after the user's socket is gone",
             .roots = {.bound = "0.0.0.0"},
             .users = {.bound = first},
             .usersFirst = true},
            {.name = "IP_PKTINFO naming no source",
             .roots = {.bound = first, .connected = true},
             .users = {.bound = secondLocal, .source = "0.0.0.0"},
             .usersRecorded = false},
            {.name = "a port both share",
             .roots = {.bound = first, .reuse = true},
             .users = {.bound = "0.0.0.0", .reuse = true}},
            {.name = "IP_PKTINFO naming root's source, the very same five-tuple",
             .roots = {.bound = first, .connected = true},
             .users = {.bound = secondLocal, .source = first},
             .rootSendsLast = true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto [receiver, remote, peer, port] = sharedPortFlow();

            const auto usersSend = [&] {
                const pid_t child = ::fork();
                if (child == 0) {
                    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                        ::setresuid(user, user, user) != 0)
                        ::_exit(10);
                    ::_exit(sendFromSharedPort(c.users, port, peer) >= 0 ? 0 : 11);
                }
                EXPECT_TRUE(originTestChildSucceeded(child)) << std::strerror(errno);
                return child;
            };
            const pid_t usersFirst = c.usersFirst ? usersSend() : 0;
            int roots = sendFromSharedPort(c.roots, port, peer);
            ASSERT_GE(roots, 0) << std::strerror(errno);
            if (c.rootsClosed) ::close(std::exchange(roots, -1));
            const pid_t users = c.usersFirst ? usersFirst : usersSend();
            if (c.rootSendsLast) {
                ASSERT_EQ(::send(roots, "hi", 2, 0), 2);
            }

            const InetSocketAddress local = inetAddress(AF_INET, first, port);
            const auto rootsOrigin =
                origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, local, remote);
            const auto usersOrigin = origins.originOf(networkNamespace, SocketProtocol::udp, user, local, remote);
            ASSERT_TRUE(rootsOrigin);
            EXPECT_EQ(rootsOrigin->token.pid, static_cast<std::uint32_t>(::getpid()));
            if (c.usersRecorded) {
                ASSERT_TRUE(usersOrigin);
                EXPECT_EQ(usersOrigin->token.pid, static_cast<std::uint32_t>(users));
                EXPECT_EQ(usersOrigin->token.realUserID, user);
            } else {
                EXPECT_EQ(usersOrigin, std::nullopt)
                    << "its send was recorded under the address its socket is bound to";
            }
            if (roots >= 0) ::close(roots);
            ::close(receiver);
        }
    });
}

// Of one user's two sockets on a port, one bound to an address of the machine and one to any, the
// packet's addresses match both records: the newer is the one that sent. A socket bound to the
// address that sent and is gone never stands for a later one bound to any address.
TEST(KernelFlowOrigins, OfAUsersRecordsUnderItsAddressAndUnderNoneTheNewerCounts) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const auto [receiver, remote, peer, port] = sharedPortFlow();
        const InetSocketAddress local = inetAddress(AF_INET, PrivateNetworkAddresses::first, port);
        const auto sentBy = [&] {
            const auto origin = origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, local, remote);
            return origin ? static_cast<pid_t>(origin->token.pid) : pid_t{-1};
        };
        // Each send from a process of its own, so that the records tell them apart.
        const auto sendFrom = [&](const SharedPortSend& send) {
            const pid_t child = ::fork();
            if (child == 0) ::_exit(sendFromSharedPort(send, port, peer) >= 0 ? 0 : 11);
            EXPECT_TRUE(originTestChildSucceeded(child));
            return child;
        };
        const pid_t bound = sendFrom({.bound = PrivateNetworkAddresses::first});
        EXPECT_EQ(sentBy(), bound);
        const pid_t unbound = sendFrom({.bound = "0.0.0.0"});
        EXPECT_EQ(sentBy(), unbound) << "the socket bound to the address is gone";
        const pid_t boundAgain = sendFrom({.bound = PrivateNetworkAddresses::first});
        EXPECT_EQ(sentBy(), boundAgain);
        ::close(receiver);
    });
}

// A UDP-Lite datagram, sent to a destination or on a socket connected to its peer, is recorded as a
// UDP one is, under its own protocol: never as a UDP flow on the same ports.
TEST(KernelFlowOrigins, AUdpLiteSendIsRecordedUnderItsOwnProtocol) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        for (const bool connected : {false, true}) {
            SCOPED_TRACE(connected ? "connected" : "to a destination");
            const auto [receiver, remote] = receiverInPeer(AF_INET);
            socklen_t length = 0;
            const sockaddr_storage peer =
                originTestAddress(AF_INET, PrivateNetworkAddresses::second, remote.port, length);
            const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
            if (sender < 0) GTEST_SKIP() << "no UDP-Lite here: " << std::strerror(errno);
            const auto* to = reinterpret_cast<const sockaddr*>(&peer);
            if (connected) {
                ASSERT_EQ(::connect(sender, to, length), 0);
                ASSERT_EQ(::send(sender, "hi", 2, 0), 2);
            } else {
                ASSERT_EQ(::sendto(sender, "hi", 2, 0, to, length), 2);
            }
            const InetSocketAddress local = boundAddressOf(sender);
            const auto origin = origins.originOf(networkNamespace, SocketProtocol::udpLite, rootsSocket, local, remote);
            ASSERT_TRUE(origin);
            EXPECT_EQ(origin->token.pid, static_cast<std::uint32_t>(::getpid()));
            EXPECT_EQ(origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, local, remote),
                      std::nullopt);
            ::close(sender);
            ::close(receiver);
        }
    });
}

// A flow to a loopback address never leaves the machine, and the filter never asks about it: no
// connect or send to one is recorded, and so none takes room in the maps. One to the machine's own
// address on another interface is recorded like any other.
TEST(KernelFlowOrigins, AFlowToALoopbackAddressIsNotRecorded) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const struct {
            int family;
            const char* destination;
            const char* recordedAs;
            bool recorded;
        } sends[] = {
            {AF_INET, "127.0.0.1", "127.0.0.1", false},
            {AF_INET, "127.1.2.3", "127.1.2.3", false},
            {AF_INET6, "::1", "::1", false},
            {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", false},
            {AF_INET, PrivateNetworkAddresses::first, PrivateNetworkAddresses::first, true},
        };
        for (const auto& [send, connected] : {std::pair{sends[0], false},
                                              {sends[1], false},
                                              {sends[2], false},
                                              {sends[3], false},
                                              {sends[4], false},
                                              {sends[0], true},
                                              {sends[2], true},
                                              {sends[3], true},
                                              {sends[4], true}}) {
            SCOPED_TRACE(std::string(send.destination) + (connected ? ", connected" : ""));
            const int sender = boundUdpSocket(send.family);
            socklen_t length = 0;
            const sockaddr_storage destination = originTestAddress(send.family, send.destination, 9, length);
            const auto* address = reinterpret_cast<const sockaddr*>(&destination);
            if (connected) {
                ASSERT_EQ(::connect(sender, address, length), 0);
                ASSERT_EQ(::send(sender, "hi", 2, 0), 2);
            } else {
                ASSERT_EQ(::sendto(sender, "hi", 2, 0, address, length), 2);
            }
            const int recordedFamily = std::strchr(send.recordedAs, ':') ? AF_INET6 : AF_INET;
            EXPECT_EQ(origins
                          .originOf(networkNamespace, SocketProtocol::udp, rootsSocket, boundAddressOf(sender),
                                    inetAddress(recordedFamily, send.recordedAs, 9))
                          .has_value(),
                      send.recorded);
            ::close(sender);
        }

        // A TCP connect.
        socklen_t length = 0;
        const sockaddr_storage loopback = originTestAddress(AF_INET, "127.0.0.1", 0, length);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&loopback), length), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        const InetSocketAddress listening = boundAddressOf(listener);
        const sockaddr_storage server = originTestAddress(AF_INET, "127.0.0.1", listening.port, length);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), length), 0);
        EXPECT_EQ(
            origins.originOf(networkNamespace, SocketProtocol::tcp, rootsSocket, boundAddressOf(client), listening),
            std::nullopt);
        for (const int descriptor : {client, listener}) ::close(descriptor);
    });
}

// Sends from `sender`, a UDP socket of the test's namespace, as `user` in a child (in a user
// namespace the child makes, with `inUserNamespace`), to ports `first` to `last` of the namespace's
// own address (which the filter never queues: such sends only take records); the socket's local
// port.
std::uint16_t sendAs(uid_t user, int sender, std::uint16_t first, std::uint16_t last, bool inUserNamespace = false) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(10);
        if (inUserNamespace && ::unshare(CLONE_NEWUSER) != 0) ::_exit(12);
        for (std::uint16_t destination = first; destination <= last && destination != 0; ++destination) {
            socklen_t length = 0;
            const sockaddr_storage address =
                originTestAddress(AF_INET, PrivateNetworkAddresses::first, destination, length);
            if (::sendto(sender, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&address), length) != 2) ::_exit(11);
        }
        ::_exit(0);
    }
    EXPECT_TRUE(originTestChildSucceeded(child));
    return boundAddressOf(sender).port;
}

// The record of a send from `localPort` to port `destination` of the namespace's own address.
std::optional<KernelFlowOrigin> recordedSend(const KernelFlowOrigins& origins, std::uint64_t networkNamespace,
                                             std::uint16_t localPort, std::uint16_t destination) {
    return origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket,
                            inetAddress(AF_INET, "0.0.0.0", localPort),
                            inetAddress(AF_INET, PrivateNetworkAddresses::first, destination));
}

// A user that sends to ever new destinations (its own address, as fast as it likes) pushes out
// only its own records: past its share its oldest make way for its newest, and however much it
// sends, another user's records stay. (Root's share is left out: every root process on the
// machine sends into it, the other tests run beside this one among them, so no test can hold one
// of its records there.)
TEST(KernelFlowOrigins, AUsersSendsPushOutOnlyItsOwnRecords) {
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const uid_t other = testUser(0), flooding = testUser(1);
        origins.keepSharesFor({other, flooding});
        const std::uint16_t sends = 4 * CG_RECORD_OWNER_SHARE + 1;
        const int othersSocket = boundUdpSocket(AF_INET), floodingSocket = boundUdpSocket(AF_INET);
        const std::uint16_t othersPort = sendAs(other, othersSocket, 1, 1);
        const std::uint16_t floodingPort = sendAs(flooding, floodingSocket, 1, sends);
        const auto recorded = [&](std::uint16_t localPort, std::uint16_t destination) {
            return recordedSend(origins, networkNamespace, localPort, destination);
        };

        const auto others = recorded(othersPort, 1);
        ASSERT_TRUE(others);
        EXPECT_EQ(others->token.realUserID, other);
        EXPECT_EQ(recorded(floodingPort, 1), std::nullopt) << "its first record, past its share";
        EXPECT_EQ(recorded(floodingPort, sends - CG_RECORD_OWNER_SHARE), std::nullopt);
        const auto newest = recorded(floodingPort, sends - CG_RECORD_OWNER_SHARE + 1);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->token.realUserID, flooding);
        ::close(othersSocket);
        ::close(floodingSocket);
    });
}

// Once every share is taken (here the pool has none), another user's sends are not recorded, and
// take nothing from the users that have shares; a record of another process under a flow that
// such a user sends now (its socket handed on, or its port given again) is taken out, since it
// no longer names who sends. A user the filter keeps a share for records at once; root's and a
// kept user's processes in user namespaces of their own (a system service's, a Flatpak
// application's) have shares of their own too.
TEST(KernelFlowOrigins, AUserPastThePoolGetsNoRecordsAndPushesOutNoOneElses) {
    withOriginsInPrivateNamespace(
        [](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
            const uid_t kept = testUser(0), late = testUser(1);
            origins.keepSharesFor({kept});
            const int keptSocket = boundUdpSocket(AF_INET), lateSocket = boundUdpSocket(AF_INET);
            const auto recorded = [&](std::uint16_t localPort, std::uint16_t destination) {
                return recordedSend(origins, networkNamespace, localPort, destination);
            };
            const std::uint16_t keptPort = sendAs(kept, keptSocket, 1, 2);
            const std::uint16_t latePort = sendAs(late, lateSocket, 1, CG_RECORD_OWNER_SHARE + 1);

            EXPECT_EQ(recorded(latePort, 1), std::nullopt);
            EXPECT_EQ(recorded(latePort, CG_RECORD_OWNER_SHARE + 1), std::nullopt);
            for (const std::uint16_t destination : {std::uint16_t{1}, std::uint16_t{2}}) {
                const auto keptRecord = recorded(keptPort, destination);
                ASSERT_TRUE(keptRecord) << destination;
                EXPECT_EQ(keptRecord->token.realUserID, kept);
            }
            (void)sendAs(late, keptSocket, 2, 2);
            EXPECT_EQ(recorded(keptPort, 2), std::nullopt) << "the kept user's record of a flow the late one sends";
            EXPECT_TRUE(recorded(keptPort, 1));

            origins.keepSharesFor({kept, late});
            (void)sendAs(late, lateSocket, 1, 1);
            const auto nowKept = recorded(latePort, 1);
            ASSERT_TRUE(nowKept);
            EXPECT_EQ(nowKept->token.realUserID, late);
            ::close(keptSocket);
            ::close(lateSocket);

            for (const uid_t user : {uid_t{0}, kept}) {
                SCOPED_TRACE(user);
                const int socket = boundUdpSocket(AF_INET);
                const std::uint16_t port = sendAs(user, socket, 1, 1, true);
                const auto contained = recorded(port, 1);
                ASSERT_TRUE(contained) << "in a user namespace of its own";
                EXPECT_EQ(contained->token.realUserID, user);
                ::close(socket);
            }
        },
        {.poolShares = 0});
}

// A process of `user` that sends when told: on a UDP socket connected to its peer ('c'), or from
// another socket to ever new ports of the namespace's own address ('e' and a count: such sends only
// take records of the user's share); 'y' once all went. Both sockets are made by the caller.
CommandedChild sendingUser(uid_t user, int connected, int elsewhere) {
    return CommandedChild([=](int commands, int answers) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) return 10;
        std::uint16_t next = 1;
        for (char command = 0; ::read(commands, &command, 1) == 1;) {
            bool sent = true;
            if (command == 'c') {
                sent = ::send(connected, "hi", 2, 0) == 2;
            } else {
                std::uint16_t count = 0;
                if (::read(commands, &count, sizeof count) != sizeof count) return 11;
                for (; count > 0 && sent; --count) {
                    socklen_t length = 0;
                    const sockaddr_storage address =
                        originTestAddress(AF_INET, PrivateNetworkAddresses::first, next++, length);
                    sent = ::sendto(elsewhere, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&address), length) == 2;
                }
            }
            if (::write(answers, sent ? "y" : "n", 1) != 1) return 12;
        }
        return 0;
    });
}

bool sendElsewhere(CommandedChild& sending, std::uint16_t count) {
    char command[1 + sizeof count] = {'e'};
    std::memcpy(&command[1], &count, sizeof count);
    return sending.ask(std::string_view(command, sizeof command)) == 'y';
}

// A long-lived connected UDP socket (a QUIC connection, a VPN's or a call's) is recorded at its
// sends, not once: a record its own user's other sends pushed out comes back with its next send,
// and while it keeps sending it keeps its record, however much else its user sends in between.
TEST(KernelFlowOrigins, AConnectedUdpSocketThatKeepsSendingKeepsItsRecordWhateverElseItsUserSends) {
    if (const auto lacks = kernelLacks(&KernelFlowOriginHooks::connectedUdpSends, "netfilter programs (6.4)"))
        GTEST_SKIP() << *lacks << ": a connected UDP socket's sends are not recorded";
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const uid_t user = testUser(0);
        origins.keepSharesFor({user});
        socklen_t length = 0;
        const auto [receiver, remote] = receiverInPeer(AF_INET);
        const sockaddr_storage peer = originTestAddress(AF_INET, PrivateNetworkAddresses::second, remote.port, length);
        const int connected = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(connected, reinterpret_cast<const sockaddr*>(&peer), length), 0);
        const int elsewhere = boundUdpSocket(AF_INET);
        CommandedChild sending = sendingUser(user, connected, elsewhere);
        const auto recorded = [&] {
            return origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, boundAddressOf(connected),
                                    remote);
        };

        ASSERT_EQ(sending.ask("c"), 'y');
        ASSERT_TRUE(recorded());
        ASSERT_TRUE(sendElsewhere(sending, CG_RECORD_OWNER_SHARE));
        EXPECT_EQ(recorded(), std::nullopt) << "pushed out by a share of its user's newer records";
        ASSERT_EQ(sending.ask("c"), 'y');
        const auto again = recorded();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->token.pid, static_cast<std::uint32_t>(sending.pid()));
        EXPECT_EQ(again->token.realUserID, user);

        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(sendElsewhere(sending, CG_RECORD_OWNER_SHARE * 3 / 4));
            EXPECT_TRUE(recorded());
            ASSERT_EQ(sending.ask("c"), 'y');
        }
        ::close(connected);
        ::close(elsewhere);
        ::close(receiver);
    });
}

// A process found holding a socket whose flow has no record: the kernel describes it as a record
// would while it runs the image it ran when the programs were attached, and so when every flow
// since was sent; never once it started after them, nor once it exec'd since.
TEST(KernelFlowOrigins, AProcessIsUnchangedSinceTheLoadOnlyUntilItExecs) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading kernel programs needs root";
    if (const auto lacks = kernelLacks(&KernelFlowOriginHooks::execs, "exec hooks nor process query (6.10)"))
        GTEST_SKIP() << *lacks;
    // Children that wait for a byte, then exec sleep (or, given none, end); `execd`'s other end is
    // closed by the exec.
    int execd[2];
    ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
    const auto waitingChild = [&](int& go) {
        int pipe[2];
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe[1]);  // so that a test that ends early ends the wait
            char byte = 0;
            if (::read(pipe[0], &byte, 1) == 1) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(0);
        }
        ::close(pipe[0]);
        go = pipe[1];
        return child;
    };
    int keepsGo = -1, execsGo = -1, laterGo = -1;
    const pid_t execs = waitingChild(execsGo);
    ::close(execd[1]);
    const pid_t keeps = waitingChild(keepsGo);
    const LoadedApart loaded = loadInPrivateNamespace();
    if (loaded.noNamespace) GTEST_SKIP() << *loaded.noNamespace;
    const auto& origins = loaded.origins;
    ASSERT_TRUE(origins) << loaded.failure;
    const pid_t later = waitingChild(laterGo);
    ASSERT_EQ(::write(execsGo, "x", 1), 1);

    const auto self = origins->processUnchangedSinceLoad(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->token, readProcessAuditToken(::getpid()));
    const auto ownExecutable = readExecutableFile(AT_FDCWD, "/proc/self/exe");
    ASSERT_TRUE(self->image.executable && ownExecutable);
    EXPECT_TRUE(isRecordedExecutable(*self->image.executable, *ownExecutable));
    const auto kept = origins->processUnchangedSinceLoad(keeps);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token.pid, static_cast<std::uint32_t>(keeps));
    EXPECT_EQ(origins->processUnchangedSinceLoad(later), std::nullopt);
    char byte = 0;
    (void)!::read(execd[0], &byte, 1);
    EXPECT_EQ(origins->processUnchangedSinceLoad(execs), std::nullopt);
    for (const pid_t child : {keeps, execs, later}) ::kill(child, SIGKILL);
    for (const pid_t child : {keeps, execs, later}) ::waitpid(child, nullptr, 0);
    for (const int go : {keepsGo, execsGo, laterGo, execd[0]}) ::close(go);
}

// A child of the spawner below: shares its memory, waits until `*go` is set, then execs `program`.
struct WaitingExec {
    const std::atomic<int>* go;
    const char* program;
    const char* argument;
};

__attribute__((no_sanitize("address"))) int waitThenExec(void* argument) {
    const auto& waiting = *static_cast<const WaitingExec*>(argument);
    while (waiting.go->load() == 0) ::syscall(SYS_futex, waiting.go, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    char* const argv[] = {const_cast<char*>(waiting.program), const_cast<char*>(waiting.argument), nullptr};
    ::syscall(SYS_execve, waiting.program, argv, nullptr);
    ::syscall(SYS_exit, 127);
    return 127;
}

// One user's processes that started before the programs were attached and exec'd since, however
// many, are each noted on their own: no count of them makes the kernel forget which processes are
// unchanged, so root's (this test's) and every other user's stay known.
TEST(KernelFlowOrigins, ManyExecsOfAnotherUsersOlderProcessesLeaveTheOthersUnchangedSinceTheLoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading kernel programs needs root";
    if (const auto lacks = kernelLacks(&KernelFlowOriginHooks::execs, "exec hooks nor process query (6.10)"))
        GTEST_SKIP() << *lacks;
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's clone() runs no child that shares its parent's memory";
#endif
    // More than 16,384: as many notes as a table of the exec'd processes of that size held.
    constexpr int processes = 16'385;
    // Every thread takes a pid: /proc/loadavg's fourth field counts them ("running/all").
    std::ifstream pidMaxFile("/proc/sys/kernel/pid_max"), loadFile("/proc/loadavg");
    long pidMax = 0, threads = 0;
    std::string load, runnable;
    pidMaxFile >> pidMax;
    loadFile >> load >> load >> load >> runnable;
    if (const auto slash = runnable.find('/'); slash != std::string::npos) threads = std::atol(&runnable[slash + 1]);
    if (threads == 0 || pidMax - threads < processes + 4096) GTEST_SKIP() << "too few free pids for " << processes;
    const uid_t user = testUser(0);

    // The spawner, as `user`, starts every child (sharing its memory, each on a small stack of its
    // own), says so, and once told execs them all: `/bin/true`, the last one `sleep`, which it
    // says once it exec'd (its copy of `execd`'s other end closes then) and ends when told.
    int ready[2], go[2], execd[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t spawner = ::fork();
    if (spawner == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(10);
        constexpr std::size_t stackSize = 16 * 1024;
        auto* stacks = static_cast<std::uint8_t*>(::mmap(nullptr, stackSize * processes, PROT_READ | PROT_WRITE,
                                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (stacks == MAP_FAILED) ::_exit(11);
        static std::atomic<int> wake{0};
        static const WaitingExec toTrue{&wake, "/bin/true", nullptr}, toSleep{&wake, "/bin/sleep", "60"};
        pid_t sleeper = -1;
        for (int child = 0; child < processes; ++child) {
            void* top = stacks + stackSize * static_cast<std::size_t>(child + 1);
            const bool last = child + 1 == processes;
            if (last && ::pipe2(execd, O_CLOEXEC) != 0) ::_exit(12);
            // The sleeper alone has a table of descriptors of its own, and so its own end of `execd`.
            const int sharing = CLONE_VM | CLONE_SIGHAND | (last ? 0 : CLONE_FILES);
            const pid_t started =
                ::clone(waitThenExec, top, sharing | SIGCHLD, const_cast<WaitingExec*>(last ? &toSleep : &toTrue));
            if (started < 0) ::_exit(12);
            if (last) sleeper = started;
        }
        ::close(execd[1]);
        char byte = 0;
        if (::write(ready[1], "s", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(13);
        wake.store(1);
        ::syscall(SYS_futex, &wake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        for (int child = 0; child < processes - 1; ++child) {
            if (::waitpid(-1, nullptr, 0) == sleeper) ::_exit(14);
        }
        if (::read(execd[0], &byte, 1) != 0 || ::write(ready[1], &sleeper, sizeof sleeper) != sizeof sleeper)
            ::_exit(15);
        (void)!::read(go[0], &byte, 1);
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
        ::_exit(0);
    }
    ASSERT_GT(spawner, 0);
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    const LoadedApart loaded = ::read(ready[0], &byte, 1) == 1 ? loadInPrivateNamespace() : LoadedApart{};
    const auto& origins = loaded.origins;
    (void)!::write(go[1], "x", 1);
    pid_t sleeper = -1;
    const bool allExecd = ::read(ready[0], &sleeper, sizeof sleeper) == sizeof sleeper;
    const auto self = origins && allExecd ? origins->processUnchangedSinceLoad(::getpid()) : std::nullopt;
    const auto slept = origins && allExecd ? origins->processUnchangedSinceLoad(sleeper) : std::nullopt;
    ::close(go[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(spawner, &status, 0);
    if (loaded.noNamespace) GTEST_SKIP() << *loaded.noNamespace;
    ASSERT_TRUE(origins) << loaded.failure << "; the spawner's wait status " << status;
    ASSERT_TRUE(allExecd && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    ASSERT_TRUE(self) << "the test, root's, started before the load and never exec'd since";
    EXPECT_EQ(self->token, readProcessAuditToken(::getpid()));
    EXPECT_EQ(slept, std::nullopt) << "one of the user's processes that exec'd";
}

// The image that opened a flow is told apart by the exec generation and the file it ran: a process's
// flows after an exec carry the next generation and the exec'd file, under the same token, and the
// flow it opened before carries the file it ran then, whatever it runs by the time it is read.
TEST(KernelFlowOrigins, AnExecGivesTheFlowsOfTheNewImageTheNextGenerationAndItsFile) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "the exec'd program connects through bash's /dev/tcp";
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const OriginTestListener listener = listenForOriginTest();
        socklen_t length = 0;
        const sockaddr_storage server =
            originTestAddress(AF_INET, PrivateNetworkAddresses::second, listener.address.port, length);

        // The child connects, then exec's bash, which connects again.
        const pid_t child = ::fork();
        if (child == 0) {
            const int before = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(before, reinterpret_cast<const sockaddr*>(&server), length) != 0) ::_exit(10);
            ::execl("/bin/bash", "bash", "-c", listener.connectScript.c_str(), static_cast<char*>(nullptr));
            ::_exit(11);
        }
        ASSERT_TRUE(originTestChildSucceeded(child));

        const std::vector<KernelFlowOrigin> found = acceptedOrigins(origins, networkNamespace, listener, 2);
        ASSERT_EQ(found.size(), 2u);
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

// Two subvolumes of one btrfs mount number their first files alike, and any user may make one: a
// program run from one subvolume and the file of its inode number in the other are the same inode
// through the same mount, and only the subvolume tells the file the kernel recorded. The program
// keeps its own file all the same.
TEST(KernelFlowOrigins, OnBtrfsTheRecordedExecutableIsNotAnotherSubvolumesFileOfItsInode) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "the program connects through bash's /dev/tcp";
    TemporaryDirectory directory{"origins-btrfs"};
    const BtrfsLoopMount btrfs(directory.path());
    if (btrfs.unavailable()) GTEST_SKIP() << *btrfs.unavailable();
    const std::filesystem::path ran = btrfs.root() / "two" / "bash", other = btrfs.root() / "one" / "bash";
    for (const auto& copy : {ran, other}) std::filesystem::copy_file("/bin/bash", copy);
    const auto ranFile = readExecutableFile(AT_FDCWD, ran.c_str());
    const auto otherFile = readExecutableFile(AT_FDCWD, other.c_str());
    ASSERT_TRUE(ranFile && otherFile);
    ASSERT_EQ(ranFile->inode, otherFile->inode);
    ASSERT_EQ(ranFile->mountID, otherFile->mountID);
    withOriginsInPrivateNamespace([&](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        const OriginTestListener listener = listenForOriginTest();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(ran.c_str(), "bash", "-c", listener.connectScript.c_str(), static_cast<char*>(nullptr));
            ::_exit(11);
        }
        ASSERT_TRUE(originTestChildSucceeded(child));
        const std::vector<KernelFlowOrigin> found = acceptedOrigins(origins, networkNamespace, listener, 1);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_TRUE(found[0].image.executable);
        EXPECT_TRUE(isRecordedExecutable(*found[0].image.executable, *ranFile));
        EXPECT_FALSE(isRecordedExecutable(*found[0].image.executable, *otherFile));
    });
}

// Where stat reports what the inode holds, the recorded device and inode are what it shows; where it
// reports a device of the file system's own (btrfs, overlayfs), the inode and the mount the process
// reached the file through tell it instead, and on btrfs the subvolume too.
TEST(KernelFlowOrigins, ARecordedExecutableIsTheFileStatShowsByDeviceElseByMount) {
    constexpr std::uint64_t ext4 = 0xef53;
    constexpr std::uint64_t btrfs = 0x9123683e;
    constexpr std::uint64_t overlayfs = 0x794c7630;
    const auto seen = [](std::uint32_t minor, std::uint64_t inode, std::uint64_t mount, bool unique = true) {
        ProcExecutableFile file{8, minor, inode, 1'700'000'000, 0};
        file.mountID = mount;
        file.uniqueMountID = unique;
        return file;
    };
    const auto onBtrfs = [](std::uint64_t mount, std::optional<std::pair<std::uint32_t, std::uint32_t>> subvolume) {
        return NetworkFilterExecutableFile{0, 30, 42, btrfs, mount, true, subvolume};
    };
    const std::pair<std::uint32_t, std::uint32_t> subvolume{8, 31};
    const struct {
        const char* name;
        NetworkFilterExecutableFile recorded;
        ProcExecutableFile seen;
        bool same;
    } cases[] = {
        {"ext4: the same device and inode", {8, 1, 42, ext4, 100, true, std::nullopt}, seen(1, 42, 200), true},
        {"ext4: another device", {8, 1, 42, ext4, 100, true, std::nullopt}, seen(2, 42, 100), false},
        {"ext4: another inode", {8, 1, 42, ext4, 100, true, std::nullopt}, seen(1, 43, 100), false},
        {"btrfs: the same inode through the same mount", onBtrfs(100, subvolume), seen(31, 42, 100), true},
        {"btrfs: the same inode through another mount", onBtrfs(100, subvolume), seen(31, 42, 101), false},
        {"btrfs: another inode", onBtrfs(100, subvolume), seen(31, 43, 100), false},
        {"btrfs: mount ids of two kinds", onBtrfs(100, subvolume), seen(31, 42, 100, false), false},
        {"btrfs: no mount seen", onBtrfs(0, subvolume), seen(31, 42, 0), false},
        {"btrfs: the same inode and mount in another subvolume", onBtrfs(100, subvolume), seen(32, 42, 100), false},
        {"btrfs: no subvolume recorded", onBtrfs(100, std::nullopt), seen(31, 42, 100), false},
        {"overlayfs: the same inode through the same mount",
         {0, 40, 42, overlayfs, 100, true, std::nullopt},
         seen(1, 42, 100),
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(isRecordedExecutable(c.recorded, c.seen), c.same) << c.name;
}

#if defined(__x86_64__)
// Machine code for a child that has unmapped its own program and so runs nothing of it: each
// system call with its arguments, its result stored where the parent reads it, then exit_group(0).
class SystemCallSequence {
public:
    void call(long number, std::initializer_list<std::uint64_t> arguments, std::int64_t* result) {
        // movabs rax, rdi, rsi, rdx, r10, r8, r9
        static constexpr std::uint8_t registers[][2] = {{0x48, 0xbf}, {0x48, 0xbe}, {0x48, 0xba},
                                                        {0x49, 0xba}, {0x49, 0xb8}, {0x49, 0xb9}};
        move(0x48, 0xb8, static_cast<std::uint64_t>(number));
        const auto* target = registers;
        for (const std::uint64_t argument : arguments) {
            move((*target)[0], (*target)[1], argument);
            ++target;
        }
        code_.insert(code_.end(), {0x0f, 0x05});                     // syscall
        move(0x48, 0xa3, reinterpret_cast<std::uintptr_t>(result));  // mov [result], rax
    }
    // Copies the sequence and exit_group(0) into `page` and runs it; never returns.
    [[noreturn]] void run(std::uint8_t* page) {
        std::int64_t ignored = 0;
        call(SYS_exit_group, {0}, &ignored);
        std::memcpy(page, code_.data(), code_.size());
        reinterpret_cast<void (*)()>(page)();
        ::_exit(12);
    }

private:
    void move(std::uint8_t prefix, std::uint8_t opcode, std::uint64_t value) {
        code_.insert(code_.end(), {prefix, opcode});
        for (int byte = 0; byte < 8; ++byte) code_.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
    }
    std::vector<std::uint8_t> code_;
};

// What the child and its machine code report to the parent, in memory both share.
struct ExecutableSwapReport {
    int failedStep = 0;  // before its machine code ran: 1 dropping to nobody, 2 the user namespace, 3 the rest
    int error = 0;
    std::int64_t unmapped[16] = {};
    std::int64_t swapped = 1;
    std::int64_t sent = 1;
};

// In a forked child: becomes nobody in a user namespace of its own, unmaps every mapping of its own
// program, points its executable at `file` (PR_SET_MM_MAP) and sends a datagram on `socket` to
// `destination`.
[[noreturn]] void sendAsAnotherExecutable(ExecutableSwapReport& report, const char* file, int socket,
                                          const sockaddr_storage& destination, socklen_t destinationLength) {
    const auto fail = [&](int step) {
        report.failedStep = step;
        report.error = errno;
        ::_exit(13);
    };
    // The memory map as the kernel's own fields give it, which the call must be handed whole.
    std::ifstream statFile("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::uint64_t> field(3, 0);  // field[n] is the stat line's field n
    for (std::string word; fields >> word;) field.push_back(std::strtoull(word.c_str(), nullptr, 10));
    std::ifstream mapsFile("/proc/self/maps");
    const auto ownProgram = readSymbolicLink(AT_FDCWD, "/proc/self/exe");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ownMappings;
    for (std::string line; std::getline(mapsFile, line);) {
        const auto path = line.find('/');
        if (ownProgram && path != std::string::npos && line.compare(path, std::string::npos, *ownProgram) == 0) {
            std::uint64_t start = 0, end = 0;
            std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end);
            ownMappings.emplace_back(start, end - start);
        }
    }
    if (field.size() < 52 || ownMappings.empty() || ownMappings.size() > std::size(report.unmapped)) fail(3);

    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        fail(1);
    if (::unshare(CLONE_NEWUSER) != 0) fail(2);
    const int target = ::open(file, O_RDONLY | O_CLOEXEC);
    auto* page = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (target < 0 || page == MAP_FAILED) fail(3);
    auto* map = reinterpret_cast<prctl_mm_map*>(page + 2048);
    *map = prctl_mm_map{field[26], field[27],
                        field[45], field[46],
                        field[47], static_cast<std::uint64_t>(::syscall(SYS_brk, 0)),
                        field[28], field[48],
                        field[49], field[50],
                        field[51], nullptr,
                        0,         static_cast<std::uint32_t>(target)};
    auto* address = reinterpret_cast<sockaddr_storage*>(page + 3072);
    *address = destination;

    SystemCallSequence sequence;
    for (std::size_t index = 0; index < ownMappings.size(); ++index)
        sequence.call(SYS_munmap, {ownMappings[index].first, ownMappings[index].second}, &report.unmapped[index]);
    sequence.call(SYS_prctl, {PR_SET_MM, PR_SET_MM_MAP, reinterpret_cast<std::uintptr_t>(map), sizeof *map, 0},
                  &report.swapped);
    sequence.call(SYS_sendto,
                  {static_cast<std::uint64_t>(socket), reinterpret_cast<std::uintptr_t>(page + 3584), 2, 0,
                   reinterpret_cast<std::uintptr_t>(address), destinationLength},
                  &report.sent);
    sequence.run(page);
}
#endif

// In a user namespace of its own, a process may point its executable at a file it never ran
// (PR_SET_MM_MAP's exe_fd, once nothing of its own program is mapped): /proc and the kernel's
// memory map then name that file. Its flows name no file, never that one.
TEST(KernelFlowOrigins, AnExecutablePointedAtAFileWithoutAnExecIsNotRecorded) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the child's last steps are x86-64 machine code";
#else
    withOriginsInPrivateNamespace([](KernelFlowOrigins& origins, std::uint64_t networkNamespace) {
        socklen_t length = 0;
        const auto [receiver, remote] = receiverInPeer(AF_INET);
        const sockaddr_storage destination =
            originTestAddress(AF_INET, PrivateNetworkAddresses::second, remote.port, length);
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage any = originTestAddress(AF_INET, "0.0.0.0", 0, length);
        ASSERT_EQ(::bind(sender, reinterpret_cast<const sockaddr*>(&any), length), 0);
        const InetSocketAddress local = boundAddressOf(sender);
        void* shared =
            ::mmap(nullptr, sizeof(ExecutableSwapReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        auto& report = *new (shared) ExecutableSwapReport;

        const pid_t child = ::fork();
        if (child == 0) sendAsAnotherExecutable(report, "/bin/true", sender, destination, length);
        const ::testing::AssertionResult exited = originTestChildSucceeded(child);
        const ExecutableSwapReport seen = report;
        ::munmap(shared, sizeof(ExecutableSwapReport));
        ::close(sender);
        ::close(receiver);
        if (seen.failedStep == 2) GTEST_SKIP() << "no user namespace for nobody here: " << std::strerror(seen.error);
        ASSERT_EQ(seen.failedStep, 0) << std::strerror(seen.error);
        ASSERT_TRUE(exited);
        for (const std::int64_t unmapped : seen.unmapped) ASSERT_EQ(unmapped, 0);
        ASSERT_EQ(seen.swapped, 0) << "PR_SET_MM_MAP: " << std::strerror(static_cast<int>(-seen.swapped));
        ASSERT_EQ(seen.sent, 2) << std::strerror(static_cast<int>(-seen.sent));

        const auto origin = origins.originOf(networkNamespace, SocketProtocol::udp, rootsSocket, local, remote);
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->token.pid, static_cast<std::uint32_t>(child));
        EXPECT_FALSE(origin->image.executable) << "recorded as the file it never ran";
    });
#endif
}

}  // namespace
}  // namespace corvagate::platform
