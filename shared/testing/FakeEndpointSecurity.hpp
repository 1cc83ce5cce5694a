#pragma once

// Endpoint Security played back from what a test scripts.

#include <cstddef>
#include <memory>

#include "platform/process/EndpointSecurity.hpp"

namespace corvagate::platform {

// A scripted stand-in. newClient() gives the scripted result, and a client only when the result
// is success and the script says so. deliver() hands a message to the live client's handler on the
// calling thread (the test plays the client's delivery thread), whatever the subscription: the
// subscriptions are recorded for the test to check. Thread-safe.
class FakeEndpointSecurity final : public EndpointSecurity {
public:
    FakeEndpointSecurity();
    ~FakeEndpointSecurity() override;

    void setNewClientResult(EndpointSecurityNewClientResult result, bool returnsClient = true);
    void setSubscribeResult(EndpointSecurityReturn result);

    EndpointSecurityNewClientOutcome newClient(EndpointSecurityHandler handler) override;

    // False (and nothing delivered) without a client that exists and is not deleted.
    bool deliver(const EndpointSecurityMessage& message);

    std::size_t newClientCallCount() const;
    // Every subscribe call's list, in order of the calls.
    std::vector<std::vector<EndpointSecurityEventType>> subscribeCalls() const;
    std::size_t unsubscribeAllCallCount() const;
    std::size_t deleteClientCallCount() const;
    bool hasLiveClient() const;

private:
    struct State;
    class Client;
    std::shared_ptr<State> state_;
};

}  // namespace corvagate::platform
