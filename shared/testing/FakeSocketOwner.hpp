#pragma once

// Socket owners a test scripts.

#include <map>
#include <mutex>
#include <optional>

#include "platform/SocketOwner.hpp"

namespace corvagate::platform {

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
