/*
 * Checks on a real file system how the snapshot copy writes its file: through no symbolic link,
 * into a directory it owns, and by whole replacement. Each test builds a fresh temporary
 * directory, points a copy at a path in it, and judges the result by the returned error code, the
 * file's bytes and the number of directory entries. A false error code means success, hence the
 * ASSERT_FALSE around the writes.
 */
#include "process-observer-extension/RootOwnedSnapshotCopy.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, whitespace included. A file that cannot be opened gives an empty string, so a
// missing snapshot shows up as a failed comparison.
std::string contentsOf(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

TEST(RootOwnedSnapshotCopy, RefusesALinkAnywhereOnTheWayAndWritesNothingThroughIt) {
    platform::TemporaryDirectory base("root-copy");
    const fs::path elsewhere = base.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, base.path() / "link");

    // The link is tried as the last component and then as a parent. In the second case "corvagate"
    // does not exist behind the link, so following it would have to create something in
    // `elsewhere`, which the emptiness check would catch.
    for (const fs::path& directory : {base.path() / "link", base.path() / "link" / "corvagate"}) {
        SCOPED_TRACE(directory.string());
        EXPECT_EQ(RootOwnedSnapshotCopy(directory).write("{}"), std::error_code(ELOOP, std::system_category()));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(RootOwnedSnapshotCopy, TightensItsOwnDirectoryAndRefusesOneOfAnotherOwner) {
    platform::TemporaryDirectory base("root-copy");
    const fs::path directory = base.path() / "corvagate";
    fs::create_directory(directory);
    // Mode 0741, wider than the 0700 expected after the writes.
    fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    const RootOwnedSnapshotCopy copy(directory);
    ASSERT_FALSE(copy.write("first"));
    ASSERT_FALSE(copy.write("second"));
    EXPECT_EQ(fs::status(directory).permissions(), fs::perms::owner_all);
    EXPECT_EQ(contentsOf(copy.filePath()), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);  // no temporaries

    if (::geteuid() != 0) GTEST_SKIP() << "handing the directory to another user needs root";
    // The process is still root while the directory now belongs to 65534, so the refusal rests on
    // ownership, not on lacking access.
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    EXPECT_EQ(copy.write("third"), std::error_code(EPERM, std::system_category()));
    EXPECT_EQ(contentsOf(copy.filePath()), "second");
}

// In steps: the parts appended make the file at the commit, and a replacement dropped before its
// commit leaves the previous file and no temporary.
TEST(RootOwnedSnapshotCopy, AReplacementInStepsWritesItsPartsOrNothing) {
    platform::TemporaryDirectory base("root-copy");
    const RootOwnedSnapshotCopy copy(base.path() / "corvagate");
    ASSERT_FALSE(copy.write("old"));
    const std::vector<std::string_view> first{"{", "\"a\""};
    const std::vector<std::string_view> second{": ", "1}"};
    std::error_code error;
    {
        auto replacement = copy.beginReplacement(error);
        ASSERT_TRUE(replacement) << error.message();
        ASSERT_FALSE(replacement->append(first));
        EXPECT_EQ(contentsOf(copy.filePath()), "old");
    }
    EXPECT_EQ(contentsOf(copy.filePath()), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.directory()), fs::directory_iterator()), 1);

    auto replacement = copy.beginReplacement(error);
    ASSERT_TRUE(replacement) << error.message();
    ASSERT_FALSE(replacement->append(first));
    ASSERT_FALSE(replacement->append(second));
    ASSERT_FALSE(replacement->commit());
    // The four parts joined in order: `{`, `"a"`, `: ` and `1}`.
    EXPECT_EQ(contentsOf(copy.filePath()), "{\"a\": 1}");
    EXPECT_EQ(fs::status(copy.filePath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.directory()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvagate
