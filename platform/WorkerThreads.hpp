#pragma once

// Where blocking work goes (a prompt round trip, a socket exchange) so that no queue waits on it.
// No exception escapes a worker: one thrown by a job is logged and the worker goes on.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/Executor.hpp"

namespace corvagate::platform {

class WorkerThreads {
public:
    virtual ~WorkerThreads() = default;
    // Runs the job on some worker thread, concurrently with other jobs.
    virtual void run(Task job) = 0;
};

// A fixed pool of threads; jobs beyond the pool's size wait for a free thread.
class PooledWorkerThreads final : public WorkerThreads {
public:
    explicit PooledWorkerThreads(std::size_t threadCount = 4);
    // Waits for every job already handed in, so jobs must bound their own waits.
    ~PooledWorkerThreads() override;

    void run(Task job) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// For tests: jobs wait until runPending() runs them on the calling thread, in order.
class ManualWorkerThreads final : public WorkerThreads {
public:
    void run(Task job) override;
    // Runs the jobs handed in so far and those they hand in; returns how many ran.
    std::size_t runPending();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Task> jobs_;
};

}  // namespace corvagate::platform
