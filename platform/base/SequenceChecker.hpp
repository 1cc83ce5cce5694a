#pragma once

// Debug-only checks of where code runs. A member that belongs to a serial queue says so at its top:
//
//     void Service::persist() {
//         CG_DCHECK_ON(workQueue_);
//         ...
//     }
//
// In a build without NDEBUG a failed check prints what was expected, where, and aborts; with NDEBUG
// the checks compile to nothing. The executors use the same machinery to refuse a `sync` from one
// serial queue's work into another serial queue: two queues doing that to each other deadlock.

#include <memory>

#include "platform/base/Executor.hpp"

namespace corvagate::platform {

namespace detail {

inline bool isOn(const Executor& queue) { return queue.isCurrent(); }
inline bool isOn(const Executor* queue) { return queue != nullptr && queue->isCurrent(); }
template <class T>
bool isOn(const std::unique_ptr<T>& queue) {
    return isOn(queue.get());
}

[[noreturn]] void failThreadCheck(const char* check, const char* expectation, const char* file, int line);

}  // namespace detail

// The serial queue whose work runs on the calling thread right now; nullptr elsewhere (worker
// threads, a test's own thread, the main thread outside its run loop).
const Executor* runningSerialQueue() noexcept;

// Marks the calling thread as running `queue`'s work for the scope (the executors use it).
class RunningSerialQueueScope {
public:
    explicit RunningSerialQueueScope(const Executor& queue) noexcept;
    ~RunningSerialQueueScope();
    RunningSerialQueueScope(const RunningSerialQueueScope&) = delete;
    RunningSerialQueueScope& operator=(const RunningSerialQueueScope&) = delete;

private:
    const Executor* previous_;
};

// Called by every executor's sync() before it waits: in a debug build, aborts when the caller is
// another serial queue's work.
void checkSyncFromOutsideQueues(const Executor& target) noexcept;

}  // namespace corvagate::platform

#ifndef NDEBUG
#define CG_DCHECK_ON(queue)                                                                                       \
    (::corvagate::platform::detail::isOn(queue)                                                                   \
         ? static_cast<void>(0)                                                                                   \
         : ::corvagate::platform::detail::failThreadCheck("CG_DCHECK_ON(" #queue ")", "must run on its executor", \
                                                          __FILE__, __LINE__))
#define CG_DCHECK_NOT_ON(queue)                                                           \
    (!::corvagate::platform::detail::isOn(queue)                                          \
         ? static_cast<void>(0)                                                           \
         : ::corvagate::platform::detail::failThreadCheck("CG_DCHECK_NOT_ON(" #queue ")", \
                                                          "must not run on that executor", __FILE__, __LINE__))
#else
#define CG_DCHECK_ON(queue) static_cast<void>(0)
#define CG_DCHECK_NOT_ON(queue) static_cast<void>(0)
#endif
