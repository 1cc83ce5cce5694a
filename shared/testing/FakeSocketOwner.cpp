#include "testing/FakeSocketOwner.hpp"

#include <utility>

namespace corvagate::platform {

void FakeSocketOwner::setListenerOwner(const Ipv4SocketAddress& address, std::optional<uid_t> owner) {
    std::lock_guard guard(mutex_);
    listeners_[address] = owner;
}

void FakeSocketOwner::setDefaultListenerOwner(std::optional<uid_t> owner) {
    std::lock_guard guard(mutex_);
    defaultListenerOwner_ = owner;
}

void FakeSocketOwner::setConnectionOwner(const Ipv4SocketAddress& local, const Ipv4SocketAddress& remote,
                                         std::optional<uid_t> owner) {
    std::lock_guard guard(mutex_);
    connections_[{local, remote}] = owner;
}

std::optional<uid_t> FakeSocketOwner::connectionOwner(const Ipv4SocketAddress& local,
                                                      const Ipv4SocketAddress& remote) const {
    std::lock_guard guard(mutex_);
    ++lookupCount_;
    const auto found = connections_.find({local, remote});
    return found == connections_.end() ? std::nullopt : found->second;
}

std::optional<uid_t> FakeSocketOwner::listenerOwner(const Ipv4SocketAddress& address) const {
    std::lock_guard guard(mutex_);
    ++lookupCount_;
    const auto found = listeners_.find(address);
    return found == listeners_.end() ? defaultListenerOwner_ : found->second;
}

std::size_t FakeSocketOwner::lookupCount() const {
    std::lock_guard guard(mutex_);
    return lookupCount_;
}

}  // namespace corvagate::platform
