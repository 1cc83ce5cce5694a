/*
 * Checks a fixed-capacity buffer that keeps the newest elements and returns them oldest first. The
 * tests fill a buffer through its constructor, through append, or both, then compare elements()
 * with a literal list or with a run of consecutive integers built by range().
 */
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support-diagnostics/CorvaGateRingBuffer.hpp"

namespace corvagate {
namespace {

// Both ends are inclusive, so range(45, 300) holds 300 - 45 + 1 = 256 values.
std::vector<int> range(int first, int last) {
    std::vector<int> values(static_cast<std::size_t>(last - first + 1));
    std::iota(values.begin(), values.end(), first);
    return values;
}

TEST(CorvaGateRingBuffer, CapacityIsAtLeastOne) {
    for (std::ptrdiff_t capacity : {0, -1, -1000}) {
        // With the capacity raised to 1, only the last of the three initial elements survives.
        CorvaGateRingBuffer<int> buffer(capacity, {1, 2, 3});
        EXPECT_EQ(buffer.capacity(), 1);
        EXPECT_EQ(buffer.elements(), std::vector<int>{3});
    }
}

TEST(CorvaGateRingBuffer, InitialElementsKeepTheLastCapacityInOrder) {
    const CorvaGateRingBuffer<int> buffer(256, range(1, 300));
    EXPECT_EQ(buffer.count(), 256);
    // Of 300 values the first 300 - 256 = 44 are dropped, which leaves 45 as the oldest.
    EXPECT_EQ(buffer.elements(), range(45, 300));
    EXPECT_EQ(CorvaGateRingBuffer<int>(5, {1, 2}).elements(), (std::vector<int>{1, 2}));
}

TEST(CorvaGateRingBuffer, AppendDropsExactlyTheOldest) {
    CorvaGateRingBuffer<std::string> buffer(3);
    EXPECT_EQ(buffer.count(), 0);
    EXPECT_TRUE(buffer.elements().empty());
    for (const char* event : {"fork", "exec", "exit"}) buffer.append(event);
    EXPECT_EQ(buffer.elements(), (std::vector<std::string>{"fork", "exec", "exit"}));
    buffer.append("fork2");
    EXPECT_EQ(buffer.elements(), (std::vector<std::string>{"exec", "exit", "fork2"}));
    EXPECT_EQ(buffer.count(), 3);

    CorvaGateRingBuffer<int> single(1);
    for (int i = 1; i <= 4; ++i) single.append(i);
    EXPECT_EQ(single.elements(), std::vector<int>{4});

    // Starts exactly full, so a single append has to push out 1 and nothing else.
    CorvaGateRingBuffer<int> large(256, range(1, 256));
    large.append(257);
    EXPECT_EQ(large.elements(), range(2, 257));
}

}  // namespace
}  // namespace corvagate
