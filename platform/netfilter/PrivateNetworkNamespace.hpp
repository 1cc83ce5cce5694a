#pragma once

// A network namespace of its own for tests and benchmarks that install firewall rules, bind
// interfaces or queue packets: nothing they do can reach the machine's own network.

#include <functional>
#include <optional>
#include <string>

namespace corvagate::platform {

// The two ends of a veth pair: `first` in the private namespace itself, `second` in a peer
// namespace of its own, so that traffic between them crosses an interface, as traffic to another
// machine does (traffic between two addresses of one namespace would go over loopback).
struct PrivateNetworkAddresses {
    static constexpr const char* first = "10.231.0.1";   // on cg0, in the private namespace
    static constexpr const char* second = "10.231.0.2";  // on cg1, in its peer
    static constexpr const char* firstIpv6 = "fd31:231::1";
    static constexpr const char* secondIpv6 = "fd31:231::2";
};

// Runs `body` on a new thread that first moves into a new network namespace (loopback up, cg0 with
// the first addresses, the peer namespace with loopback up and cg1 with the second) and whose
// threads and children stay there. Returns why it could not (not root, no namespace support, no
// veth), without running `body`; nothing when `body` ran. Both namespaces end with the thread.
std::optional<std::string> runInPrivateNetworkNamespace(const std::function<void()>& body);

// Runs `body` on the calling thread moved into the peer namespace of the private namespace that
// runs now, then moves the thread back: sockets `body` makes belong to the peer. Throws
// std::runtime_error when no private namespace runs or the thread cannot move.
void inPeerNetworkNamespace(const std::function<void()>& body);

}  // namespace corvagate::platform
