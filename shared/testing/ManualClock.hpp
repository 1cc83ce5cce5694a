#pragma once

// A clock whose time moves only when a test (or a sleep on it) moves it.

#include <mutex>

#include "platform/base/Clock.hpp"

namespace corvagate::platform {

// A clock for tests. Wall and monotonic time move together by advance(); the wall clock alone can be
// set (it may jump, the monotonic clock never goes back). A sleep advances the clock by its length
// instead of blocking, and a timed wait that is not notified at once ends by advancing the clock to
// its deadline: on a manual clock nothing waits for real time. Thread-safe.
class ManualClock final : public Clock {
public:
    // 2026-01-01T00:00:00Z.
    static constexpr Timestamp defaultStart{std::chrono::seconds{1767225600}};

    explicit ManualClock(Timestamp start = defaultStart);

    Timestamp now() const override;
    MonotonicTime monotonicNow() const override;
    // Advances the clock by the duration (a negative duration is ignored).
    void sleepFor(Duration duration) override;
    std::cv_status waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             MonotonicTime deadline) override;

    // Moves both clocks forward (a negative duration is ignored).
    void advance(Duration duration);
    // Moves the monotonic clock forward to the time point, if it is later, and the wall clock with it.
    void advanceTo(MonotonicTime time);
    void setNow(Timestamp wallTime);

private:
    mutable std::mutex mutex_;
    Timestamp wall_;
    MonotonicTime monotonic_{};
};

}  // namespace corvagate::platform
