/*
 * Writes seat files by hand and checks which user and home directory LinuxConsoleUser derives from
 * them. The user comes from the ACTIVE_UID line; a missing file, a missing line or an unusable
 * value gives no user, and without a user there is no home directory either.
 */
#include "platform/base/ConsoleUser.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/ProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

struct SeatCase {
    const char* label;
    std::optional<std::string> seatState;  // absent: no seat file at all
    std::optional<uid_t> expectedUser;
};

TEST(ConsoleUser, ReadsTheActiveUserOfTheSeat) {
    // 4294967295 is (uid_t)-1, so it parses as a number but must not be returned. XACTIVE_UID and
    // ACTIVE_UIDS both contain the real key, so a plain substring search would report user 0 here.
    const std::vector<SeatCase> cases = {
        {"active session", "# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=0\nSESSIONS=c2\n",
         0},
        {"no active session", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", std::nullopt},
        {"no seat file", std::nullopt, std::nullopt},
        {"owner not a number", "ACTIVE_UID=root\n", std::nullopt},
        {"empty owner", "ACTIVE_UID=\n", std::nullopt},
        {"the no-user identifier", "ACTIVE_UID=4294967295\n", std::nullopt},
        {"similar key only", "XACTIVE_UID=0\nACTIVE_UIDS=0\n", std::nullopt},
    };
    for (const SeatCase& c : cases) {
        SCOPED_TRACE(c.label);
        TemporaryDirectory directory("console-user");
        const auto seat = directory.path() / "seat0";
        if (c.seatState) std::ofstream(seat) << *c.seatState;
        const LinuxConsoleUser consoleUser(seat);
        EXPECT_EQ(consoleUser.userID(), c.expectedUser);
        // The expected home is looked up, not written out, since it depends on the user database
        // of the machine.
        EXPECT_EQ(consoleUser.homeDirectory(),
                  c.expectedUser ? homeDirectoryOfUser(*c.expectedUser) : std::optional<std::string>());
    }
}

TEST(ConsoleUser, UserWithoutEntryInTheUserDatabaseHasNoHome) {
    TemporaryDirectory directory("console-user");
    const auto seat = directory.path() / "seat0";
    // Far above any identifier a distribution hands out, and not (uid_t)-1.
    std::ofstream(seat) << "ACTIVE_UID=4000000123\n";
    const LinuxConsoleUser consoleUser(seat);
    // The user is still reported, as the number fits a 32-bit uid_t; only the home lookup comes
    // back empty.
    EXPECT_EQ(consoleUser.userID(), 4000000123u);
    EXPECT_EQ(consoleUser.homeDirectory(), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform
