#pragma once

// A socket of a test, bound to a local address (one of a private network namespace's, or
// loopback) and closed with the object. A socket bound to the second address of a private network
// namespace is made in that namespace's peer, where the address lives. Receives and connects give up after 30 seconds,
// only so that a broken filter fails the test instead of hanging it.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvagate::platform {

class TestSocket {
public:
    enum class Role { tcpListener, tcpClient, udp, udpLite };

    // Bound to `address` and `port` (0: an ephemeral one). Throws std::runtime_error when it cannot.
    TestSocket(Role role, const char* address, std::uint16_t port = 0);
    ~TestSocket();
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    static sockaddr_in socketAddress(const char* address, std::uint16_t port);

    int descriptor() const { return descriptor_; }
    std::uint16_t port() const;
    // False when refused or, for a SYN that is only ever dropped, when the patience ran out.
    bool connectTo(const char* address, std::uint16_t port) const;

private:
    int descriptor_;
};

// Reads exactly `count` bytes of a stream socket into `into`; false when the stream ends or fails first.
bool receiveExactly(int socket, std::string& into, std::size_t count);

// Sends `data` from the IPv4 datagram socket `socket` to `to`, naming `source` as its source with
// IP_PKTINFO ("0.0.0.0" names none: the route chooses it); whether it all went.
bool sendNamingSource(int socket, const sockaddr_in& to, const char* source, std::string_view data);

}  // namespace corvagate::platform
