/*
 * Pins down two executors with the same scheduling calls: AsioSerialQueue, which runs work on a
 * thread of its own, and ManualExecutor, which runs it when the test says so, by a ManualClock.
 * The queue tests read their results through sync, which comes after the work queued before it and
 * so makes plain variables readable. The manual tests share a Harness that notes what ran and
 * when, so waits of seconds or hours cost no real time. Both executors must log an exception
 * thrown by queued work and carry on.
 */
#include "platform/base/Executor.hpp"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/base/LogSink.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate::platform {
namespace {

using namespace std::chrono_literals;

// Captures the process-wide log for the test's lifetime.
struct CapturedLog {
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    CapturedLog() { setDefaultLogSink(sink); }
    // Without this the capturing sink would stay installed for whichever test runs next in the
    // process.
    ~CapturedLog() { setDefaultLogSink(nullptr); }
};

TEST(AsioSerialQueue, RunsWorkInOrderOneAtATimeOnItsThread) {
    AsioSerialQueue queue("com.tovrel.CorvaGate.test");
    constexpr int producers = 4;
    constexpr int itemsEach = 500;
    std::vector<std::pair<int, int>> ran;  // touched only on the queue
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offQueue{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < itemsEach; ++i) {
                queue.async([&, p, i] {
                    // fetch_add returns the value before the addition, so anything but 0 means
                    // that another item had not finished yet.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    if (!queue.isCurrent()) offQueue = true;
                    ran.emplace_back(p, i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::size_t count = 0;
    // The producers are joined by now, so all 2000 items were queued before this one and have run
    // when it reads the size.
    queue.sync([&] { count = ran.size(); });

    EXPECT_EQ(count, static_cast<std::size_t>(producers * itemsEach));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offQueue);
    EXPECT_FALSE(queue.isCurrent());
    // Order is promised per producer: items of different producers may interleave, but those of
    // one must count up 0, 1, 2 and so on. next[p] is the number expected next from producer p.
    std::vector<int> next(producers, 0);
    for (const auto& [p, i] : ran) EXPECT_EQ(i, next[static_cast<std::size_t>(p)]++);
}

TEST(HeldPosts, WorkForOtherQueuesWaitsForTheOutermostHoldToEndThenGoesInOrder) {
    AsioSerialQueue queue("held");
    std::vector<int> ran;  // touched only on the queue
    {
        const HeldPosts outer;
        {
            // The end of this inner hold must not release item 1, because the outer hold still
            // stands.
            const HeldPosts inner;
            queue.async([&] { ran.push_back(1); });
        }
        queue.async([&] { ran.push_back(2); });
        // sync() is not held: its work runs while the held work is not even queued.
        queue.sync([&] { EXPECT_TRUE(ran.empty()); });
    }
    queue.sync([&] { EXPECT_EQ(ran, (std::vector<int>{1, 2})); });
}

TEST(AsioSerialQueue, SyncRunsInlineFromItsOwnWorkAndRethrows) {
    AsioSerialQueue queue("test");
    bool inner = false;
    // The inner sync is called from the queue's own work. Waiting for its turn would deadlock, so
    // it has to run at once.
    queue.sync([&] { queue.sync([&] { inner = queue.isCurrent(); }); });
    EXPECT_TRUE(inner);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(AsioSerialQueue, ExceptionIsLoggedAndQueueGoesOn) {
    CapturedLog log;
    AsioSerialQueue queue("com.tovrel.CorvaGate.ipc");
    queue.async([] { throw std::runtime_error("disk on fire"); });
    // An int is no std::exception and has no what() to log, which is why the second line reads
    // "unknown exception".
    queue.async([] { throw 42; });
    bool after = false;
    queue.sync([&] { after = true; });
    EXPECT_TRUE(after);
    EXPECT_EQ(
        log.sink->lines(),
        (std::vector<std::string>{
            "error com.tovrel.CorvaGate diagnostics: Uncaught exception on com.tovrel.CorvaGate.ipc: disk on fire",
            "error com.tovrel.CorvaGate diagnostics: Uncaught exception on com.tovrel.CorvaGate.ipc: unknown "
            "exception"}));
}

TEST(AsioSerialQueue, RepeatingTimerCancelsFromItsOwnCallback) {
    AsioSerialQueue queue("test");
    int fires = 0;  // touched only on the queue
    std::promise<void> cancelled;
    RepeatingTimer timer;
    // Scheduling from work on the queue keeps the first fire, due at once, waiting until this work
    // has ended. So timer is assigned before the callback uses it.
    queue.sync([&] {
        timer = queue.scheduleRepeating(0ms, 1ms, [&] {
            if (++fires == 3) {
                timer.cancel();
                cancelled.set_value();
            }
        });
    });
    cancelled.get_future().wait();
    // A fire after the cancel would land before this marker, which is queued well after the interval.
    std::promise<void> marker;
    queue.asyncAfter(20ms, [&] { marker.set_value(); });
    marker.get_future().wait();
    int seen = 0;
    queue.sync([&] { seen = fires; });
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(timer.isCancelled());
}

TEST(AsioSerialQueue, DestructionRunsQueuedWorkAndDropsPendingTimers) {
    std::atomic<int> ran{0};
    std::atomic<bool> lateRan{false};
    {
        AsioSerialQueue queue("test");
        for (int i = 0; i < 100; ++i) queue.async([&] { ++ran; });
        // Due in an hour: the destructor has to drop it, since waiting for it would stall the
        // test.
        queue.asyncAfter(1h, [&] { lateRan = true; });
        auto timer = queue.scheduleRepeating(1h, 1h, [&] { lateRan = true; });
        (void)timer;
    }
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(lateRan);
}

using Entry = std::pair<std::string, Duration>;

// Records what ran and when, relative to the start.
struct Harness {
    // The order of the members matters: executor is built on clock, and start reads it.
    ManualClock clock;
    ManualExecutor executor{clock};
    const MonotonicTime start = clock.monotonicNow();
    std::vector<Entry> ran;

    // The time is read when the work runs, not when record is called. The task keeps a pointer to
    // this harness, so the harness must outlive it.
    Task record(std::string name) {
        return [this, name] { ran.emplace_back(name, clock.monotonicNow() - start); };
    }
};

TEST(ManualExecutor, RunsNothingUntilToldThenInDueAndQueueOrder) {
    Harness h;
    // These names bind to the members of Harness by position, so a member added or moved there
    // must be matched here.
    auto& [clock, executor, start, ran] = h;
    executor.asyncAfter(100ms, h.record("poll"));
    executor.async(h.record("first"));
    executor.async(h.record("second"));
    executor.asyncAfter(15s, h.record("timeout"));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(executor.pendingCount(), 4u);

    EXPECT_EQ(executor.runReady(), 2u);
    // 14900 ms reach the poll at 100 ms but stop 100 ms short of the timeout at 15 s, so one item
    // runs.
    EXPECT_EQ(executor.advance(14900ms), 1u);
    EXPECT_EQ(executor.nextDueTime(), start + 15s);
    EXPECT_EQ(executor.advance(100ms), 1u);

    EXPECT_EQ(ran, (std::vector<Entry>{{"first", 0ms}, {"second", 0ms}, {"poll", 100ms}, {"timeout", 15s}}));
    EXPECT_EQ(clock.monotonicNow(), start + 15s);
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(ManualExecutor, WorkQueuedByWorkRunsWhenDue) {
    Harness h;
    auto& [clock, executor, start, ran] = h;
    executor.async([&] {
        executor.async(h.record("now"));
        executor.asyncAfter(1s, h.record("later"));
    });
    // "now" is queued while this call is already running work, and must still run within the same
    // call.
    executor.runReady();
    ASSERT_EQ(ran.size(), 1u);
    executor.advance(1s);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].second, 1s);
}

TEST(ManualExecutor, RepeatingTimerFiresOnScheduleUntilCancelledFromItsCallback) {
    Harness h;
    auto& [clock, executor, start, ran] = h;
    int fires = 0;
    RepeatingTimer timer;
    // The first fire comes after 1 s and the next ones every 100 ms, so at 1 s, 1.1 s and 1.2 s.
    // The third cancels, and the rest of the 10 s stays quiet.
    timer = executor.scheduleRepeating(1s, 100ms, [&] {
        ran.emplace_back("tick", clock.monotonicNow() - start);
        if (++fires == 3) timer.cancel();
    });
    executor.advance(10s);
    EXPECT_EQ(ran, (std::vector<Entry>{{"tick", 1s}, {"tick", 1100ms}, {"tick", 1200ms}}));
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(ManualExecutor, DroppedHandleCancelsAndLateFiresAreSkipped) {
    Harness h;
    auto& [clock, executor, start, ran] = h;
    int fires = 0;
    {
        auto timer = executor.scheduleRepeating(0ms, 1s, [&] { ++fires; });
        executor.runReady();
        // Moving the clock and not the executor lets time pass without running anything on the
        // way.
        clock.advance(10500ms);  // behind by ten fires: one fire, then back on the grid
        executor.runReady();
        // One fire at the start and one for all those due from 1 s to 10 s make two. The next is
        // due at 11 s, not a full interval after 10.5 s.
        EXPECT_EQ(fires, 2);
        EXPECT_EQ(executor.nextDueTime(), start + 11s);
    }
    // The handle went out of scope with the block, which takes the pending fire off the executor.
    EXPECT_EQ(executor.pendingCount(), 0u);
    executor.advance(1h);
    EXPECT_EQ(fires, 2);
}

TEST(ManualExecutor, SyncRunsReadyWorkFirstAndIsCurrentInside) {
    Harness h;
    auto& [clock, executor, start, ran] = h;
    executor.async(h.record("queued"));
    bool current = false;
    executor.sync([&] {
        current = executor.isCurrent();
        ran.emplace_back("sync", 0ms);
    });
    EXPECT_TRUE(current);
    EXPECT_FALSE(executor.isCurrent());
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].first, "queued");
    EXPECT_EQ(ran[1].first, "sync");
}

TEST(ManualExecutor, ExceptionIsLoggedAndExecutorGoesOn) {
    Harness h;
    auto& [clock, executor, start, ran] = h;
    CapturedLog log;
    executor.async([] { throw std::logic_error("bad state"); });
    executor.async(h.record("after"));
    // The item that threw counts as run, though only the other one left an entry.
    EXPECT_EQ(executor.runReady(), 2u);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(log.sink->lines(),
              std::vector<std::string>{
                  "error com.tovrel.CorvaGate diagnostics: Uncaught exception on manual executor: bad state"});
}

}  // namespace
}  // namespace corvagate::platform
