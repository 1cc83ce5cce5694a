#pragma once

// A clock for tests whose time never moves: a timed wait on it ends only when it is notified, so
// that what a test holds back is waited for however long the test takes, and no deadline decides
// the test. Use ManualClock where a deadline should pass.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/base/Clock.hpp"

namespace corvagate::platform {

class StillClock final : public Clock {
public:
    Timestamp now() const override;
    MonotonicTime monotonicNow() const override;
    void sleepFor(Duration duration) override;
    std::cv_status waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             MonotonicTime deadline) override;

    // Blocks until a wait on this clock has begun that no earlier call took; false when none began
    // within 30 seconds of real time, only so that a test whose code never waits fails instead of
    // hanging.
    bool awaitWaiter();

private:
    std::mutex mutex_;
    std::condition_variable waiterCame_;
    std::size_t waitsBegun_ = 0;
    std::size_t waitsTaken_ = 0;
};

}  // namespace corvagate::platform
