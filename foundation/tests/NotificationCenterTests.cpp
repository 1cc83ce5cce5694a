/*
 * Checks how posts reach observers: by name, in the order of observing, and synchronously inside
 * the post call. Observers write to a shared list of strings, which is then compared as a whole,
 * so order and absence are tested together. Observations last as long as their tokens, which is
 * why the tests keep the tokens in variables.
 */
#include "foundation/NotificationCenter.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

// Both accessors give a pointer that is null when the object is of another kind. Testing the
// pointer rather than the value lets a posted false print as ":false" and not as ":none", and the
// quotes make a text of blanks visible.
std::string describe(const Notification& notification) {
    if (const bool* value = notification.boolean()) return notification.name + ":" + (*value ? "true" : "false");
    if (const std::string* text = notification.text()) return notification.name + ":'" + *text + "'";
    return notification.name + ":none";
}

TEST(NotificationCenter, DeliversEachPostToTheObserversOfItsNameInOrderWithItsObject) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto first = center.observe("A", [&](const Notification& n) { seen.push_back("1 " + describe(n)); });
    auto other = center.observe("B", [&](const Notification& n) { seen.push_back("B " + describe(n)); });
    auto second = center.observe("A", [&](const Notification& n) { seen.push_back("2 " + describe(n)); });

    center.post("A");
    center.post("A", true);
    center.post("A", std::string("  "));
    center.post("nobody listens", false);
    EXPECT_EQ(seen, (std::vector<std::string>{"1 A:none", "2 A:none", "1 A:true", "2 A:true", "1 A:'  '", "2 A:'  '"}));

    first.reset();
    seen.clear();
    center.post("A", false);
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string>{"2 A:false", "B B:none"}));
    // Two observers of "A" were registered and one was reset, so one is left.
    EXPECT_EQ(center.observerCount("A"), 1u);
}

// Observers may end observations, start new ones and post while a round runs; an observation ended
// before its turn is skipped and one started meanwhile waits for the next post.
TEST(NotificationCenter, ObserversMayChangeTheListAndPostDuringARound) {
    NotificationCenter center;
    std::vector<std::string> seen;
    SubscriptionToken second;
    SubscriptionToken late;
    auto first = center.observe("A", [&](const Notification&) {
        seen.push_back("first");
        second.reset();
        // The token goes to a variable outside the callback; a local one would end the new
        // observation as soon as the callback returned.
        late = center.observe("A", [&](const Notification&) { seen.push_back("late"); });
        // This post runs to its end before the outer round goes on, so "nested B" is recorded
        // straight after "first".
        center.post("B");
    });
    second = center.observe("A", [&](const Notification&) { seen.push_back("second"); });
    auto nested = center.observe("B", [&](const Notification&) { seen.push_back("nested B"); });

    center.post("A");
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "nested B"}));
    first.reset();
    seen.clear();
    center.post("A");
    EXPECT_EQ(seen, (std::vector<std::string>{"late"}));
}

TEST(NotificationCenter, TokensMayOutliveTheCentre) {
    SubscriptionToken token;
    {
        NotificationCenter center;
        token = center.observe("A", [](const Notification&) {});
    }
    // The centre is already destroyed, so ending the observation must cope with having nothing
    // left to remove itself from.
    token.reset();
    EXPECT_FALSE(token.isActive());
}

}  // namespace
}  // namespace corvagate
