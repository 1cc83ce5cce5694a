#pragma once

// Blocking client sockets on the fake loopback network, for exchanges that a test runs on its own
// thread (through ManualWorkerThreads): while a call waits, it runs the manual queue and moves the
// manual clock from one due time to the next, so a deadline passes without real time.

#include <memory>
#include <system_error>

#include "platform/network/LoopbackSocket.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate::platform {

// The network must run on the queue, and the queue on the clock.
class ManualLoopbackClientSockets final : public LoopbackClientSockets {
public:
    ManualLoopbackClientSockets(FakeLoopbackNetwork& network, ManualExecutor& queue, ManualClock& clock)
        : network_(network), queue_(queue), clock_(clock) {}

    std::unique_ptr<LoopbackClientSocket> open(MonotonicTime deadline, std::error_code& error) override;

private:
    FakeLoopbackNetwork& network_;
    ManualExecutor& queue_;
    ManualClock& clock_;
};

}  // namespace corvagate::platform
