#pragma once

// The way back from work on a worker to an executor, for an owner that may go before the work ends.
// The owner closes it when it goes: work not yet begun then does nothing, work under way is waited
// for (it may use what the owner holds), and nothing runs on the executor after that, not even what
// was posted before the close and has not run yet. So the executor need not outlive the owner.
// Thread-safe.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/Executor.hpp"

namespace corvagate::platform {

class WorkerReturn : public std::enable_shared_from_this<WorkerReturn> {
public:
    explicit WorkerReturn(Executor& executor) : executor_(&executor) {}

    // On the worker, before the work: false once closed, and the work must not run.
    bool begin();
    // On the worker, after a begin: `task` runs on the executor unless closed by then.
    void finish(Task task);
    // On the executor's thread, so that no task it runs sees the owner go: waits for the work under way.
    void close();

private:
    bool open();

    std::mutex mutex_;
    std::condition_variable finished_;
    Executor* executor_;
    int running_ = 0;
};

}  // namespace corvagate::platform
