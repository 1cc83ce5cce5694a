// The program itself, run as root in a private network namespace (PrivateNetworkNamespace.hpp:
// loopback is never queued, so the flow it decides crosses the namespace's veth) and a mount
// namespace of its own: its configuration lies in a private overlay of /etc, its lock in a private
// /run, and its shared container in the test's directory. Skipped where such namespaces cannot be
// made.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core-models/RuleSubject.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "testing/CommandedChild.hpp"
#include "testing/PrivateMountProgram.hpp"
#include "testing/ProgramUnderTest.hpp"
#include "testing/RuleBuilder.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"

extern char** environ;

namespace {

using corvagate::platform::builtProgram;
using corvagate::platform::CommandedChild;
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

// A process of another user (a user id of this test's own) that connects a UDP socket to `target`
// while the filter runs, in a process group of its own, and hands it to a child that execs sleep
// ('r' once it runs sleep); told, it sends on the socket and closes it at once ('s' once sent).
CommandedChild handingOnSender(uid_t user, const sockaddr_in& target) {
    return CommandedChild(
        [user, target](int commands, int answers) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                return 10;
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);  // inherited by the child
            int execd[2];
            if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
                ::pipe2(execd, O_CLOEXEC) != 0)
                return 11;
            if (::fork() == 0) {
                ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
                ::_exit(12);
            }
            ::close(execd[1]);
            char byte = 0;
            // The child's end of `execd` closes with its exec.
            if (::read(execd[0], &byte, 1) != 0 || ::write(answers, "r", 1) != 1) return 13;
            if (::read(commands, &byte, 1) != 1) return 14;
            const bool sent = ::send(socket, "hi", 2, 0) == 2;
            ::close(socket);
            (void)!::write(answers, sent ? "s" : "n", 1);
            while (true) ::pause();
        },
        true);
}

// Across a restart of the filter (killed, as a crash or `kill -9` leaves it, chains and all, and
// started again), another user's process that connected a UDP socket before, and whose only other
// holder is a child that execs sleep (which a rule allows, and which never sends), sends and closes
// its socket: the flow is never decided as sleep. Its record names its sender; and a flow without
// one would have no process.
TEST(FlowFilterExtensionProgramTest, AFlowSentAcrossARestartIsNeverTheProgramItsSocketWasHandedTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "the filter program needs root";
    corvagate::platform::TemporaryDirectory directory{"filter-restart"};
    const auto home = directory.path() / "home";
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    corvagate::RuleSnapshotEnvelope rules;
    rules.generatedAt = std::chrono::system_clock::now();
    rules.rules.push_back(corvagate::RuleBuilder(corvagate::Text("sleep"))
                              .subject({corvagate::RuleSubject::exactExecutable(corvagate::Text(sleep))}));
    const auto encodedRules = corvagate::CorvaGateFilterVendorConfiguration::encodedRuleSnapshot(rules);
    ASSERT_TRUE(encodedRules);
    using Vendor = corvagate::CorvaGateFilterVendorConfiguration;
    corvagate::Json vendor;
    vendor[std::string(Vendor::unknownTrafficModeKey)] = "blocking";
    vendor[std::string(Vendor::consoleUserHomeDirectoryPathKey)] = home.string();
    vendor[std::string(Vendor::ruleTransportKey)] = std::string(Vendor::ruleTransportVersion);
    vendor[std::string(Vendor::ruleSnapshotJSONKey)] = *encodedRules;
    corvagate::Json configuration;
    configuration["enabled"] = true;
    configuration["vendorConfiguration"] = vendor;
    const std::vector<std::pair<std::string, std::string>> etcFiles{
        {"corvagate/FilterConfiguration.json", configuration.dump()}};
    const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 100000) * 4;  // of this test alone

    std::string skipped;
    const auto notRun = runInPrivateNetworkNamespace([&] {
        const auto started = [&](PrivateMountProgram& program) {
            program.start();
            const auto ended = program.waitForLog("Applied flow-filter settings");
            if (ended && PrivateMountProgram::couldNotMakeNamespace(*ended))
                skipped = "cannot make the private namespaces here (step " + std::to_string(*ended) + ")";
            return !ended;
        };
        PrivateMountProgram before(builtProgram(CORVAGATE_FILTER_PROGRAM), directory.path() / "before", etcFiles);
        ASSERT_TRUE(started(before) || !skipped.empty()) << before.log();
        if (!skipped.empty()) return;

        const TestSocket receiver(TestSocket::Role::udp, PrivateNetworkAddresses::second);
        CommandedChild sender =
            handingOnSender(user, TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port()));
        ASSERT_EQ(sender.answer(), 'r');
        EXPECT_EQ(before.kill(), 128 + SIGKILL);

        PrivateMountProgram after(builtProgram(CORVAGATE_FILTER_PROGRAM), directory.path() / "after", etcFiles);
        ASSERT_TRUE(started(after)) << after.log();
        ASSERT_EQ(sender.ask("s"), 's');
        const std::string flow = std::string(" for ") + PrivateNetworkAddresses::second + ":" +
                                 std::to_string(receiver.port()) + " with reason ";
        ASSERT_EQ(after.waitForLog(flow), std::nullopt) << after.log();
        const std::string log = after.log();
        EXPECT_NE(log.find("Finding the process of each outbound flow from the kernel."), std::string::npos) << log;
        EXPECT_EQ(log.find("Decision allow" + flow), std::string::npos) << log;
        EXPECT_NE(log.find("Decision drop" + flow + "default_blocking_drop"), std::string::npos) << log;
        EXPECT_EQ(after.terminate(), 0) << after.log();
    });
    if (notRun) GTEST_SKIP() << *notRun;
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
