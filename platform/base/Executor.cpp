/*
 * Implements serial queues on an Asio io_context run by one thread, along with repeating timers
 * and the holding back of posts. AsioSerialQueue owns the context and its thread and hands the
 * work to AsioExecution, which posts it or arms timers. Queued and timed tasks run through
 * runReportingExceptions, whereas sync carries an exception back to its caller. While a HeldPosts
 * is open on a thread, async to another queue lands in a thread-local list that the outermost
 * holder empties.
 */
#include "platform/base/Executor.hpp"

#include <exception>
#include <future>
#include <map>
#include <typeinfo>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/base/AsioExecution.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/SequenceChecker.hpp"

namespace corvagate::platform {

Duration atLeastOneTick(Duration interval) { return interval > Duration::zero() ? interval : Duration(1); }

// With due 100, interval 10 and now 135, next starts at 110 and moves on by 10 * (25 / 10 + 1) to
// 140. At now 130 the result is also 140, since a fire is never set for the present moment. An
// interval of zero would divide by zero, hence atLeastOneTick.
MonotonicTime nextFire(MonotonicTime due, Duration interval, MonotonicTime now) {
    MonotonicTime next = due + interval;
    if (next <= now) next += interval * ((now - next) / interval + 1);
    return next;
}

void runReportingExceptions(std::string_view where, const Task& task) noexcept {
    std::string description;
    try {
        task();
        return;
    } catch (const std::exception& exception) {
        // Copying the text can itself throw; the report then goes out with an empty description.
        try {
            description = exception.what();
        } catch (...) {
        }
    } catch (...) {
        description = "unknown exception";
    }
    // Logging may throw too, and an exception leaving this noexcept function would end the
    // program.
    try {
        log(LogLevel::error, "com.tovrel.CorvaGate", "diagnostics",
            "Uncaught exception on " + std::string(where) + ": " + description);
    } catch (...) {
    }
}

// --- RepeatingTimer ---

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        // The move empties `other`, so destroying it afterwards does not cancel the timer taken
        // over here.
        control_ = std::move(other.control_);
    }
    return *this;
}

void RepeatingTimer::cancel() {
    if (!control_) return;
    // The exchange lets just the first of several concurrent callers through, so onCancel runs at
    // most once.
    if (!control_->cancelled.exchange(true) && control_->onCancel) control_->onCancel();
}

// --- HeldPosts ---

namespace {

// The target is a plain pointer: the queue must outlive the hold that has work for it.
struct HeldPost {
    Executor* target;
    Task task;
};

thread_local bool holding = false;
thread_local std::vector<HeldPost> heldPosts;

}  // namespace

HeldPosts::HeldPosts() noexcept : outermost_(!holding) { holding = true; }

HeldPosts::~HeldPosts() {
    if (!outermost_) return;
    // Cleared before the posts go out; otherwise async would call hold() again and put them back
    // in the list.
    holding = false;
    auto posts = std::move(heldPosts);
    heldPosts.clear();
    for (auto& post : posts) {
        // Each post is guarded separately, so one that throws neither leaves the destructor nor
        // stops those after it.
        runReportingExceptions("held work", [&post] { post.target->async(std::move(post.task)); });
    }
}

bool HeldPosts::hold(Executor& target, Task& task) {
    // On false the task has not been moved from, and the caller goes on to post it.
    if (!holding || target.isCurrent()) return false;
    heldPosts.push_back({&target, std::move(task)});
    return true;
}

// --- AsioExecution ---

