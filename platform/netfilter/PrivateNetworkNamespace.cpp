/*
 * Builds two network namespaces joined by a veth pair and runs a caller's function in the first,
 * on a thread made for it. setUp configures both with a list of ip commands, and the peer's
 * descriptor stands in peerNamespace while that function runs, which is how inPeerNetworkNamespace
 * finds where to move its caller. A namespace belongs to a thread, not to the process, so the
 * other threads stay where they were.
 */
#include "platform/netfilter/PrivateNetworkNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/CommandRunner.hpp"

namespace corvagate::platform {

namespace {

// The peer namespace of the private namespace that runs now (one at a time: tests and benchmarks
// run them one after another).
std::atomic<int> peerNamespace{-1};

// A new network namespace, held by the descriptor returned (negative when it cannot be made).
int makePeerNamespace() {
    int descriptor = -1;
    // unshare moves the thread that calls it, so a short-lived thread makes the peer and the
    // caller stays put. The open descriptor keeps the namespace alive once that thread has ended.
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) == 0) descriptor = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    return descriptor;
}

std::optional<ino_t> namespaceInode(const char* path) {
    struct stat status {};
    if (::stat(path, &status) != 0) return std::nullopt;
    return status.st_ino;
}

std::optional<std::string> setUp(int& peer) {
    // /proc/self shows the main thread's namespace, /proc/thread-self the calling thread's. Equal
    // inodes mean no move took place, and setUp ends before an ip command could change the
    // machine's own network.
    const auto machine = namespaceInode("/proc/self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    const auto own = namespaceInode("/proc/thread-self/ns/net");
    if (!machine || !own || *machine == *own) return std::string("the thread did not move to a namespace of its own");
    const int descriptor = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::string("cannot open the namespace: ") + std::strerror(errno);
    peer = makePeerNamespace();
    if (peer < 0) {
        ::close(descriptor);
        return std::string("cannot make the peer network namespace: ") + std::strerror(errno);
    }
    // Names the descriptor through this process's pid, as in /proc/1234/fd/7, because /proc/self
    // would mean the ip process itself.
    const std::string peerPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(peer);
    // cg1 moves to the peer before it gets addresses, since a change of namespace drops them. With
    // nodad the IPv6 addresses are usable at once, without waiting for duplicate address
    // detection.
    const std::vector<std::pair<int, std::vector<std::string>>> commands = {
        {descriptor, {"link", "set", "lo", "up"}},
        {descriptor, {"link", "add", "cg0", "type", "veth", "peer", "name", "cg1"}},
        {descriptor, {"link", "set", "cg1", "netns", peerPath}},
        {descriptor, {"addr", "add", std::string(PrivateNetworkAddresses::first) + "/24", "dev", "cg0"}},
        {descriptor, {"addr", "add", std::string(PrivateNetworkAddresses::firstIpv6) + "/64", "dev", "cg0", "nodad"}},
        {descriptor, {"link", "set", "cg0", "up"}},
        {peer, {"link", "set", "lo", "up"}},
        {peer, {"addr", "add", std::string(PrivateNetworkAddresses::second) + "/24", "dev", "cg1"}},
        {peer, {"addr", "add", std::string(PrivateNetworkAddresses::secondIpv6) + "/64", "dev", "cg1", "nodad"}},
        {peer, {"link", "set", "cg1", "up"}},
    };
    std::optional<std::string> failure;
    for (const auto& [where, arguments] : commands) {
        const CommandResult result = runCommand("/usr/sbin/ip", arguments, where);
        if (result.exitStatus != 0) {
            failure = "ip " + arguments[0] + " " + arguments[1] + " failed: " + result.errorText;
            break;
        }
    }
    ::close(descriptor);
    return failure;
}

}  // namespace

std::optional<std::string> runInPrivateNetworkNamespace(const std::function<void()>& body) {
    if (::geteuid() != 0) return std::string("needs root to make a network namespace");
    std::optional<std::string> failure;
    std::thread thread([&] {
        int peer = -1;
        failure = setUp(peer);
        if (!failure) {
            peerNamespace = peer;
            body();
            // Cleared before the close below, so that a later call throws and does not use a stale
            // descriptor number.
            peerNamespace = -1;
        }
        // setUp may fail after it has made the peer, so this closes it on both paths.
        if (peer >= 0) ::close(peer);
    });
    thread.join();
    return failure;
}

void inPeerNetworkNamespace(const std::function<void()>& body) {
    const int peer = peerNamespace.load();
    if (peer < 0) throw std::runtime_error("no private network namespace runs");
    // Opened before setns: afterwards the same path would name the peer.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0 || ::setns(peer, CLONE_NEWNET) != 0) {
        if (own >= 0) ::close(own);
        throw std::runtime_error(std::string("cannot move into the peer network namespace: ") + std::strerror(errno));
    }
    struct Back {
        int own;
        ~Back() {
            // A thread that cannot move back would leave the test's namespace for good.
            if (::setns(own, CLONE_NEWNET) != 0) std::abort();
            ::close(own);
        }
    } back{own};
    body();
}

}  // namespace corvagate::platform
