/*
 * Exercises a document file through a fake file system over a real temporary directory, so that
 * errors can be injected while the results are still checked on disk. Each operation walks from
 * the home directory down the location's components before it touches the document, and the tests
 * plant links, directories and foreign files along that way. Failures are expected to name the
 * document and the path at fault and to leave the earlier contents in place. Time comes from a
 * manual clock, which both the lock timeout and the age of temporaries are measured against.
 */
#include "storage/DocumentFile.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// Reads with a plain stream rather than through DocumentFile, so that the checks do not depend on
// the code under test. A missing file gives an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the contents can be read as soon
// as this returns. An existing file is truncated first.
void write(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

// The members are initialised in the order they are declared, and later ones use earlier ones:
// home needs directory, location needs home, and file needs location, fileSystem and clock. Keep
// that order when adding members.
class DocumentFileTest : public ::testing::Test {
protected:
    platform::TemporaryDirectory directory{"document-file"};
    fs::path home = directory.path() / "home";
    DirectoryLocation location{home, {"Library", "Group Containers", "group.test"}, false};
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::ManualClock clock;
    DocumentFile file{location, "Document.json", fileSystem, clock, {"the test document"}};

    // Only the anchor is made. Library and what lies below it stay missing, so a test can see
    // whether an operation creates them.
    void SetUp() override { fs::create_directory(home); }
};

TEST_F(DocumentFileTest, ReplacesReadsAndRemovesInsideTheVerifiedDirectory) {
    // With no directory yet, reading, asking for the identity and removing all treat the document
    // as absent, and none of them creates the directories; the first replace does.
    EXPECT_EQ(file.readText(), std::nullopt);
    EXPECT_EQ(file.identity(), std::nullopt);
    EXPECT_NO_THROW(file.remove());
    EXPECT_FALSE(fs::exists(home / "Library"));

    file.replace("one");
    EXPECT_EQ(readAll(*file.path()), "one");
    EXPECT_EQ(fs::status(*file.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file.readText(), "one");
    const auto identity = file.identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, 3u);

    file.replace("two!");
    EXPECT_EQ(file.readText(), "two!");
    EXPECT_NE(file.identity(), identity);
    file.remove();
    EXPECT_FALSE(fs::exists(*file.path()));
    EXPECT_NO_THROW(file.remove());

    // A document without a location reads as absent and accepts a replace without an error, and
    // update still returns what its closure produced.
    const DocumentFile nowhere(std::nullopt, "Document.json", fileSystem, clock);
    EXPECT_EQ(nowhere.readText(), std::nullopt);
    EXPECT_NO_THROW(nowhere.replace("x"));
    EXPECT_EQ(nowhere.update([](const auto&) { return std::optional<std::string>("x"); }, ".lock", clock), "x");
}

TEST_F(DocumentFileTest, EveryOperationFailsOnASymlinkInThePathWithoutTouchingTheTarget) {
    const fs::path target = directory.path() / "root-only";
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"read", [&] { file.read(); }},
        {"identity", [&] { file.identity(); }},
        {"replace", [&] { file.replace("x"); }},
        {"remove", [&] { file.remove(); }},
        {"update", [&] { file.update([](const auto&) { return std::optional<std::string>("x"); }, ".lock", clock); }},
        {"remove temporaries", [&] { file.removeStaleTemporaries(); }},
    };
    // Puts the link at each component in turn, with real directories before it. At depth 1,
    // home/Library is a directory and home/Library/Group Containers is the link.
    for (std::size_t depth = 0; depth < location.components.size(); ++depth) {
        fs::remove_all(home);
        fs::remove_all(target);
        // Gives a followed link something to reach: at depth 0 the tree below the target completes
        // the path, and at depth 2 the target stands for the last directory, so its own
        // Document.json would be the one read or replaced.
        fs::create_directories(target / "Group Containers" / "group.test");
        write(target / "Document.json", "theirs");
        fs::path component = home;
        fs::create_directory(home);
        for (std::size_t index = 0; index < depth; ++index)
            fs::create_directory(component /= location.components[index]);
        fs::create_directory_symlink(target, component /= location.components[depth]);
        for (const auto& [label, operation] : operations) {
            SCOPED_TRACE(component.string() + " " + label);
            try {
                operation();
                ADD_FAILURE() << "went through the symlink";
            } catch (const DocumentFileError& error) {
                EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
                // The path reported is the link itself, not the document below it, so the message
                // points to what has to be changed.
                EXPECT_EQ(error.path1(), component);
                EXPECT_NE(std::string(error.what()).find(component.string() + " is a symbolic link"), std::string::npos)
                    << error.what();
            }
        }
        // A directory iterator equals the default-constructed end iterator only when it has no
        // entries, so this checks that nothing was created in there.
        EXPECT_EQ(fs::directory_iterator(target / "Group Containers" / "group.test"), fs::directory_iterator());
        EXPECT_EQ(readAll(target / "Document.json"), "theirs");
    }
}

