/*
 * Hands out in-process connections and keeps a reference to each, so a test can inspect or break
 * one after the caller has let go of it. A connection gets its remote object when it is made;
 * after that it records resume and invalidate and stores the latest error handler.
 */
#include "testing/FakeNamedServiceConnector.hpp"

#include <utility>

namespace corvagate::platform {

FakeNamedServiceConnection::FakeNamedServiceConnection(std::string serviceName,
                                                       std::shared_ptr<RemoteObject> remoteObject)
    : serviceName_(std::move(serviceName)), remoteObject_(std::move(remoteObject)) {}

void FakeNamedServiceConnection::resume() {
    std::lock_guard guard(mutex_);
    resumed_ = true;
}

std::shared_ptr<RemoteObject> FakeNamedServiceConnection::remoteObjectProxy(ErrorHandler errorHandler) {
    std::lock_guard guard(mutex_);
    // After invalidate() a new handler is not kept, so failWithError() has nothing to run, though
    // the remote object is still returned.
    if (!invalidated_) errorHandler_ = std::move(errorHandler);
    return remoteObject_;
}

void FakeNamedServiceConnection::invalidate() {
    ErrorHandler dropped;
    {
        std::lock_guard guard(mutex_);
        invalidated_ = true;
        dropped = std::move(errorHandler_);
        // A moved-from handler need not be empty, and failWithError() tests for that.
        errorHandler_ = nullptr;
    }
    // `dropped` may hold the last reference to this connection's owner: let it go outside the lock.
}

bool FakeNamedServiceConnection::failWithError(const std::string& errorDescription) {
    ErrorHandler handler;
    {
        std::lock_guard guard(mutex_);
        handler = errorHandler_;
    }
    if (!handler) return false;
    // Runs a copy with the lock released, so the handler may call invalidate() on this connection
    // without deadlocking.
    handler(errorDescription);
    return true;
}

bool FakeNamedServiceConnection::isResumed() const {
    std::lock_guard guard(mutex_);
    return resumed_;
}

bool FakeNamedServiceConnection::isInvalidated() const {
    std::lock_guard guard(mutex_);
    return invalidated_;
}

void FakeNamedServiceConnector::setRemoteObject(const std::string& serviceName,
                                                std::shared_ptr<RemoteObject> remoteObject) {
    std::lock_guard guard(mutex_);
    // Connections already made keep the object they were given.
    remoteObjects_[serviceName] = std::move(remoteObject);
}

std::shared_ptr<NamedServiceConnection> FakeNamedServiceConnector::makeConnection(const std::string& serviceName) {
    std::lock_guard guard(mutex_);
    const auto found = remoteObjects_.find(serviceName);
    auto connection = std::make_shared<FakeNamedServiceConnection>(
        serviceName, found == remoteObjects_.end() ? nullptr : found->second);
    connections_.push_back(connection);
    return connection;
}

std::vector<std::shared_ptr<FakeNamedServiceConnection>> FakeNamedServiceConnector::connections() const {
    std::lock_guard guard(mutex_);
    return connections_;
}

}  // namespace corvagate::platform
