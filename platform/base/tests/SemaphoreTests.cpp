#include "platform/base/Semaphore.hpp"
#include "testing/ManualClock.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, ManualClockMakesTimeoutsImmediateAndExact) {
    ManualClock clock;
    const auto start = clock.monotonicNow();
    Semaphore semaphore(0, clock);

    EXPECT_FALSE(semaphore.waitFor(15s));
    EXPECT_EQ(clock.monotonicNow(), start + 15s);

    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.waitFor(15s));
    EXPECT_TRUE(semaphore.waitUntil(start));  // an available signal is taken even past the deadline
    EXPECT_EQ(clock.monotonicNow(), start + 15s);
    EXPECT_FALSE(semaphore.waitUntil(start));
}

TEST(Semaphore, SignalFromAnotherThreadWakesWaiter) {
    Semaphore request;
    Semaphore answer;
    std::thread peer([&] {
        request.wait();
        answer.signal();
    });
    request.signal();
    // Ends by the signal; the generous deadline only bounds a broken build.
    EXPECT_TRUE(answer.waitFor(60s));
    peer.join();
    EXPECT_FALSE(answer.waitUntil(SystemClock::shared().monotonicNow()));
}

}  // namespace
}  // namespace corvagate::platform