TEST_F(DocumentFileTest, FailuresNameTheDocumentAndKeepThePreviousFile) {
    file.replace("kept");
    // The failure is injected for the atomic write of this very path, so the replace gets as far
    // as writing and fails with the code of a full disk.
    fileSystem.injectError(platform::FileOperation::writeAtomically, *file.path(), ENOSPC);
    try {
        file.replace("lost");
        ADD_FAILURE() << "the write went through";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOSPC, std::system_category()));
        EXPECT_EQ(std::string(error.what()),
                  "Failed to write the test document: " + file.path()->string() + ": No space left on device");
    }
    EXPECT_EQ(readAll(*file.path()), "kept");

    // A directory under the document's name is not an absent document: the read has to throw
    // rather than return nothing.
    fs::remove(*file.path());
    fs::create_directory(*file.path());
    EXPECT_THROW(file.read(), DocumentFileError);
}

// Pieces are the document joined; over the readers' cap (counted over all pieces) nothing is written.
TEST_F(DocumentFileTest, PiecesAreWrittenJoinedAndRefusedOverTheCap) {
    const DocumentFile capped{location, "Document.json", fileSystem, clock, {"the test document", 8}};
    // These pieces are 4, 0 and 3 bytes, 7 in all and within the cap of 8; the empty one adds
    // nothing. The pieces in over are 5 and 4 bytes: each would fit alone, but their sum of 9 does
    // not.
    const std::vector<std::string_view> fits{"{\"a\"", "", ":1}"};
    capped.replace(fits);
    EXPECT_EQ(readAll(*capped.path()), "{\"a\":1}");

    const std::vector<std::string_view> over{"{\"a\":", "123}"};
    try {
        capped.replace(over);
        ADD_FAILURE() << "the write went through";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), platform::FileSystemErrc::fileTooLarge);
    }
    EXPECT_EQ(readAll(*capped.path()), "{\"a\":1}");
}

TEST_F(DocumentFileTest, LockedUpdateTimesOutWhileAnotherProcessHoldsTheLock) {
    file.replace("0");
    const fs::path lockPath = location.path() / ".Document.json.lock";
    // Two pipes put the processes in order: ready carries the child's word that it holds the lock,
    // and release keeps the child blocked in its read until the parent writes.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child leaves through _exit on every path, which skips destructors and exit handlers, so
    // the copy of the fixture that fork made is not torn down in the child.
    if (holder == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        if (::read(release[0], &byte, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    // The two seconds pass on the manual clock, moved on by the waiting inside update, so the test
    // can require exactly the timeout without really waiting for it.
    const auto started = clock.monotonicNow();
    int changes = 0;
    const auto increment = [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        ++changes;
        return std::to_string(std::stoi(current.value_or("0")) + 1);
    };
    // The sentence reads whole, and the lock file's long path comes after it, apart.
    try {
        file.update(increment, ".Document.json.lock", clock, std::chrono::seconds(2));
        ADD_FAILURE() << "updated";
    } catch (const DocumentLockTimeout& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "Failed to lock the test document: Timed out waiting for the document's lock (" + lockPath.string() + ").");
        EXPECT_EQ(error.code(), StorageErrc::lockTimedOut);
        EXPECT_EQ(error.path1(), lockPath);
    }
    EXPECT_EQ(clock.monotonicNow() - started, std::chrono::seconds(2));
    // The closure must not run without the lock, since it would work from contents that the holder
    // may be changing.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(readAll(*file.path()), "0");

    // The byte wakes the child, and its exit closes the descriptor and with it releases the lock.
    // Waiting for the child makes sure this has happened before the next update, which then turns
    // "0" into "1".
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    EXPECT_EQ(file.update(increment, ".Document.json.lock", clock), "1");
    EXPECT_EQ(readAll(*file.path()), "1");
}

TEST_F(DocumentFileTest, StaleTemporariesOfThisDocumentAreRemovedAndNothingElse) {
    file.replace("document");
    const fs::path container = location.path();
    // Sets the file's times to an age counted back from the manual clock, the one the document was
    // given, and not from the system's time. An ASSERT that fails here returns from the lambda
    // only, and the test goes on.
    const auto plant = [&](const std::string& name, std::chrono::seconds age) {
        write(container / name, "partial");
        const auto when = clock.now() - age;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (container / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    plant(".Document.json.tmp-0123456789abcdef", std::chrono::seconds(120));  // stale
    plant(".Document.json.tmp-fedcba9876543210", std::chrono::seconds(10));   // a write under way
    plant(".Other.json.tmp-0123456789abcdef", std::chrono::seconds(120));     // another document's
    plant(".Document.json.tmp-notahexnumber!!", std::chrono::seconds(120));   // not a name we make
    plant(".Document.json.lock", std::chrono::seconds(120));

    // The count covers just the file of 120 seconds. The one of 10 seconds has the same form of
    // name and stays, so age decides between those two, and the name decides for the rest.
    EXPECT_EQ(file.removeStaleTemporaries(), 1u);
    EXPECT_FALSE(fs::exists(container / ".Document.json.tmp-0123456789abcdef"));
    for (const char* kept : {".Document.json.tmp-fedcba9876543210", ".Other.json.tmp-0123456789abcdef",
                             ".Document.json.tmp-notahexnumber!!", ".Document.json.lock", "Document.json"}) {
        EXPECT_TRUE(fs::exists(container / kept)) << kept;
    }
}

}  // namespace
}  // namespace corvagate
