#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CorvaGate/activation/FilterPreferencesMutationLock.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate {
namespace {

// The lock on a manual executor. The test's own steps run as main-executor work through run(),
// which first runs whatever is due: a hand-over posted by unlock() runs before the next step.
struct LockFixture {
    platform::ManualClock clock;
    platform::ManualExecutor main{clock};
    FilterPreferencesMutationLock lock{main};
    std::vector<std::string> owners;  // who ran, in order

    template <class Work>
    void run(Work&& work) {
        main.sync(std::forward<Work>(work));
    }
    void take(const std::string& name) {
        lock.lock([this, name] { owners.push_back(name); });
    }
};

TEST(MutationLock, HandsOwnershipToTheOldestWaiterWithoutOvertaking) {
    using Owners = std::vector<std::string>;
    LockFixture fixture;
    auto& lock = fixture.lock;
    fixture.run([&] {
        lock.unlock();  // free: nothing happens
        EXPECT_FALSE(lock.isLocked());

        fixture.take("A");  // a free lock runs its owner at once
        EXPECT_EQ(fixture.owners, Owners{"A"});
        fixture.take("B");
        fixture.take("C");
        EXPECT_EQ(lock.waiterCount(), 2u);
    });
    fixture.main.runReady();
    EXPECT_EQ(fixture.owners, Owners{"A"});

    fixture.run([&] {
        // A's unlock hands the lock to B, whose turn comes as a task of its own; a lock() that comes
        // while B is being handed the lock waits behind C.
        lock.unlock();
        EXPECT_TRUE(lock.isLocked());
        fixture.take("D");
        EXPECT_EQ(fixture.owners, Owners{"A"});
        EXPECT_EQ(lock.waiterCount(), 2u);
    });
    fixture.main.runReady();
    EXPECT_EQ(fixture.owners, (Owners{"A", "B"}));

    fixture.run([&] { lock.unlock(); });
    fixture.main.runReady();
    EXPECT_EQ(fixture.owners, (Owners{"A", "B", "C"}));
    fixture.run([&] { lock.unlock(); });
    fixture.main.runReady();
    EXPECT_EQ(fixture.owners, (Owners{"A", "B", "C", "D"}));

    fixture.run([&] {
        EXPECT_TRUE(lock.isLocked());
        lock.unlock();
        EXPECT_FALSE(lock.isLocked());
        lock.unlock();
        EXPECT_FALSE(lock.isLocked());
    });
    EXPECT_EQ(fixture.main.pendingCount(), 0u);
}

TEST(MutationLock, AnOwnerKeepsTheLockAcrossItsOwnWaits) {
    // Two changes started together: the second loads only after the first saved and released.
    LockFixture fixture;
    std::vector<std::string> steps;
    const auto change = [&](const std::string& name) {
        fixture.lock.lock([&, name] {
            steps.push_back(name + " load");
            fixture.main.async([&, name] {
                steps.push_back(name + " save");
                fixture.main.async([&, name] {
                    steps.push_back(name + " unlock");
                    fixture.lock.unlock();
                });
            });
        });
    };
    fixture.run([&] {
        change("enable");
        change("sync rules");
    });
    fixture.main.runReady();
    EXPECT_EQ(steps, (std::vector<std::string>{"enable load", "enable save", "enable unlock", "sync rules load",
                                               "sync rules save", "sync rules unlock"}));
    fixture.run([&] { EXPECT_FALSE(fixture.lock.isLocked()); });
}

}  // namespace
}  // namespace corvagate
