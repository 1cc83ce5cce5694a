/*
 * Checks that the hand-driven test clock stands still until advance, sleepFor or a timed wait
 * moves it, and that setting the wall clock leaves the monotonic one alone.
 */
#include "platform/base/Clock.hpp"
#include "testing/ManualClock.hpp"

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenToldAndSleepsByAdvancing) {
    ManualClock clock;
    const auto wall = clock.now();
    const auto monotonic = clock.monotonicNow();
    EXPECT_EQ(formatIso8601(wall), "2026-01-01T00:00:00Z");

    // 1500 ms advanced plus 500 ms slept make the 2 s that both clocks must show; the sleep moves
    // the time instead of blocking.
    clock.advance(1500ms);
    clock.sleepFor(500ms);
    EXPECT_EQ(clock.now() - wall, 2s);
    EXPECT_EQ(clock.monotonicNow() - monotonic, 2s);

    clock.advance(-5s);
    clock.advanceTo(monotonic);  // the past: no change
    EXPECT_EQ(clock.monotonicNow() - monotonic, 2s);

    clock.setNow(wall - 1h);  // the wall clock may jump back; the monotonic clock does not
    EXPECT_EQ(clock.now(), wall - 1h);
    EXPECT_EQ(clock.monotonicNow() - monotonic, 2s);
}

TEST(ManualClock, TimedWaitRunsToItsDeadline) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock lock(mutex);
    const auto deadline = clock.monotonicNow() + 15s;
    // Nobody notifies the condition, so the wait has to end by moving the clock the full 15 s
    // itself.
    EXPECT_EQ(clock.waitUntil(condition, lock, deadline), std::cv_status::timeout);
    EXPECT_EQ(clock.monotonicNow(), deadline);
}

}  // namespace
}  // namespace corvagate::platform
