/*
 * Checks the pooled workers with real threads and the manual ones without any: the pool must run
 * jobs side by side and outlive a throwing job, while the manual workers hold jobs until
 * runPending is called.
 */
#include "platform/WorkerThreads.hpp"

#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/LogSink.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ManualWorkerThreads.hpp"

namespace corvagate::platform {
namespace {

TEST(WorkerThreads, PooledJobsRunConcurrentlyAndSurviveExceptions) {
    auto capturing = std::make_shared<CapturingLogSink>();
    setDefaultLogSink(capturing);
    std::latch bothRunning(2);
    std::latch finished(3);
    {
        PooledWorkerThreads workers(2);
        // Each job waits for the other: they finish only if they run at the same time.
        for (int i = 0; i < 2; ++i) {
            workers.run([&] {
                // A pool that ran its jobs one after another would hang here, since the first job
                // would wait for a second that never starts.
                bothRunning.arrive_and_wait();
                finished.count_down();
            });
        }
        workers.run([&] {
            finished.count_down();
            throw std::runtime_error("exchange failed");
        });
        // The throwing job counts down before it throws, so its log line may come after this wait.
        // The lines are read only once the pool has been destroyed at the end of the scope.
        finished.wait();
    }
    setDefaultLogSink(nullptr);
    EXPECT_EQ(capturing->lines(),
              std::vector<std::string>{
                  "error com.tovrel.CorvaGate diagnostics: Uncaught exception on worker thread: exchange failed"});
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
    // A job queued by a running job is run in the same call, behind those already waiting: two
    // were pending, three run, in the order 1, 2, 3.
    EXPECT_EQ(workers.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace corvagate::platform
