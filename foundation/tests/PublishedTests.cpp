#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Published.hpp"

namespace corvagate {
namespace {

TEST(Published, ObserversSeeTheStoredValueInSubscriptionOrder) {
    Published<int> value(1);
    std::vector<std::string> seen;
    auto first =
        value.subscribe([&](const int& v) { seen.push_back("a" + std::to_string(v) + std::to_string(value.value())); });
    auto second = value.subscribe([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
    EXPECT_TRUE(seen.empty());  // no call at subscription

    value.set(2);
    value.modify([](int& v) { v += 1; });
    value.set(3);  // an equal value notifies too
    EXPECT_EQ(seen, (std::vector<std::string>{"a22", "b2", "a33", "b3", "a33", "b3"}));
}

TEST(Published, SubscriptionEndsWithItsToken) {
    Published<int> value;
    int calls = 0;
    {
        auto token = value.subscribe([&](const int&) { ++calls; });
        value.set(1);
        SubscriptionToken moved = std::move(token);
        value.set(2);
    }
    value.set(3);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(value.subscriberCount(), 0u);

    // A token may outlive the value it came from.
    SubscriptionToken survivor;
    {
        Published<int> shortLived;
        survivor = shortLived.subscribe([](const int&) {});
    }
    survivor.reset();
    EXPECT_FALSE(survivor.isActive());
}

TEST(Published, ObserversMayUnsubscribeSubscribeAndChangeTheValueWhileNotified) {
    Published<int> value;
    std::vector<std::string> seen;
    SubscriptionToken second;
    SubscriptionToken late;
    auto first = value.subscribe([&](const int& v) {
        seen.push_back("a" + std::to_string(v));
        if (v == 1) {
            second.reset();  // skipped in this round already
            late = value.subscribe([&](const int& w) { seen.push_back("late" + std::to_string(w)); });
            value.set(2);  // a nested round, after which the outer one goes on with the newest value
        }
    });
    second = value.subscribe([&](const int& v) { seen.push_back("b" + std::to_string(v)); });

    value.set(1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "late2"}));
}

}  // namespace
}  // namespace corvagate
