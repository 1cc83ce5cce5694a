#pragma once

// Writes that only the latest state matters for (a snapshot rewritten after every change), owned by
// one serial queue. A request replaces any request still pending; the pending one runs on the queue
// once the work queued before it has run. When the queue is idle a request runs next, with no delay
// added; in a burst the writes of the whole burst collapse into one after it, so the file is never
// more than one write behind.

#include <functional>
#include <memory>
#include "foundation/Mutex.hpp"
#include "platform/base/Executor.hpp"

namespace corvagate {

class CoalescingWriter {
public:
    using Write = std::function<void()>;

    // The queue must outlive the writer's queued work (the queue's teardown runs or drops it).
    explicit CoalescingWriter(platform::Executor& queue);
    // A pending write is dropped, never run after the writer is gone.
    ~CoalescingWriter();
    CoalescingWriter(const CoalescingWriter&) = delete;
    CoalescingWriter& operator=(const CoalescingWriter&) = delete;

    // From any thread; the write runs on the queue.
    void submit(Write write);
    // On the queue: runs the pending write now, if there is one (before a teardown, say).
    void flush();
    bool hasPending() const;

private:
    struct State {
        mutable Mutex mutex;
        Write pending CG_GUARDED_BY(mutex);
        bool scheduled CG_GUARDED_BY(mutex) = false;
    };
    static void runPending(const std::shared_ptr<State>& state);

    platform::Executor& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace corvagate
