#pragma once

// A network namespace of its own for tests and benchmarks that install firewall rules, bind
// interfaces or queue packets: nothing they do can reach the machine's own network.

#include <functional>
#include <optional>
#include <string>

namespace corvagate::platform {

// The veth pair inside the namespace: two local addresses on two interfaces.
struct PrivateNetworkAddresses {
    static constexpr const char* first = "10.231.0.1";   // on cg0
    static constexpr const char* second = "10.231.0.2";  // on cg1
};

// Runs `body` on a new thread that first moves into a new network namespace (loopback up, the
// veth pair above with its addresses) and whose threads and children stay there. Returns why it
// could not (not root, no namespace support, no veth), without running `body`; nothing when
// `body` ran. The namespace ends with the thread.
std::optional<std::string> runInPrivateNetworkNamespace(const std::function<void()>& body);

}  // namespace corvagate::platform
