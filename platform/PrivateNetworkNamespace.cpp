/*
 * Runs a function on a fresh thread inside a new network namespace that holds a loopback and a
 * veth pair. The thread unshares its namespace, checks that it really moved, configures the links
 * with the ip program, and calls the function only if all of that succeeded. The caller blocks
 * until the thread ends.
 */
#include "platform/PrivateNetworkNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/CommandRunner.hpp"

namespace corvagate::platform {

namespace {

std::optional<ino_t> namespaceInode(const char* path) {
    struct stat status {};
    if (::stat(path, &status) != 0) return std::nullopt;
    return status.st_ino;
}

std::optional<std::string> setUp() {
    const auto machine = namespaceInode("/proc/self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    const auto own = namespaceInode("/proc/thread-self/ns/net");
    // Equal inodes mean the same namespace. Going on then would change the machine's own
    // interfaces.
    if (!machine || !own || *machine == *own) return std::string("the thread did not move to a namespace of its own");
    const int descriptor = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::string("cannot open the namespace: ") + std::strerror(errno);
    // The pair must exist before it can be given addresses, and the loop stops at the first
    // failure.
    const std::vector<std::vector<std::string>> commands = {
        {"link", "set", "lo", "up"},
        {"link", "add", "cg0", "type", "veth", "peer", "name", "cg1"},
        {"addr", "add", std::string(PrivateNetworkAddresses::first) + "/24", "dev", "cg0"},
        {"addr", "add", std::string(PrivateNetworkAddresses::second) + "/24", "dev", "cg1"},
        {"link", "set", "cg0", "up"},
        {"link", "set", "cg1", "up"},
    };
    std::optional<std::string> failure;
    for (const auto& arguments : commands) {
        const CommandResult result = runCommand("/usr/sbin/ip", arguments, descriptor);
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
    // The join makes it valid to capture locals by reference and to read failure afterwards. An
    // exception must not leave body, since one escaping a thread function terminates the process.
    std::thread thread([&] {
        failure = setUp();
        if (!failure) body();
    });
    thread.join();
    return failure;
}

}  // namespace corvagate::platform
