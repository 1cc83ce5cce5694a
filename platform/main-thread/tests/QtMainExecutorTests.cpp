#include "platform/main-thread/QtMainExecutor.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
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

// The end of a windowed program: a deadline still pending holds the last reference to an owner of a
// repeating timer, whose end cancels the timer and queues a last piece of work. Exits 0 when the owner
// went with the executor and its last work, like work queued after the application ended, was
// dropped, not kept for a loop that never turns again. Run in a process of its own, which makes and
// ends its own application.
[[noreturn]] void endWithAPendingDeadline(bool executorGoesFirst) {
    int argc = 1;
    char name[] = "corvagate_tests";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    auto executor = std::make_unique<QtMainExecutor>();
    struct Owner {
        Owner(QtMainExecutor& on, std::shared_ptr<int> last)
            : executor(on),
              timer(on.scheduleRepeating(std::chrono::hours(1), std::chrono::hours(1), [] {})),
              lastWork(std::move(last)) {}
        ~Owner() {
            timer.cancel();
            executor.async([last = lastWork] { static_cast<void>(last); });
        }
        QtMainExecutor& executor;
        RepeatingTimer timer;
        std::shared_ptr<int> lastWork;
    };
    auto lastWork = std::make_shared<int>(0);
    const std::weak_ptr<int> lastWorkHeld = lastWork;
    auto owner = std::make_shared<Owner>(*executor, lastWork);
    const std::weak_ptr<Owner> ownerHeld = owner;
    executor->asyncAfter(std::chrono::hours(1), [owner] { static_cast<void>(owner); });
    owner.reset();
    lastWork.reset();
    QCoreApplication::processEvents();  // the timer and the deadline are set

    if (executorGoesFirst) {
        executor.reset();
        if (!ownerHeld.expired()) std::_Exit(2);
        application.reset();
    } else {
        application.reset();
        auto late = std::make_shared<int>(0);
        const std::weak_ptr<int> lateHeld = late;
        executor->async([late] { static_cast<void>(late); });
        late.reset();
        if (!lateHeld.expired()) std::_Exit(4);
        executor.reset();
        if (!ownerHeld.expired()) std::_Exit(2);
    }
    std::_Exit(lastWorkHeld.expired() ? 0 : 3);
}

TEST(QtMainExecutor, WorkHeldAtTheEndOfTheApplicationRunsNothingAgainstIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endWithAPendingDeadline(true), ::testing::ExitedWithCode(0), "") << "the executor goes first";
    EXPECT_EXIT(endWithAPendingDeadline(false), ::testing::ExitedWithCode(0), "") << "the application goes first";
}

}  // namespace
}  // namespace corvagate::platform
