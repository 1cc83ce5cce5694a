#pragma once

// A request/reply connection to an interprocess service known by name, with a remote object whose
// operations are called through a proxy. Linux has no such system service, and no program of
// CorvaGate offers one: the real connector gives connections that cannot make a proxy, so callers
// take their "no proxy" path. The fake lets tests script what the remote side does.
//
// Contract callers rely on: every operation called on a proxy ends in exactly one of its reply or
// the connection's error handler (the error handler runs when the connection cannot be used or
// breaks before the reply); `invalidate` drops the handlers the connection holds, so handlers may
// keep the connection alive without a lasting reference cycle.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvagate::platform {

// Base of every remote-object interface; a proxy is tested for an interface with dynamic_cast.
class RemoteObject {
public:
    virtual ~RemoteObject() = default;
};

class NamedServiceConnection {
public:
    using ErrorHandler = std::function<void(const std::string& errorDescription)>;

    virtual ~NamedServiceConnection() = default;

    virtual void resume() = 0;
    // The proxy of the remote object, or nullptr when none can be made. The error handler is kept
    // until the connection is invalidated.
    virtual std::shared_ptr<RemoteObject> remoteObjectProxy(ErrorHandler errorHandler) = 0;
    virtual void invalidate() = 0;
};

class NamedServiceConnector {
public:
    virtual ~NamedServiceConnector() = default;
    // A new, not yet resumed connection to the service of that name.
    virtual std::shared_ptr<NamedServiceConnection> makeConnection(const std::string& serviceName) = 0;
};

class LinuxNamedServiceConnector final : public NamedServiceConnector {
public:
    static LinuxNamedServiceConnector& shared();
    // A connection whose proxy is always nullptr: there is no service to reach.
    std::shared_ptr<NamedServiceConnection> makeConnection(const std::string& serviceName) override;
};

}  // namespace corvagate::platform
