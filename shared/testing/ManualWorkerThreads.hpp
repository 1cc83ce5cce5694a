#pragma once

// Worker threads that run their jobs only when a test tells them to.

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/base/WorkerThreads.hpp"

namespace corvagate::platform {

// For tests: jobs wait until runPending() runs them on the calling thread, in order.
class ManualWorkerThreads final : public WorkerThreads {
public:
    void run(Task job) override;
    // Runs the jobs handed in so far and those they hand in; returns how many ran.
    std::size_t runPending();
    // Runs the first job handed in, none that it hands in; false when there was none.
    bool runNext();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Task> jobs_;
};

}  // namespace corvagate::platform
