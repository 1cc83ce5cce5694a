#pragma once

// "The main thread" of the windowed programs: work queued here runs on the Qt event loop's thread,
// so the service layer written against Executor runs unchanged under a window system. Work still
// queued when the executor is closed or destroyed is dropped, delayed work and timers not yet due
// with it, and so is work queued after that or after the application has ended: what the work holds
// goes then, while the application is still there, and never runs code against one that is gone.

#include <memory>

#include "platform/base/Executor.hpp"

class QObject;

namespace corvagate::platform {

class QtMainExecutor final : public Executor {
public:
    // Must be made on the thread of the QCoreApplication.
    QtMainExecutor();
    ~QtMainExecutor() override;

    void async(Task task) override;
    void asyncAfter(Duration delay, Task task) override;
    void sync(Task task) override;
    RepeatingTimer scheduleRepeating(Duration firstFire, Duration interval, Task task) override;
    bool isCurrent() const override;

    // Drops all the work it holds, as above; for the end of a program, once its event loop has
    // returned, before what that work refers to goes. On the main thread, not from queued work.
    // Destroying the executor closes it.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<QObject> context_;
};

}  // namespace corvagate::platform
