/*
 * Hands out connections that never yield a proxy; the error handler passed in is dropped uncalled,
 * so the null proxy is the only sign of failure.
 */
#include "platform/network/NamedServiceConnection.hpp"

#include <utility>

namespace corvagate::platform {

namespace {

class UnreachableServiceConnection final : public NamedServiceConnection {
public:
    void resume() override {}
    std::shared_ptr<RemoteObject> remoteObjectProxy(ErrorHandler) override { return nullptr; }
    void invalidate() override {}
};

}  // namespace

LinuxNamedServiceConnector& LinuxNamedServiceConnector::shared() {
    // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
    static LinuxNamedServiceConnector* connector = new LinuxNamedServiceConnector;
    return *connector;
}

std::shared_ptr<NamedServiceConnection> LinuxNamedServiceConnector::makeConnection(const std::string&) {
    return std::make_shared<UnreachableServiceConnection>();
}

}  // namespace corvagate::platform
