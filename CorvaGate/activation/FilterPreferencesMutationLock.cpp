/*
 * Queues continuations so that one holder at a time has the lock, in the order they asked. Nothing
 * blocks: a free lock runs the continuation at once, and each holder must call unlock when done,
 * or the waiters never run.
 */
#include "CorvaGate/activation/FilterPreferencesMutationLock.hpp"

#include <utility>

#include "platform/base/SequenceChecker.hpp"

namespace corvagate {

FilterPreferencesMutationLock::FilterPreferencesMutationLock(platform::Executor& mainExecutor)
    : mainExecutor_(mainExecutor) {}

FilterPreferencesMutationLock::~FilterPreferencesMutationLock() = default;

void FilterPreferencesMutationLock::lock(Continuation then) {
    CG_DCHECK_ON(mainExecutor_);
    if (isLocked_) {
        waiters_.push_back(std::move(then));
        return;
    }
    isLocked_ = true;
    if (then) then();
}

void FilterPreferencesMutationLock::unlock() {
    CG_DCHECK_ON(mainExecutor_);
    if (waiters_.empty()) {
        isLocked_ = false;
        return;
    }
    // isLocked_ stays true during the handover, so a lock call made before the queued task runs
    // joins the waiters and cannot overtake.
    Continuation next = std::move(waiters_.front());
    waiters_.pop_front();
    mainExecutor_.async([next = std::move(next)] {
        if (next) next();
    });
}

bool FilterPreferencesMutationLock::isLocked() const {
    CG_DCHECK_ON(mainExecutor_);
    return isLocked_;
}

std::size_t FilterPreferencesMutationLock::waiterCount() const {
    CG_DCHECK_ON(mainExecutor_);
    return waiters_.size();
}

}  // namespace corvagate
