/*
 * Checks the scripted source of identifiers, which is predictable, and the shared random one,
 * which must not repeat itself within a process or across a fork. The fork test sends the child's
 * identifier back through a pipe, so that the parent can compare it with its own next draw.
 */
#include "platform/base/UuidSource.hpp"
#include "testing/ScriptedUuidSource.hpp"

#include <sys/wait.h>
#include <unistd.h>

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
    // Once the script is used up, the source counts from 1 in the last group, with the version and
    // variant digits still in place.
    EXPECT_EQ(source.next().string(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(source.next().string(), "00000000-0000-4000-8000-000000000002");
}

TEST(UuidSource, RandomGivesDistinctVersion4) {
    // Past several refills of the pool each thread draws from.
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = RandomUuidSource::shared().next();
        // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the
        // variant, binary 10, so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 2);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Identifiers are drawn ahead of need; a forked child must not hand out the ones its parent will.
TEST(UuidSource, RandomForkedChildDrawsItsOwn) {
    RandomUuidSource::shared().next();  // the pool now holds more
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Uuid uuid = RandomUuidSource::shared().next();
        // The child leaves through _exit, so it runs neither the remaining tests nor the exit
        // handlers it inherited from the parent.
        const bool sent =
            ::write(channel[1], uuid.bytes.data(), uuid.bytes.size()) == static_cast<ssize_t>(uuid.bytes.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    Uuid fromChild;
    // The parent has closed its own write end, so a child that dies without writing gives end of
    // file here instead of a read that waits forever.
    const ssize_t received = ::read(channel[0], fromChild.bytes.data(), fromChild.bytes.size());
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(received, static_cast<ssize_t>(fromChild.bytes.size()));
    EXPECT_NE(RandomUuidSource::shared().next(), fromChild);
}

}  // namespace
}  // namespace corvagate::platform
