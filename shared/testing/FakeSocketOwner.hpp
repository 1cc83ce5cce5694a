#pragma once

// Sockets and listeners a test sets up.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/network/SocketOwner.hpp"

namespace corvagate::platform {

// Sockets set by the test. Thread-safe.
class FakeSocketOwner final : public SocketOwner {
public:
    void setListener(const InetSocketAddress& address, std::optional<SocketIdentity> identity);
    // Every listener not set explicitly; absent by default.
    void setDefaultListener(std::optional<SocketIdentity> identity);
    void setSocket(SocketProtocol protocol, const InetSocketAddress& local, const InetSocketAddress& remote,
                   std::optional<SocketIdentity> identity);

    std::optional<SocketIdentity> socketFor(SocketProtocol protocol, const InetSocketAddress& local,
                                            const InetSocketAddress& remote) const override;
    std::optional<SocketIdentity> listenerAt(const InetSocketAddress& address) const override;

    // How many lookups were made, of either kind.
    std::size_t lookupCount() const;

private:
    mutable std::mutex mutex_;
    std::map<InetSocketAddress, std::optional<SocketIdentity>> listeners_;
    std::optional<SocketIdentity> defaultListener_;
    std::map<std::tuple<SocketProtocol, InetSocketAddress, InetSocketAddress>, std::optional<SocketIdentity>> sockets_;
    mutable std::size_t lookupCount_ = 0;
};

}  // namespace corvagate::platform
