#include "platform/main-thread/QtMainExecutor.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/QtEventLoop.hpp"

namespace corvagate::platform {
namespace {

TEST(QtMainExecutor, RunsWorkInOrderOnTheMainThreadAndWaitsForSyncFromOthers) {
    ensureCoreApplication();
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    std::vector<int> order;
    executor.async([&] { order.push_back(1); });
    executor.asyncAfter(std::chrono::milliseconds(0), [&] { order.push_back(3); });
    executor.async([&] { order.push_back(2); });

    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> syncReturned{false};
    std::thread other([&] {
        EXPECT_FALSE(executor.isCurrent());
        executor.sync([&] { ranOnMain = executor.isCurrent(); });
        EXPECT_THROW(executor.sync([] { throw std::runtime_error("refused on the main thread"); }), std::runtime_error);
        syncReturned = true;
    });
    EXPECT_TRUE(runEventsUntil([&] { return syncReturned && order.size() == 3; }));
    other.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    int fires = 0;
    RepeatingTimer timer = executor.scheduleRepeating(std::chrono::milliseconds(0), std::chrono::milliseconds(1), [&] {
        if (++fires == 3) timer.cancel();
    });
    EXPECT_TRUE(runEventsUntil([&] { return fires >= 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(fires, 3) << "no fire after cancel";
}

TEST(QtMainExecutor, DropsWorkStillQueuedWhenDestroyed) {
    ensureCoreApplication();
    bool ran = false;
    {
        QtMainExecutor executor;
        executor.async([&] { ran = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvagate::platform
