#include "platform/network/SocketOwner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Hashing.hpp"

namespace corvagate::platform {

namespace {

// The kernel's TCP state numbers as inet_diag reports them.
enum TcpState : std::uint8_t {
    tcpSynSent = 2,
    tcpSynReceived = 3,
    tcpTimeWait = 6,
    tcpListen = 10,
    tcpNewSynReceived = 12,
};

using MappedAddress = std::array<std::uint8_t, 16>;

// IPv4 in its IPv6-mapped form (::ffff:a.b.c.d), so that ends of either family compare directly:
// a dual-stack IPv6 socket shows its IPv4 ends in that form.
MappedAddress mapped(const InetSocketAddress& address) {
    if (address.family == InetSocketAddress::Family::ipv6) return address.bytes;
    MappedAddress result{};
    result[10] = 0xFF;
    result[11] = 0xFF;
    std::copy_n(address.bytes.begin(), 4, result.begin() + 12);
    return result;
}

bool isIpv4Mapped(const MappedAddress& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           address[10] == 0xFF && address[11] == 0xFF;
}

bool isWildcard(const MappedAddress& address) {
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t byte) { return byte == 0; })) return true;
    return isIpv4Mapped(address) &&
           std::all_of(address.begin() + 12, address.end(), [](std::uint8_t byte) { return byte == 0; });
}

struct DiagSocket {
    std::uint8_t state = 0;
    MappedAddress localAddress{};
    std::uint16_t localPort = 0;
    MappedAddress remoteAddress{};
    std::uint16_t remotePort = 0;
    SocketIdentity identity;
};

MappedAddress addressFromReply(std::uint8_t family, const __be32 (&words)[4]) {
    MappedAddress result{};
    if (family == AF_INET) {
        InetSocketAddress ipv4;
        std::memcpy(ipv4.bytes.data(), &words[0], 4);
        return mapped(ipv4);
    }
    std::memcpy(result.data(), words, 16);
    return result;
}

void putAddress(bool asIpv4, const InetSocketAddress& address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (asIpv4) {
        std::memcpy(&words[0], address.bytes.data(), 4);
    } else {
        const MappedAddress bytes = mapped(address);
        std::memcpy(words, bytes.data(), 16);
    }
}

struct MnlSocketClose {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

int collectReply(const nlmsghdr* message, void* data) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return MNL_CB_OK;
    if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) return MNL_CB_OK;
    inet_diag_msg reply;
    std::memcpy(&reply, mnl_nlmsg_get_payload(message), sizeof reply);
    DiagSocket found;
    found.state = reply.idiag_state;
    found.localAddress = addressFromReply(reply.idiag_family, reply.id.idiag_src);
    found.localPort = ntohs(reply.id.idiag_sport);
    found.remoteAddress = addressFromReply(reply.idiag_family, reply.id.idiag_dst);
    found.remotePort = ntohs(reply.id.idiag_dport);
    found.identity = {static_cast<uid_t>(reply.idiag_uid), reply.idiag_inode,
                      std::uint64_t{reply.id.idiag_cookie[0]} | std::uint64_t{reply.id.idiag_cookie[1]} << 32u};
    static_cast<std::vector<DiagSocket>*>(data)->push_back(found);
    return MNL_CB_OK;
}

std::unique_ptr<mnl_socket, MnlSocketClose> openDiagSocket() {
    std::unique_ptr<mnl_socket, MnlSocketClose> socket(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
    if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return nullptr;
    // The kernel answers while handling the request; the time-out only guards against a surprise.
    const timeval receiveTimeout{1, 0};
    // Without it a lost reply would hold the looking thread for good: no socket then, like a failed open.
    if (::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout,
                     sizeof receiveTimeout) != 0)
        return nullptr;
    return socket;
}

struct KernelAnswer {
    std::optional<DiagSocket> socket;
    // False when a reply may have been left unread: the netlink socket is not used again.
    bool reusable = true;
};

