#include "platform/base/BackgroundThread.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace corvagate::platform {

namespace {

// The lowest priority of the normal class, not SCHED_IDLE: a thread woken beside a SCHED_IDLE one
// takes the processor sooner still, but a machine kept busy by another user's programs gives a
// SCHED_IDLE thread almost no processor, and flows then waited up to two seconds on such a writer
// stopped in the middle of its work. At this priority it keeps a share.
bool setNice(pid_t thread, int nice) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0; }

}  // namespace

void BackgroundThread::enter() {
    std::lock_guard lock(mutex_);
    thread_ = ::gettid();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread_));
    if (errno == 0) foregroundNice_ = nice;
    if (setNice(thread_, backgroundNice)) state_ = State::background;
}

void BackgroundThread::fallenBehind() {
    if (state_.load() != State::background) return;
    std::lock_guard lock(mutex_);
    if (state_.load() == State::background && setNice(thread_, foregroundNice_)) state_ = State::raised;
}

void BackgroundThread::caughtUp() {
    if (state_.load() != State::raised) return;
    std::lock_guard lock(mutex_);
    if (state_.load() != State::raised) return;
    state_ = setNice(thread_, backgroundNice) ? State::background : State::foreground;
}

}  // namespace corvagate::platform
