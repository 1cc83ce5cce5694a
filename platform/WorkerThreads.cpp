#include "platform/WorkerThreads.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/Spin.hpp"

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
    // Guarded by the mutex: threads asleep, wake-ups sent to them and not yet taken, and wake-ups
    // that are only for spinning.
    std::size_t sleeping = 0;
    std::size_t wakesSent = 0;
    std::size_t spinRequests = 0;
    bool stopping = false;
    // Read while spinning, without the mutex.
    std::atomic<std::size_t> spinning{0};
    std::atomic<std::size_t> queued{0};

    // With the mutex held: a thread for one more job (or, for a hint, a spinning one) unless
    // enough spin already.
    void readyThread(std::unique_lock<std::mutex>& lock, bool onlyToSpin) {
        const std::size_t spinners = spinning.load();
        if (onlyToSpin ? spinners > 0 : jobs.size() <= spinners) return;
        if (sleeping > wakesSent) {
            ++wakesSent;
            if (onlyToSpin) ++spinRequests;
            lock.unlock();
            wake.notify_one();
            return;
        }
        if (threads.size() < options.maximumThreads) {
            // A new thread starts by spinning, so it takes the job or the one expected. When none can
            // be made, the job waits for a thread that finishes.
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
            }
        }
    }

    void work() {
        while (true) {
            if (options.spin > std::chrono::microseconds::zero() && processorsToSpare()) {
                spinning.fetch_add(1);
                spinFor(options.spin, [this] { return queued.load() > 0; });
                spinning.fetch_sub(1);
            }
            Task job;
            {
                std::unique_lock lock(mutex);
                while (jobs.empty() && !stopping && spinRequests == 0) {
                    ++sleeping;
                    wake.wait(lock);
                    --sleeping;
                    if (wakesSent > 0) --wakesSent;
                }
                if (jobs.empty()) {
                    if (stopping) return;
                    --spinRequests;  // woken to spin for a job that is coming
                    continue;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
                queued.fetch_sub(1);
            }
            runReportingExceptions("worker thread", job);
        }
    }
};

OnDemandWorkerThreads& OnDemandWorkerThreads::shared() {
    static auto* pool = new OnDemandWorkerThreads({128, std::chrono::microseconds(250)});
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
    impl_->queued.fetch_add(1);
    impl_->readyThread(lock, false);
}

void OnDemandWorkerThreads::expectJob() {
    if (impl_->options.spin <= std::chrono::microseconds::zero() || !processorsToSpare()) return;
    std::unique_lock lock(impl_->mutex);
    impl_->readyThread(lock, true);
}

std::size_t OnDemandWorkerThreads::threadCount() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->threads.size();
}

}  // namespace corvagate::platform
