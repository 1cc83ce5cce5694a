/*
 * Checks which directory is taken as a user's home, and how the paths of the settings file and the
 * login item follow from it. Each test walks a table of cases, handing a fake process an
 * environment and a user-database home in place of the real ones. The candidates for HOME are real
 * entries in a temporary directory, because the answer depends on what the file system says about
 * them.
 */
#include "platform/base/UserHomeDirectory.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/FileSystem.hpp"
#include "platform/base/UserDefaults.hpp"
#include "platform/system/LoginItemService.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

TEST(UserHomeDirectory, TakesHomeOnlyWhenItIsTheUsersOwnDirectory) {
    TemporaryDirectory scratch{"user-home"};
    const auto own = scratch.path() / "own";
    std::filesystem::create_directory(own);
    std::filesystem::create_directory_symlink(own, scratch.path() / "link");
    { std::ofstream(scratch.path() / "file") << "x"; }
    // What this process creates belongs to its effective user, so this id matches the owner of the
    // scratch directory, and me + 1 in the table is a user who does not own it.
    const uid_t me = ::geteuid();
    const std::string database = "/home/from-passwd";

    struct Case {
        const char* name;
        std::optional<std::string> home;
        uid_t user;
        std::optional<std::string> databaseHome;
        std::optional<std::filesystem::path> expected;
    };
    // The first row expects own / "" because the trailing slash of HOME is kept: a path ending in
    // a slash has an empty last element and compares unequal to the same path without it.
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
        FakeProcessInformation process;
        // No value leaves HOME out of the environment, while an empty text sets it to nothing; the
        // two are separate cases with the same fallback.
        if (c.home) process.setVariable("HOME", *c.home);
        process.setHomeDirectory(c.databaseHome);
        EXPECT_EQ(userHomeDirectory(process, LinuxFileSystem::shared(), c.user), c.expected) << c.name;
    }
}

// A run with a home of its own keeps its settings and its login item there, beside its shared
// container, whatever the user database says; the configuration variable still wins.
TEST(UserHomeDirectory, SettingsAndTheLoginItemFollowTheContainersHome) {
    TemporaryDirectory fresh{"fresh-home"};
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::filesystem::path configHome;
    };
    // In the last row HOME names a missing directory, so the database home is used: the settings
    // are expected at /home/from-passwd/.config/corvagate/CorvaGate.json and the login item in
    // /home/from-passwd/.config/autostart.
    const Case cases[] = {
        {"own home", {{"HOME", fresh.path().string()}}, fresh.path() / ".config"},
        {"configuration variable", {{"HOME", fresh.path().string()}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg"},
        {"home that is not there", {{"HOME", (fresh.path() / "missing").string()}}, "/home/from-passwd/.config"},
    };
    for (const Case& c : cases) {
        const FakeProcessInformation process(c.environment, {}, 1, "/home/from-passwd");
        EXPECT_EQ(JsonFileUserDefaults::defaultFileURL("CorvaGate", process),
                  c.configHome / "corvagate" / "CorvaGate.json")
            << c.name;
        EXPECT_EQ(XdgAutostartLoginItemService(process).autostartDirectory(), c.configHome / "autostart") << c.name;
    }
}

}  // namespace
}  // namespace corvagate::platform
