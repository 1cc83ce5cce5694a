/*
 * Checks the debug guards on serial queues: state bound to a queue may be touched only by work
 * running on that queue, and work on one queue may not sync into another. Allowed uses run
 * normally; forbidden ones must abort with a message naming the broken rule, which is tested only
 * in builds without NDEBUG.
 */
#include "platform/base/SequenceChecker.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate::platform {
namespace {

// Owns state that only its queue may touch.
class QueueBoundCounter {
public:
    explicit QueueBoundCounter(Executor& queue) : queue_(queue) {}
    void increment() {
        // Stands before the change, so a call from the wrong place aborts with the count
        // untouched.
        CG_DCHECK_ON(queue_);
        ++count_;
    }
    int count() const { return count_; }

private:
    Executor& queue_;
    int count_ = 0;
};

TEST(SequenceChecker, QueueOnlyMemberRunsOnItsQueue) {
    AsioSerialQueue queue("counter");
    QueueBoundCounter counter(queue);
    queue.sync([&] { counter.increment(); });
    queue.async([&] { counter.increment(); });
    // An empty sync serves as a barrier: the queue runs its work in order, so the async increment
    // is done when this returns and the count can be read.
    queue.sync([] {});
    EXPECT_EQ(counter.count(), 2);
    EXPECT_EQ(runningSerialQueue(), nullptr);
}

TEST(SequenceChecker, SyncIntoTheSameQueueOrFromAPlainThreadIsAllowed) {
    AsioSerialQueue queue("outer");
    int ran = 0;
    // The inner sync has to run its work in place, as waiting for the queue would mean waiting for
    // itself.
    queue.sync([&] { queue.sync([&] { ++ran; }); });
    std::thread([&] { queue.sync([&] { ++ran; }); }).join();
    EXPECT_EQ(ran, 2);
}

#ifdef NDEBUG
TEST(SequenceCheckerDeathTest, ChecksAreDebugOnly) { GTEST_SKIP() << "the checks compile to nothing with NDEBUG"; }
#else
class SequenceCheckerDeathTest : public ::testing::Test {
protected:
    // This style starts the test program anew for the death test instead of only forking, which
    // matters because the queues and tests here use threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The second case stays on one thread but calls outside any work of the manual queue, so being on
// the right thread is not enough. The parentheses are escaped because the expected text is a
// regular expression.
TEST_F(SequenceCheckerDeathTest, QueueOnlyMemberCalledFromAnotherThreadAborts) {
    EXPECT_DEATH(
        {
            AsioSerialQueue queue("counter");
            QueueBoundCounter counter(queue);
            std::thread([&] { counter.increment(); }).join();
        },
        "CG_DCHECK_ON\\(queue_\\) failed");
    EXPECT_DEATH(
        {
            ManualClock clock;
            ManualExecutor queue(clock);
            QueueBoundCounter counter(queue);
            counter.increment();
        },
        "CG_DCHECK_ON\\(queue_\\) failed");
}

// Two queues that sync into each other could wait for one another forever, so even one direction
// aborts. With manual executors the work starts only in runReady.
TEST_F(SequenceCheckerDeathTest, SyncFromOneSerialQueueIntoAnotherAborts) {
    EXPECT_DEATH(
        {
            AsioSerialQueue first("first");
            AsioSerialQueue second("second");
            first.sync([&] { second.sync([] {}); });
        },
        "sync from one serial queue's work into another");
    EXPECT_DEATH(
        {
            ManualClock clock;
            ManualExecutor first(clock);
            ManualExecutor second(clock);
            first.async([&] { second.sync([] {}); });
            first.runReady();
        },
        "sync from one serial queue's work into another");
}
#endif

}  // namespace
}  // namespace corvagate::platform
