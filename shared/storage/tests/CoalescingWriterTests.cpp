/*
 * Checks a writer that queues a submitted write on an executor and keeps just the latest one, so
 * that a burst costs a single write. The ManualExecutor runs nothing until the test calls
 * runReady, which lets the tests fix the order of changes and writes. The write closures append to
 * a vector, and its contents show what was written and in what order.
 */
#include "storage/CoalescingWriter.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

TEST(CoalescingWriter, ABurstWritesTheLastStateOnceTheQueueHasDrained) {
    platform::ManualClock clock;
    platform::ManualExecutor queue(clock);
    CoalescingWriter writer(queue);
    int state = 0;
    std::vector<int> written;

    // Ten changes queued at once, each asking for a write of the state it leaves.
    for (int change = 1; change <= 10; ++change) {
        // All ten tasks are queued before the first one runs, so the write asked for by change 1
        // comes up behind change 10, and by then the last submitted closure, with snapshot 10, is
        // the one pending.
        queue.async([&, change] {
            state = change;
            writer.submit([&, snapshot = state] { written.push_back(snapshot); });
        });
    }
    queue.runReady();
    EXPECT_EQ(written, std::vector<int>{10});
    EXPECT_FALSE(writer.hasPending());
}

TEST(CoalescingWriter, WhenIdleEveryRequestIsWrittenWithoutDelay) {
    platform::ManualClock clock;
    platform::ManualExecutor queue(clock);
    CoalescingWriter writer(queue);
    std::vector<int> written;
    for (int change = 1; change <= 3; ++change) {
        queue.async([&, change] { writer.submit([&, change] { written.push_back(change); }); });
        // The two tasks are the change and the write it queued, both run by this one call.
        EXPECT_EQ(queue.runReady(), 2u);
        EXPECT_EQ(written.back(), change);
    }
    EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
    // A new ManualClock stands at the starting time, so equality shows that no write needed the
    // clock to move.
    EXPECT_EQ(clock.monotonicNow(), platform::ManualClock().monotonicNow());
}

TEST(CoalescingWriter, FlushRunsThePendingWriteAndADestroyedWriterDropsIt) {
    platform::ManualClock clock;
    platform::ManualExecutor queue(clock);
    std::vector<int> written;
    {
        CoalescingWriter writer(queue);
        writer.submit([&] { written.push_back(1); });
        writer.flush();
        EXPECT_EQ(written, std::vector<int>{1});
        // Write 2 is still pending when the writer goes out of scope; the later runReady must not
        // run its closure.
        writer.submit([&] { written.push_back(2); });
    }
    queue.runReady();
    EXPECT_EQ(written, std::vector<int>{1});
}

}  // namespace
}  // namespace corvagate
