#include "platform/netfilter/SocketProcessFinder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

std::uint64_t inodeOf(int descriptor) {
    struct stat status {};
    EXPECT_EQ(::fstat(descriptor, &status), 0);
    return status.st_ino;
}

TEST(SocketProcessFinder, FindsTheHolderAmongItsOwnersProcessesAndRechecksWhatItCached) {
    SocketProcessFinder finder;
    const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    ASSERT_GE(other, 0);
    const std::uint64_t heldInode = inodeOf(held);
    const std::uint64_t otherInode = inodeOf(other);

    EXPECT_EQ(finder.find(heldInode, ::geteuid() + 1), std::nullopt) << "another user's processes only";
    EXPECT_EQ(finder.find(heldInode, ::geteuid()), ::getpid());
    EXPECT_GE(finder.cachedCount(), 2u) << "the scan keeps every socket it saw";
    EXPECT_EQ(finder.find(otherInode, ::geteuid()), ::getpid());

    ::close(held);
    EXPECT_EQ(finder.find(heldInode, ::geteuid()), std::nullopt) << "a closed socket is not taken from the cache";
    // A new socket on the descriptor number the closed one had is found there, as itself.
    const int reused = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(finder.find(inodeOf(reused), ::geteuid()), ::getpid());
    EXPECT_EQ(finder.find(heldInode, ::geteuid()), std::nullopt);
    ::close(reused);
    ::close(other);
}

// A socket held by processes that run different programs (kept by a child across its exec) belongs to
// none of them: any of them may have sent. Held by processes of one program (a child that did not
// exec), it is the newest one's; once the other program lets go of it, it is the holder's.
TEST(SocketProcessFinder, ASocketHeldByDifferentProgramsIsNoOnesUntilOneHolderIsLeft) {
    const int shared = ::socket(AF_INET, SOCK_DGRAM, 0);  // inherited across exec
    ASSERT_GE(shared, 0);
    const std::uint64_t sharedInode = inodeOf(shared);
    for (const bool execs : {true, false}) {
        SCOPED_TRACE(execs ? "a child that exec'd another program" : "a child of the same program");
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (execs) {
                char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
                ::execv("/bin/sleep", argv);
                ::_exit(127);
            }
            ::close(ready[1]);
            while (true) ::pause();
        }
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);  // the end of the pipe once the child exec'd, or let go of it
        ::close(ready[0]);

        SocketProcessFinder finder;
        const auto found = finder.find(sharedInode, ::geteuid());
        EXPECT_EQ(finder.find(sharedInode, ::geteuid()), found) << "from the cache, the same";
        if (execs) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            EXPECT_EQ(found, std::max(child, ::getpid()));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(finder.find(sharedInode, ::geteuid()), ::getpid()) << "its last holder";
    }
    ::close(shared);
}

// A scan told it is late ends there, finding and caching nothing, so that the next one looks at every
// process again.
TEST(SocketProcessFinder, AScanToldItIsLateEndsWithoutAnAnswer) {
    SocketProcessFinder finder;
    const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    int asked = 0;
    EXPECT_EQ(finder.find(inodeOf(held), ::geteuid(), [&] { return ++asked > 1; }), std::nullopt);
    EXPECT_EQ(asked, 2) << "asked before each process, and no more once late";
    EXPECT_EQ(finder.cachedCount(), 0u);
    EXPECT_EQ(finder.find(inodeOf(held), ::geteuid(), [] { return false; }), ::getpid());
    ::close(held);
}

// /proc as the finder reads it: each process's status with its user ids (real, effective, saved,
// file system), its executable and its descriptors. A process's directory is its effective user's,
// or root's where its ids differ (as /proc shows a process that cannot be dumped: a set-user-ID
// program, whoever runs it).
class FakeProc {
public:
    FakeProc() { fs::create_directory(directory_.path() / "programs"); }

    const fs::path& path() const { return directory_.path(); }

