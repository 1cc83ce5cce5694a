/*
 * Checks the walk that opens a directory component by component below an anchor and refuses one
 * that is a symbolic link, is writable by group or others, or belongs to another user. When the
 * walk fails, the result is a directory that is not open, and the failure object tells the code
 * and the component where it stopped. Cases that change owners need root and are skipped
 * otherwise. The last test covers how a path is split into the anchor and components that such a
 * walk takes.
 */
#include "storage/VerifiedDirectory.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

namespace fs = std::filesystem;

class VerifiedDirectoryTest : public ::testing::Test {
protected:
    platform::TemporaryDirectory directory{"verified-directory"};
    fs::path home = directory.path() / "home";
    DirectoryLocation location{home, {"Library", "Group Containers", "group.test"}, false};

    void SetUp() override { fs::create_directory(home); }

    // Opens the fixture's location on the real file system. The caller's failure object is filled
    // in when the walk stops, so look at it only after isOpen has returned false.
    platform::Directory open(bool create, DirectoryFailure& failure) {
        return openVerifiedDirectory(platform::LinuxFileSystem::shared(), location, create, failure);
    }
};

TEST_F(VerifiedDirectoryTest, CreatesWhatIsMissingOwnerOnlyAndReportsMissingOtherwise) {
    DirectoryFailure failure;
    EXPECT_FALSE(open(false, failure).isOpen());
    EXPECT_EQ(failure.code, std::errc::no_such_file_or_directory);
    // The first missing component is reported, not the whole path that was asked for.
    EXPECT_EQ(failure.where, home / "Library");
    EXPECT_FALSE(fs::exists(home / "Library"));

    const platform::Directory opened = open(true, failure);
    ASSERT_TRUE(opened.isOpen()) << failure.description();
    EXPECT_EQ(opened.path(), location.path());
    for (const fs::path& created : {home / "Library", home / "Library" / "Group Containers", location.path()}) {
        EXPECT_EQ(fs::status(created).permissions() & fs::perms::all, fs::perms::owner_all) << created;
    }
    EXPECT_TRUE(open(false, failure).isOpen());
}

TEST_F(VerifiedDirectoryTest, RefusesASymlinkAtEveryComponentWithoutTouchingItsTarget) {
    const fs::path target = directory.path() / "elsewhere";
    // The link moves down one component per round, with real directories above it, so a check made
    // at just the first or last component would not pass.
    for (std::size_t depth = 0; depth < location.components.size(); ++depth) {
        fs::remove_all(home);
        fs::remove_all(target);
        fs::create_directories(target);
        fs::create_directory(home);
        fs::path component = home;
        for (std::size_t index = 0; index < depth; ++index)
            fs::create_directory(component /= location.components[index]);
        component /= location.components[depth];
        fs::create_directory_symlink(target, component);
        SCOPED_TRACE(component.string());

        // Creating must refuse the link as well: a walk that followed it would make the remaining
        // directories inside the target, which has to stay empty.
        for (const bool create : {false, true}) {
            DirectoryFailure failure;
            EXPECT_FALSE(open(create, failure).isOpen());
            EXPECT_EQ(failure.code, std::errc::too_many_symbolic_link_levels);
            EXPECT_EQ(failure.where, component);
            EXPECT_EQ(failure.description(), component.string() + " is a symbolic link");
        }
        EXPECT_TRUE(fs::is_empty(target));
    }
}

TEST_F(VerifiedDirectoryTest, RefusesADirectoryWritableByOthersOrOwnedByAnotherUser) {
    DirectoryFailure failure;
    ASSERT_TRUE(open(true, failure).isOpen());
    const fs::path groupContainers = home / "Library" / "Group Containers";

    // Group write permission alone is enough for a refusal, and it is set on a directory in the
    // middle of the path, so the components above the last one have to be checked too.
    ASSERT_EQ(::chmod(groupContainers.c_str(), 0770), 0);
    EXPECT_FALSE(open(false, failure).isOpen());
    EXPECT_EQ(failure.code, StorageErrc::untrustedDirectory);
    EXPECT_EQ(failure.description(), groupContainers.string() + " is writable by group or others");
    // Puts the mode right again, so that the refusal further down can come only from the owner.
    ASSERT_EQ(::chmod(groupContainers.c_str(), 0700), 0);

    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    ASSERT_EQ(::chown(groupContainers.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(open(true, failure).isOpen());
    EXPECT_EQ(failure.code, StorageErrc::untrustedDirectory);
    EXPECT_EQ(failure.where, groupContainers);
    EXPECT_NE(failure.description().find("owned by uid 4242"), std::string::npos);
}

TEST_F(VerifiedDirectoryTest, RootCreatesForTheHomesOwnerAndTrustsTheOwnersOwnDirectories) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Root runs the walk, but the home belongs to uid 4242. New directories must get the home's
    // user and group, and the second open must then accept them although root does not own them.
    ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
    DirectoryFailure failure;
    ASSERT_TRUE(open(true, failure).isOpen()) << failure.description();
    struct stat info {};
    ASSERT_EQ(::stat(location.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_EQ(info.st_gid, 4242u);
    EXPECT_TRUE(open(false, failure).isOpen()) << failure.description();
}

TEST(DirectoryLocation, BelowSplitsAPathUnderItsAnchor) {
    EXPECT_EQ(DirectoryLocation::below("/home/a", "/home/a/Library/x"),
              (DirectoryLocation{"/home/a", {"Library", "x"}, false}));
    // A trailing slash is dropped, and a path equal to its anchor has no components.
    EXPECT_EQ(DirectoryLocation::below("/home/a/", "/home/a/"), (DirectoryLocation{"/home/a", {}, false}));
    // The comparison goes by whole components: /home/ab starts with the same characters as /home/a
    // but does not lie below it.
    EXPECT_EQ(DirectoryLocation::below("/home/a", "/home/ab/Library"), std::nullopt);
    // A path with ".." that leads out of the anchor is refused, whether it climbs at once or first
    // goes down into x.
    EXPECT_EQ(DirectoryLocation::below("/home/a", "/home/a/../b"), std::nullopt);
    EXPECT_EQ(DirectoryLocation::below("/home/a", "/home/a/x/../../b"), std::nullopt);
}

}  // namespace
}  // namespace corvagate
