#include "platform/process/ProcessTable.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/ProcProcess.hpp"

extern char** environ;

namespace corvagate::platform {
namespace {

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
    // The image: the same path, with the hash the observer's reader gives the file.
    const auto image = self->image();
    const auto process = ProcProcess::open(::getpid());
    ASSERT_TRUE(image && process && process->executableFile());
    EXPECT_EQ(image->executablePath, self->executablePath());
    EXPECT_EQ(image->cdHash, codeDirectoryHashStandIn(*process->executableFile()));

    EXPECT_EQ(ProcProcessTable::shared().open(0), nullptr);
    EXPECT_EQ(ProcProcessTable::shared().open(-1), nullptr);
    EXPECT_EQ(ProcProcessTable::shared().open(4194304 + 1), nullptr);  // above the kernel's pid limit
}

// A handle opened while its process ran must not describe whatever holds the pid after it was reaped.
TEST(ProcProcessTable, AHandleOfAReapedProcessReadsNoStartTime) {
    pid_t child = 0;
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

    const auto handle = ProcProcessTable::shared().open(child);
    const bool readWhileRunning = handle && handle->startTimeTicks();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(readWhileRunning);
    EXPECT_EQ(handle->startTimeTicks(), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform
