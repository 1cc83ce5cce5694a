// The program itself, run as root in a private network namespace (PrivateNetworkNamespace.hpp:
// loopback is never queued, so the flow it decides crosses the namespace's veth) and a mount
// namespace of its own: its configuration lies in a private overlay of /etc, its lock in a private
// /run, and its shared container in the test's directory. Skipped where such namespaces cannot be
// made.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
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

#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"

extern char** environ;

namespace {

using corvagate::platform::PrivateNetworkAddresses;
using corvagate::platform::runInPrivateNetworkNamespace;
using corvagate::platform::TestSocket;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

    // Everything the child does before exec is a plain system call. It stays in the calling
    // thread's network namespace.
    void start() {
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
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
    // returns its exit status when it ended. The sanitized program on a machine busy with other
    // builds took more than 30 s to log its start.
    std::optional<int> waitForLog(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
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
    std::string skipped;
    const auto notRun = runInPrivateNetworkNamespace([&] {
        FilterProgram program(directory.path(), configuration);
        program.start();
        ASSERT_GT(program.pid(), 0);

        if (const auto ended = program.waitForLog("Applied flow-filter settings")) {
            if (*ended >= 90 && *ended <= 97) {
                skipped = "cannot make the private namespaces here (step " + std::to_string(*ended) + ")";
                return;
            }
            FAIL() << "the program did not start (" << *ended << "):\n" << program.log();
        }
        EXPECT_NE(program.log().find("Prompt-drop shadow mode is on"), std::string::npos);

        // A second instance in the same namespaces would fight over the queue; it refuses instead.
        {
            const std::string enter = "/proc/" + std::to_string(program.pid()) + "/ns/mnt";
            std::vector<std::string> arguments{"nsenter", "--mount=" + enter, CORVAGATE_FILTER_PROGRAM};
            int exitStatus = -1;
            const std::string second = outputOf(arguments, &exitStatus);
            EXPECT_NE(second.find("Another flow filter extension is already running"), std::string::npos) << second;
            EXPECT_EQ(exitStatus, 1);
        }

        const TestSocket listener(TestSocket::Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket client(TestSocket::Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(client.connectTo(PrivateNetworkAddresses::second, listener.port())) << std::strerror(errno);
        EXPECT_FALSE(program.waitForLog(std::string("Decision allow for ") + PrivateNetworkAddresses::second + ":" +
                                        std::to_string(listener.port()) +
                                        " with reason permissive_auto_allow_persisted_rule"))
            << program.log();

        EXPECT_EQ(program.terminate(), 0) << program.log();
        EXPECT_NE(program.log().find("Stopping flow filter extension. reason=user-initiated"), std::string::npos);
        for (const char* tool : {"iptables-save", "ip6tables-save"}) {
            const std::string rules = outputOf({tool});
            EXPECT_EQ(rules.find("CORVAGATE"), std::string::npos) << tool << ":\n" << rules;
        }
    });
    if (notRun) GTEST_SKIP() << *notRun;
    if (!skipped.empty()) GTEST_SKIP() << skipped;

    const auto document =
        home / "Library/Group Containers/group.com.tovrel.CorvaGate.shared/FlowFilterMonitorSnapshot.json";
    // The test process is known, so permissive mode learns a rule for it.
    EXPECT_NE(readText(document).find("permissive_auto_allow_persisted_rule"), std::string::npos);
}

}  // namespace
