/*
 * Checks how running applications are found, ended, launched and opened, using real processes
 * started from throwaway bundles. A process belongs to an application when its executable lies in
 * a bundle's Contents/MacOS and that bundle declares the identifier; a lock holder must also
 * appear in the kernel's lock table and have the file open. Processes start and end
 * asynchronously, so most checks on them poll with eventually() before the handles are used. The
 * launcher's count of unreaped children shows whether ended processes were collected.
 */
#include "platform/system/RunningApplications.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/ProcessInformation.hpp"
#include "platform/system/ApplicationOpener.hpp"
#include "platform/system/ProcessLauncher.hpp"
#include "testing/BtrfsLoopMount.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ProcessGroupUnderTest.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

// "<name>.app" whose program is a copy of sleep(1) and whose Info.plist declares the identifier.
fs::path makeSleeperBundle(const fs::path& directory, const std::string& name, const std::string& identifier) {
    const fs::path bundle = directory / (name + ".app");
    fs::create_directories(bundle / "Contents" / "MacOS");
    // This has to be a copy: a process started through a symlink would show /bin/sleep as its
    // executable, and no bundle could be told from that.
    fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / name);
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << identifier << "</string><key>CFBundleExecutable</key><string>" << name << "</string></dict></plist>\n";
    return bundle;
}

// The running applications of the identifier that run from the test's own bundle: another run of
// these tests beside this one runs programs of the same identifier, and they are not this test's.
std::vector<std::shared_ptr<RunningApplication>> runningFrom(const ProcRunningApplications& applications,
                                                             std::string_view identifier, const fs::path& bundle) {
    auto found = applications.runningApplications(identifier);
    // Erasing keeps the order of the remaining entries, so callers still see the order
    // runningApplications() gave.
    std::erase_if(found, [&bundle](const auto& application) { return application->bundleURL() != bundle; });
    return found;
}

TEST(RunningApplications, TellsTheBundleFromTheExecutablesPath) {
    struct Case {
        const char* executable;
        std::optional<fs::path> bundle;
    };
    // Linux appends " (deleted)" to the executable's link once the file is unlinked, so a program
    // whose bundle was replaced while it ran must still be matched. The nullopt cases each break
    // one condition: the MacOS folder, the .app suffix, a name before that suffix, an absolute
    // path, or the bundle layout as a whole.
    const Case cases[] = {
        {"/opt/CorvaGate.app/Contents/MacOS/CorvaGate", fs::path("/opt/CorvaGate.app")},
        {"/opt/A.app/Contents/MacOS/CorvaGateAgent (deleted)", fs::path("/opt/A.app")},
        {"/opt/A.app/Contents/Resources/tool", std::nullopt},
        {"/opt/A/Contents/MacOS/tool", std::nullopt},
        {"/opt/.app/Contents/MacOS/tool", std::nullopt},
        {"A.app/Contents/MacOS/tool", std::nullopt},
        {"/usr/bin/sleep", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ProcRunningApplications::bundleOfExecutable(testCase.executable), testCase.bundle)
            << testCase.executable;
    }
}

TEST(RunningApplications, FindsAProgramRunFromItsBundleAndEndsIt) {
    TemporaryDirectory directory{"running-apps"};
    const fs::path bundle = makeSleeperBundle(directory.path(), "Sleeper", "com.example.Sleeper");
    const fs::path otherBundle = makeSleeperBundle(directory.path(), "Other", "com.example.Other");
    PosixSpawnProcessLauncher launcher;
    // Two instances of one bundle show that the search returns each process, and a third from
    // another bundle shows that the identifier keeps them apart.
    const pid_t first = launcher.launch({bundle / "Contents/MacOS/Sleeper", {"60"}, {}, std::nullopt});
    const pid_t second = launcher.launch({bundle / "Contents/MacOS/Sleeper", {"60"}, {}, std::nullopt});
    const pid_t other = launcher.launch({otherBundle / "Contents/MacOS/Other", {"60"}, {}, std::nullopt});

    ProcRunningApplications applications;
    std::vector<std::shared_ptr<RunningApplication>> found;
    ASSERT_TRUE(eventually([&] {
        found = runningFrom(applications, "com.example.Sleeper", bundle);
        return found.size() == 2;  // both have exec'd their program
    }));
    // The result is ordered by pid, not by launch. Pids wrap around, so the second launch may have
    // the lower one, hence min and max.
    EXPECT_EQ(found[0]->processIdentifier(), std::min(first, second));
    EXPECT_EQ(found[1]->processIdentifier(), std::max(first, second));
    EXPECT_EQ(found[0]->bundleURL(), bundle);
    EXPECT_FALSE(found[0]->isTerminated());

    EXPECT_TRUE(found[0]->terminate());
    EXPECT_TRUE(found[1]->forceTerminate());
    EXPECT_TRUE(eventually([&] { return found[0]->isTerminated() && found[1]->isTerminated(); }));
    // One child remains because Other is still running; the two Sleepers must have been collected
    // by now.
    EXPECT_TRUE(eventually([&] { return launcher.unreapedChildCount() == 1; })) << "the ended ones are reaped";
    // The pidfd still names the reaped process: nothing is signalled, whoever has its pid now.
    EXPECT_FALSE(found[0]->terminate());
    EXPECT_TRUE(runningFrom(applications, "com.example.Sleeper", bundle).empty());

    // Other must have survived the end of the Sleepers. It is then ended too, so that no sleep
    // outlives the test and the count can reach zero.
    const auto others = runningFrom(applications, "com.example.Other", otherBundle);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]->processIdentifier(), other);
    EXPECT_TRUE(others[0]->forceTerminate());
    EXPECT_TRUE(eventually([&] { return launcher.unreapedChildCount() == 0; }));
}