    void add(pid_t pid, std::array<uid_t, 4> userIDs, const std::string& program,
             const std::vector<std::pair<int, std::uint64_t>>& sockets) {
        const fs::path process = path() / std::to_string(pid);
        fs::create_directories(process / "fd");
        const bool dumpable = std::all_of(userIDs.begin(), userIDs.end(), [&](uid_t id) { return id == userIDs[0]; });
        EXPECT_EQ(::chown(process.c_str(), dumpable ? userIDs[1] : 0, 0), 0);
        std::ofstream(process / "status") << "Name:\t" << program << "\nUid:\t" << userIDs[0] << '\t' << userIDs[1]
                                          << '\t' << userIDs[2] << '\t' << userIDs[3] << "\nGid:\t0\t0\t0\t0\n";
        const fs::path executable = path() / "programs" / program;
        if (!fs::exists(executable)) std::ofstream{executable};
        fs::create_symlink(executable, process / "exe");
        for (const auto& [descriptor, inode] : sockets) {
            fs::create_symlink("socket:[" + std::to_string(inode) + "]", process / "fd" / std::to_string(descriptor));
        }
    }

private:
    TemporaryDirectory directory_;
};

// A process is the user's it runs for, its real user's, whichever user it runs as: another user's
// set-user-ID root program, with all the descriptors that user handed it, is never read for root's
// sockets, and the sockets of its user that it holds are held by one of its user's processes.
TEST(SocketProcessFinder, CountsAProcessAsTheUserItRunsFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fake /proc gives its directories their users, which takes root";
    constexpr uid_t other = 65534;
    FakeProc proc;
    proc.add(100, {0, 0, 0, 0}, "python", {{3, 500}});
    proc.add(150, {other, other, other, other}, "shell", {{3, 700}});
    std::vector<std::pair<int, std::uint64_t>> helperSockets{{3, 600}, {4, 700}};
    for (int descriptor = 5; descriptor < 2000; ++descriptor)
        helperSockets.emplace_back(descriptor, 10000 + descriptor);
    proc.add(200, {other, 0, 0, 0}, "helper", helperSockets);

    SocketProcessFinder finder(proc.path());
    EXPECT_EQ(finder.find(500, 0), 100);
    EXPECT_EQ(finder.cachedCount(), 1u) << "the sockets of root's processes only: none of the helper's was read";
    EXPECT_EQ(finder.find(500, 0), 100) << "from the cache, checked again";
    EXPECT_EQ(finder.find(700, other), std::nullopt) << "held by its user's shell and helper, different programs";
    // The helper's own socket is root's while the helper runs for its user: among root's processes it
    // has no holder, among the other users' it is the helper's.
    EXPECT_EQ(finder.find(600, 0), std::nullopt);
    EXPECT_EQ(finder.find(600, 0, {}, nullptr, {SocketProcessFinder::Among::otherUsers}), 200);
}

// A service that made its socket as root and then gave root up, or was handed it by the service
// manager (pid 1), runs for its own user, while the socket stays root's: among root's processes it is
// held by none, or by the service manager alone, and among the other users' by the service. The
// service manager is no holder where another process holds the socket too (a service of root's
// handed it is its holder then), and stays the holder where it alone does (a service it starts on
// demand, not started yet).
TEST(SocketProcessFinder, FindsTheServiceThatHoldsASocketOfRootAmongOtherUsersProcesses) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fake /proc gives its directories their users, which takes root";
    using Among = SocketProcessFinder::Among;
    constexpr uid_t timeService = 4001;
    constexpr uid_t nameService = 4002;
    FakeProc proc;
    proc.add(1, {0, 0, 0, 0}, "init", {{10, 600}, {11, 700}, {12, 800}});
    proc.add(300, {timeService, timeService, timeService, timeService}, "timed", {{3, 500}});
    proc.add(400, {nameService, nameService, nameService, nameService}, "named", {{3, 600}});
    proc.add(450, {0, 0, 0, 0}, "rootd", {{3, 800}});
    const struct {
        const char* name;
        std::uint64_t inode;
        std::optional<pid_t> amongRoots;
        std::vector<pid_t> rootsHolders;
        std::optional<pid_t> amongOthers;
    } cases[] = {
        {"bound as root, then gave root up", 500, std::nullopt, {}, 300},
        {"handed by the service manager to a service of its own user", 600, 1, {1}, 400},
        {"held by the service manager alone", 700, 1, {1}, std::nullopt},
        {"handed by the service manager to a service of root's", 800, 450, {450}, std::nullopt},
    };
    SocketProcessFinder finder(proc.path());
    for (int round = 0; round < 2; ++round) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(each.name) + (round == 0 ? "" : ", from the cache"));
            std::vector<pid_t> holders{99};
            EXPECT_EQ(finder.find(each.inode, 0, {}, &holders, {Among::owner, true}), each.amongRoots);
            EXPECT_EQ(holders, each.rootsHolders);
            EXPECT_EQ(finder.find(each.inode, 0, {}, nullptr, {Among::otherUsers, true}), each.amongOthers);
        }
    }
    // Where the service manager is not left out, its holding and a service's of root's are held by
    // different programs.
    std::vector<pid_t> holders;
    EXPECT_EQ(finder.find(800, 0, {}, &holders), std::nullopt);
    EXPECT_EQ(holders, (std::vector<pid_t>{450, 1}));
}

