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

}  // namespace corvagate::platform
