/*
 * Answers lookups from what the test has set by address, counting them under the mutex that guards
 * the maps. Setting an address again replaces its former entry.
 */
#include "testing/FakeSocketOwner.hpp"

#include <utility>

namespace corvagate::platform {

void FakeSocketOwner::setListener(const InetSocketAddress& address, std::optional<SocketIdentity> identity) {
    std::lock_guard guard(mutex_);
    listeners_[address] = identity;
}

void FakeSocketOwner::setDefaultListener(std::optional<SocketIdentity> identity) {
    std::lock_guard guard(mutex_);
    defaultListener_ = identity;
}

void FakeSocketOwner::setSocket(SocketProtocol protocol, const InetSocketAddress& local,
                                const InetSocketAddress& remote, std::optional<SocketIdentity> identity) {
    std::lock_guard guard(mutex_);
    sockets_[{protocol, local, remote}] = identity;
}

std::optional<SocketIdentity> FakeSocketOwner::socketFor(SocketProtocol protocol, const InetSocketAddress& local,
                                                         const InetSocketAddress& remote) const {
    std::lock_guard guard(mutex_);
    ++lookupCount_;
    // All three parts must match exactly: the same socket with local and remote swapped is another
    // key. Unlike listeners, sockets have no default.
    const auto found = sockets_.find({protocol, local, remote});
    return found == sockets_.end() ? std::nullopt : found->second;
}

std::optional<SocketIdentity> FakeSocketOwner::listenerAt(const InetSocketAddress& address) const {
    std::lock_guard guard(mutex_);
    ++lookupCount_;
    const auto found = listeners_.find(address);
    // An entry set to nullopt still counts as found, so a test can make one address ownerless
    // while the default listener answers for the others.
    return found == listeners_.end() ? defaultListener_ : found->second;
}

std::size_t FakeSocketOwner::lookupCount() const {
    std::lock_guard guard(mutex_);
    return lookupCount_;
}

}  // namespace corvagate::platform