// Another user's processes that hold very many descriptors cost a service that gave root up no more
// than a share of them, or what its own user's cost: the service's socket is found without reading
// them, nor those of that user's containers, and they are read whole only for a socket none of the
// lighter users' processes hold.
TEST(SocketProcessFinder, AnotherUsersManyDescriptorsAreReadOnlyForASocketNoLighterUserHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fake /proc gives its directories their users, which takes root";
    using Among = SocketProcessFinder::Among;
    constexpr uid_t service = 4001;
    constexpr uid_t heavy = 4002;
    constexpr uid_t heavysContainer = 500001;
    constexpr std::size_t share = 64;
    TemporaryDirectory directory;
    const fs::path subordinates = directory.path() / "subuid";
    std::ofstream(subordinates) << heavy << ":500000:65536\n";
    FakeProc proc;
    proc.add(300, {service, service, service, service}, "named", {{3, 500}});
    proc.add(350, {heavysContainer, heavysContainer, heavysContainer, heavysContainer}, "shell", {{3, 600}});
    // Newer than the service, so read first wherever they are read.
    for (const pid_t pid : {400, 401, 402}) {
        std::vector<std::pair<int, std::uint64_t>> sockets;
        for (int descriptor = 3; descriptor < 3 + static_cast<int>(share) + 36; ++descriptor)
            sockets.emplace_back(descriptor, static_cast<std::uint64_t>(pid * 1000 + descriptor));
        if (pid == 401) sockets.emplace_back(200, 900);
        proc.add(pid, {heavy, heavy, heavy, heavy}, "hoarder", sockets);
    }

    SocketProcessFinder finder(proc.path(), SocketProcessFinder::defaultCacheCapacity, share, subordinates);
    EXPECT_EQ(finder.find(500, 0, {}, nullptr, {Among::otherUsers, true}), 300);
    EXPECT_EQ(finder.cachedCount(), 1u) << "the service's socket alone: no descriptor of the heavy user's was noted";
    EXPECT_EQ(finder.find(900, 0, {}, nullptr, {Among::otherUsers, true}), 401) << "held by the heavy user alone";
    EXPECT_EQ(finder.find(600, 0, {}, nullptr, {Among::otherUsers, true}), 350);

    // A service whose own user holds more than a share is found once the shares have grown to take it
    // in, the heavy user's read no further than that.
    constexpr uid_t busyService = 4003;
    std::vector<std::pair<int, std::uint64_t>> busy{{3, 700}};
    for (int descriptor = 4; descriptor < 3 + 2 * static_cast<int>(share); ++descriptor)
        busy.emplace_back(descriptor, static_cast<std::uint64_t>(20000 + descriptor));
    proc.add(310, {busyService, busyService, busyService, busyService}, "proxy", busy);
    SocketProcessFinder again(proc.path(), SocketProcessFinder::defaultCacheCapacity, share, subordinates);
    EXPECT_EQ(again.find(700, 0, {}, nullptr, {Among::otherUsers, true}), 310);
    EXPECT_LE(again.cachedCount(), 1 + busy.size() + 4 * share);
}

TEST(SocketProcessFinder, ReadsOnlySocketLinks) {
    EXPECT_EQ(socketInodeOfLink("socket:[12345]"), 12345u);
    for (const char* text : {"socket:[]", "socket:[12a]", "pipe:[12345]", "socket:[12345", "/dev/null", ""}) {
        EXPECT_EQ(socketInodeOfLink(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace corvagate::platform
