/*
 * Checks two sources of UUIDs: a scripted one that replays given values and then counts, and a
 * random one whose values must be distinct and of version 4.
 */
#include "platform/UuidSource.hpp"
#include "testing/ScriptedUuidSource.hpp"

#include <set>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

TEST(UuidSource, ScriptedGivesScriptThenCountsOn) {
    const Uuid first = *Uuid::parse("11111111-2222-3333-4444-555555555555");
    const Uuid second = *Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    ScriptedUuidSource source{first};
    source.append(second);
    EXPECT_EQ(source.next(), first);
    EXPECT_EQ(source.next(), second);
    // With the script used up, a counter starting at 1 fills the last digits, so longer tests
    // still get predictable ids.
    EXPECT_EQ(source.next().string(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(source.next().string(), "00000000-0000-4000-8000-000000000002");
}

TEST(UuidSource, RandomGivesDistinctVersion4) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid uuid = RandomUuidSource::shared().next();
        // The version is the high half of byte 6, so a byte such as 0x4A gives 4.
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace corvagate::platform