// "Locker.app", a copy of flock(1): "Locker <file> sleep 60" takes the file's exclusive flock and
// holds it while its child sleeps. Both run in a process group of their own, ended together.
struct Locker : ProcessGroupUnderTest {
    // The flock belongs to the open file description, which the sleeping child inherits. Ending
    // Locker alone would leave the lock held by sleep, so the whole group has to go.
    Locker(const fs::path& bundle, const fs::path& lockFile)
        : ProcessGroupUnderTest({(bundle / "Contents/MacOS/Locker").string(), lockFile.string(), "/bin/sleep", "60"}) {}
};

// The kernel's lock table names a file by the device of its file system's superblock; stat may report
// another (btrfs: each subvolume's own), and another file system may hold a file of the same inode
// number. Here the table is written to say both: the holder under a device stat never gives, and
// first, a decoy of the same application holding another file under the lock file's inode.
TEST(RunningApplications, TakesTheLockHolderByInodeOnlyWhileItHoldsTheLockFileOpen) {
    TemporaryDirectory directory{"lock-table"};
    const fs::path bundle = makeSleeperBundle(directory.path(), "Locker", "com.example.Locker");
    // Only the program is replaced; the Info.plist written by makeSleeperBundle still declares the
    // identifier and names Locker as the executable.
    fs::copy_file("/usr/bin/flock", bundle / "Contents/MacOS/Locker", fs::copy_options::overwrite_existing);
    const fs::path lockFile = directory.path() / "Locker.lock", other = directory.path() / "Other.lock";
    const Locker holder(bundle, lockFile), decoy(bundle, other);
    ASSERT_GT(holder.pid(), 0);
    ASSERT_GT(decoy.pid(), 0);
    ProcRunningApplications real;
    // Both locks must really be held before the table is faked: the fake tree links to the live
    // processes, and their open files decide the result below.
    ASSERT_TRUE(eventually([&] { return real.applicationHoldingLock("com.example.Locker", other) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return real.applicationHoldingLock("com.example.Locker", lockFile) != nullptr; }));

    struct stat file {};
    ASSERT_EQ(::stat(lockFile.c_str(), &file), 0);
    const fs::path proc = directory.path() / "proc";
    fs::create_directories(proc);
    for (const pid_t pid : {holder.pid(), decoy.pid()})
        fs::create_directory_symlink("/proc/" + std::to_string(pid), proc / std::to_string(pid));
    const std::string inode = std::to_string(file.st_ino);
    // If the lock file's inode is 1234, the lines end in 00:2a:1234 for the decoy and fd:7f:1234
    // for the holder. Taking the first match on the inode would return the decoy; it is passed
    // over because the file it has open is Other.lock.
    std::ofstream(proc / "locks") << "1: FLOCK  ADVISORY  WRITE " << decoy.pid() << " 00:2a:" << inode << " 0 EOF\n"
                                  << "2: FLOCK  ADVISORY  WRITE " << holder.pid() << " fd:7f:" << inode << " 0 EOF\n";

    ProcRunningApplications fromTable(InfoPropertyListBundleInformation::shared(), proc);
    const auto found = fromTable.applicationHoldingLock("com.example.Locker", lockFile);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->processIdentifier(), holder.pid());
    // The decoy does have this file open and locked, but an open file alone is not enough: the
    // table must list its inode too.
    EXPECT_EQ(fromTable.applicationHoldingLock("com.example.Locker", other), nullptr) << "its inode is not listed";
}

