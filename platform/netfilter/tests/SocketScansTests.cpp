#include "platform/netfilter/SocketScans.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "testing/ManualClock.hpp"
#include "testing/ManualWorkerThreads.hpp"

namespace corvagate::platform {
namespace {

using Found = SocketScans::Found;
using Search = SocketProcessFinder::Search;

class SocketScansTest : public ::testing::Test {
protected:
    // Asks for the flow's socket as the host's worker does; true once the flow has its answer, false
    // while it waits paused.
    bool ask(const Uuid& flow) {
        ++asks[flow];
        SocketScans::Wait wait{flow, true};
        const auto found = scans->scan(socket, Search{}, &wait);
        if (wait.deferred) return false;
        answers[flow] = found;
        return true;
    }
    // Asks again for every flow resumed, as the host's workers do, and runs the scans handed to the
    // readers meanwhile, until nothing is left to run.
    void settle() {
        do {
            while (!resumed.empty()) {
                const Uuid flow = resumed.front();
                resumed.pop_front();
                ask(flow);
            }
        } while (readers.runPending() > 0 || !resumed.empty());
    }

    ManualWorkerThreads readers;  // a scan runs when the test says
    BudgetedReads reads{BudgetedReads::Options{&readers}};
    ManualClock clock;  // a flow's wait for a scan not run yet ends at its deadline
    const SocketIdentity socket{0, 4242, 1};
    const Found answer{321, {321}};
    int finds = 0;
    std::deque<Uuid> resumed;
    std::function<void(const Uuid&)> onResume;
    std::map<Uuid, std::optional<Found>> answers;
    std::map<Uuid, int> asks;
    std::shared_ptr<SocketScans> scans = SocketScans::make(
        reads, clock,
        [this](const SocketIdentity&, Search, const SocketProcessFinder::Late&) {
            ++finds;
            return answer;
        },
        [this](const Uuid& flow) {
            resumed.push_back(flow);
            if (onResume) onResume(flow);
        },
        {std::chrono::milliseconds(500), std::chrono::milliseconds(5000)});
};

// A burst into one service: the flow that began the socket's scan and those that came meanwhile wait
// for it paused, and a new flow comes just as the scan hands out its answer, before its read is done
// with. Every flow is resumed once, to take an answer, none left waiting to the end of its pause: the
// new flow begins a scan of its own, and those that waited take what theirs found, not waiting again.
TEST_F(SocketScansTest, EveryFlowWaitingForAScanTakesItsAnswerWhateverFlowComesAsItEnds) {
    const Uuid first = Uuid::random();
    const std::vector<Uuid> burst{Uuid::random(), Uuid::random(), Uuid::random()};
    const Uuid newcomer = Uuid::random();
    EXPECT_FALSE(ask(first)) << "its scan is not run by its deadline";
    for (const Uuid& flow : burst) EXPECT_FALSE(ask(flow));
    ASSERT_EQ(readers.pendingCount(), 1U);
    bool newcomerCame = false;
    onResume = [&](const Uuid&) {
        if (!std::exchange(newcomerCame, true)) {
            EXPECT_FALSE(ask(newcomer));
        }
    };

    settle();
    std::vector<Uuid> every = burst;
    every.push_back(first);
    every.push_back(newcomer);
    for (const Uuid& flow : every) {
        EXPECT_EQ(answers[flow], answer);
        EXPECT_EQ(asks[flow], 2) << "resumed once, to take its answer";
    }
    EXPECT_EQ(finds, 2) << "the scan the burst waited for, and the newcomer's";
}

}  // namespace
}  // namespace corvagate::platform
