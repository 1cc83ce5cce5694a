#pragma once

// "The main thread" of the programs without a window: the thread that calls run() serves the queued
// work until stop() is called or one of the chosen signals arrives.

#include <initializer_list>
#include <memory>

#include "platform/base/Executor.hpp"

namespace corvagate::platform {

class MainRunLoop final : public Executor {
public:
    // The constructing thread is the main thread until run() is called from another one.
    MainRunLoop();
    ~MainRunLoop() override;

    // Serves queued work on the calling thread until stopped. A stop requested before run() makes it
    // return at once; run() can be called again after it returned.
    void run();
    // From any thread. Not async-signal-safe: from a signal, use stopOnSignals.
    void stop();
    // Stops the loop when one of the signals arrives (taken over from their previous handlers for the
    // loop's lifetime; the handler only wakes the loop, so this is safe for SIGTERM and SIGINT).
    void stopOnSignals(std::initializer_list<int> signals);

    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    void sync(Task task) override;
    RepeatingTimer scheduleRepeating(Duration firstFire, Duration interval, Task task) override;
    bool isCurrent() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvagate::platform
