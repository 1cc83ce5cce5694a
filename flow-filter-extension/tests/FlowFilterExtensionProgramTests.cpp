// The program itself, run as root in a private network namespace (PrivateNetworkNamespace.hpp:
// loopback is never queued, so the flow it decides crosses the namespace's veth) and a mount
// namespace of its own: its configuration lies in a private overlay of /etc, its lock in a private
// /run, and its shared container in the test's directory. Skipped where such namespaces cannot be
// made.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "testing/PrivateMountProgram.hpp"
#include "testing/ProgramUnderTest.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"

extern char** environ;

namespace {

using corvagate::platform::builtProgram;
using corvagate::platform::PrivateMountProgram;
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
        PrivateMountProgram program(builtProgram(CORVAGATE_FILTER_PROGRAM), directory.path(),
                                    {{"corvagate/FilterConfiguration.json", configuration}});
        program.start();
        ASSERT_GT(program.pid(), 0);

        if (const auto ended = program.waitForLog("Applied flow-filter settings")) {
            if (PrivateMountProgram::couldNotMakeNamespace(*ended)) {
                skipped = "cannot make the private namespaces here (step " + std::to_string(*ended) + ")";
                return;
            }
            FAIL() << "the program did not start (" << *ended << "):\n" << program.log();
        }
        EXPECT_NE(program.log().find("Prompt-drop shadow mode is on"), std::string::npos);

        // A second instance in the same namespaces would fight over the queue; it refuses instead.
        {
            const std::string enter = "/proc/" + std::to_string(program.pid()) + "/ns/mnt";
            std::vector<std::string> arguments{"nsenter", "--mount=" + enter, program.program()};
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
