#include "platform/base/WorkerThreads.hpp"

#include <sched.h>

#include <latch>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/base/LogSink.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ManualWorkerThreads.hpp"

namespace corvagate::platform {
namespace {

TEST(WorkerThreads, PoolsRunJobsConcurrentlyUpToTheirSizeAndSurviveExceptions) {
    for (const bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand ? "on demand" : "pooled");
        auto capturing = std::make_shared<CapturingLogSink>();
        setDefaultLogSink(capturing);
        std::latch bothRunning(2);
        std::latch finished(4);
        {
            std::unique_ptr<WorkerThreads> workers;
            if (onDemand) {
                workers = std::make_unique<OnDemandWorkerThreads>(OnDemandWorkerThreads::Options{2});
            } else {
                workers = std::make_unique<PooledWorkerThreads>(2);
            }
            // Each job waits for the other: they finish only if they run at the same time.
            for (int i = 0; i < 2; ++i) {
                workers->run([&] {
                    bothRunning.arrive_and_wait();
                    finished.count_down();
                });
            }
            // Beyond the two threads: these wait for one of them.
            workers->run([&] {
                finished.count_down();
                throw std::runtime_error("exchange failed");
            });
            workers->run([&] { finished.count_down(); });
            finished.wait();
            if (onDemand) {
                EXPECT_EQ(static_cast<OnDemandWorkerThreads&>(*workers).threadCount(), 2u);
            }
        }
        setDefaultLogSink(nullptr);
        EXPECT_EQ(capturing->lines(),
                  std::vector<std::string>{
                      "error com.tovrel.CorvaGate diagnostics: Uncaught exception on worker thread: exchange failed"});
    }
}

// Jobs run on the thread of the CPU that hands them in; one handed in while that thread is held runs
// on an overflow thread instead of waiting behind it.
TEST(WorkerThreads, LocalCpuJobsRunWhileAnotherIsHeld) {
    // Kept on one CPU, so that every job is handed in from the CPU of the held one.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(::sched_getcpu()), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::latch heldStarted(1);
    std::latch release(1);
    std::latch othersRan(3);
    {
        LocalCpuWorkerThreads workers;
        workers.run([&] {
            heldStarted.count_down();
            release.wait();
        });
        heldStarted.wait();
        for (int i = 0; i < 3; ++i) workers.run([&] { othersRan.count_down(); });
        othersRan.wait();
        release.count_down();
    }
    ::sched_setaffinity(0, sizeof before, &before);
}

TEST(WorkerThreads, ManualJobsRunOnlyWhenTold) {
    ManualWorkerThreads workers;
    std::vector<int> ran;
    workers.run([&] {
        ran.push_back(1);
        workers.run([&] { ran.push_back(3); });
    });
    workers.run([&] { ran.push_back(2); });
    EXPECT_EQ(workers.pendingCount(), 2u);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(workers.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace corvagate::platform
