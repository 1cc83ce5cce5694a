#pragma once

// A serial queue that runs only when a test tells it to, on the manual clock.

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/base/Executor.hpp"
#include "testing/ManualClock.hpp"

namespace corvagate::platform {

// A serial queue for tests: work runs only inside runReady(), advance() and sync(), on the calling
// thread, and time is the ManualClock's. Work may be queued from any thread.
class ManualExecutor final : public Executor {
public:
    explicit ManualExecutor(ManualClock& clock);
    ~ManualExecutor() override;

    // Queued work runs in order of due time, then of queueing.
    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    // From outside the queue: runs the work that is due now, then the task.
    void sync(Task task) override;
    RepeatingTimer scheduleRepeating(Duration firstFire, Duration interval, Task task) override;
    bool isCurrent() const override;

    // Runs everything due at the clock's current time, including work that becomes due meanwhile;
    // returns how many items ran.
    std::size_t runReady();
    // Runs the first item that is due, if one is; for tests that look between two tasks.
    bool runOne();
    // Moves the clock forward by the duration, stopping at each due time on the way to run what is
    // due then, in time order; returns how many items ran.
    std::size_t advance(Duration duration);
    // Items waiting to run, repeating timers included.
    std::size_t pendingCount() const;
    std::optional<MonotonicTime> nextDueTime() const;

private:
    struct State;

    ManualClock& clock_;
    std::shared_ptr<State> state_;
};

}  // namespace corvagate::platform
