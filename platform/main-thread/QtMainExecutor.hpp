#pragma once

// "The main thread" of the windowed programs: work queued here runs on the Qt event loop's thread,
// so the service layer written against Executor runs unchanged under a window system. Work still
// queued when the executor is destroyed is dropped.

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

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace corvagate::platform
