#pragma once

// Who owns a local TCP socket, from the kernel's socket tables ("/proc/net/tcp" and "tcp6"). The
// prompt programs check the user behind the other end of a loopback connection this way: the
// filter checks the agent's listening socket after it connects, the agent checks its peers.
//
// The tables show a socket's owner as the user that created it; sockets that no process holds any
// more (TIME_WAIT, half-open) show root there, so only listening and established sockets are
// looked at. IPv4 addresses are also found in the IPv6 table in their mapped form (::ffff:a.b.c.d).

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileSystem.hpp"

struct sockaddr_in;

namespace corvagate::platform {

// An IPv4 address and port as they appear on the wire: 127.0.0.1 is {127, 0, 0, 1}.
struct Ipv4SocketAddress {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;  // host byte order

    static Ipv4SocketAddress fromSockaddr(const sockaddr_in& address);

    friend bool operator==(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
    friend auto operator<=>(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
};

// One line of a kernel TCP table. IPv4 lines give 4 address bytes, IPv6 lines 16.
struct TcpTableEntry {
    std::vector<std::uint8_t> localAddress;
    std::uint16_t localPort = 0;
    std::vector<std::uint8_t> remoteAddress;
    std::uint16_t remotePort = 0;
    int state = 0;  // the kernel's TCP state number: 1 established, 10 listening
    uid_t owner = 0;

    friend bool operator==(const TcpTableEntry&, const TcpTableEntry&) = default;
};

// The entries of a "/proc/net/tcp" or "/proc/net/tcp6" text; the header and malformed lines are
// skipped.
std::vector<TcpTableEntry> parseTcpTable(std::string_view text);

class SocketOwner {
public:
    virtual ~SocketOwner() = default;

    // The owner of the established socket whose local and remote ends are exactly these (seen
    // from that socket); absent when no such socket is found.
    virtual std::optional<uid_t> connectionOwner(const Ipv4SocketAddress& local,
                                                 const Ipv4SocketAddress& remote) const = 0;

    // The owner of the socket listening at the address: one bound to exactly that address wins
    // over one bound to the wildcard address on the same port, as the kernel also routes a new
    // connection. Absent when nothing listens there, or when the sockets that could take the
    // connection belong to different users.
    virtual std::optional<uid_t> listenerOwner(const Ipv4SocketAddress& address) const = 0;
};

// Reads the tables afresh on every call.
class ProcNetSocketOwner final : public SocketOwner {
public:
    explicit ProcNetSocketOwner(std::filesystem::path tablesDirectory = "/proc/net",
                                FileSystem& fileSystem = LinuxFileSystem::shared());

    static ProcNetSocketOwner& shared();

    std::optional<uid_t> connectionOwner(const Ipv4SocketAddress& local,
                                         const Ipv4SocketAddress& remote) const override;
    std::optional<uid_t> listenerOwner(const Ipv4SocketAddress& address) const override;

private:
    std::vector<TcpTableEntry> entries() const;

    std::filesystem::path tablesDirectory_;
    FileSystem* fileSystem_;
};

// Owners set by the test. Thread-safe.
class FakeSocketOwner final : public SocketOwner {
public:
    void setListenerOwner(const Ipv4SocketAddress& address, std::optional<uid_t> owner);
    // Every listener not set explicitly; absent by default.
    void setDefaultListenerOwner(std::optional<uid_t> owner);
    void setConnectionOwner(const Ipv4SocketAddress& local, const Ipv4SocketAddress& remote,
                            std::optional<uid_t> owner);

    std::optional<uid_t> connectionOwner(const Ipv4SocketAddress& local,
                                         const Ipv4SocketAddress& remote) const override;
    std::optional<uid_t> listenerOwner(const Ipv4SocketAddress& address) const override;

    // How many lookups were made, of either kind.
    std::size_t lookupCount() const;

private:
    mutable std::mutex mutex_;
    std::map<Ipv4SocketAddress, std::optional<uid_t>> listeners_;
    std::optional<uid_t> defaultListenerOwner_;
    std::map<std::pair<Ipv4SocketAddress, Ipv4SocketAddress>, std::optional<uid_t>> connections_;
    mutable std::size_t lookupCount_ = 0;
};

}  // namespace corvagate::platform

template <>
struct std::hash<corvagate::platform::Ipv4SocketAddress> {
    std::size_t operator()(const corvagate::platform::Ipv4SocketAddress& value) const noexcept;
};

template <>
struct std::hash<corvagate::platform::TcpTableEntry> {
    std::size_t operator()(const corvagate::platform::TcpTableEntry& value) const noexcept;
};