namespace detail {

struct AsioExecution::Repeating {
    Repeating(asio::io_context& io, Duration every, Task work) : timer(io), interval(every), task(std::move(work)) {}
    asio::steady_timer timer;
    Duration interval;
    Task task;
    std::shared_ptr<RepeatingTimer::Control> control;
};

void AsioExecution::async(Task task) {
    asio::post(io_, [this, task = std::move(task)] { runReportingExceptions(label_, task); });
}

void AsioExecution::asyncAfter(Duration delay, Task task) {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // The handler holds the timer it waits on; without that reference the timer would die when
    // this function returns, ending the wait early.
    timer->async_wait([this, timer, task = std::move(task)](const asio::error_code& error) {
        if (!error) runReportingExceptions(label_, task);
    });
}

// Must not be called on the queue's own thread, which would then wait for itself;
// AsioSerialQueue::sync runs the task directly in that case.
void AsioExecution::syncFromOutside(Task task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io_, [task = std::move(task), done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // A queue that stops before running the task breaks the promise: std::future_error here.
    finished.get();
}

RepeatingTimer AsioExecution::scheduleRepeating(Duration firstFire, Duration interval, Task task) {
    auto repeating = std::make_shared<Repeating>(io_, atLeastOneTick(interval), std::move(task));
    auto control = std::make_shared<RepeatingTimer::Control>();
    repeating->control = control;
    // A strong reference here would make a cycle, because Repeating holds the control and the
    // control holds onCancel. The pending wait's handler is what keeps Repeating alive, so
    // cancelling after the timer has ended finds nothing to wake.
    std::weak_ptr<Repeating> weak = repeating;
    control->onCancel = [weak] {
        // The timer belongs to the queue's thread; wake its pending wait there so it ends now.
        if (auto alive = weak.lock()) asio::post(alive->timer.get_executor(), [alive] { alive->timer.cancel(); });
    };
    repeating->timer.expires_after(firstFire);
    arm(repeating);
    return RepeatingTimer(control);
}

void AsioExecution::arm(const std::shared_ptr<Repeating>& repeating) {
    repeating->timer.async_wait([this, repeating](const asio::error_code& error) {
        if (error || repeating->control->cancelled) return;
        runReportingExceptions(label_, repeating->task);
        // The task may have cancelled its own timer; returning without arming again lets go of the
        // last handler's reference.
        if (repeating->control->cancelled) return;
        // Counted from the expiry that was due, not from now, so the time a task takes does not
        // shift the schedule.
        repeating->timer.expires_at(
            nextFire(repeating->timer.expiry(), repeating->interval, std::chrono::steady_clock::now()));
        arm(repeating);
    });
}

void AsioExecution::runUntilStopped() {
    // A normal return from run() means the context was stopped; after an exception the loop enters
    // it again so that the queue goes on.
    while (true) {
        try {
            io_.run();
            return;
        } catch (const std::exception& exception) {
            // Queued work cannot throw (it runs through runReportingExceptions); this is Asio's own.
            log(LogLevel::error, "com.tovrel.CorvaGate", "diagnostics",
                "Event loop of " + label_ + " failed: " + exception.what());
        }
    }
}

}  // namespace detail

// --- AsioSerialQueue ---

struct AsioSerialQueue::Impl {
    explicit Impl(std::string label) : execution(io, std::move(label)) {}

    asio::io_context io{1};
    // Keeps run() from returning while the queue is merely empty.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    detail::AsioExecution execution;
    std::thread thread;
};

AsioSerialQueue::AsioSerialQueue(std::string label) : impl_(std::make_unique<Impl>(std::move(label))) {
    impl_->thread = std::thread([this, impl = impl_.get()] {
        RunningSerialQueueScope running(*this);
        impl->execution.runUntilStopped();
    });
}

AsioSerialQueue::~AsioSerialQueue() {
    // Posted rather than called directly, so that stop takes its place behind work already queued.
    // The join must finish before impl_ goes, since handlers still use it.
    asio::post(impl_->io, [impl = impl_.get()] { impl->io.stop(); });
    impl_->thread.join();
}

void AsioSerialQueue::async(Task task) {
    if (HeldPosts::hold(*this, task)) return;
    impl_->execution.async(std::move(task));
}

void AsioSerialQueue::asyncAfter(Duration delay, Task task) { impl_->execution.asyncAfter(delay, std::move(task)); }

void AsioSerialQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    checkSyncFromOutsideQueues(*this);
    impl_->execution.syncFromOutside(std::move(task));
}

RepeatingTimer AsioSerialQueue::scheduleRepeating(Duration firstFire, Duration interval, Task task) {
    return impl_->execution.scheduleRepeating(firstFire, interval, std::move(task));
}

bool AsioSerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

const std::string& AsioSerialQueue::label() const { return impl_->execution.label(); }

asio::io_context& AsioSerialQueue::ioContext() { return impl_->io; }

}  // namespace corvagate::platform
