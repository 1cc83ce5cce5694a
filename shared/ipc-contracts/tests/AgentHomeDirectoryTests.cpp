/*
 * Checks which directory agentHomeDirectory() settles on when the HOME variable and the user
 * database disagree. A table of cases is run against real files in a scratch directory, with a
 * fake process supplying both sources, so an expected value equal to the database's home means
 * that HOME was refused.
 */
#include "ipc-contracts/AgentHomeDirectory.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/FileSystem.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

TEST(AgentHomeDirectory, TakesHomeOnlyWhenItIsTheUsersOwnDirectory) {
    platform::TemporaryDirectory scratch{"agent-home"};
    const auto own = scratch.path() / "own";
    std::filesystem::create_directory(own);
    // The link leads to a directory that is accepted under its own name, so a refusal can only
    // come from the link itself.
    std::filesystem::create_directory_symlink(own, scratch.path() / "link");
    { std::ofstream(scratch.path() / "file") << "x"; }
    const uid_t me = ::geteuid();
    const std::string database = "/home/from-passwd";

    struct Case {
        const char* name;
        std::optional<std::string> home;
        uid_t user;
        std::optional<std::string> databaseHome;
        std::optional<std::filesystem::path> expected;
    };
    // Foreign ownership is tested without root by asking on behalf of the next user id, not by
    // changing the directory's owner.
    const Case cases[] = {
        {"own directory", own.string() + "/", me, database, own / ""},
        {"unset", std::nullopt, me, database, database},
        {"empty", "", me, database, database},
        {"relative", "own", me, database, database},
        {"missing", (scratch.path() / "missing").string(), me, database, database},
        {"regular file", (scratch.path() / "file").string(), me, database, database},
        {"symlink to a directory", (scratch.path() / "link").string(), me, database, database},
        {"another user's directory", own.string(), me + 1, database, database},
        {"nothing at all", std::nullopt, me, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::FakeProcessInformation process;
        if (c.home) process.setVariable("HOME", *c.home);
        process.setHomeDirectory(c.databaseHome);
        EXPECT_EQ(agentHomeDirectory(process, platform::LinuxFileSystem::shared(), c.user), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace corvagate
