#include "platform/base/WorkerThreads.hpp"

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
        if (sleeping > wakesSent) {
            ++wakesSent;
            lock.unlock();
            wake.notify_one();
            return;
        }
        if (threads.size() < options.maximumThreads) {
            try {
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
                while (jobs.empty() && !stopping) {
                    ++sleeping;
                    wake.wait(lock);
                    --sleeping;
                    if (wakesSent > 0) --wakesSent;
                }
                if (jobs.empty()) return;  // stopping
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            runReportingExceptions("worker thread", job);
        }
    }
};

OnDemandWorkerThreads& OnDemandWorkerThreads::shared() {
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

}  // namespace corvagate::platform
