#include "platform/netfilter/SocketProcessFinder.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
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

TEST(SocketProcessFinder, ReadsOnlySocketLinks) {
    EXPECT_EQ(socketInodeOfLink("socket:[12345]"), 12345u);
    for (const char* text : {"socket:[]", "socket:[12a]", "pipe:[12345]", "socket:[12345", "/dev/null", ""}) {
        EXPECT_EQ(socketInodeOfLink(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace corvagate::platform
