#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "platform/base/Executor.hpp"

namespace corvagate {

// The lock that lets one change of the content filter's preferences run at a time, from its load to
// its last save, across the waits in between. Callers are served first come, first served; waiting
// never blocks a thread: the caller hands over what to do once it owns the lock, and that runs on
// the main executor when its turn comes.
//
// Not re-entrant: an owner that asks again waits for itself forever. Whoever owns the lock must call
// unlock() exactly once on every way out. Every member runs on the main executor.
class FilterPreferencesMutationLock {
public:
    using Continuation = std::function<void()>;

    explicit FilterPreferencesMutationLock(platform::Executor& mainExecutor);
    // Waiters still queued are dropped without being run.
    ~FilterPreferencesMutationLock();
    FilterPreferencesMutationLock(const FilterPreferencesMutationLock&) = delete;
    FilterPreferencesMutationLock& operator=(const FilterPreferencesMutationLock&) = delete;

    // On a free lock the caller owns it at once and `then` runs before lock() returns; otherwise
    // `then` waits behind every earlier waiter.
    void lock(Continuation then);
    // Hands the lock straight to the oldest waiter, whose continuation is posted to the main executor
    // as a task of its own (the lock stays taken, so no later lock() can overtake it); frees the lock
    // when nobody waits. On a free lock it does nothing.
    void unlock();

    bool isLocked() const;
    std::size_t waiterCount() const;

private:
    platform::Executor& mainExecutor_;
    bool isLocked_ = false;
    std::deque<Continuation> waiters_;  // oldest first
};

}  // namespace corvagate
