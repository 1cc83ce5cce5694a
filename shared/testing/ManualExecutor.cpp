/*
 * Runs queued work on the calling thread from one map ordered by due time and then by a running
 * number, so work due at the same time keeps its queueing order. The scheduling methods only add
 * to the map; runOne takes out the first item if it is due, and runReady, advance and a sync from
 * outside all reach queued work through it. The mutex is released while a task runs, so a task can
 * queue more work or cancel timers.
 */
#include "testing/ManualExecutor.hpp"

#include "platform/base/SequenceChecker.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corvagate::platform {

struct ManualExecutor::State {
    struct Item {
        Task task;
        std::shared_ptr<RepeatingTimer::Control> control;  // set for repeating timers
        Duration interval{};
    };
    using Key = std::pair<MonotonicTime, std::uint64_t>;  // due time, then order of queueing

    mutable std::mutex mutex;
    std::map<Key, Item> items;
    std::uint64_t nextSequence = 0;
    std::atomic<int> depth{0};
    std::atomic<std::thread::id> runningThread{};

    void add(MonotonicTime due, Item item) {
        std::lock_guard guard(mutex);
        items.emplace(Key{due, nextSequence++}, std::move(item));
    }
};

namespace {

// Marks the calling thread as running the executor's work for the scope.
template <class State>
class RunningScope {
public:
    // The depth counts nested scopes: a sync inside a running task raises it from 1 to 2 and back,
    // so isCurrent stays true for the rest of the outer task.
    explicit RunningScope(State& state) : state_(state) {
        state_.runningThread = std::this_thread::get_id();
        ++state_.depth;
    }
    ~RunningScope() { --state_.depth; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    State& state_;
};

}  // namespace

ManualExecutor::ManualExecutor(ManualClock& clock) : clock_(clock), state_(std::make_shared<State>()) {}

ManualExecutor::~ManualExecutor() = default;

void ManualExecutor::async(Task task) { state_->add(clock_.monotonicNow(), {std::move(task), nullptr, {}}); }

void ManualExecutor::asyncAfter(Duration delay, Task task) {
    state_->add(clock_.monotonicNow() + std::max(delay, Duration::zero()), {std::move(task), nullptr, {}});
}

void ManualExecutor::sync(Task task) {
    // On the queue already, the task runs at once; draining here would let other work run in the
    // middle of the current task.
    if (!isCurrent()) {
        checkSyncFromOutsideQueues(*this);
        runReady();
    }
    RunningScope scope(*state_);
    RunningSerialQueueScope running(*this);
    task();
}

RepeatingTimer ManualExecutor::scheduleRepeating(Duration firstFire, Duration interval, Task task) {
    auto control = std::make_shared<RepeatingTimer::Control>();
    std::weak_ptr<State> weak = state_;
    // The state is held weakly because a timer may outlive the executor, and the control by raw
    // pointer because a shared one would make the control own itself.
    control->onCancel = [weak, raw = control.get()] {
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->mutex);
            std::erase_if(state->items, [raw](const auto& entry) { return entry.second.control.get() == raw; });
        }
    };
    state_->add(clock_.monotonicNow() + std::max(firstFire, Duration::zero()),
                {std::move(task), control, atLeastOneTick(interval)});
    return RepeatingTimer(control);
}

bool ManualExecutor::isCurrent() const {
    return state_->depth > 0 && state_->runningThread.load() == std::this_thread::get_id();
}

bool ManualExecutor::runOne() {
    State::Key key;
    State::Item item;
    {
        std::lock_guard guard(state_->mutex);
        const auto first = state_->items.begin();
        if (first == state_->items.end() || first->first.first > clock_.monotonicNow()) return false;
        key = first->first;
        item = std::move(first->second);
        state_->items.erase(first);
    }
    {
        RunningScope scope(*state_);
        RunningSerialQueueScope running(*this);
        if (!item.control || !item.control->cancelled) runReportingExceptions("manual executor", item.task);
    }
    // A timer cancelled by its own task is not in the map at that moment, so onCancel has nothing
    // to erase; this check keeps it from being queued again.
    if (item.control && !item.control->cancelled) {
        const MonotonicTime due = nextFire(key.first, item.interval, clock_.monotonicNow());
        std::lock_guard guard(state_->mutex);
        // Checked again under the lock: a cancel from another thread erases under it too.
        if (!item.control->cancelled) state_->items.emplace(State::Key{due, state_->nextSequence++}, std::move(item));
    }
    return true;
}

std::size_t ManualExecutor::runReady() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

std::size_t ManualExecutor::advance(Duration duration) {
    // From 0s with tasks due at 3s and 12s, advance(10s) stops at 3s and runs one, leaves the loop
    // because 12s is past the target, sets the clock to 10s and returns 1.
    const MonotonicTime target = clock_.monotonicNow() + std::max(duration, Duration::zero());
    std::size_t count = runReady();
    while (true) {
        const auto next = nextDueTime();
        if (!next || *next > target) break;
        clock_.advanceTo(*next);
        count += runReady();
    }
    clock_.advanceTo(target);
    return count + runReady();
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->items.size();
}

std::optional<MonotonicTime> ManualExecutor::nextDueTime() const {
    std::lock_guard guard(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return state_->items.begin()->first.first;
}

}  // namespace corvagate::platform
