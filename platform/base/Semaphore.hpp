#pragma once

// A counting semaphore whose timed waits use a Clock's monotonic time. With a ManualClock a wait that
// cannot be satisfied at once runs the clock to its deadline and times out without waiting for real
// time, which is what a single-threaded test wants.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/base/Clock.hpp"

namespace corvagate::platform {

class Semaphore {
public:
    explicit Semaphore(std::size_t initialCount = 0, Clock& clock = SystemClock::shared());

    void signal();
    // Blocks until a signal is available and takes it.
    void wait();
    // Takes a signal if one is available before the deadline; false when the deadline passed.
    bool waitUntil(MonotonicTime deadline);
    bool waitFor(Duration timeout) { return waitUntil(clock_.monotonicNow() + timeout); }

private:
    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::size_t count_;
};

}  // namespace corvagate::platform
