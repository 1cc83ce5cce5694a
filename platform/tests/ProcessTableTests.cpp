/*
 * Exercises the process table that reads /proc against live processes: the test binary itself and
 * a spawned cat. A handle is opened by pid and then asked for its details, and the answers are
 * compared with what /proc says separately or with what the test knows of the child's life.
 */
#include "platform/ProcessTable.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/ProcProcess.hpp"

extern char** environ;

namespace corvagate::platform {
namespace {

// Text that does not parse gives 0 and not an empty value, so a handle that also reads nothing
// does not compare equal to it.
std::uint64_t startTimeFromProc(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto stat = parseProcStat(line);
    return stat ? stat->startTimeTicks : 0;
}

TEST(ProcProcessTable, ReadsThisProcessAndNothingForAPidWithoutProcess) {
    const auto self = ProcProcessTable::shared().open(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->startTimeTicks(), startTimeFromProc(::getpid()));
    EXPECT_EQ(self->startTimeTicks(), startTimeFromProc(::getpid()));  // read afresh, same process
    EXPECT_EQ(self->executablePath(), std::filesystem::read_symlink("/proc/self/exe").string());

    EXPECT_EQ(ProcProcessTable::shared().open(0), nullptr);
    EXPECT_EQ(ProcProcessTable::shared().open(-1), nullptr);
    EXPECT_EQ(ProcProcessTable::shared().open(4194304 + 1), nullptr);  // above the kernel's pid limit
}

// A handle opened while its process ran must not describe whatever holds the pid after it was reaped.
TEST(ProcProcessTable, AHandleOfAReapedProcessReadsNoStartTime) {
    int input[2];
    // Close-on-exec keeps cat from inheriting the write end of its own input. If cat held that
    // end, closing ours would never give it end of input, and waitpid would hang.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    pid_t child = 0;
    char arg0[] = "cat";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);

    const auto handle = ProcProcessTable::shared().open(child);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->startTimeTicks());

    ::close(input[1]);  // cat ends on end of input
    int status = 0;
    // An ended child stays a zombie with a /proc entry until it is waited for, so the handle is
    // asked again only after this.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(handle->startTimeTicks(), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform
