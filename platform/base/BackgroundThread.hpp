#pragma once

// A thread that only carries on what others made (writing log lines, keeping the event history) may
// hold a processor for milliseconds at a time; at the normal priority, a flow's thread (or the
// program that waits for the flow's verdict) woken on that processor waits for it to finish. Such a
// thread runs in the background instead, at the lowest priority of the normal class, where a thread
// woken on its processor takes it far sooner. So that a machine kept busy by others cannot starve it
// while its work piles up or a caller waits for it, it is brought back to its own priority then, and
// goes back to the background when it has caught up.

#include <sys/types.h>

#include <atomic>
#include <mutex>

namespace corvagate::platform {

class BackgroundThread {
public:
    static constexpr int backgroundNice = 19;

    // On the thread itself, before its work: it runs in the background from now on. Best effort: a
    // thread that may not change its priority runs on as it was.
    void enter();
    // From any thread, when the work waiting for this one passes its bound or a caller waits for
    // it: it runs at its own priority until it has caught up. Needs the right to raise a
    // priority (root's); without it, the thread stays where it is.
    void fallenBehind();
    // On the thread itself, once the work waiting is taken.
    void caughtUp();

private:
    enum class State { foreground, background, raised };

    std::mutex mutex_;        // one change of priority at a time, so that state_ says what the thread has
    pid_t thread_ = 0;        // under mutex_
    int foregroundNice_ = 0;  // under mutex_: what the thread had before it entered
    std::atomic<State> state_{State::foreground};
};

}  // namespace corvagate::platform
