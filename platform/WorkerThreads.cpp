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

}  // namespace corvagate::platform