KernelAnswer exchange(mnl_socket* socket, SocketProtocol protocol, const InetSocketAddress& source,
                      const InetSocketAddress& destination) {
    static std::atomic<unsigned> nextSequence{1};
    const unsigned sequence = nextSequence++;
    std::vector<char> buffer(static_cast<std::size_t>(MNL_SOCKET_BUFFER_SIZE));
    nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message->nlmsg_flags = NLM_F_REQUEST;
    message->nlmsg_seq = sequence;
    auto* request = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(message, sizeof(inet_diag_req_v2)));
    const bool asIpv4 =
        source.family == InetSocketAddress::Family::ipv4 && destination.family == InetSocketAddress::Family::ipv4;
    request->sdiag_family = asIpv4 ? AF_INET : AF_INET6;
    request->sdiag_protocol = protocol == SocketProtocol::tcp   ? IPPROTO_TCP
                              : protocol == SocketProtocol::udp ? IPPROTO_UDP
                                                                : IPPROTO_UDPLITE;
    request->idiag_states = ~0U;
    request->id.idiag_sport = htons(source.port);
    request->id.idiag_dport = htons(destination.port);
    putAddress(asIpv4, source, request->id.idiag_src);
    putAddress(asIpv4, destination, request->id.idiag_dst);
    request->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return {std::nullopt, false};
    const unsigned portId = mnl_socket_get_portid(socket);
    std::vector<DiagSocket> replies;
    while (true) {
        ssize_t received;
        do {
            received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        } while (received < 0 && errno == EINTR);
        if (received <= 0) return {std::nullopt, false};
        const int result =
            mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), sequence, portId, collectReply, &replies);
        // An error message (ENOENT when there is no such socket) is MNL_CB_ERROR, and so is a reply
        // to another request.
        if (result == MNL_CB_ERROR) return {std::nullopt, errno == ENOENT};
        if (!replies.empty()) return {replies.front(), true};
        if (result == MNL_CB_STOP) return {std::nullopt, true};
    }
}

// How many forks this process has come through, counted in each child; cheaper than asking for the
// process id on every lookup.
std::atomic<unsigned> forkCount{0};

unsigned forksSoFar() {
    static const bool counting = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    // Without the count the process id tells a child apart.
    return counting ? forkCount.load(std::memory_order_relaxed) : static_cast<unsigned>(::getpid());
}

// One exact-socket request: the kernel looks the socket up in its hash tables as it would for a
// packet, so the answer costs the same however many sockets there are. Absent on any failure,
// including "no such socket". Each thread keeps one netlink socket for its lookups, so that a
// lookup costs one send and one receive rather than opening and binding a socket each time.
std::optional<DiagSocket> askKernel(SocketProtocol protocol, const InetSocketAddress& source,
                                    const InetSocketAddress& destination) {
    thread_local std::unique_ptr<mnl_socket, MnlSocketClose> socket;
    // A child forked by this thread would otherwise share the socket, and its replies, with us.
    thread_local unsigned socketForks = 0;
    const unsigned forks = forksSoFar();
    if (socket && socketForks != forks) socket.reset();
    if (!socket) {
        socket = openDiagSocket();
        socketForks = forks;
    }
    if (!socket) return std::nullopt;
    KernelAnswer answer = exchange(socket.get(), protocol, source, destination);
    if (!answer.reusable) socket.reset();
    return answer.socket;
}

bool heldByAProcess(const DiagSocket& socket) {
    return socket.identity.inode != 0 && socket.state != tcpTimeWait && socket.state != tcpSynReceived &&
           socket.state != tcpNewSynReceived;
}

}  // namespace

InetSocketAddress InetSocketAddress::ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    InetSocketAddress result;
    std::copy(address.begin(), address.end(), result.bytes.begin());
    result.port = port;
    return result;
}

InetSocketAddress InetSocketAddress::ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    InetSocketAddress result;
    result.family = Family::ipv6;
    result.bytes = address;
    result.port = port;
    return result;
}

