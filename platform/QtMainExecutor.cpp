/*
 * Runs tasks on the thread that owns a private QObject, by queueing calls to that object in Qt's
 * event loop. Single, delayed and repeating tasks go through runReportingExceptions, while sync
 * passes the task's exception back to its caller. That thread must run an event loop, or queued
 * work never starts and a sync from another thread never returns.
 */
#include "platform/QtMainExecutor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace corvagate::platform {

namespace {

constexpr std::string_view kLabel = "main thread";

// Rounds up so a timer is not asked to fire early: 1.2 ms becomes 2. Negative durations become 0
// and very long ones stop at the largest int.
int milliseconds(Duration duration) {
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// The object belongs to the thread that constructs it, so the executor must be made on the main
// thread.
QtMainExecutor::QtMainExecutor() : context_(std::make_unique<QObject>()) {}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::async(Task task) {
    QMetaObject::invokeMethod(
        context_.get(), [task = std::move(task)] { runReportingExceptions(kLabel, task); }, Qt::QueuedConnection);
}

void QtMainExecutor::asyncAfter(Duration delay, Task task) {
    QObject* context = context_.get();
    const int wait = milliseconds(delay);
    // Timers belong to the thread that runs them: start this one from the main thread.
    QMetaObject::invokeMethod(
        context,
        [context, wait, task = std::move(task)]() mutable {
            QTimer::singleShot(wait, context, [task = std::move(task)] { runReportingExceptions(kLabel, task); });
        },
        Qt::QueuedConnection);
}

void QtMainExecutor::sync(Task task) {
    // A blocking queued call to the current thread would deadlock, so the task runs directly.
    if (isCurrent()) {
        task();
        return;
    }
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        context_.get(),
        [&] {
            try {
                task();
            } catch (...) {
                // Carried across by hand, as an exception must not pass through Qt's event loop.
                // The caller is blocked meanwhile, so the references stay valid.
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) std::rethrow_exception(failure);
}

RepeatingTimer QtMainExecutor::scheduleRepeating(Duration firstFire, Duration interval, Task task) {
    auto control = std::make_shared<RepeatingTimer::Control>();
    auto timer = std::make_shared<QPointer<QTimer>>();
    QObject* context = context_.get();
    // Runs on the context's thread, where the timer lives. The QPointer is null if the timer was
    // never made or is already gone, and then nothing happens.
    control->onCancel = [context, timer] {
        QMetaObject::invokeMethod(
            context,
            [timer] {
                if (*timer) (*timer)->deleteLater();
            },
            Qt::QueuedConnection);
    };
    const int first = milliseconds(firstFire);
    // An interval of 0 would fire on every pass of the event loop.
    const int every = std::max(1, milliseconds(interval));
    QMetaObject::invokeMethod(
        context,
        [context, control, timer, first, every, task = std::move(task)] {
            // Cancelled before this queued call ran: no timer is made.
            if (control->cancelled) return;
            auto* repeating = new QTimer(context);
            *timer = repeating;
            auto fire = [control, task] {
                if (!control->cancelled) runReportingExceptions(kLabel, task);
            };
            // A QTimer that fires while the loop is busy fires once afterwards: missed fires are
            // skipped, never bunched.
            QObject::connect(repeating, &QTimer::timeout, context, fire);
            // A first delay of 500 ms and an interval of 2 s fire at about 0.5, 2.5 and 4.5 s, as
            // the interval starts once the first run returns. With the timer as context, deleting
            // it also drops a pending first shot.
            QTimer::singleShot(first, repeating, [repeating, every, fire] {
                fire();
                repeating->start(every);
            });
        },
        Qt::QueuedConnection);
    return RepeatingTimer(control);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace corvagate::platform
