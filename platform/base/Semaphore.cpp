/*
 * Keeps a count under a mutex: signal() raises it and wakes one waiter, and each successful wait
 * lowers it by one.
 */
#include "platform/base/Semaphore.hpp"

namespace corvagate::platform {

Semaphore::Semaphore(std::size_t initialCount, Clock& clock) : clock_(clock), count_(initialCount) {}

void Semaphore::signal() {
    {
        std::lock_guard guard(mutex_);
        ++count_;
    }
    available_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitUntil(MonotonicTime deadline) {
    std::unique_lock lock(mutex_);
    // The count is tested before the deadline, so a signal already there is taken even when the
    // deadline has passed.
    while (count_ == 0) {
        if (clock_.monotonicNow() >= deadline) return false;
        clock_.waitUntil(available_, lock, deadline);
    }
    --count_;
    return true;
}

}  // namespace corvagate::platform
