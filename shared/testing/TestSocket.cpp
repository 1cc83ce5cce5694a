/*
 * Gives tests IPv4 sockets that are bound on construction, with blocking calls that time out. The
 * address decides which network namespace a socket is made in; binding, timeouts and, for a
 * listener, listening follow in the constructor. The free functions work on a bare descriptor, so
 * they also serve sockets that no TestSocket owns.
 */
#include "testing/TestSocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "testing/GenerousWait.hpp"

namespace corvagate::platform {

namespace {

// Splits the span because tv_usec must stay below one million: 1'500'000 microseconds become 1
// second and 500'000 microseconds.
timeval timeOf(std::chrono::microseconds span) {
    return timeval{static_cast<time_t>(span.count() / 1'000'000), static_cast<suseconds_t>(span.count() % 1'000'000)};
}

int makeSocket(TestSocket::Role role, const char* address) {
    const auto make = [role] {
        using Role = TestSocket::Role;
        const bool datagrams = role == Role::udp || role == Role::udpLite;
        return ::socket(AF_INET, (datagrams ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                        role == Role::udpLite ? IPPROTO_UDPLITE : 0);
    };
    // Compared by text, so any equal string selects the peer. A socket stays in the namespace it
    // was created in, so only its creation has to run there; the later bind and connect need no
    // switch.
    if (std::strcmp(address, PrivateNetworkAddresses::second) != 0) return make();
    int descriptor = -1;
    inPeerNetworkNamespace([&] { descriptor = make(); });
    return descriptor;
}

}  // namespace

TestSocket::TestSocket(Role role, const char* address, std::uint16_t port) : descriptor_(makeSocket(role, address)) {
    const sockaddr_in local = socketAddress(address, port);
    if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (descriptor_ >= 0) ::close(descriptor_);
        throw std::runtime_error("cannot bind a socket");
    }
    // The receive timeout also bounds accept, and the send timeout also bounds connect on Linux.
    const timeval patience = timeOf(generousWait);
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (role == Role::tcpListener) (void)::listen(descriptor_, 16);
}

TestSocket::~TestSocket() { ::close(descriptor_); }

sockaddr_in TestSocket::socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

std::uint16_t TestSocket::port() const {
    sockaddr_in address{};
    // Asks the kernel, since a socket bound to port 0 learns its real port only from the bind.
    socklen_t length = sizeof address;
    ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool TestSocket::connectTo(const char* address, std::uint16_t port) const {
    const sockaddr_in remote = socketAddress(address, port);
    return ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

bool receiveExactly(int socket, std::string& into, std::size_t count) {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        // A stream may hand over fewer bytes than asked, so each pass continues after those
        // already stored. Zero means the peer closed; a negative result covers errors and the
        // timeout. On failure `into` still has `count` bytes, of which only the first `done` were
        // received.
        const ssize_t got = ::recv(socket, into.data() + done, count - done, 0);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool sendNamingSource(int socket, const sockaddr_in& to, const char* source, std::string_view data) {
    iovec buffer{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // The interface index stays 0, which leaves the choice of interface to routing; only the
    // source address is set.
    in_pktinfo named{};
    if (::inet_pton(AF_INET, source, &named.ipi_spec_dst) != 1) return false;
    std::memcpy(CMSG_DATA(header), &named, sizeof named);
    return ::sendmsg(socket, &message, 0) == static_cast<ssize_t>(data.size());
}

}  // namespace corvagate::platform
