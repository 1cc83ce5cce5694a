#include "platform/process/BudgetedReads.hpp"
#include "platform/process/RoomWaiters.hpp"

#include <sys/types.h>

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/ManualClock.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/StillClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

constexpr uid_t desktopUserOfTheWaitTest = 4717;
constexpr auto waitTestLine = std::chrono::seconds(1);

// A caller that waits for its read on a thread of its own, on a clock that never moves: it waits
// until the read ends, however long the test takes.
struct WaitingCaller {
    BudgetedReads::Outcome outcome;
    std::thread thread;
};

// The callers that wait for reads are the filter's workers, each holding a flow: one user's reads
// hold at most that user's share of them, the users other than root and the desktop user together
// no more than theirs, and a caller past its share goes on at once, starting no read, while root's
// and the desktop user's callers still wait on the waits kept for them. A caller that must not wait
// asks on a manual clock, which a wait would move to its deadline.
TEST(BudgetedReads, OneUsersReadsHoldAtMostItsShareOfTheCallersThatWait) {
    const TemporaryDirectory directory{"budgeted-reads"};
    ManualWorkerThreads readers;  // a read ends only when the test runs it
    StillClock still;
    ManualClock manual;
    BudgetedReads reads({.readers = &readers,
                         .readLimit = 16,
                         .readLimitPerUser = 8,
                         .reservedReads = 1,
                         .desktopUser = [] { return std::optional<uid_t>(desktopUserOfTheWaitTest); },
                         .subordinateUserIDs = directory.path() / "subuid",
                         .waitLimit = 5,
                         .waitLimitPerUser = 2,
                         .reservedWaits = 1});
    const auto readOf = [](const std::string& key) { return [key]() -> std::any { return key; }; };
    std::vector<WaitingCaller> waiting;
    waiting.reserve(5);
    const auto waitFor = [&](const std::string& key, uid_t user) {
        WaitingCaller& caller = waiting.emplace_back();
        caller.thread = std::thread([&reads, &still, &caller, key, user, read = readOf(key)] {
            caller.outcome = reads.read(key, user, still, MonotonicTime{} + waitTestLine, waitTestLine, read);
        });
        EXPECT_TRUE(still.awaitWaiter()) << key << " did not wait";
    };
    const auto goesOnAtOnce = [&](const std::string& key, uid_t user) {
        const std::size_t readsBefore = readers.pendingCount();
        const MonotonicTime start = manual.monotonicNow();
        const BudgetedReads::Outcome outcome =
            reads.read(key, user, manual, start + waitTestLine, waitTestLine, readOf(key));
        EXPECT_FALSE(outcome.inTime) << key;
        EXPECT_EQ(manual.monotonicNow(), start) << key << " waited";
        EXPECT_EQ(readers.pendingCount(), readsBefore) << key << " started a read";
    };

    waitFor("tree", 65534);
    waitFor("tree", 65534);  // a second flow of the same process waits for the same read
    goesOnAtOnce("deeper tree", 65534);
    waitFor("build", 1000);
    goesOnAtOnce("download", 1001);  // the other users' waits are taken
    waitFor("root's daemon", 0);
    waitFor("desktop program", desktopUserOfTheWaitTest);
    goesOnAtOnce("root's second daemon", 0);  // every wait is taken
    EXPECT_EQ(readers.pendingCount(), 4U);

    EXPECT_EQ(readers.runPending(), 4U);
    const std::vector<std::string> served = {"tree", "tree", "build", "root's daemon", "desktop program"};
    for (std::size_t index = 0; index < waiting.size(); ++index) {
        waiting[index].thread.join();
        EXPECT_TRUE(waiting[index].outcome.inTime) << served[index];
        const auto* result = std::any_cast<std::string>(&waiting[index].outcome.result);
        EXPECT_EQ(result ? *result : "", served[index]);
    }

    // Waits that ended are given back: the user's next caller reads and waits, to its deadline here.
    const MonotonicTime start = manual.monotonicNow();
    EXPECT_FALSE(reads.read("deeper tree", 65534, manual, start + waitTestLine, waitTestLine, readOf("tree")).inTime);
    EXPECT_EQ(manual.monotonicNow(), start + waitTestLine);
    EXPECT_EQ(readers.runPending(), 1U);
}

}  // namespace
}  // namespace corvagate::platform

namespace corvagate::platform {
namespace {

// A caller refused room asks again and again while it waits (another user's reads may hang for good):
// it is kept once, woken once when a read ends, and past the limit of callers none is kept.
TEST(RoomWaiters, ACallerIsKeptOnceAndAllAreWokenTogetherWhenAReadEnds) {
    const TemporaryDirectory directory{"room-waiters"};
    ManualWorkerThreads readers;  // the read under way ends only when the test runs it
    ManualClock manual;           // and its caller, on this clock, does not wait for it
    BudgetedReads reads({.readers = &readers, .subordinateUserIDs = directory.path() / "subuid"});
    const BudgetedReads::Outcome late =
        reads.read("under way", 1000, manual, manual.monotonicNow() + std::chrono::seconds(1), std::chrono::seconds(1),
                   []() -> std::any { return 1; });
    ASSERT_FALSE(late.inTime);

    const auto waiters = RoomWaiters::make(reads, 2);
    int firstWoken = 0, secondWoken = 0;
    const Uuid first = Uuid::random(), second = Uuid::random();
    for (int asked = 0; asked < 100; ++asked) EXPECT_TRUE(waiters->wait(first, [&] { ++firstWoken; }));
    EXPECT_TRUE(waiters->wait(second, [&] { ++secondWoken; }));
    EXPECT_FALSE(waiters->wait(Uuid::random(), [] {})) << "past the limit";
    waiters->forget(second);
    EXPECT_EQ(firstWoken, 0);

    EXPECT_EQ(readers.runPending(), 1U);
    EXPECT_EQ(firstWoken, 1);
    EXPECT_EQ(secondWoken, 0) << "it waits no longer";
    EXPECT_TRUE(waiters->wait(second, [&] { ++secondWoken; })) << "room once they are woken; nothing under way";
    EXPECT_EQ(secondWoken, 1);
}

}  // namespace
}  // namespace corvagate::platform
