/*
 * Runs a single-threaded asio io_context as the main thread's serial queue. Tasks posted from
 * other threads go through the execution object onto that context, and run() serves them on the
 * calling thread. stop() and an arriving signal end the loop in the same way, by setting
 * stopRequested and stopping the context. run() then restarts the context, so it can be called
 * again.
 */
#include "platform/base/MainRunLoop.hpp"

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>

#include "platform/base/AsioExecution.hpp"
#include "platform/base/SequenceChecker.hpp"

namespace corvagate::platform {

struct MainRunLoop::Impl {
    Impl() : execution(io, "main run loop") {}

    // Declared before the members built from it, so it is destroyed after them.
    asio::io_context io{1};
    // Keeps the context from running out of work, which would end its run while the queue is
    // merely idle.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    detail::AsioExecution execution;
    asio::signal_set signals{io};
    std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};
    std::atomic<bool> stopRequested{false};
    bool signalsAdded = false;

    void waitForSignal() {
        signals.async_wait([this](const asio::error_code& error, int) {
            // Cancelling the wait, as the destructor does, ends up here and does not arm another
            // one.
            if (error) return;
            stopRequested = true;
            io.stop();
            waitForSignal();  // for a later run()
        });
    }
};

MainRunLoop::MainRunLoop() : impl_(std::make_unique<Impl>()) {}

MainRunLoop::~MainRunLoop() {
    asio::error_code ignored;
    impl_->signals.cancel(ignored);
    impl_->signals.clear(ignored);
}

void MainRunLoop::run() {
    impl_->mainThread = std::this_thread::get_id();
    // A stop() between this test and run() still ends the run: the io_context stays stopped until
    // it is restarted below.
    if (!impl_->stopRequested.exchange(false)) {
        RunningSerialQueueScope running(*this);
        impl_->execution.runUntilStopped();
    }
    // A stopped io_context returns from run at once until it is restarted.
    impl_->io.restart();
    impl_->stopRequested = false;
}

void MainRunLoop::stop() {
    impl_->stopRequested = true;
    impl_->io.stop();
}

void MainRunLoop::stopOnSignals(std::initializer_list<int> signals) {
    const bool waiting = impl_->signalsAdded;
    for (const int signal : signals) impl_->signals.add(signal);
    impl_->signalsAdded = true;
    // Only the first call starts a wait; it also covers signals added later, and one wait at a
    // time is enough because the handler arms the next.
    if (!waiting) impl_->waitForSignal();
}

void MainRunLoop::async(Task task) {
    if (HeldPosts::hold(*this, task)) return;
    impl_->execution.async(std::move(task));
}

void MainRunLoop::asyncAfter(Duration delay, Task task) { impl_->execution.asyncAfter(delay, std::move(task)); }

void MainRunLoop::sync(Task task) {
    // Queuing the task and waiting for it on the thread that serves the queue would never finish,
    // so it runs in place.
    if (isCurrent()) {
        task();
        return;
    }
    checkSyncFromOutsideQueues(*this);
    impl_->execution.syncFromOutside(std::move(task));
}

RepeatingTimer MainRunLoop::scheduleRepeating(Duration firstFire, Duration interval, Task task) {
    return impl_->execution.scheduleRepeating(firstFire, interval, std::move(task));
}

bool MainRunLoop::isCurrent() const { return impl_->mainThread.load() == std::this_thread::get_id(); }

}  // namespace corvagate::platform
