#include "platform/netfilter/SocketProcessFinder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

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

TEST(SocketProcessFinder, ReadsOnlySocketLinks) {
    EXPECT_EQ(socketInodeOfLink("socket:[12345]"), 12345u);
    for (const char* text : {"socket:[]", "socket:[12a]", "pipe:[12345]", "socket:[12345", "/dev/null", ""}) {
        EXPECT_EQ(socketInodeOfLink(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace corvagate::platform
