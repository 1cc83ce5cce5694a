/*
 * Runs blocking jobs on three kinds of thread pool. The first hands jobs to an asio pool of fixed
 * size. The second keeps its own queue and adds a thread when no sleeping one is free to take a
 * job. The third tries a thread bound to the caller's CPU and passes the job to an instance of the
 * second when that thread is busy or unavailable. Destroying a pool waits for the jobs it was
 * given.
 */
#include "platform/base/WorkerThreads.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace corvagate::platform {

struct PooledWorkerThreads::Impl {
    explicit Impl(std::size_t threadCount) : pool(threadCount) {}
    asio::thread_pool pool;
};

// A count of 0 becomes 1, since a pool without threads would never run a job.
PooledWorkerThreads::PooledWorkerThreads(std::size_t threadCount)
    : impl_(std::make_unique<Impl>(threadCount > 0 ? threadCount : 1)) {}

PooledWorkerThreads::~PooledWorkerThreads() { impl_->pool.join(); }

void PooledWorkerThreads::run(Task job) {
    asio::post(impl_->pool, [job = std::move(job)] { runReportingExceptions("worker thread", job); });
}

// ---- OnDemandWorkerThreads --------------------------------------------------------------------

struct OnDemandWorkerThreads::Impl {
    explicit Impl(Options optionsIn) : options(optionsIn) {
        if (options.maximumThreads == 0) options.maximumThreads = 1;
    }

    Options options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> jobs;
    std::vector<std::thread> threads;
    // Guarded by the mutex: threads asleep, and wake-ups sent to them and not yet taken.
    std::size_t sleeping = 0;
    std::size_t wakesSent = 0;
    bool stopping = false;

    // With the mutex held, after a job was queued: a sleeping thread is woken for it, else one is
    // made while the bound allows; when none can be made, the job waits for a thread that finishes.
    void readyThread(std::unique_lock<std::mutex>& lock) {
        // A thread already sent a wake-up still counts as sleeping until it runs. With one
        // sleeper, a first job raises wakesSent to 1; a second job arriving before it wakes finds
        // 1 > 1 false and gets a new thread instead.
        if (sleeping > wakesSent) {
            ++wakesSent;
            // Released first so that the woken thread does not run straight into a held mutex.
            lock.unlock();
            wake.notify_one();
            return;
        }
        if (threads.size() < options.maximumThreads) {
            try {
                // The new thread blocks on the mutex the caller still holds, then finds the queued
                // job without needing a wake-up.
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
            }
        }
    }

    void work() {
        while (true) {
            Task job;
            {
                std::unique_lock lock(mutex);
                // Tested again after each wake-up, because another thread may have taken the job,
                // or the wake-up may be spurious.
                while (jobs.empty() && !stopping) {
                    ++sleeping;
                    wake.wait(lock);
                    --sleeping;
                    if (wakesSent > 0) --wakesSent;
                }
                // Jobs still queued are run even when stopping; a thread leaves only once the
                // queue is empty.
                if (jobs.empty()) return;  // stopping
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            runReportingExceptions("worker thread", job);
        }
    }
};

OnDemandWorkerThreads& OnDemandWorkerThreads::shared() {
    // Held by pointer so that no destructor runs at exit, where it would wait for jobs still
    // blocked.
    static auto* pool = new OnDemandWorkerThreads;
    return *pool;
}

OnDemandWorkerThreads::OnDemandWorkerThreads() : OnDemandWorkerThreads(Options{}) {}

OnDemandWorkerThreads::OnDemandWorkerThreads(Options options) : impl_(std::make_unique<Impl>(options)) {}

OnDemandWorkerThreads::~OnDemandWorkerThreads() {
    {
        std::lock_guard guard(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    for (auto& thread : impl_->threads) thread.join();
}

void OnDemandWorkerThreads::run(Task job) {
    std::unique_lock lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
    impl_->readyThread(lock);
}

std::size_t OnDemandWorkerThreads::threadCount() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->threads.size();
}

// ---- LocalCpuWorkerThreads ------------------------------------------------------------------

struct LocalCpuWorkerThreads::Impl {
    struct CpuThread {
        std::mutex mutex;
        std::condition_variable wake;
        Task job;               // guarded by mutex: handed in, not yet taken
        bool busy = false;      // guarded by mutex: from the hand-in to the job's end
        bool stopping = false;  // guarded by mutex
        std::thread thread;
    };

    explicit Impl(Options options)
        : overflow(OnDemandWorkerThreads::Options{options.overflowThreads}),
          cpus(static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)))) {}

    // The thread of `cpu`, made now if it was not; none when it cannot be made.
    CpuThread* threadOf(std::size_t cpu) {
        std::lock_guard guard(creation);
        auto& slot = cpus[cpu];
        if (slot) return slot.get();
        auto made = std::make_unique<CpuThread>();
        try {
            made->thread = std::thread([local = made.get()] { work(*local); });
        } catch (const std::system_error&) {
            // The slot stays empty, so the next job from this CPU tries again.
            return nullptr;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        // Left wherever the kernel puts it when the CPU cannot be had.
        (void)::pthread_setaffinity_np(made->thread.native_handle(), sizeof set, &set);
        slot = std::move(made);
        return slot.get();
    }

    static void work(CpuThread& local) {
        std::unique_lock lock(local.mutex);
        while (true) {
            local.wake.wait(lock, [&] { return local.job || local.stopping; });
            if (!local.job) return;  // stopping
            Task job = std::move(local.job);
            // Emptied explicitly because the wait condition and the exit test both take a set job
            // as work to do.
            local.job = nullptr;
            lock.unlock();
            runReportingExceptions("worker thread", job);
            // Whatever the job captured is destroyed here, without the mutex held and while the
            // thread still counts as busy.
            job = nullptr;
            lock.lock();
            local.busy = false;
        }
    }

    OnDemandWorkerThreads overflow;
    std::mutex creation;
    std::vector<std::unique_ptr<CpuThread>> cpus;  // by CPU number; guarded by creation
};

LocalCpuWorkerThreads::LocalCpuWorkerThreads() : LocalCpuWorkerThreads(Options{}) {}

LocalCpuWorkerThreads::LocalCpuWorkerThreads(Options options) : impl_(std::make_unique<Impl>(options)) {}

// Covers only the per-CPU threads; overflow jobs are waited for when impl_ is destroyed
// afterwards.
LocalCpuWorkerThreads::~LocalCpuWorkerThreads() {
    for (auto& local : impl_->cpus) {
        if (!local) continue;
        {
            std::lock_guard guard(local->mutex);
            local->stopping = true;
        }
        local->wake.notify_one();
        local->thread.join();
    }
}

void LocalCpuWorkerThreads::run(Task job) {
    // Negative on failure, which sends the job to overflow. The caller may move to another CPU
    // right after this, which affects only where the job runs.
    const int cpu = ::sched_getcpu();
    Impl::CpuThread* local = cpu >= 0 && static_cast<std::size_t>(cpu) < impl_->cpus.size()
                                 ? impl_->threadOf(static_cast<std::size_t>(cpu))
                                 : nullptr;
    if (local != nullptr) {
        std::unique_lock lock(local->mutex);
        if (!local->busy) {
            // Set by the caller, not the worker, so that a second caller cannot overwrite a job
            // not yet taken.
            local->busy = true;
            local->job = std::move(job);
            lock.unlock();
            local->wake.notify_one();
            return;
        }
    }
    impl_->overflow.run(std::move(job));
}

}  // namespace corvagate::platform
