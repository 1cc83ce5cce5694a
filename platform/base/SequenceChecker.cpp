/*
 * Tracks, in one pointer per thread, which serial queue's work the thread is running. Scopes set
 * and restore it, and the sync check compares it with the target queue.
 */
#include "platform/base/SequenceChecker.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvagate::platform {

namespace {

thread_local const Executor* runningQueue = nullptr;

}  // namespace

namespace detail {

void failThreadCheck(const char* check, const char* expectation, const char* file, int line) {
    // Straight to stderr: the log sink may be a test's capture, and this ends the process.
    std::fprintf(stderr, "%s:%d: %s failed: %s\n", file, line, check, expectation);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

const Executor* runningSerialQueue() noexcept { return runningQueue; }

// The previous queue is remembered so that nested scopes unwind to the outer one.
RunningSerialQueueScope::RunningSerialQueueScope(const Executor& queue) noexcept : previous_(runningQueue) {
    runningQueue = &queue;
}

RunningSerialQueueScope::~RunningSerialQueueScope() { runningQueue = previous_; }

void checkSyncFromOutsideQueues([[maybe_unused]] const Executor& target) noexcept {
#ifndef NDEBUG
    // Threads outside any queue may wait, and a queue syncing to itself is not refused here.
    if (runningQueue != nullptr && runningQueue != &target) {
        std::fprintf(stderr, "sync from one serial queue's work into another serial queue: deadlock ahead\n");
        std::fflush(stderr);
        std::abort();
    }
#endif
}

}  // namespace corvagate::platform
