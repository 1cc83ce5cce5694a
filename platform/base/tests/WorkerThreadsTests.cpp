#include "platform/base/WorkerThreads.hpp"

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
