/*
 * Checks that MainRunLoop runs work handed in from another thread on the thread that called run,
 * in order, and that stop or a signal ends the run.
 */
#include "platform/base/MainRunLoop.hpp"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainRunLoop, RunsWorkFromOtherThreadsOnTheMainThreadUntilStopped) {
    MainRunLoop loop;
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> ran;
    bool allOnMain = true;
    std::thread other([&] {
        EXPECT_FALSE(loop.isCurrent());
        for (int i = 0; i < 3; ++i) {
            loop.async([&, i] {
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread && loop.isCurrent();
                ran.push_back(i);
            });
        }
        int fromSync = 0;
        // The variable is read right after this call, so sync must not return before the main
        // thread has run the work.
        loop.sync([&] { fromSync = 7; });
        EXPECT_EQ(fromSync, 7);
        loop.async([&] { loop.stop(); });
    });
    // The loop has to run before the join: the other thread blocks in sync until its work is done,
    // so joining first would never end.
    loop.run();
    other.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(allOnMain);

    // A stop requested before run() ends the next run at once; the loop can run again afterwards.
    loop.stop();
    loop.run();
    bool again = false;
    loop.async([&] {
        again = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(again);
}

TEST(MainRunLoop, StopsOnSignal) {
    MainRunLoop loop;
    loop.stopOnSignals({SIGUSR2});
    bool raised = false;
    loop.async([&] {
        raised = true;
        ::raise(SIGUSR2);
    });
    loop.run();
    EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace corvagate::platform
