/*
 * Checks, on a cache limited to three entries and a total weight of 100, which values keep hands
 * back as gone and what find, size and weight report afterwards.
 */
#include "flow-filter-extension/LeastRecentlyUsedCache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvagate {
namespace {

using Gone = std::vector<std::string>;

TEST(LeastRecentlyUsedCache, LetsGoOfTheLeastRecentlyUsedOneAtATimeWithinBothLimits) {
    LeastRecentlyUsedCache<int, std::string> cache(3, 100);
    EXPECT_EQ(cache.keep(1, "a", 10), Gone{});
    EXPECT_EQ(cache.keep(2, "b", 10), Gone{});
    EXPECT_EQ(cache.keep(3, "c", 10), Gone{});
    EXPECT_EQ(cache.find(1), "a");  // now the most recently used
    EXPECT_EQ(cache.keep(4, "d", 10), Gone{"b"}) << "past the number of entries";
    EXPECT_EQ(cache.find(2), std::nullopt);

    // Entries 1, 3 and 4 weigh 30 together, so 75 more makes 105; letting c go is enough to come
    // back to 95.
    EXPECT_EQ(cache.keep(5, "e", 75), Gone{"c"}) << "past the weight";
    EXPECT_EQ(cache.weight(), 95U);
    EXPECT_EQ(cache.keep(6, "f", 101), Gone{"f"}) << "heavier than the whole limit: not kept, and nothing goes for it";
    EXPECT_EQ(cache.size(), 3U);

    EXPECT_EQ(cache.keep(1, "a2", 5), Gone{"a"}) << "replaced in place";
    EXPECT_EQ(cache.find(1), "a2");
    EXPECT_EQ(cache.weight(), 90U);
}

}  // namespace
}  // namespace corvagate
