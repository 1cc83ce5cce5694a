/*
 * Runs the single-instance guard against real lock files under a temporary home, while fakes
 * supply the process identifier, group container and console user. A guard tries for the lock when
 * it is constructed, and the tests then read its verdict, its descriptor and the pid written in
 * the file. Two outcomes must stay distinct: a lock held elsewhere refuses this instance, whereas
 * a lock that cannot be prepared lets it run with descriptor -1. The last test covers where the
 * lock goes when there is no home to hold a container.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "CorvaGateAgent/CorvaGateAgentSingleInstanceGuard.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/LockHeldByChild.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

// A file that is missing or cannot be opened reads as an empty string, so a comparison with an
// expected pid fails instead of throwing.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class CorvaGateAgentSingleInstanceGuardTest : public ::testing::Test {
protected:
    CorvaGateAgentSingleInstanceGuardTest() {
        process.setProcessIdentifier(4242);
        fileManager.processInformation = &process;
        fileManager.groupContainer = &groupContainer;
        fileManager.consoleUser = &consoleUser;
    }

    // Spelled out here rather than asked of the guard, so the tests also pin the location. It only
    // builds the path and creates nothing.
    std::filesystem::path lockPath() const {
        return home.path() / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared" /
               "CorvaGatePromptBridge" / "CorvaGateAgent.lock";
    }

    // The file manager is given the addresses of the three fakes, so it is declared after them and
    // destroyed before them.
    platform::TemporaryDirectory home{"guard-home"};
    platform::FakeProcessInformation process;
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    SharedContainerFileManager fileManager;
};

TEST_F(CorvaGateAgentSingleInstanceGuardTest, FirstAgentRunsAndASecondIsRefusedUntilTheFirstEnds) {
    // Held by pointer so the test can end this guard midway with reset() and free the lock.
    auto first = std::make_unique<CorvaGateAgentSingleInstanceGuard>(fileManager, home.path());
    EXPECT_TRUE(first->shouldActivateCurrentInstance());
    EXPECT_GE(first->fileDescriptor(), 0);
    EXPECT_EQ(first->lockFilePath(), lockPath());
    EXPECT_EQ(contents(lockPath()), "4242\n");

    // A different pid shows which guard wrote the file: a refused one must leave 4242 in place.
    process.setProcessIdentifier(7);
    {
        CorvaGateAgentSingleInstanceGuard second(fileManager, home.path());
        EXPECT_FALSE(second.shouldActivateCurrentInstance());
        // A refused guard still has the file open, so a valid descriptor does not mean that the
        // lock is held.
        EXPECT_GE(second.fileDescriptor(), 0);
        EXPECT_EQ(contents(lockPath()), "4242\n") << "the running agent's pid stays";
    }

    first.reset();
    // Writing "7\n" over "4242\n" without truncating would leave "7\n42\n".
    CorvaGateAgentSingleInstanceGuard third(fileManager, home.path());
    EXPECT_TRUE(third.shouldActivateCurrentInstance());
    EXPECT_EQ(contents(lockPath()), "7\n") << "a stale, longer pid leaves no digits behind";
}

TEST_F(CorvaGateAgentSingleInstanceGuardTest, ALockHeldByAnotherProcessRefusesThisOne) {
    std::filesystem::create_directories(lockPath().parent_path());
    {
        platform::LockHeldByChild holder(lockPath());
        // Without this the refusal below could not be put down to the child's lock.
        ASSERT_TRUE(holder.locked());
        CorvaGateAgentSingleInstanceGuard guard(fileManager, home.path());
        EXPECT_FALSE(guard.shouldActivateCurrentInstance());
    }

    CorvaGateAgentSingleInstanceGuard afterChildEnded(fileManager, home.path());
    EXPECT_TRUE(afterChildEnded.shouldActivateCurrentInstance()) << "the kernel released the dead holder's lock";
}

TEST_F(CorvaGateAgentSingleInstanceGuardTest, PreparationFailuresRunTheAgentWithoutALock) {
    // A file where the bridge directory should be.
    std::filesystem::create_directories(lockPath().parent_path().parent_path());
    { std::ofstream(lockPath().parent_path()) << "x"; }
    CorvaGateAgentSingleInstanceGuard noDirectory(fileManager, home.path());
    EXPECT_TRUE(noDirectory.shouldActivateCurrentInstance());
    EXPECT_EQ(noDirectory.fileDescriptor(), -1);

    // A link where the lock file should be is never followed.
    std::filesystem::remove(lockPath().parent_path());
    // With a real directory back in place, the link is the only obstacle left.
    std::filesystem::create_directories(lockPath().parent_path());
    // The target does not exist, so an open that followed the link and created the file would
    // leave "elsewhere" behind, which the last check would catch.
    std::filesystem::create_symlink(home.path() / "elsewhere", lockPath());
    CorvaGateAgentSingleInstanceGuard link(fileManager, home.path());
    EXPECT_TRUE(link.shouldActivateCurrentInstance());
    EXPECT_EQ(link.fileDescriptor(), -1);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "elsewhere"));
}

TEST_F(CorvaGateAgentSingleInstanceGuardTest, WithoutAContainerTheLockIsInAPrivateDirectory) {
    // No home anywhere: no container.
    platform::TemporaryDirectory runtime("guard-runtime");
    process.setVariable("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(CorvaGateAgentSingleInstanceGuard::lockFileURL(fileManager, std::nullopt),
              runtime.path() / "CorvaGateAgent.lock");

    // A runtime directory others can write to is passed over for one of our own under TMPDIR.
    ::chmod(runtime.path().c_str(), 0777);
    platform::TemporaryDirectory temporary("guard-tmp");
    // XDG_RUNTIME_DIR is still set here, so the changed result comes from that directory's mode.
    process.setVariable("TMPDIR", temporary.path().string());
    const auto own = temporary.path() / ("corvagate-" + std::to_string(::geteuid()));
    // The lookup also creates the per-user directory, whose mode is checked next.
    EXPECT_EQ(CorvaGateAgentSingleInstanceGuard::lockFileURL(fileManager, std::nullopt), own / "CorvaGateAgent.lock");
    // lstat examines the entry itself, so a symbolic link under that name would not pass for the
    // directory it points to.
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    // Someone else's (here: a group-writable) directory under that name is never used.
    ::chmod(own.c_str(), 0770);
    EXPECT_EQ(CorvaGateAgentSingleInstanceGuard::lockFileURL(fileManager, std::nullopt), std::nullopt);
    // With no usable path the guard behaves as in the other preparation failures: the agent runs,
    // unlocked.
    CorvaGateAgentSingleInstanceGuard guard(fileManager, std::nullopt);
    EXPECT_TRUE(guard.shouldActivateCurrentInstance());
    EXPECT_EQ(guard.fileDescriptor(), -1);
}

}  // namespace
}  // namespace corvagate
