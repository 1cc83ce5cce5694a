/*
 * Holds jobs in a first-in, first-out queue that any thread may add to, and runs them one by one
 * on the thread that asks.
 */
#include "testing/ManualWorkerThreads.hpp"

#include <utility>

#include "platform/base/Executor.hpp"

namespace corvagate::platform {

void ManualWorkerThreads::run(Task job) {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
}

std::size_t ManualWorkerThreads::runPending() {
    std::size_t count = 0;
    while (runNext()) ++count;
    return count;
}

bool ManualWorkerThreads::runNext() {
    Task job;
    {
        std::lock_guard guard(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // The mutex is free by now, so the job itself can call run; runPending then reaches the new
    // job too.
    runReportingExceptions("worker thread", job);
    return true;
}

std::size_t ManualWorkerThreads::pendingCount() const {
    std::lock_guard guard(mutex_);
    return jobs_.size();
}

}  // namespace corvagate::platform
