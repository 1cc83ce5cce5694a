#pragma once

// Time as the programs see it: the wall clock for dates written into documents, the monotonic clock
// for deadlines and intervals, and sleeping. Tests use ManualClock, whose time moves only when told.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/Dates.hpp"

namespace corvagate::platform {

using MonotonicTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;

    virtual Timestamp now() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;
    virtual void sleepFor(Duration duration) = 0;

    // Waits on `condition` (with `lock` held, as std::condition_variable::wait_until does) until it is
    // notified or the deadline on this clock's monotonic time has passed. Spurious wake-ups are
    // possible; callers re-check their predicate.
    virtual std::cv_status waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                     MonotonicTime deadline) = 0;
};

class SystemClock final : public Clock {
public:
    // The process-wide instance, the default wherever a clock is taken.
    static SystemClock& shared();

    Timestamp now() const override;
    MonotonicTime monotonicNow() const override;
    void sleepFor(Duration duration) override;
    std::cv_status waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             MonotonicTime deadline) override;
};

}  // namespace corvagate::platform
