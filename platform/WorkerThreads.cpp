#include "platform/WorkerThreads.hpp"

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

void ManualWorkerThreads::run(Task job) {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
}

std::size_t ManualWorkerThreads::runPending() {
    std::size_t count = 0;
    while (true) {
        Task job;
        {
            std::lock_guard guard(mutex_);
            if (jobs_.empty()) return count;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runReportingExceptions("worker thread", job);
        ++count;
    }
}

std::size_t ManualWorkerThreads::pendingCount() const {
    std::lock_guard guard(mutex_);
    return jobs_.size();
}

}  // namespace corvagate::platform
