/*
 * Checks that SystemProcessInformation keeps the environment as it was at construction and takes
 * the home directory from the user database, and that account names resolve to user IDs. The first
 * test changes the real process environment and puts it back at its end.
 */
#include "platform/base/ProcessInformation.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

TEST(ProcessInformation, SystemReadsEnvironmentOnceAndHomeFromUserDatabase) {
    const char* previousHome = ::getenv("HOME");
    // Copied because the setenv on HOME below may invalidate the pointer that getenv returned.
    const std::string savedHome = previousHome != nullptr ? previousHome : "";
    ::setenv("CORVAGATE_PLATFORM_TEST", "a=b", 1);
    ::setenv("HOME", "/not/the/home", 1);

    // Must be built between the two settings of the test variable: it sees a=b, and the later
    // value must not show through.
    const SystemProcessInformation information;
    ::setenv("CORVAGATE_PLATFORM_TEST", "changed", 1);
    EXPECT_EQ(information.environment().at("CORVAGATE_PLATFORM_TEST"), "a=b");
    EXPECT_EQ(information.processIdentifier(), ::getpid());
    ASSERT_FALSE(information.arguments().empty());
    EXPECT_NE(information.arguments().front().find("platform_tests"), std::string::npos);

    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(information.homeDirectory(), std::optional<std::string>(entry->pw_dir));

    ::unsetenv("CORVAGATE_PLATFORM_TEST");
    if (previousHome != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(ProcessInformation, AccountsAreLookedUpByNameInTheUserDatabase) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(userIDOfAccount(entry->pw_name), std::optional<uid_t>(::geteuid()));
    // An unknown name gives no ID instead of a number that could be taken for a real account.
    EXPECT_EQ(userIDOfAccount("corvagate-no-such-account"), std::nullopt);
    EXPECT_EQ(userIDOfAccount(""), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform
