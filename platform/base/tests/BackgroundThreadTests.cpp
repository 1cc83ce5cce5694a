#include "platform/base/BackgroundThread.hpp"
#include "platform/base/Semaphore.hpp"

#include <sys/resource.h>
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

    int nice() const { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(id_.load())); }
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
    // The thread starts with this thread's priority, which need not be 0 (tests run under nice).
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    BackgroundThread background;
    SteppedThread thread(background);
    EXPECT_EQ(thread.nice(), BackgroundThread::backgroundNice);

    background.fallenBehind();
    EXPECT_EQ(thread.nice(), own);
    background.fallenBehind();  // already raised
    EXPECT_EQ(thread.nice(), own);

    thread.catchUp();
    EXPECT_EQ(thread.nice(), BackgroundThread::backgroundNice);
}

TEST(BackgroundThread, StaysInTheBackgroundWithoutTheRightToRaiseIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may raise a thread's priority";
    BackgroundThread background;
    SteppedThread thread(background);
    EXPECT_EQ(thread.nice(), BackgroundThread::backgroundNice);

    background.fallenBehind();
    EXPECT_EQ(thread.nice(), BackgroundThread::backgroundNice);
    thread.catchUp();
    EXPECT_EQ(thread.nice(), BackgroundThread::backgroundNice);
}

}  // namespace
}  // namespace corvagate::platform
