#include "platform/base/BackgroundThread.hpp"

#include <sched.h>
#include <unistd.h>

namespace corvagate::platform {

namespace {

// SCHED_IDLE rather than a nice value: the scheduler lets any waking thread of the normal class
// take the processor from it at once, and counts its processor as free when placing one, where a
// thread at nice 19 still keeps the processor for the rest of its slice.
bool toBackground(pid_t thread) {
    const sched_param none{};
    return ::sched_setscheduler(thread, SCHED_IDLE, &none) == 0;
}

bool toForeground(pid_t thread) {
    const sched_param none{};
    return ::sched_setscheduler(thread, SCHED_OTHER, &none) == 0;
}

}  // namespace

void BackgroundThread::enter() {
    std::lock_guard lock(mutex_);
    thread_ = ::gettid();
    if (toBackground(thread_)) state_ = State::background;
}

void BackgroundThread::fallenBehind() {
    if (state_.load() != State::background) return;
    std::lock_guard lock(mutex_);
    if (state_.load() == State::background && toForeground(thread_)) state_ = State::raised;
}

void BackgroundThread::caughtUp() {
    if (state_.load() != State::raised) return;
    std::lock_guard lock(mutex_);
    if (state_.load() != State::raised) return;
    state_ = toBackground(thread_) ? State::background : State::foreground;
}

}  // namespace corvagate::platform
