#pragma once

// Where blocking work goes (a prompt round trip, a socket exchange) so that no queue waits on it.
// No exception escapes a worker: one thrown by a job is logged and the worker goes on.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/Executor.hpp"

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

// Threads made as jobs need them, up to a bound (jobs beyond it wait for a free thread); for jobs
// that block, such as a socket exchange waiting for its answer. A thread without a job sleeps until
// one is handed in.
class OnDemandWorkerThreads final : public WorkerThreads {
public:
    struct Options {
        std::size_t maximumThreads = 128;
    };

    // The process's pool for blocking exchanges, never destroyed.
    static OnDemandWorkerThreads& shared();

    OnDemandWorkerThreads();
    explicit OnDemandWorkerThreads(Options options);
    // Waits for every job already handed in, so jobs must bound their own waits.
    ~OnDemandWorkerThreads() override;
    OnDemandWorkerThreads(const OnDemandWorkerThreads&) = delete;
    OnDemandWorkerThreads& operator=(const OnDemandWorkerThreads&) = delete;

    void run(Task job) override;
    std::size_t threadCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// For jobs the thread that hands them in waits for, such as a read it cannot do itself: each runs on
// a thread kept on the CPU the handing thread runs on, which that thread leaves free while it waits,
// so that neither the job's start nor its end wakes another CPU (in a virtual machine, waking an
// idle CPU takes tens of microseconds each way). A job handed in while that CPU's thread is busy
// runs on overflow threads, made as needed up to their bound. Threads are made at first need.
class LocalCpuWorkerThreads final : public WorkerThreads {
public:
    struct Options {
        std::size_t overflowThreads = 64;
    };

    LocalCpuWorkerThreads();
    explicit LocalCpuWorkerThreads(Options options);
    // Waits for every job already handed in, so jobs must bound their own waits.
    ~LocalCpuWorkerThreads() override;
    LocalCpuWorkerThreads(const LocalCpuWorkerThreads&) = delete;
    LocalCpuWorkerThreads& operator=(const LocalCpuWorkerThreads&) = delete;

    void run(Task job) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvagate::platform
