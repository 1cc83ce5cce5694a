/*
 * Gathers wake functions under one mutex and passes the reads a single wake for the whole batch.
 * wait() fills the map and hands that wake over only if none is outstanding. wakeAll() empties the
 * map and clears the flag, so the next wait() hands over a new one.
 */
#include "platform/process/RoomWaiters.hpp"

#include <utility>

namespace corvagate::platform {

std::shared_ptr<RoomWaiters> RoomWaiters::make(BudgetedReads& reads, std::size_t limit) {
    return std::shared_ptr<RoomWaiters>(new RoomWaiters(reads, limit));
}

bool RoomWaiters::wait(const Uuid& caller, std::function<void()> wake) {
    bool handOver = false;
    {
        std::lock_guard guard(mutex_);
        // With a limit of 2 and two waiting, a third caller is refused, but either of the two may
        // still replace its wake.
        if (waiting_.count(caller) == 0 && waiting_.size() >= limit_) return false;
        waiting_.insert_or_assign(caller, std::move(wake));
        handOver = !std::exchange(handedToReads_, true);
    }
    // One wake of the reads for all of them; it may come at once, when nothing is under way.
    if (handOver) {
        // Called with mutex_ released, since wakeAll() locks it and may run inside this call.
        reads_.whenRoom([weak = weak_from_this()] {
            if (const auto waiters = weak.lock()) waiters->wakeAll();
        });
    }
    return true;
}

void RoomWaiters::forget(const Uuid& caller) {
    std::lock_guard guard(mutex_);
    waiting_.erase(caller);
}

void RoomWaiters::wakeAll() {
    std::unordered_map<Uuid, std::function<void()>> woken;
    {
        std::lock_guard guard(mutex_);
        woken.swap(waiting_);
        handedToReads_ = false;
    }
    for (const auto& [caller, wake] : woken) wake();
}

}  // namespace corvagate::platform
