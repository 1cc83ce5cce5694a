#pragma once

// Serial queues: work runs one item at a time, in the order it was queued, never two at once.
// AsioSerialQueue runs on its own thread; ManualExecutor runs only when a test tells it to, against
// a ManualClock. No exception escapes a queue: one thrown by queued work is logged at error level
// and the queue goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/Clock.hpp"

namespace asio {
class io_context;
}

namespace corvagate::platform {

using Task = std::function<void()>;

// Runs the task; an exception it throws is logged to the default log sink at error level
// ("Uncaught exception on <where>: <what>") and goes no further.
void runReportingExceptions(std::string_view where, const Task& task) noexcept;

// The handle of a repeating timer. Cancelling stops further fires; it may be called from any thread,
// including from the timer's own callback, and more than once. Destroying or overwriting a handle
// cancels its timer, so whoever owns the callback's state owns the handle too.
class [[nodiscard]] RepeatingTimer {
public:
    struct Control {
        std::atomic<bool> cancelled{false};
        std::function<void()> onCancel;  // set by the executor before the handle is handed out
    };

    RepeatingTimer() = default;
    explicit RepeatingTimer(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    RepeatingTimer(RepeatingTimer&&) noexcept = default;
    RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    ~RepeatingTimer() { cancel(); }

    void cancel();
    bool isCancelled() const { return !control_ || control_->cancelled.load(); }

private:
    std::shared_ptr<Control> control_;
};

// The schedule every executor's repeating timers keep: an interval of at least one tick, and as the
// next fire the first time after `now` on the grid due + k * interval, so that a late fire skips the
// ones it missed instead of bunching them up.
Duration atLeastOneTick(Duration interval);
MonotonicTime nextFire(MonotonicTime due, Duration interval, MonotonicTime now);

class Executor {
public:
    virtual ~Executor() = default;

    virtual void async(Task task) = 0;
    // Queues the task once the delay has passed on the monotonic clock.
    virtual void asyncAfter(Duration delay, Task task) = 0;
    // Runs the task on the queue after the work queued before it and waits for it. Called from the
    // queue's own work, it runs the task at once instead of waiting for itself forever. An exception
    // from the task is rethrown to the caller.
    virtual void sync(Task task) = 0;
    // Fires first after `firstFire`, then every `interval` (at least one tick) until cancelled. A
    // fire that comes while the previous one still runs waits its turn on the queue; fires missed
    // while the queue was busy are skipped, not bunched up.
    virtual RepeatingTimer scheduleRepeating(Duration firstFire, Duration interval, Task task) = 0;
    // True while called from work running on this queue.
    virtual bool isCurrent() const = 0;
};

// Holds back the work this thread queues on other queues until it closes, then queues it in the
// order it came. For a reply that leaves before the threads that do the work it does not need are
// woken: on a busy machine each wake-up costs the waking thread microseconds. Only the outermost of
// nested holds releases; work queued on the thread's own queue, delayed work and sync() are not
// held (sync() work therefore runs before held work). Executors that honour holds call hold() from
// async().
class HeldPosts {
public:
    HeldPosts() noexcept;
    ~HeldPosts();
    HeldPosts(const HeldPosts&) = delete;
    HeldPosts& operator=(const HeldPosts&) = delete;

    // Takes the task when a hold is open on this thread and `target` is not its current queue.
    static bool hold(Executor& target, Task& task);

private:
    bool outermost_;
};

// A serial queue on its own thread (an Asio io_context run by one thread).
class AsioSerialQueue final : public Executor {
public:
    // The label names the queue in logs.
    explicit AsioSerialQueue(std::string label);
    // Runs the work that was already queued and is due, then stops; delayed work and timers that
    // have not come due are dropped. Must not be called from the queue's own work.
    ~AsioSerialQueue() override;

    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    void sync(Task task) override;
    RepeatingTimer scheduleRepeating(Duration firstFire, Duration interval, Task task) override;
    bool isCurrent() const override;

    const std::string& label() const;

    // For platform code whose Asio objects (sockets, timers) belong to this queue: handlers queued
    // on it run on the queue like its other work. Not for other modules.
    asio::io_context& ioContext();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvagate::platform
