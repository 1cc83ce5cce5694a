#include "platform/netfilter/PausedFlows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/ManualClock.hpp"

namespace corvagate::platform {
namespace {

constexpr uid_t desktop = 1000;

class PausedFlowsTest : public ::testing::Test {
protected:
    PausedFlows<std::string> paused{
        {8, 2, 3}, clock, [] { return std::optional<uid_t>(desktop); }, [this] { ++readySignals; }};

    // Holds a flow named `name` of `user`, due `after` from now; whether it was held.
    bool hold(const std::string& name, uid_t user, Duration after = std::chrono::hours(1)) {
        std::string held = name;
        const Uuid flow = Uuid::random();
        flows.emplace_back(flow);
        return paused.hold(flow, user, held, clock.monotonicNow() + after);
    }
    std::vector<std::string> ready() {
        std::vector<std::string> taken;
        while (auto next = paused.takeReady()) taken.push_back(*next);
        return taken;
    }

    ManualClock clock;
    std::vector<Uuid> flows;
    std::atomic<int> readySignals{0};
};

// Another user's paused flows take at most its own room and the other users' together, so that the
// kernel's queue keeps room for root's and the desktop user's, which only the total bounds.
TEST_F(PausedFlowsTest, OtherUsersHoldOnlyTheirShareAndRootAndTheDesktopUserTheRest) {
    const struct {
        uid_t user;
        bool held;
    } steps[] = {
        {2001, true}, {2001, true},  {2001, false},  // its own room
        {2002, true}, {2003, false},                 // the other users' together
        {0, true},    {0, true},     {desktop, true}, {desktop, true}, {0, true}, {desktop, false},  // the total
    };
    int index = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(paused.canHold(step.user), step.held) << "step " << index;
        EXPECT_EQ(hold("flow " + std::to_string(index), step.user), step.held) << "step " << index;
        ++index;
    }
    // A flow resumed frees its room.
    paused.resume(flows[0]);
    EXPECT_EQ(ready(), std::vector<std::string>{"flow 0"});
    EXPECT_TRUE(paused.canHold(2001));
    EXPECT_TRUE(paused.canHold(desktop));
}

// A system account works for root and the desktop user: it has a room of its own, outside the
// other users' together, so that ordinary users who fill theirs take none of its.
TEST_F(PausedFlowsTest, ASystemAccountsRoomIsNotTheOtherUsers) {
    constexpr uid_t systemAccount = 105, nobody = 65534;
    ASSERT_TRUE(hold("first", 2001));
    ASSERT_TRUE(paused.takePlace(2002));
    ASSERT_TRUE(hold("third", nobody));
    EXPECT_FALSE(paused.canHold(2003)) << "the other users' room is full, nobody's flow among them";
    EXPECT_TRUE(hold("system", systemAccount));
    EXPECT_TRUE(paused.takePlace(systemAccount));
    EXPECT_FALSE(paused.canHold(systemAccount)) << "past its own room";
    EXPECT_TRUE(paused.canHold(106)) << "another system account's room";
}

// A packet that waits beside a flow holds a place in the kernel's queue as a paused flow does, and
// takes it from its user's room until it is given back.
TEST_F(PausedFlowsTest, PacketsWaitingBesideAFlowTakeTheirUsersRoom) {
    ASSERT_TRUE(hold("held", 2001));
    const auto place = paused.takePlace(2001);
    ASSERT_TRUE(place);
    EXPECT_FALSE(paused.takePlace(2001)) << "past its own room: a flow held and a place";
    EXPECT_FALSE(hold("second", 2001));
    ASSERT_TRUE(paused.takePlace(2002));
    EXPECT_FALSE(paused.canHold(2003)) << "past the other users' room";
    for (int index = 0; index < 5; ++index) EXPECT_TRUE(paused.takePlace(index % 2 == 0 ? 0 : desktop));
    EXPECT_FALSE(paused.takePlace(0)) << "past the total";

    paused.givePlace(*place);
    EXPECT_TRUE(paused.takePlace(2001));
}

TEST_F(PausedFlowsTest, AFlowIsReadyWhenResumedOrWhenItsTimeIsUpAndAllOnceClosed) {
    ASSERT_TRUE(hold("resumed", 0));
    ASSERT_TRUE(hold("soon", 0, std::chrono::milliseconds(100)));
    ASSERT_TRUE(hold("later", 0, std::chrono::seconds(10)));
    paused.resume(flows[0]);
    paused.resume(flows[0]);  // once only
    paused.resume(Uuid::random());
    EXPECT_EQ(ready(), std::vector<std::string>{"resumed"});
    EXPECT_EQ(readySignals.load(), 1);

    // The timer waits on the manual clock, which moves to each deadline in turn.
    std::atomic<bool> stop{false};
    std::thread timer([&] { paused.runTimer(stop); });
    std::vector<std::string> due;
    while (due.size() < 2) {
        for (auto& name : ready()) due.push_back(name);
        std::this_thread::yield();
    }
    EXPECT_EQ(due, (std::vector<std::string>{"soon", "later"}));
    EXPECT_EQ(clock.monotonicNow(), MonotonicTime{} + std::chrono::seconds(10));
    stop = true;
    paused.wakeTimer();
    timer.join();

    ASSERT_TRUE(hold("held", 0));
    paused.close();
    EXPECT_EQ(ready(), std::vector<std::string>{"held"});
    EXPECT_FALSE(hold("after close", 0));
    EXPECT_FALSE(paused.canHold(0));
    paused.open();
    EXPECT_TRUE(hold("open again", 0));
}

// A provider may resume a flow before its host has held it (the read it waited for ended at once):
// the flow is ready as soon as it is held, not when its pause is over.
TEST_F(PausedFlowsTest, AFlowResumedBeforeItIsHeldIsReadyOnceHeld) {
    const Uuid flow = Uuid::random();
    paused.resume(flow);
    std::string held = "early";
    ASSERT_TRUE(paused.hold(flow, 0, held, clock.monotonicNow() + std::chrono::hours(1)));
    EXPECT_EQ(ready(), std::vector<std::string>{"early"});
    EXPECT_EQ(readySignals.load(), 1);
}

}  // namespace
}  // namespace corvagate::platform
