#pragma once

// Named services a test registers, reached in-process.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/network/NamedServiceConnection.hpp"

namespace corvagate::platform {

// A connection of the fake connector. Thread-safe.
class FakeNamedServiceConnection final : public NamedServiceConnection {
public:
    FakeNamedServiceConnection(std::string serviceName, std::shared_ptr<RemoteObject> remoteObject);

    void resume() override;
    // The connector's remote object for the service (nullptr when none was set).
    std::shared_ptr<RemoteObject> remoteObjectProxy(ErrorHandler errorHandler) override;
    void invalidate() override;

    // Runs the error handler as the platform does when the connection breaks; false when there is
    // none (never asked for, or dropped by invalidate).
    bool failWithError(const std::string& errorDescription);

    const std::string& serviceName() const { return serviceName_; }
    bool isResumed() const;
    bool isInvalidated() const;

private:
    const std::string serviceName_;
    const std::shared_ptr<RemoteObject> remoteObject_;
    mutable std::mutex mutex_;
    ErrorHandler errorHandler_;
    bool resumed_ = false;
    bool invalidated_ = false;
};

class FakeNamedServiceConnector final : public NamedServiceConnector {
public:
    // What a proxy of the service's connections is; unset services give no proxy.
    void setRemoteObject(const std::string& serviceName, std::shared_ptr<RemoteObject> remoteObject);

    std::shared_ptr<NamedServiceConnection> makeConnection(const std::string& serviceName) override;

    // Every connection made so far, in order.
    std::vector<std::shared_ptr<FakeNamedServiceConnection>> connections() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<RemoteObject>> remoteObjects_;
    std::vector<std::shared_ptr<FakeNamedServiceConnection>> connections_;
};

}  // namespace corvagate::platform
