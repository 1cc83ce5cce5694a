#include "platform/main-thread/QtMainExecutor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace corvagate::platform {

namespace {

constexpr std::string_view kLabel = "main thread";

int milliseconds(Duration duration) {
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, std::numeric_limits<int>::max()));
}

// Qt's queue of posted events orders the receiving thread after the poster with locks of its own,
// which ThreadSanitizer cannot see in a Qt that is not built with it; these marks tell it so. Without
// the sanitizer they compile to nothing.
#if defined(__SANITIZE_THREAD__)
void handOver(void* event) { __tsan_release(event); }
void takeOver(void* event) { __tsan_acquire(event); }
#else
void handOver(void*) {}
void takeOver(void*) {}
#endif

// One piece of work for the main thread. It is owned by Qt's queue from the moment it is posted, and
// deleted unrun if its receiver goes first.
class TaskEvent final : public QEvent {
public:
    explicit TaskEvent(Task task) : QEvent(kind()), task_(std::move(task)) {}
    ~TaskEvent() override { takeOver(this); }

    static Type kind() {
        static const Type registered = static_cast<Type>(QEvent::registerEventType());
        return registered;
    }

    void run() { task_(); }

private:
    Task task_;
};

class TaskReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
        // Even the event's type was written by the posting thread: take it over before reading it.
        // For events that were never handed over this marks nothing.
        takeOver(event);
        if (event->type() != TaskEvent::kind()) return QObject::event(event);
        static_cast<TaskEvent*>(event)->run();
        return true;
    }
};

}  // namespace

// What the posted work and the timers' handles reach the executor through; it may outlive the executor.
struct QtMainExecutor::State {
    std::mutex mutex;
    // Nothing once closed.
    QObject* receiver = nullptr;

    // Work posted after the close or the application's end is dropped here, outside the lock: its end
    // may post again.
    void post(Task task) {
        auto event = std::make_unique<TaskEvent>(std::move(task));
        const std::lock_guard lock(mutex);
        if (receiver == nullptr || QCoreApplication::instance() == nullptr) return;
        handOver(event.get());
        QCoreApplication::postEvent(receiver, event.release());
    }
};

QtMainExecutor::QtMainExecutor() : state_(std::make_shared<State>()), context_(std::make_unique<TaskReceiver>()) {
    state_->receiver = context_.get();
}

QtMainExecutor::~QtMainExecutor() { close(); }

void QtMainExecutor::close() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->receiver = nullptr;
    }
    // The work they hold ends here, and what it posts as it ends is dropped. Every timer is a child
    // of the context: none is left to the application's dispatcher, which lets go of what it holds
    // only as the application ends.
    QCoreApplication::removePostedEvents(context_.get());
    const QObjectList timers = context_->children();
    qDeleteAll(timers);
}

void QtMainExecutor::async(Task task) {
    if (HeldPosts::hold(*this, task)) return;
    state_->post([task = std::move(task)] { runReportingExceptions(kLabel, task); });
}

void QtMainExecutor::asyncAfter(Duration delay, Task task) {
    QObject* context = context_.get();
    const int wait = milliseconds(delay);
    // Timers belong to the thread that runs them: start this one from the main thread.
    state_->post([context, wait, task = std::move(task)] {
        auto* timer = new QTimer(context);
        timer->setSingleShot(true);
        // As QTimer::singleShot chooses: precise for short waits.
        timer->setTimerType(wait >= 2000 ? Qt::CoarseTimer : Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, context, [timer, task] {
            // Goes with what the task holds once the task is over.
            timer->deleteLater();
            runReportingExceptions(kLabel, task);
        });
        timer->start(wait);
    });
}

void QtMainExecutor::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    // The promise lives in the posted work: if the executor goes before running it, the promise is
    // broken and the caller returns, as from work that was dropped.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    state_->post([&task, done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    try {
        finished.get();
    } catch (const std::future_error& error) {
        if (error.code() != std::future_errc::broken_promise) throw;
    }
}

RepeatingTimer QtMainExecutor::scheduleRepeating(Duration firstFire, Duration interval, Task task) {
    auto control = std::make_shared<RepeatingTimer::Control>();
    auto timer = std::make_shared<QPointer<QTimer>>();
    QObject* context = context_.get();
    control->onCancel = [state = state_, timer] {
        state->post([timer] {
            if (*timer) (*timer)->deleteLater();
        });
    };
    const int first = milliseconds(firstFire);
    const int every = std::max(1, milliseconds(interval));
    state_->post([context, control, timer, first, every, task = std::move(task)] {
        if (control->cancelled) return;
        auto* repeating = new QTimer(context);
        *timer = repeating;
        // A QTimer that fires while the loop is busy fires once afterwards: missed fires are
        // skipped, never bunched. Once the first fire is over it fires at the interval.
        QObject::connect(repeating, &QTimer::timeout, context, [repeating, control, every, task] {
            if (repeating->interval() != every) repeating->setInterval(every);
            if (!control->cancelled) runReportingExceptions(kLabel, task);
        });
        repeating->start(first);
    });
    return RepeatingTimer(control);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace corvagate::platform
