#include "platform/process/ProcessTable.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/WorkerThreads.hpp"
#include "platform/process/BudgetedReads.hpp"
#include "platform/process/PathLookups.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/tests/PipedChild.hpp"
#include "platform/process/tests/ServedFuseMount.hpp"
#include "platform/process/tests/StandInProcDirectory.hpp"
#include "testing/ManualClock.hpp"
#include "testing/StillClock.hpp"
#include "testing/TemporaryDirectory.hpp"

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
    // The image: the path and the file the observer's reader gives.
    const auto image = self->image();
    const auto process = ProcProcess::open(::getpid());
    ASSERT_TRUE(image && process && process->executableFile());
    EXPECT_EQ(image->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(image->file, process->executableFile());
    EXPECT_EQ(self->executableFile(), process->executableFile());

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

// /bin/sh with the given arguments, waiting to read a line from a pipe the object holds.
class WaitingShell {
public:
    explicit WaitingShell(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
        std::vector<char*> argv;
        for (auto& argument : arguments_) argv.push_back(argument.data());
        argv.push_back(nullptr);
        char* const environment[] = {nullptr};
        int input[2], started[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(started, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::execve("/bin/sh", argv.data(), environment);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(started[1]);
        input_ = input[1];
        char byte = 0;
        (void)!::read(started[0], &byte, 1);  // the end of the pipe once the shell runs
        ::close(started[0]);
    }
    ~WaitingShell() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WaitingShell(const WaitingShell&) = delete;
    WaitingShell& operator=(const WaitingShell&) = delete;

    pid_t pid() const { return pid_; }

private:
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// What /proc shows as a process's executable and working directory is the path in the process's own
// mount namespace, which may name another file here: it is the process's path only where it names
// the very file or directory. A child binds a copy of the shell over the path it runs, or another
// directory over its working directory, in a mount namespace of its own (whose mounts reach no
// other), then runs from there.
TEST(ProcProcessTable, APathThatNamesAnotherFileHereIsNoPathOfTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a path over another takes root";
    const TemporaryDirectory directory("bound-over");
    const std::filesystem::path top = std::filesystem::canonical(directory.path());
    std::filesystem::copy_file("/bin/sh", top / "program");
    std::filesystem::copy_file("/bin/sh", top / "impostor");
    std::filesystem::create_directory(top / "home");
    std::filesystem::create_directory(top / "elsewhere");
    const std::string program = (top / "program").string();
    const std::string impostor = (top / "impostor").string();
    const std::string home = (top / "home").string();
    const std::string elsewhere = (top / "elsewhere").string();
    const struct {
        const char* name;
        bool programBoundOver;
        bool homeBoundOver;
    } cases[] = {
        {"nothing bound over", false, false},
        {"the executable bound over", true, false},
        {"the working directory bound over", false, true},
    };
    for (const auto& c : cases) {
        int input[2], started[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(126);
            if (c.programBoundOver && ::mount(impostor.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(125);
            if (c.homeBoundOver && ::mount(elsewhere.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(124);
            if (::chdir(home.c_str()) != 0) ::_exit(123);
            ::dup2(input[0], STDIN_FILENO);
            char* const argv[] = {const_cast<char*>("program"), const_cast<char*>("-c"), const_cast<char*>("read line"),
                                  nullptr};
            char* const environment[] = {nullptr};
            ::execve(program.c_str(), argv, environment);
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ::close(input[0]);
        ::close(started[1]);
        char byte = 0;
        (void)!::read(started[0], &byte, 1);  // the end of the pipe once the shell runs
        ::close(started[0]);

        const auto described = ProcProcessTable().describe(child);
        const auto handle = ProcProcessTable::shared().open(child);
        const auto image = handle ? handle->image() : std::nullopt;
        ::close(input[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // 123 to 127: a step before the shell failed ("read" ends at the pipe's end with 1).
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 123) << c.name << ": wait status " << status;
        ASSERT_TRUE(described && image) << c.name;
        const auto pathOf = [](const std::optional<EndpointSecurityFile>& file) {
            return file ? file->path.data : std::nullopt;
        };
        EXPECT_EQ(pathOf(described->target.executable),
                  c.programBoundOver ? std::nullopt : std::optional<std::string>(program))
            << c.name;
        EXPECT_EQ(image->executablePath, c.programBoundOver ? std::string() : program) << c.name;
        EXPECT_EQ(pathOf(described->cwd), c.homeBoundOver ? std::nullopt : std::optional<std::string>(home)) << c.name;
    }
}

// A process decides how large its argument area is: a description takes no more of it than a
// process node keeps, and tells how large the whole area is.
TEST(ProcProcessTable, DescribesNoMoreOfTheArgumentsThanANodeKeeps) {
    const struct {
        const char* what;
        std::vector<std::string> more;
    } cases[] = {
        {"150,000 empty arguments", std::vector<std::string>(150'000, "")},
        {"one of 100,000 bytes", {std::string(100'000, 'x')}},
        {"a few", {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"sh", "-c", "read line", "sh"};
        arguments.insert(arguments.end(), c.more.begin(), c.more.end());
        std::uint64_t whole = 0;
        for (const auto& argument : arguments) whole += argument.size() + 1;
        const WaitingShell shell(arguments);
        ASSERT_GT(shell.pid(), 0) << c.what;

        const auto described = ProcProcessTable().describe(shell.pid());
        ASSERT_TRUE(described) << c.what;
        std::uint64_t taken = 0;
        for (const auto& argument : described->arguments) taken += (argument.data ? argument.data->size() : 0) + 1;
        // One byte more than the limit tells that the area goes on; its piece has no NUL of its own.
        EXPECT_LE(taken, execArgumentByteLimit + 2) << c.what;
        ASSERT_GE(described->arguments.size(), 3U) << c.what;
        EXPECT_EQ(described->arguments[2].data, "read line") << c.what;
        if (whole > execArgumentByteLimit) {
            EXPECT_EQ(described->argumentAreaBytes, whole) << c.what;
        } else {
            EXPECT_EQ(described->arguments.size(), arguments.size()) << c.what;
            EXPECT_EQ(described->argumentAreaBytes, std::nullopt) << c.what;
        }
    }
}

// A program run from a file system that asks its server again for every entry whose time is up
// (FUSE, NFS, 9p) keeps its path: the cached walk cannot finish there, and the path is walked once
// more where the walk can wait. The shell is copied onto a FUSE mount whose entries expire at once.
TEST(ProcProcessTable, AProgramOnAFileSystemThatRevalidatesItsEntriesKeepsItsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting FUSE takes root";
    const TemporaryDirectory directory("revalidated");
    const OwnMountNamespace ownNamespace;
    if (ownNamespace.failure()) GTEST_SKIP() << "no mount namespace of the test's own: " << *ownNamespace.failure();
    const std::filesystem::path top = std::filesystem::canonical(directory.path());
    std::filesystem::create_directory(top / "mount");
    // Made in the namespace, so the walks are there too.
    OnDemandWorkerThreads readers;
    BudgetedReads reads({.readers = &readers, .subordinateUserIDs = top / "subuid"});
    const ServedFuseMount fuse(top / "mount", "program", ServedFuseMount::contentsOf("/bin/sh"));
    if (fuse.failure()) GTEST_SKIP() << *fuse.failure();
    StillClock still;  // the walk is waited for until it ends
    const PathLookups lookups({.reads = &reads, .clock = &still});

    const std::string program = fuse.file().string();
    PipedChild child(program, {"program", "-c", "read line"});
    ASSERT_TRUE(child.started());

    const ProcProcessTable table("/proc", &lookups);
    const auto described = table.describe(child.pid());
    const auto handle = table.open(child.pid());
    const auto image = handle ? handle->image() : std::nullopt;
    const auto file = readExecutableFile(AT_FDCWD, ("/proc/" + std::to_string(child.pid()) + "/exe").c_str());
    child.end();
    ASSERT_TRUE(file);
    EXPECT_EQ(pathNamesFileFromCache(program, *file), std::nullopt) << "the fixture's entries stayed cached";
    ASSERT_TRUE(described && described->target.executable);
    EXPECT_EQ(described->target.executable->path.data, program);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->executablePath, program);
}

// A server that never answers a lookup holds a walk for ever: the caller waits for it only to the
// lookups' bound, a later caller for the same path not at all, and once the walks of one user fill
// that user's share, another path of theirs is not walked, while root's paths still are.
TEST(PathLookups, AWalkThatNeverEndsHoldsItsCallersNoLongerThanTheBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting FUSE takes root";
    const TemporaryDirectory directory("never-answered");
    const OwnMountNamespace ownNamespace;
    if (ownNamespace.failure()) GTEST_SKIP() << "no mount namespace of the test's own: " << *ownNamespace.failure();
    const std::filesystem::path top = std::filesystem::canonical(directory.path());
    std::filesystem::create_directory(top / "mount");
    OnDemandWorkerThreads readers;  // destroyed last: its walks end with the mount
    BudgetedReads reads({.readers = &readers, .readLimitPerUser = 2, .subordinateUserIDs = top / "subuid"});
    ServedFuseMount fuse(top / "mount", "program", "#!/bin/sh\n");
    if (fuse.failure()) GTEST_SKIP() << *fuse.failure();
    const auto program = readExecutableFile(AT_FDCWD, fuse.file().c_str());
    ASSERT_TRUE(program);
    ManualClock manual;  // a wait that is not ended at once moves it to its deadline
    StillClock still;
    constexpr Duration bound = std::chrono::milliseconds(100);
    const PathLookups bounded({.reads = &reads, .clock = &manual, .longestWait = bound});
    const PathLookups unbounded({.reads = &reads, .clock = &still});
    fuse.stallLookups();

    constexpr uid_t user = 4718;
    const auto waited = [&](const std::filesystem::path& path, uid_t charged) {
        const MonotonicTime before = manual.monotonicNow();
        EXPECT_FALSE(bounded.namesFile(path.string(), *program, [charged] { return charged; })) << path;
        return manual.monotonicNow() - before;
    };
    EXPECT_EQ(waited(top / "mount" / "a" / "program", user), bound);
    EXPECT_TRUE(fuse.awaitStalledLookups(1));
    EXPECT_EQ(waited(top / "mount" / "a" / "program", user), Duration::zero());
    EXPECT_EQ(waited(top / "mount" / "b" / "program", user), bound);
    EXPECT_TRUE(fuse.awaitStalledLookups(2));
    EXPECT_EQ(waited(top / "mount" / "c" / "program", user), Duration::zero());

    fuse.answerLookups();
    EXPECT_TRUE(unbounded.namesFile(fuse.file().string(), *program, [] { return uid_t{0}; }));
}

// A process can make a read of its memory wait as long as it likes (a page from a file system it
// serves itself, which never answers), and such a read ends for no signal. A description reads none
// of it, not even the file name the process was started with (AT_EXECFN), which would name an
// interpreter's script: here its memory is a FIFO nobody writes, and the description is read on a
// thread of its own.
TEST(ProcProcessTable, ADescriptionReadsNothingOfTheProcesssMemory) {
    constexpr pid_t pid = 4242;
    const StandInProcDirectory proc(pid, {"/bin/sh", "/home/user/run.sh"});
    std::optional<EndpointSecurityExecEvent> described;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        described = ProcProcessTable(proc.root()).describe(pid);
        done = true;
    });
    const bool memoryOpened = proc.memoryOpenedUntil([&] { return done.load(); });
    reader.join();
    EXPECT_FALSE(memoryOpened);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->arguments.size(), 2U);
    EXPECT_FALSE(described->script);
}

// What a process keeps in its memory is its own to rewrite: a program (here Python, run without a
// script) that names a script in its AT_EXECFN and as its first argument is not described with it.
TEST(ProcProcessTable, AProgramIsNotDescribedWithAScriptItsOwnMemoryNames) {
    const std::string claimed = "/usr/share/unattended-upgrades/unattended-upgrade";
    // Started by a name longer than the one it claims, so that the claim fits where the name was.
    const TemporaryDirectory directory("claimed-script");
    const std::filesystem::path longName = directory.path() / std::string(claimed.size(), 'p');
    std::filesystem::create_symlink("/usr/bin/python3", longName);
    const std::string rewrite =
        "import ctypes, os, sys\n"
        "c = ctypes.CDLL(None)\n"
        "c.getauxval.restype = ctypes.c_ulong\n"
        "c.getauxval.argtypes = [ctypes.c_ulong]\n"
        "name = b'" +
        claimed +
        "'\n"
        "ctypes.memmove(c.getauxval(31), name + b'\\0', len(name) + 1)\n"
        "fields = open('/proc/self/stat').read().rsplit(')', 1)[1].split()\n"
        "start, end = int(fields[45]), int(fields[46])\n"
        "area = b'python3\\0' + name + b'\\0'\n"
        "ctypes.memmove(start, area + b'x' * (end - start - len(area) - 1) + b'\\0', end - start)\n"
        "os.write(1, b'ready\\n')\n"
        "sys.stdin.readline()\n";
    PipedChild child(longName.string(), {"python3", "-c", rewrite});
    ASSERT_TRUE(child.started());
    const bool rewritten = child.saidReady();  // written at once

    const auto described = ProcProcessTable().describe(child.pid());
    child.end();
    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(described);
    ASSERT_GE(described->arguments.size(), 2U);
    EXPECT_EQ(described->arguments[1].data, claimed);
    EXPECT_FALSE(described->script);
}

// A read of a process can outlast the flow that asked for it, even the program: the shared table
// must still be there while the program exits and tears down its static objects. Run in a child (a
// death test) whose thread reads on as it exits; ThreadSanitizer reports a table torn down under it.
TEST(ProcProcessTable, TheSharedTableOutlastsTheProgramsExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> reads{0};
            std::thread([&reads] {
                while (true) {
                    (void)ProcProcessTable::shared().open(::getpid());
                    reads.fetch_add(1);
                }
            }).detach();
            while (reads.load() < 3) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvagate::platform
