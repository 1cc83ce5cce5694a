/*
 * Keeps one replaceable write in a State shared by the writer and its queued tasks, so a task that
 * runs after the writer is gone finds nothing to do.
 */
#include "storage/CoalescingWriter.hpp"

#include <utility>

namespace corvagate {

CoalescingWriter::CoalescingWriter(platform::Executor& queue) : queue_(queue), state_(std::make_shared<State>()) {}

CoalescingWriter::~CoalescingWriter() {
    MutexLock guard(state_->mutex);
    state_->pending = nullptr;
}

void CoalescingWriter::submit(Write write) {
    {
        MutexLock guard(state_->mutex);
        state_->pending = std::move(write);
        if (state_->scheduled) return;
        state_->scheduled = true;
    }
    queue_.async([state = state_] { runPending(state); });
}

void CoalescingWriter::flush() { runPending(state_); }

bool CoalescingWriter::hasPending() const {
    MutexLock guard(state_->mutex);
    return static_cast<bool>(state_->pending);
}

void CoalescingWriter::runPending(const std::shared_ptr<State>& state) {
    Write write;
    {
        // Both fields are cleared in one step and the write runs outside the mutex, so it may
        // itself call submit, which then queues a new task.
        MutexLock guard(state->mutex);
        write = std::exchange(state->pending, nullptr);
        state->scheduled = false;
    }
    if (write) write();
}

}  // namespace corvagate
