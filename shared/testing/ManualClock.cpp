#include "testing/ManualClock.hpp"

#include <condition_variable>

namespace corvagate::platform {

ManualClock::ManualClock(Timestamp start) : wall_(start) {}

Timestamp ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return wall_;
}

MonotonicTime ManualClock::monotonicNow() const {
    std::lock_guard guard(mutex_);
    return monotonic_;
}

void ManualClock::sleepFor(Duration duration) { advance(duration); }

std::cv_status ManualClock::waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, MonotonicTime deadline) {
    // The caller checked its predicate under its lock before waiting; nothing can change it without
    // that lock, so the wait runs to its deadline.
    advanceTo(deadline);
    return std::cv_status::timeout;
}

void ManualClock::advance(Duration duration) {
    if (duration <= Duration::zero()) return;
    std::lock_guard guard(mutex_);
    monotonic_ += duration;
    wall_ += std::chrono::duration_cast<Timestamp::duration>(duration);
}

void ManualClock::advanceTo(MonotonicTime time) {
    std::lock_guard guard(mutex_);
    if (time <= monotonic_) return;
    wall_ += std::chrono::duration_cast<Timestamp::duration>(time - monotonic_);
    monotonic_ = time;
}

void ManualClock::setNow(Timestamp wallTime) {
    std::lock_guard guard(mutex_);
    wall_ = wallTime;
}

}  // namespace corvagate::platform
