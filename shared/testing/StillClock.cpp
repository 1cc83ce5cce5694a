/*
 * Reports constant times and turns timed waits into untimed ones, counting each so that a test can
 * tell when code has begun to wait.
 */
#include "testing/StillClock.hpp"

#include "testing/GenerousWait.hpp"
#include "testing/ManualClock.hpp"

namespace corvagate::platform {

Timestamp StillClock::now() const { return ManualClock::defaultStart; }

MonotonicTime StillClock::monotonicNow() const { return {}; }

void StillClock::sleepFor(Duration) {}

std::cv_status StillClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                     MonotonicTime) {
    {
        // Counted while the caller still holds `lock`, so a test that then takes that same mutex
        // cannot notify before the waiter sleeps.
        std::lock_guard guard(mutex_);
        ++waitsBegun_;
    }
    waiterCame_.notify_all();
    condition.wait(lock);
    return std::cv_status::no_timeout;
}

bool StillClock::awaitWaiter() {
    std::unique_lock lock(mutex_);
    if (!waiterCame_.wait_for(lock, generousWait, [this] { return waitsBegun_ > waitsTaken_; })) {
        return false;
    }
    ++waitsTaken_;
    return true;
}

}  // namespace corvagate::platform