std::optional<InetSocketAddress> InetSocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in ipv4Address;
        std::memcpy(&ipv4Address, address, sizeof ipv4Address);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &ipv4Address.sin_addr.s_addr, 4);
        return ipv4(bytes, ntohs(ipv4Address.sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 ipv6Address;
        std::memcpy(&ipv6Address, address, sizeof ipv6Address);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), ipv6Address.sin6_addr.s6_addr, 16);
        return ipv6(bytes, ntohs(ipv6Address.sin6_port));
    }
    return std::nullopt;
}

std::optional<uid_t> SocketOwner::connectionOwner(const InetSocketAddress& local,
                                                  const InetSocketAddress& remote) const {
    const auto found = socketFor(SocketProtocol::tcp, local, remote);
    if (!found) return std::nullopt;
    return found->owner;
}

std::optional<uid_t> SocketOwner::listenerOwner(const InetSocketAddress& address) const {
    const auto found = listenerAt(address);
    if (!found) return std::nullopt;
    return found->owner;
}

// --- SockDiagSocketOwner ---

SockDiagSocketOwner& SockDiagSocketOwner::shared() {
    static SockDiagSocketOwner* owner = new SockDiagSocketOwner;
    return *owner;
}

std::optional<SocketIdentity> SockDiagSocketOwner::socketFor(SocketProtocol protocol, const InetSocketAddress& local,
                                                             const InetSocketAddress& remote) const {
    const MappedAddress localAddress = mapped(local);
    const MappedAddress remoteAddress = mapped(remote);
    if (protocol == SocketProtocol::tcp) {
        // The kernel looks up the socket a segment from `remote` to `local` belongs to, and falls
        // back to the listener at `local`: only an exact answer counts.
        const auto found = askKernel(protocol, local, remote);
        if (!found || found->state == tcpListen || !heldByAProcess(*found)) return std::nullopt;
        if (found->localAddress != localAddress || found->localPort != local.port ||
            found->remoteAddress != remoteAddress || found->remotePort != remote.port) {
            return std::nullopt;
        }
        return found->identity;
    }
    // For UDP and UDP-Lite the kernel finds the socket that a datagram from the request's source to its
    // destination reaches: the socket's own end goes second.
    const auto found = askKernel(protocol, remote, local);
    if (!found || found->identity.inode == 0 || found->localPort != local.port) return std::nullopt;
    if (found->localAddress != localAddress && !isWildcard(found->localAddress)) return std::nullopt;
    const bool connected = found->remotePort != 0 || !isWildcard(found->remoteAddress);
    if (connected && (found->remoteAddress != remoteAddress || found->remotePort != remote.port)) return std::nullopt;
    return found->identity;
}

std::optional<SocketIdentity> SockDiagSocketOwner::listenerAt(const InetSocketAddress& address) const {
    InetSocketAddress nobody;
    nobody.family = address.family;
    const auto found = askKernel(SocketProtocol::tcp, address, nobody);
    if (!found || found->state != tcpListen || found->identity.inode == 0 || found->localPort != address.port) {
        return std::nullopt;
    }
    if (found->localAddress != mapped(address) && !isWildcard(found->localAddress)) return std::nullopt;
    return found->identity;
}

}  // namespace corvagate::platform

std::size_t std::hash<corvagate::platform::InetSocketAddress>::operator()(
    const corvagate::platform::InetSocketAddress& value) const noexcept {
    corvagate::Hasher hasher;
    hasher.combineRaw(static_cast<std::uint8_t>(value.family));
    for (const auto byte : value.bytes) hasher.combineRaw(byte);
    hasher.combineRaw(value.port);
    return hasher.value();
}

std::size_t std::hash<corvagate::platform::SocketIdentity>::operator()(
    const corvagate::platform::SocketIdentity& value) const noexcept {
    corvagate::Hasher hasher;
    hasher.combineRaw(value.owner);
    hasher.combineRaw(value.inode);
    hasher.combineRaw(value.cookie);
    return hasher.value();
}