TEST(RunningApplications, FindsTheLockHolderOnBtrfs) {
    TemporaryDirectory directory{"lock-btrfs"};
    const BtrfsLoopMount btrfs(directory.path());
    // A machine that cannot provide the mount skips the test instead of failing it.
    if (btrfs.unavailable()) GTEST_SKIP() << *btrfs.unavailable();
    const fs::path bundle = makeSleeperBundle(directory.path(), "Locker", "com.example.Locker");
    fs::copy_file("/usr/bin/flock", bundle / "Contents/MacOS/Locker", fs::copy_options::overwrite_existing);
    // The same inode number in two subvolumes, each file held by an instance of the same application.
    const fs::path lockFile = btrfs.root() / "one" / "Locker.lock", other = btrfs.root() / "two" / "Locker.lock";
    // Btrfs numbers inodes per subvolume, so creating one file in each the same way is meant to
    // give equal numbers. The assertions below confirm that, and that the devices differ; without
    // both, the two locks could not be confused and the test would prove nothing.
    std::ofstream(lockFile).close();
    std::ofstream(other).close();
    struct stat first {
    }, second{};
    ASSERT_EQ(::stat(lockFile.c_str(), &first), 0);
    ASSERT_EQ(::stat(other.c_str(), &second), 0);
    ASSERT_EQ(first.st_ino, second.st_ino);
    ASSERT_NE(first.st_dev, second.st_dev);

    // The decoy runs alone at first. Its lock carries the same inode number as lockFile, so a
    // match on the number alone would report it as the holder of a file nobody has locked.
    const Locker decoy(bundle, other);
    ASSERT_GT(decoy.pid(), 0);
    ProcRunningApplications applications;
    std::shared_ptr<RunningApplication> found;
    ASSERT_TRUE(eventually([&] {
        found = applications.applicationHoldingLock("com.example.Locker", other);
        return found != nullptr;
    }));
    EXPECT_EQ(found->processIdentifier(), decoy.pid());
    EXPECT_EQ(applications.applicationHoldingLock("com.example.Locker", lockFile), nullptr) << "nobody holds it";
    {
        // The scope limits the holder's life. While it lasts both locks are held at once, and the
        // answer must be the holder although the decoy matches by inode number.
        const Locker holder(bundle, lockFile);
        ASSERT_GT(holder.pid(), 0);
        ASSERT_TRUE(eventually([&] {
            found = applications.applicationHoldingLock("com.example.Locker", lockFile);
            return found != nullptr;
        }));
        EXPECT_EQ(found->processIdentifier(), holder.pid());
    }
    // Asked once, without polling: the holder's destructor must have ended its group, and with it
    // the lock, by the closing brace. The decoy still holds its own lock here.
    EXPECT_EQ(applications.applicationHoldingLock("com.example.Locker", lockFile), nullptr) << "the holder ended";
}

TEST(ProcessLauncher, ReportsAProgramThatCannotStartAsAnError) {
    TemporaryDirectory directory{"process-launcher"};
    PosixSpawnProcessLauncher launcher;
    try {
        // A missing program has to fail in the launch call itself, with the system's error code,
        // and not show up later as a child that exited.
        launcher.launch({directory.path() / "missing", {}, {}, std::nullopt});
        ADD_FAILURE() << "started";
    } catch (const ProcessLaunchError& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
    // The program exists this time, so the working directory is the only thing that can fail.
    // Neither failed launch may leave a child behind to be reaped.
    EXPECT_THROW(launcher.launch({"/bin/true", {}, {}, directory.path() / "no-such-directory"}), ProcessLaunchError);
    EXPECT_EQ(launcher.unreapedChildCount(), 0u);
}

TEST(ProcessLauncher, OpensAnApplicationOnAWorker) {
    TemporaryDirectory directory{"application-opener"};
    const fs::path bundle = makeSleeperBundle(directory.path(), "Sleeper", "com.example.Sleeper");
    PosixSpawnProcessLauncher launcher;
    ProcRunningApplications applications;
    FakeProcessInformation process{{{"PATH", "/usr/bin"}}};
    OnDemandWorkerThreads workers;
    // The opener is declared last, so it is destroyed before the launcher, the process information
    // and the workers it was given.
    SpawningApplicationOpener opener(launcher, InfoPropertyListBundleInformation::shared(), applications, process,
                                     workers);
    const auto open = [&](const fs::path& what) {
        // The completion records the thread it runs on, and get() blocks until it has reported,
        // which turns the asynchronous call into a plain return value.
        std::promise<std::pair<std::optional<std::string>, std::thread::id>> done;
        opener.openApplication(what, {}, [&done](std::optional<std::string> error) {
            done.set_value({std::move(error), std::this_thread::get_id()});
        });
        return done.get_future().get();
    };
    // sleep(1) without an argument ends at once with an error; the opener only starts it.
    const auto [error, thread] = open(bundle);
    EXPECT_EQ(error, std::nullopt);
    // The completion must not run on the calling thread, so callers have to expect it on another
    // one.
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(eventually([&] { return launcher.unreapedChildCount() == 0; }));

    const auto [missing, unused] = open(directory.path() / "Missing.app");
    // A bundle that does not exist is reported through the completion as text, not as an
    // exception. The assertion also guards the dereference in the next line.
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("Info.plist"), std::string::npos) << *missing;
}

}  // namespace
}  // namespace corvagate::platform
