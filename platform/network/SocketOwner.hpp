#pragma once

// Who owns a local socket, from the kernel's socket tables over NETLINK_SOCK_DIAG (inet_diag). The
// prompt programs check the user behind the other end of a loopback connection this way (the filter
// checks the agent's listening socket after it connects, the agent checks its peers), and the filter
// finds the socket, and from its inode the process, behind a flow.
//
// Every lookup is one request for one exact address, so its cost does not grow with the number of
// sockets on the machine. Sockets no process holds any more (TIME_WAIT, orphans, half-open requests)
// are never answered: the kernel shows root or nobody as their owner.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace corvagate::platform {

// UDP-Lite has UDP's ports, in a table of its own: a UDP socket and a UDP-Lite one may hold the same port.
enum class SocketProtocol : std::uint8_t { tcp, udp, udpLite };

// An IPv4 or IPv6 address and port as they appear on the wire: 127.0.0.1 is ipv4({127, 0, 0, 1}, port).
struct InetSocketAddress {
    enum class Family : std::uint8_t { ipv4, ipv6 };

    Family family = Family::ipv4;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    std::uint16_t port = 0;                // host byte order

    static InetSocketAddress ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
    static InetSocketAddress ipv6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);
    // An AF_INET or AF_INET6 address; absent for another family or a length too short for it.
    static std::optional<InetSocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);

    friend bool operator==(const InetSocketAddress&, const InetSocketAddress&) = default;
    friend auto operator<=>(const InetSocketAddress&, const InetSocketAddress&) = default;
};

// What the kernel says of one socket: the user that created it, its inode (the number behind
// "socket:[<inode>]" in /proc/<pid>/fd) and its cookie (what SO_COOKIE gives: never given to
// another socket while the kernel runs; 0 where not known).
struct SocketIdentity {
    uid_t owner = 0;
    std::uint64_t inode = 0;
    std::uint64_t cookie = 0;

    friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

class SocketOwner {
public:
    virtual ~SocketOwner() = default;

    // The socket whose own end is `local` and whose peer is `remote`, seen from that socket.
    // TCP: a connecting or connected socket a process holds; never a listener. UDP and UDP-Lite:
    // the socket that receives datagrams from `remote` at `local`, which may be bound to the wildcard
    // address or not connected. IPv4 ends also find dual-stack IPv6 sockets. Absent when there is none.
    virtual std::optional<SocketIdentity> socketFor(SocketProtocol protocol, const InetSocketAddress& local,
                                                    const InetSocketAddress& remote) const = 0;

    // The TCP socket listening at the address that a new connection to it reaches, as the kernel
    // routes it: one bound to exactly that address wins over one bound to the wildcard address.
    virtual std::optional<SocketIdentity> listenerAt(const InetSocketAddress& address) const = 0;

    // The owner of the TCP connection socket with exactly these ends.
    std::optional<uid_t> connectionOwner(const InetSocketAddress& local, const InetSocketAddress& remote) const;
    // The owner of the TCP listener a connection to the address reaches.
    std::optional<uid_t> listenerOwner(const InetSocketAddress& address) const;
};

// Asks the kernel afresh on every call, over a netlink socket the calling thread keeps for its
// lookups. Thread-safe.
class SockDiagSocketOwner final : public SocketOwner {
public:
    static SockDiagSocketOwner& shared();

    std::optional<SocketIdentity> socketFor(SocketProtocol protocol, const InetSocketAddress& local,
                                            const InetSocketAddress& remote) const override;
    std::optional<SocketIdentity> listenerAt(const InetSocketAddress& address) const override;
};

}  // namespace corvagate::platform

template <>
struct std::hash<corvagate::platform::InetSocketAddress> {
    std::size_t operator()(const corvagate::platform::InetSocketAddress& value) const noexcept;
};

template <>
struct std::hash<corvagate::platform::SocketIdentity> {
    std::size_t operator()(const corvagate::platform::SocketIdentity& value) const noexcept;
};
