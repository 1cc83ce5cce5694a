/*
 * Lets a worker's result reach an executor only while executor_ is set; running_ counts work begun
 * and not finished, and the mutex guards both.
 */
#include "platform/base/WorkerReturn.hpp"

#include <utility>

namespace corvagate::platform {

bool WorkerReturn::begin() {
    const std::lock_guard lock(mutex_);
    if (executor_ == nullptr) return false;
    ++running_;
    return true;
}

void WorkerReturn::finish(Task task) {
    const std::lock_guard lock(mutex_);
    --running_;
    if (executor_ != nullptr) {
        executor_->async([self = shared_from_this(), task = std::move(task)] {
            // Asked again on the executor, since close may come after the post; self keeps this
            // object alive until then.
            if (self->open()) task();
        });
    }
    finished_.notify_all();
}

void WorkerReturn::close() {
    std::unique_lock lock(mutex_);
    executor_ = nullptr;
    finished_.wait(lock, [this] { return running_ == 0; });
}

bool WorkerReturn::open() {
    const std::lock_guard lock(mutex_);
    return executor_ != nullptr;
}

}  // namespace corvagate::platform
