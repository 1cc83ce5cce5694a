#include "platform/base/BackgroundThread.hpp"
#include "platform/base/Semaphore.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

// A thread of its own enters the background and then does what the test asks of it, one step at a
// time, so that the test's own thread keeps its priority.
class SteppedThread {
public:
    explicit SteppedThread(BackgroundThread& background)
        : thread_([this, &background] {
              background.enter();
              id_ = ::gettid();
              done_.signal();
              step_.wait();
              background.caughtUp();
              done_.signal();
              step_.wait();
          }) {
        done_.wait();
    }
    ~SteppedThread() {
        step_.signal();
        thread_.join();
    }

    int policy() const { return ::sched_getscheduler(id_); }
    void catchUp() {
        step_.signal();
        done_.wait();
    }

private:
    Semaphore step_;
    Semaphore done_;
    std::atomic<pid_t> id_{0};
    std::thread thread_;
};

TEST(BackgroundThread, LeavesTheBackgroundWhileBehindAndGoesBackOnceCaughtUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "raising a thread's priority needs root";
    BackgroundThread background;
    SteppedThread thread(background);
    EXPECT_EQ(thread.policy(), SCHED_IDLE);

    background.fallenBehind();
    EXPECT_EQ(thread.policy(), SCHED_OTHER);
    background.fallenBehind();  // already raised
    EXPECT_EQ(thread.policy(), SCHED_OTHER);

    thread.catchUp();
    EXPECT_EQ(thread.policy(), SCHED_IDLE);
}

TEST(BackgroundThread, StaysInTheBackgroundWithoutTheRightToRaiseIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may raise a thread's priority";
    BackgroundThread background;
    SteppedThread thread(background);
    EXPECT_EQ(thread.policy(), SCHED_IDLE);

    background.fallenBehind();
    EXPECT_EQ(thread.policy(), SCHED_IDLE);
    thread.catchUp();
    EXPECT_EQ(thread.policy(), SCHED_IDLE);
}

}  // namespace
}  // namespace corvagate::platform
