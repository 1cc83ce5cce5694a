// The program itself, run as root in a network and mount namespace of the test's own: its
// configuration lies in a private overlay of /etc, its lock in a private /run, and its shared
// container in the test's directory. Skipped where such namespaces cannot be made.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` on a thread that has joined the network namespace behind `namespaceFd`.
void inNamespace(int namespaceFd, const std::function<void()>& body) {
    std::thread([&] {
        if (::setns(namespaceFd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns: " << std::strerror(errno);
            return;
        }
        body();
    }).join();
}

// The program's standard output and error, from a thread in the caller's network namespace, and
// its exit status.
std::string outputOf(std::vector<std::string> arguments, int* exitStatus = nullptr) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t count = 0;
    while (spawned == 0 && (count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (exitStatus != nullptr) *exitStatus = spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

class FilterProgram {
public:
    FilterProgram(const std::filesystem::path& directory, const std::string& configuration)
        : scratch_((directory / "scratch").string()),
          upper_(scratch_ + "/upper"),
          work_(scratch_ + "/work"),
          overlayOptions_("lowerdir=/etc,upperdir=" + upper_ + ",workdir=" + work_),
          configuration_(configuration),
          log_((directory / "filter.log").string()) {
        std::filesystem::create_directories(scratch_);
    }

    // Everything the child does before exec is a plain system call.
    void start() {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(90);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
        if (::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0700") != 0) ::_exit(92);
        ::mkdir(upper_.c_str(), 0755);
        ::mkdir(work_.c_str(), 0700);
        if (::mount("overlay", "/etc", "overlay", 0, overlayOptions_.c_str()) != 0) ::_exit(93);
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(94);
        ::mkdir("/etc/corvagate", 0755);
        const int configFd = ::open("/etc/corvagate/FilterConfiguration.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (configFd < 0 || ::write(configFd, configuration_.data(), configuration_.size()) < 0) ::_exit(95);
        ::close(configFd);
        const int socketFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (socketFd < 0 || ::ioctl(socketFd, SIOCGIFFLAGS, &request) != 0) ::_exit(96);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(socketFd, SIOCSIFFLAGS, &request) != 0) ::_exit(96);
        const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (logFd < 0) ::_exit(97);
        ::dup2(logFd, STDERR_FILENO);
        char* const argv[] = {const_cast<char*>(CORVAGATE_FILTER_PROGRAM), nullptr};
        ::execve(CORVAGATE_FILTER_PROGRAM, argv, environ);
        ::_exit(98);
    }

    pid_t pid() const { return pid_; }
    std::string log() const { return readText(log_); }

    // Waits (bounded, as a guard against a hang) until the log holds `text` or the program ended;
    // returns its exit status when it ended.
    std::optional<int> waitForLog(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return std::nullopt;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    int terminate() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~FilterProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    std::string scratch_, upper_, work_, overlayOptions_, configuration_, log_;
    pid_t pid_ = -1;
};

TEST(FlowFilterExtensionProgramTest, DecidesAFlowThenLeavesNoChainBehindOnSigterm) {
    if (::geteuid() != 0) GTEST_SKIP() << "the filter program needs root";
    corvagate::platform::TemporaryDirectory directory{"filter-program"};
    const auto home = directory.path() / "home";
    const std::string configuration =
        R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "permissive", )"
        R"("consoleUserHomeDirectoryPath": ")" +
        home.string() + R"("}})";
    FilterProgram program(directory.path(), configuration);
    program.start();
    ASSERT_GT(program.pid(), 0);

    if (const auto ended = program.waitForLog("Applied flow-filter settings")) {
        if (*ended >= 90 && *ended <= 97)
            GTEST_SKIP() << "cannot make the private namespaces here (step " << *ended << ")";
        FAIL() << "the program did not start (" << *ended << "):\n" << program.log();
    }
    EXPECT_NE(program.log().find("Prompt-drop shadow mode is on"), std::string::npos);

    const int namespaceFd =
        ::open(("/proc/" + std::to_string(program.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(namespaceFd, 0);

    // A second instance in the same namespaces would fight over the queue; it refuses instead.
    {
        const std::string enter = "/proc/" + std::to_string(program.pid()) + "/ns/mnt";
        std::vector<std::string> arguments{"nsenter", "--mount=" + enter,
                                           "--net=/proc/" + std::to_string(program.pid()) + "/ns/net",
                                           CORVAGATE_FILTER_PROGRAM};
        int exitStatus = -1;
        const std::string second = outputOf(arguments, &exitStatus);
        EXPECT_NE(second.find("Another flow filter extension is already running"), std::string::npos) << second;
        EXPECT_EQ(exitStatus, 1);
    }

    std::uint16_t port = 0;
    inNamespace(namespaceFd, [&] {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ::close(client);
        ::close(listener);
    });
    EXPECT_FALSE(program.waitForLog("Decision allow for 127.0.0.1:" + std::to_string(port) +
                                    " with reason permissive_auto_allow_persisted_rule"))
        << program.log();

    EXPECT_EQ(program.terminate(), 0) << program.log();
    EXPECT_NE(program.log().find("Stopping flow filter extension. reason=user-initiated"), std::string::npos);
    inNamespace(namespaceFd, [] {
        for (const char* tool : {"iptables-save", "ip6tables-save"}) {
            const std::string rules = outputOf({tool});
            EXPECT_EQ(rules.find("CORVAGATE"), std::string::npos) << tool << ":\n" << rules;
        }
    });
    ::close(namespaceFd);

    const auto document =
        home / "Library/Group Containers/group.com.tovrel.CorvaGate.shared/FlowFilterMonitorSnapshot.json";
    // The test process is known, so permissive mode learns a rule for it.
    EXPECT_NE(readText(document).find("permissive_auto_allow_persisted_rule"), std::string::npos);
}

}  // namespace
