#include "platform/process/EndpointSecurity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/WorkerThreads.hpp"
#include "platform/process/BudgetedReads.hpp"
#include "platform/process/KernelProcessEvents.hpp"
#include "platform/process/KernelProcessEventsRecords.h"
#include "platform/process/PathLookups.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "platform/process/tests/PipedChild.hpp"
#include "platform/process/tests/ServedFuseMount.hpp"
#include "platform/process/tests/StandInProcDirectory.hpp"
#include "testing/FakeEndpointSecurity.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/StillClock.hpp"
#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary);
    file << contents;
}

// A stat line in the kernel's form: the command holds ") (" and blanks, which only the last ")"
// can delimit; ppid 77, session 55, tty 34817 (/dev/pts/1), flags 4194560, start time 2^32 + 5.
const std::string statLine =
    "123 (we ird) (name) S 77 66 55 34817 66 4194560 0 0 0 0 1 2 0 0 20 0 1 0 4294967301 1000 10 "
    "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcProcess, ParsesStatStatusAndCommandLine) {
    const auto stat = parseProcStat(statLine);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, 123);
    EXPECT_EQ(stat->command, "we ird) (name");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parentPid, 77);
    EXPECT_EQ(stat->processGroup, 66);
    EXPECT_EQ(stat->session, 55);
    EXPECT_EQ(stat->ttyNumber, 34817u);
    EXPECT_EQ(stat->startTimeTicks, 4294967301u);
    EXPECT_FALSE(stat->isKernelThread());
    EXPECT_TRUE(parseProcStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0")->isKernelThread());
    for (const char* broken : {"", "123 S 1 2 3", "123 (x) S 1 2", "abc (x) S 1 2 3 0 1 0 0 0 0 0 0 0 0 0 0 0 1 0 5"})
        EXPECT_FALSE(parseProcStat(broken)) << broken;

    const auto ids = parseProcStatusIds("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t100\t10\t10\t10\nGroups:\t4\n");
    EXPECT_EQ(ids, (ProcProcessIds{1000, 0, 100, 10}));
    EXPECT_FALSE(parseProcStatusIds("Name:\tx\nUid:\t1000\t0\t0\t0\n"));

    EXPECT_EQ(parseProcCommandLine(std::string("sh\0-c\0\0echo", 12)),
              (std::vector<std::string>{"sh", "-c", "", "echo"}));
    EXPECT_TRUE(parseProcCommandLine("").empty());
}

TEST(ProcProcess, TerminalPathsByDeviceNumber) {
    const auto device = [](std::uint32_t major, std::uint32_t minor) {
        return (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
    };
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases{
        {0, std::nullopt},
        {device(136, 1), "/dev/pts/1"},
        {device(136, 300), "/dev/pts/300"},
        {device(137, 4), "/dev/pts/260"},
        {device(4, 2), "/dev/tty2"},
        {device(4, 65), "/dev/ttyS1"},
        {device(5, 0), "/dev/tty"},
        {device(5, 1), "/dev/console"},
        {device(204, 64), "/dev/char/204:64"},
    };
    for (const auto& [number, path] : cases) EXPECT_EQ(terminalPath(number), path) << number;
}

TEST(ProcessAuditToken, LaysOutEightLittleEndianWordsWithPidInWordFiveAndVersionInWordSeven) {
    ProcessAuditToken token;
    token.auditUserID = 1000;
    token.effectiveUserID = 0x01020304;
    token.effectiveGroupID = 3;
    token.realUserID = 4;
    token.realGroupID = 5;
    token.pid = 0x00012345;
    token.auditSessionID = 7;
    token.pidVersion = 0xa1b2c3d4;
    const auto bytes = token.bytes();
    EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8), testing::ElementsAre(4, 3, 2, 1));
    EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 24),
                testing::ElementsAre(0x45, 0x23, 0x01, 0x00));
    EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin() + 28, bytes.end()),
                testing::ElementsAre(0xd4, 0xc3, 0xb2, 0xa1));
    EXPECT_EQ(ProcessAuditToken::fromBytes(bytes), token);
    EXPECT_FALSE(ProcessAuditToken::fromBytes(std::span(bytes).first(31)));
}

TEST(ProcessAuditToken, ReadFromProcessDirectory) {
    const TemporaryDirectory proc("proc");
    fs::create_directory(proc.path() / "123");
    writeFile(proc.path() / "123" / "stat", statLine);
    writeFile(proc.path() / "123" / "status", "Uid:\t1000\t1001\t1000\t1000\nGid:\t100\t101\t100\t100\n");
    writeFile(proc.path() / "123" / "sessionid", "9\n");  // no loginuid: the kernel keeps none

    const auto token = readProcessAuditToken(123, proc.path());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->words(), (std::array<std::uint32_t, 8>{4294967295u, 1001, 101, 1000, 100, 123, 9, 5}));
    EXPECT_FALSE(readProcessAuditToken(124, proc.path()));

    // The running process: the same bytes on every read, and its own pid and ids.
    const auto self = readProcessAuditToken(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(self->effectiveUserID, ::geteuid());
    EXPECT_EQ(self->realGroupID, ::getgid());
    EXPECT_EQ(readProcessAuditToken(::getpid())->bytes(), self->bytes());
}

// A child started from a script: the executable is the interpreter, the script its argument. The
// child says it runs, then waits on its input until the test closes it.
TEST(ProcProcess, ReadsARunningChild) {
    const TemporaryDirectory directory("script");
    const fs::path script = directory.path() / "wait.sh";
    writeFile(script, "#!/bin/sh\necho ready\nread line\n");
    fs::permissions(script, fs::perms::owner_all);

    PipedChild child("./wait.sh", {"./wait.sh"}, directory.path());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.saidReady());  // the script runs: its exec is complete

    const auto process = ProcProcess::open(child.pid());
    ASSERT_TRUE(process);
    const auto stat = process->stat();
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parentPid, ::getpid());
    EXPECT_EQ(process->workingDirectory(), fs::canonical(directory.path()).string());
    EXPECT_NE(process->executablePath(), fs::canonical(script).string());
    const auto arguments = process->arguments();
    ASSERT_TRUE(arguments);
    EXPECT_EQ(arguments->at(1), "./wait.sh");

    child.end();
    // Reaped: the directory opened before now reads nothing, even if the pid is given again.
    EXPECT_FALSE(process->stat());
}

// The file name given to execve is a script's when the kernel handed it on to an interpreter as its
// first or second argument, and it is not the executable itself.
TEST(ProcProcess, TheScriptOfAnExecIsTheFileNameHandedOnToAnInterpreter) {
    const struct {
        const char* what;
        std::optional<std::string> fileName;
        std::vector<std::string> arguments;
        std::optional<std::string> workingDirectory;
        std::optional<std::string> script;
    } cases[] = {
        {"relative, first argument", "./run.sh", {"/bin/sh", "./run.sh", "a"}, "/work", "/work/run.sh"},
        {"absolute, second argument", "/t/../t/run.py", {"python3", "-u", "/t/../t/run.py"}, std::nullopt, "/t/run.py"},
        {"not handed on", "/bin/sh", {"/bin/sh", "-c", "read line"}, "/work", std::nullopt},
        {"the executable itself", "/usr/bin/tool", {"tool", "/usr/bin/tool"}, "/work", std::nullopt},
        {"relative, no working directory", "run.sh", {"/bin/sh", "run.sh"}, std::nullopt, std::nullopt},
        {"no file name", std::nullopt, {"/bin/sh", "run.sh"}, "/work", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scriptOfExecutedFile(c.fileName, c.arguments, "/usr/bin/tool", c.workingDirectory), c.script)
            << c.what;
}

// The code-directory hash's stand-in names a file's version by its change time: a user can set a
// file's modification time to any other file's, but not its change time.
TEST(ProcProcess, AnExecutablesStandInTakesItsChangeTimeNotTheModificationTimeAUserSets) {
    const TemporaryDirectory directory("stand-in");
    const fs::path file = directory.path() / "program";
    writeFile(file, "#!/bin/sh\n");
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct ::statx status {};
    ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_CTIME, &status), 0);

    const auto read = readExecutableFile(AT_FDCWD, file.c_str());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->inode, status.stx_ino);
    EXPECT_EQ(read->changeSeconds, status.stx_ctime.tv_sec);
    EXPECT_EQ(read->changeNanoseconds, status.stx_ctime.tv_nsec);
    const auto hash = codeDirectoryHashStandIn(*read);
    std::uint64_t time = 0;
    for (std::size_t byte = 0; byte < 8; ++byte) time |= std::uint64_t{hash[12 + byte]} << (8 * byte);
    EXPECT_EQ(time, static_cast<std::uint64_t>(status.stx_ctime.tv_sec) * 1'000'000'000 + status.stx_ctime.tv_nsec);
}

TEST(FakeEndpointSecurity, DeliversOnlyToALiveClientAndRecordsCalls) {
    FakeEndpointSecurity fake;
    std::vector<std::uint64_t> seen;
    auto outcome =
        fake.newClient([&seen](const EndpointSecurityMessage& message) { seen.push_back(message.sequenceNumber); });
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    ASSERT_TRUE(outcome.client);
    EndpointSecurityMessage message;
    message.sequenceNumber = 7;
    EXPECT_TRUE(fake.deliver(message));
    EXPECT_EQ(outcome.client->subscribe({EndpointSecurityEventType::fork}), EndpointSecurityReturn::success);
    EXPECT_EQ(outcome.client->deleteClient(), EndpointSecurityReturn::success);
    EXPECT_FALSE(fake.deliver(message));
    EXPECT_EQ(seen, std::vector<std::uint64_t>{7});
    EXPECT_EQ(fake.subscribeCalls(),
              (std::vector<std::vector<EndpointSecurityEventType>>{{EndpointSecurityEventType::fork}}));
    EXPECT_EQ(fake.deleteClientCallCount(), 1u);

    fake.setNewClientResult(EndpointSecurityNewClientResult::success, false);
    EXPECT_FALSE(fake.newClient([](const EndpointSecurityMessage&) {}).client);
    EXPECT_FALSE(fake.hasLiveClient());
}

TEST(LinuxEndpointSecurity, WithoutRootCreationIsNotPrivileged) {
    const auto attempt = [] { return LinuxEndpointSecurity().newClient([](const EndpointSecurityMessage&) {}).result; };
    if (::geteuid() != 0) {
        EXPECT_EQ(attempt(), EndpointSecurityNewClientResult::notPrivileged);
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(static_cast<int>(attempt()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(EndpointSecurityNewClientResult::notPrivileged));
}

// Collects messages from the client's thread.
class MessageLog {
public:
    void add(const EndpointSecurityMessage& message) {
        std::lock_guard guard(mutex_);
        messages_.push_back(message);
        changed_.notify_all();
    }
    // Waits (bounded, for the kernel's events) until the predicate holds on the messages.
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, generousWait, [&] { return predicate(messages_); });
    }
    std::vector<EndpointSecurityMessage> messages() {
        std::lock_guard guard(mutex_);
        return messages_;
    }
    // A client's handler that adds what it is given here.
    EndpointSecurityHandler handler() {
        return [this](const EndpointSecurityMessage& message) { add(message); };
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EndpointSecurityMessage> messages_;
};

// What the observer subscribes to.
const std::vector<EndpointSecurityEventType> processEvents{
    EndpointSecurityEventType::fork, EndpointSecurityEventType::exec, EndpointSecurityEventType::exit};

const EndpointSecurityProcess* subjectOf(const EndpointSecurityMessage& message) {
    if (const auto* fork = std::get_if<EndpointSecurityForkEvent>(&message.event)) return &fork->child;
    if (const auto* exec = std::get_if<EndpointSecurityExecEvent>(&message.event)) return &exec->target;
    if (std::holds_alternative<EndpointSecurityExitEvent>(message.event)) return &message.process;
    return nullptr;
}

std::uint32_t pidOf(const EndpointSecurityProcess& process) {
    return ProcessAuditToken::fromBytes(process.auditToken)->pid;
}

// Why the kernel program cannot run here: not root, or a kernel without what it needs (BTF, and
// Linux 5.19's ring buffer records). Nothing where it can: there it must load, on every kernel
// users run, and a test that needs it fails where it does not.
std::optional<std::string> kernelProgramUnavailable() {
    if (::geteuid() != 0) return "the kernel program needs root";
    utsname name{};
    const std::string release = ::uname(&name) == 0 ? name.release : "unknown";
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "Linux " + release + " has no BTF";
    int major = 0, minor = 0;
    if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) == 2 && (major < 5 || (major == 5 && minor < 19)))
        return "Linux " + release + " is older than 5.19";
    std::string failure;
    if (KernelProcessEvents::load(failure)) return std::nullopt;
    ADD_FAILURE() << "the kernel program does not load on Linux " << release << ": " << failure;
    return "it did not load";
}

// Why the file `path` lies where the kernel program leaves its attributes to /proc: a file system
// whose stat reports other numbers than the inode holds (overlayfs, btrfs, a network file system),
// such as a test machine's root made of layers. Nothing on ext2/3/4, XFS and tmpfs.
std::optional<std::string> attributesLeftToProc(const fs::path& path) {
    struct ::statfs fileSystem {};
    if (::statfs(path.c_str(), &fileSystem) != 0) return path.string() + " cannot be looked at";
    if (cg_stat_reports_inode(static_cast<__u64>(fileSystem.f_type))) return std::nullopt;
    return path.string() + " lies on a file system whose stat the kernel's record cannot stand for";
}

// From the kernel program and from the connector; with a delivery thread and with delivery on the
// receiving thread.
class LinuxEndpointSecurityDelivery : public testing::TestWithParam<std::tuple<bool, bool>> {};

INSTANTIATE_TEST_SUITE_P(Delivery, LinuxEndpointSecurityDelivery, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& mode) {
                             return std::string(std::get<0>(mode.param) ? "KernelProgram" : "Connector") +
                                    (std::get<1>(mode.param) ? "OnReceivingThread" : "OnDeliveryThread");
                         });

TEST_P(LinuxEndpointSecurityDelivery, ReportsForkExecAndExitOfAChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process-event connector needs root";
    const auto [kernelProgram, onReceivingThread] = GetParam();
    if (kernelProgram) {
        if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    }
    MessageLog log;
    LinuxEndpointSecurity::Options options;
    options.deliverOnReceivingThread = onReceivingThread;
    if (!kernelProgram) options.loadKernelProcessEvents = nullptr;
    LinuxEndpointSecurity endpointSecurity(options);
    auto outcome = endpointSecurity.newClient(log.handler());
    if (outcome.result == EndpointSecurityNewClientResult::internal) GTEST_SKIP() << "no process-event connector";
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    auto& client = *outcome.client;
    ASSERT_EQ(client.subscribe(processEvents), EndpointSecurityReturn::success);

    // The child waits on its input until the test has seen its exec, so the exec's record is read
    // while the process still runs.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    pid_t child = 0;
    char arg0[] = "/bin/sh";
    char arg1[] = "-c";
    char arg2[] = "read line; exit 3";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    const auto childPid = static_cast<std::uint32_t>(child);
    const auto ofChild = [childPid](const EndpointSecurityMessage& message, EndpointSecurityEventType type) {
        const auto* subject = subjectOf(message);
        return message.eventType == type && subject != nullptr && pidOf(*subject) == childPid;
    };
    const auto sawEvent = [&](EndpointSecurityEventType type) {
        return log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
            return std::any_of(messages.begin(), messages.end(),
                               [&](const auto& message) { return ofChild(message, type); });
        });
    };
    const bool sawExec = sawEvent(EndpointSecurityEventType::exec);
    ::close(input[1]);
    const bool sawExit = sawEvent(EndpointSecurityEventType::exit);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(sawExec);
    ASSERT_TRUE(sawExit);
    EXPECT_EQ(client.unsubscribeAll(), EndpointSecurityReturn::success);
    EXPECT_EQ(client.deleteClient(), EndpointSecurityReturn::success);

    const auto messages = log.messages();
    const auto find = [&](EndpointSecurityEventType type) {
        return std::find_if(messages.begin(), messages.end(),
                            [&](const auto& message) { return ofChild(message, type); });
    };
    const auto fork = find(EndpointSecurityEventType::fork);
    const auto exec = find(EndpointSecurityEventType::exec);
    const auto exit = find(EndpointSecurityEventType::exit);
    ASSERT_NE(fork, messages.end());
    ASSERT_NE(exec, messages.end());
    EXPECT_LT(fork - messages.begin(), exec - messages.begin());
    EXPECT_LT(exec - messages.begin(), exit - messages.begin());

    // The child is linked to this process by this process's own token, and keeps one token from
    // fork to exit.
    const auto ownToken = readProcessAuditToken(::getpid());
    ASSERT_TRUE(ownToken);
    const auto& child0 = std::get<EndpointSecurityForkEvent>(fork->event).child;
    const auto& target = std::get<EndpointSecurityExecEvent>(exec->event).target;
    EXPECT_EQ(child0.parentAuditToken, ownToken->bytes());
    // Until its exec the child runs this process's image.
    ASSERT_TRUE(child0.executable);
    EXPECT_EQ(child0.executable->path.data, readSymbolicLink(AT_FDCWD, "/proc/self/exe"));
    EXPECT_EQ(child0.cdHash, fork->process.cdHash);
    EXPECT_EQ(target.auditToken, child0.auditToken);
    EXPECT_EQ(exit->process.auditToken, child0.auditToken);
    EXPECT_EQ(std::get<EndpointSecurityExitEvent>(exit->event).status, 3 << 8);

    // The exec's record: the new image, its arguments and working directory, no script.
    const auto& execEvent = std::get<EndpointSecurityExecEvent>(exec->event);
    ASSERT_TRUE(target.executable);
    EXPECT_EQ(target.executable->path.data, fs::canonical("/bin/sh").string());
    EXPECT_EQ(execEvent.arguments,
              (std::vector<EndpointSecurityStringToken>{
                  {std::string("/bin/sh")}, {std::string("-c")}, {std::string("read line; exit 3")}}));
    ASSERT_TRUE(execEvent.cwd);
    EXPECT_EQ(execEvent.cwd->path.data, fs::current_path().string());
    EXPECT_FALSE(execEvent.script);
    EXPECT_NE(target.cdHash, EndpointSecurityCodeDirectoryHash{});
    EXPECT_EQ(exec->version, 4u);
    EXPECT_GT(exec->globalSequenceNumber, fork->globalSequenceNumber);
    EXPECT_FALSE(target.signingID.data);
}

// A program run from a file system that asks its server again for every entry whose time is up
// (FUSE, NFS, 9p) keeps its path in the observer's records, which read it from /proc where the
// kernel's record has none: here the fork of a shell on a FUSE mount whose entries expire at once,
// started before the observer saw its exec.
TEST_P(LinuxEndpointSecurityDelivery, AForkOfAProgramOnAFileSystemThatRevalidatesItsEntriesHasItsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting FUSE and the process-event connector need root";
    const auto [kernelProgram, onReceivingThread] = GetParam();
    if (kernelProgram) {
        if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    }
    const TemporaryDirectory directory("revalidated-fork");
    const OwnMountNamespace ownNamespace;
    if (ownNamespace.failure()) GTEST_SKIP() << "no mount namespace of the test's own: " << *ownNamespace.failure();
    const fs::path top = fs::canonical(directory.path());
    fs::create_directory(top / "mount");
    const ServedFuseMount fuse(top / "mount", "program", ServedFuseMount::contentsOf("/bin/sh"));
    if (fuse.failure()) GTEST_SKIP() << *fuse.failure();
    const std::string program = fuse.file().string();
    OnDemandWorkerThreads readers;  // made by threads of this namespace, as the walks are
    BudgetedReads reads({.readers = &readers, .subordinateUserIDs = top / "subuid"});
    StillClock still;  // the walk is waited for until it ends
    const PathLookups lookups({.reads = &reads, .clock = &still});

    // The shell reads a line, then forks a subshell that waits for the next one.
    PipedChild shell(program, {"program", "-c", "read first; (read second); exit 0"});
    ASSERT_TRUE(shell.started());

    MessageLog log;
    LinuxEndpointSecurity::Options options;
    options.deliverOnReceivingThread = onReceivingThread;
    if (!kernelProgram) options.loadKernelProcessEvents = nullptr;
    options.pathLookups = &lookups;
    LinuxEndpointSecurity endpointSecurity(options);
    auto outcome = endpointSecurity.newClient(log.handler());
    if (outcome.result == EndpointSecurityNewClientResult::internal) GTEST_SKIP() << "no process-event connector";
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    auto& client = *outcome.client;
    ASSERT_EQ(client.subscribe(processEvents), EndpointSecurityReturn::success);

    EXPECT_TRUE(shell.write("first\n"));
    const auto shellPid = static_cast<std::uint32_t>(shell.pid());
    const auto isShellsFork = [shellPid](const EndpointSecurityMessage& message) {
        return message.eventType == EndpointSecurityEventType::fork && pidOf(message.process) == shellPid;
    };
    const bool sawFork = log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
        return std::any_of(messages.begin(), messages.end(), isShellsFork);
    });
    EXPECT_TRUE(shell.write("second\n"));
    shell.end();
    EXPECT_EQ(client.deleteClient(), EndpointSecurityReturn::success);
    ASSERT_TRUE(sawFork);

    const auto messages = log.messages();
    const auto fork = std::find_if(messages.begin(), messages.end(), isShellsFork);
    ASSERT_TRUE(fork->process.executable);
    EXPECT_EQ(fork->process.executable->path.data, program);
    const auto& child = std::get<EndpointSecurityForkEvent>(fork->event).child;
    ASSERT_TRUE(child.executable);
    EXPECT_EQ(child.executable->path.data, program);
}

// A process gone from /proc before it could be read (here: a /proc that shows nothing) still
// gives its fork, exec and exit, with the pids the kernel names and one token throughout, and the
// misses are logged.
TEST(LinuxEndpointSecurity, ProcessesGoneFromProcStillGiveEveryEventWithTheirPids) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process-event connector needs root";
    TemporaryDirectory emptyProc("empty-proc");
    MessageLog log;
    std::mutex diagnosticsMutex;
    std::vector<std::string> diagnostics;
    LinuxEndpointSecurity::Options options;
    options.loadKernelProcessEvents = nullptr;
    options.procRoot = emptyProc.path();
    options.diagnostics = [&](LogLevel, std::string_view line) {
        std::lock_guard guard(diagnosticsMutex);
        diagnostics.emplace_back(line);
    };
    LinuxEndpointSecurity endpointSecurity(options);
    auto outcome = endpointSecurity.newClient(log.handler());
    if (outcome.result == EndpointSecurityNewClientResult::internal) GTEST_SKIP() << "no process-event connector";
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(outcome.client->subscribe(processEvents), EndpointSecurityReturn::success);

    pid_t child = 0;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto childPid = static_cast<std::uint32_t>(child);
    const auto ofChild = [childPid](const EndpointSecurityMessage& message) {
        const auto* subject = subjectOf(message);
        return subject != nullptr && pidOf(*subject) == childPid;
    };
    ASSERT_TRUE(log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
        return std::count_if(messages.begin(), messages.end(), ofChild) == 3;
    }));
    EXPECT_EQ(outcome.client->deleteClient(), EndpointSecurityReturn::success);

    std::vector<EndpointSecurityMessage> ofTheChild;
    for (const auto& message : log.messages())
        if (ofChild(message)) ofTheChild.push_back(message);
    ASSERT_EQ(ofTheChild.size(), 3u);
    EXPECT_EQ(ofTheChild[0].eventType, EndpointSecurityEventType::fork);
    EXPECT_EQ(ofTheChild[1].eventType, EndpointSecurityEventType::exec);
    EXPECT_EQ(ofTheChild[2].eventType, EndpointSecurityEventType::exit);
    const auto& forked = std::get<EndpointSecurityForkEvent>(ofTheChild[0].event).child;
    const auto& target = std::get<EndpointSecurityExecEvent>(ofTheChild[1].event).target;
    EXPECT_EQ(target.auditToken, forked.auditToken);
    EXPECT_EQ(ofTheChild[2].process.auditToken, forked.auditToken);
    EXPECT_FALSE(target.executable);
    EXPECT_NE(forked.startTime.seconds, 0);
    EXPECT_EQ(std::get<EndpointSecurityExitEvent>(ofTheChild[2].event).status, 0);

    std::lock_guard guard(diagnosticsMutex);
    EXPECT_THAT(diagnostics, testing::Contains(testing::HasSubstr(
                                 "process events came after their process had left /proc; they carry only the pids")));
}

// From the kernel program, who a process is and what it exec'd with need no /proc (here: a /proc
// that shows nothing): a process gone before it could be read keeps its whole token, its parent's,
// its arguments, and (walked by the program) its image and working directory.
TEST(LinuxEndpointSecurity, FromTheKernelProgramAProcessGoneFromProcKeepsItsIdentityAndArguments) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    if (const auto why = attributesLeftToProc("/bin/true")) GTEST_SKIP() << *why;
    TemporaryDirectory emptyProc("empty-proc");
    MessageLog log;
    LinuxEndpointSecurity::Options options;
    options.procRoot = emptyProc.path();
    options.diagnostics = [](LogLevel, std::string_view) {};
    auto outcome = LinuxEndpointSecurity(options).newClient(log.handler());
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(outcome.client->subscribe(processEvents), EndpointSecurityReturn::success);

    pid_t child = 0;
    char arg0[] = "/bin/true";
    char arg1[] = "--x";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto childPid = static_cast<std::uint32_t>(child);
    const auto ofChild = [childPid](const EndpointSecurityMessage& message) {
        const auto* subject = subjectOf(message);
        return subject != nullptr && pidOf(*subject) == childPid;
    };
    ASSERT_TRUE(log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
        return std::count_if(messages.begin(), messages.end(), ofChild) == 3;
    }));
    EXPECT_EQ(outcome.client->deleteClient(), EndpointSecurityReturn::success);

    std::vector<EndpointSecurityMessage> ofTheChild;
    for (const auto& message : log.messages())
        if (ofChild(message)) ofTheChild.push_back(message);
    ASSERT_EQ(ofTheChild.size(), 3u);
    const auto& forked = std::get<EndpointSecurityForkEvent>(ofTheChild[0].event).child;
    const auto& exec = std::get<EndpointSecurityExecEvent>(ofTheChild[1].event);
    // The same token from fork to exit, made as /proc would make it, and linked to this process's
    // token as the real /proc shows it.
    const auto ownToken = readProcessAuditToken(::getpid());
    ASSERT_TRUE(ownToken);
    const auto token = ProcessAuditToken::fromBytes(forked.auditToken);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->pid, childPid);
    EXPECT_EQ(token->effectiveUserID, ::geteuid());
    EXPECT_EQ(token->realGroupID, ::getgid());
    EXPECT_EQ(token->auditSessionID, ownToken->auditSessionID);
    EXPECT_NE(token->pidVersion, 0u);
    EXPECT_EQ(exec.target.auditToken, forked.auditToken);
    EXPECT_EQ(ofTheChild[2].process.auditToken, forked.auditToken);
    EXPECT_EQ(forked.parentAuditToken, ownToken->bytes());
    EXPECT_EQ(exec.arguments,
              (std::vector<EndpointSecurityStringToken>{{std::string("/bin/true")}, {std::string("--x")}}));
    ASSERT_TRUE(exec.target.executable);
    EXPECT_EQ(exec.target.executable->path.data, fs::canonical("/bin/true").string());
    EXPECT_NE(exec.target.cdHash, EndpointSecurityCodeDirectoryHash{});
    ASSERT_TRUE(exec.cwd);
    EXPECT_EQ(exec.cwd->path.data, fs::current_path().string());
    EXPECT_NE(forked.startTime.seconds, 0);
}

// A child that waits on its input, so that its exec is read while it runs, until finish().
class WaitingChild {
public:
    WaitingChild(const char* path, std::vector<std::string> arguments, const fs::path& directory) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        input_ = input[1];
    }
    ~WaitingChild() { finish(); }

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    void finish() {
        if (input_ >= 0) ::close(std::exchange(input_, -1));
        int status = 0;
        if (pid_ > 0 && !std::exchange(reaped_, true)) ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    bool reaped_ = false;
};

// The last exec record of `pid` that ran `fileName`, read from `events` as a reader that takes
// every record; none within 30 s.
std::optional<KernelProcessRecord> execRecordOf(KernelProcessEvents& events, std::uint32_t pid,
                                                const std::string& fileName) {
    std::optional<KernelProcessRecord> exec;
    const auto giveUp = std::chrono::steady_clock::now() + generousWait;
    while (!exec && std::chrono::steady_clock::now() < giveUp) {
        pollfd descriptor{events.descriptor(), POLLIN, 0};
        events.announceWait(KernelProcessEvents::ReaderWait::untilWoken);
        ::poll(&descriptor, 1, 1000);
        events.announceWait(KernelProcessEvents::ReaderWait::none);
        events.consume([&](std::span<const std::uint8_t> bytes) {
            const auto record = decodeKernelProcessRecord(bytes);
            if (record && record->kind == KernelProcessRecord::Kind::exec && record->process.tgid == pid &&
                record->fileName == fileName)
                exec = record;
        });
    }
    return exec;
}

// An exec's executable as the kernel program reads it from the inode: the numbers stat gives for
// /proc/<pid>/exe, on the root file system and on tmpfs, with the change time, not the
// modification time a user can set (the copy on tmpfs has one of long ago).
TEST(KernelProcessEvents, AnExecsExecutableIsWhatStatReportsForIt) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    if (const auto why = attributesLeftToProc("/bin/sh")) GTEST_SKIP() << *why;
    std::string failure;
    const auto events = KernelProcessEvents::load(failure);
    ASSERT_TRUE(events) << failure;
    std::vector<fs::path> executables{"/bin/sh"};
    const fs::path onTmpfs = fs::path("/dev/shm") / ("corvagate-exec-" + std::to_string(::getpid()));
    if (fs::is_directory("/dev/shm")) {
        fs::copy_file("/bin/sh", onTmpfs, fs::copy_options::overwrite_existing);
        fs::permissions(onTmpfs, fs::perms::owner_all);
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, onTmpfs.c_str(), times, 0), 0);
        executables.push_back(onTmpfs);
    }
    for (const auto& executable : executables) {
        WaitingChild child(executable.c_str(), {executable.string(), "-c", "read line"}, fs::current_path());
        ASSERT_NE(child.pid(), 0u);
        const auto exec = execRecordOf(*events, child.pid(), executable.string());
        ASSERT_TRUE(exec) << executable;
        struct ::statx status {};
        const auto exe = "/proc/" + std::to_string(child.pid()) + "/exe";
        ASSERT_EQ(::statx(AT_FDCWD, exe.c_str(), 0, STATX_INO | STATX_CTIME, &status), 0);
        child.finish();
        ASSERT_TRUE(exec->executable) << executable;
        EXPECT_EQ(exec->executable->deviceMajor, status.stx_dev_major) << executable;
        EXPECT_EQ(exec->executable->deviceMinor, status.stx_dev_minor) << executable;
        EXPECT_EQ(exec->executable->inode, status.stx_ino) << executable;
        EXPECT_EQ(exec->executable->changeSeconds, status.stx_ctime.tv_sec) << executable;
        EXPECT_EQ(exec->executable->changeNanoseconds, status.stx_ctime.tv_nsec) << executable;
    }
    if (executables.size() > 1) fs::remove(onTmpfs);
}

// An exec's executable path and working directory as the kernel program walks them are what
// readlink of /proc/<pid>/exe and cwd gives, or are left to /proc where they could differ.
TEST(KernelProcessEvents, WalkedPathsAreWhatReadlinkGivesOrAreLeftToProc) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    const TemporaryDirectory directory("walked-paths");
    const OwnMountNamespace ownNamespace;
    if (ownNamespace.failure()) GTEST_SKIP() << "no mount namespace of the test's own: " << *ownNamespace.failure();
    const fs::path top = fs::canonical(directory.path());
    fs::create_directories(top / "real" / "sub");
    fs::create_directory(top / "bound");
    fs::copy_file("/bin/sh", top / "real" / "shell");
    fs::copy_file("/bin/sh", top / "gone");
    fs::create_symlink(top / "real" / "shell", top / "link");
    ASSERT_EQ(::mount((top / "real").c_str(), (top / "bound").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Opened for the child to exec by descriptor once its file is deleted.
    const int gone = ::open((top / "gone").c_str(), O_RDONLY);
    ASSERT_GE(gone, 0);
    fs::remove(top / "gone");
    const std::string goneByDescriptor = "/proc/self/fd/" + std::to_string(gone);
    std::string failure;
    const auto events = KernelProcessEvents::load(failure);  // after entering: its namespace is walked
    ASSERT_TRUE(events) << failure;

    const struct {
        const char* name;
        std::string path;  // as execve is given it
        std::vector<std::string> arguments;
        fs::path workingDirectory;
        std::string execedFile;  // the exec to look at
        bool executableWalked;
        bool directoryWalked;
    } cases[] = {
        {"a symlinked executable",
         (top / "link").string(),
         {"link", "-c", "read line"},
         top,
         (top / "link").string(),
         true,
         true},
        {"an executable in a bind-mounted directory, working under the bind mount",
         (top / "bound" / "shell").string(),
         {"shell", "-c", "read line"},
         top / "bound" / "sub",
         (top / "bound" / "shell").string(),
         true,
         true},
        {"a deleted executable", goneByDescriptor, {"gone", "-c", "read line"}, top, goneByDescriptor, false, true},
        {"a process in another mount namespace",
         "/usr/bin/unshare",
         {"unshare", "-m", "/bin/sh", "-c", "read line"},
         top,
         "/bin/sh",
         false,
         false},
    };
    for (const auto& testCase : cases) {
        WaitingChild child(testCase.path.c_str(), testCase.arguments, testCase.workingDirectory);
        ASSERT_NE(child.pid(), 0u) << testCase.name;
        const auto exec = execRecordOf(*events, child.pid(), testCase.execedFile);
        const auto procDirectory = "/proc/" + std::to_string(child.pid());
        const auto executable = readSymbolicLink(AT_FDCWD, (procDirectory + "/exe").c_str());
        const auto workingDirectory = readSymbolicLink(AT_FDCWD, (procDirectory + "/cwd").c_str());
        child.finish();
        ASSERT_TRUE(exec) << testCase.name;
        ASSERT_TRUE(executable && workingDirectory) << testCase.name;
        if (testCase.executableWalked) {
            EXPECT_EQ(exec->executablePath, executable) << testCase.name;
        } else {
            EXPECT_FALSE(exec->executablePath) << testCase.name << ": " << *executable;
        }
        if (testCase.directoryWalked) {
            EXPECT_EQ(exec->workingDirectory, workingDirectory) << testCase.name;
        } else {
            EXPECT_FALSE(exec->workingDirectory) << testCase.name << ": " << *workingDirectory;
        }
    }
    ::close(gone);
    ::umount2((top / "bound").c_str(), MNT_DETACH);
}

// The receiving thread's wait, with the clock in the test's hands: a wait given the kernel records'
// deadline ends by itself only when the test lets the deadline pass (or when a descriptor is
// ready); every other wait is the real poll.
class ManualDeadline {
public:
    ManualDeadline() : passed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ManualDeadline() { ::close(passed_); }

    int wait(pollfd* descriptors, nfds_t count, int timeoutMilliseconds) {
        if (timeoutMilliseconds != LinuxEndpointSecurity::kernelRecordDeadline.count())
            return ::poll(descriptors, count, timeoutMilliseconds);
        {
            std::lock_guard guard(mutex_);
            ++deadlineWaits_;
        }
        changed_.notify_all();
        std::vector<pollfd> all(descriptors, descriptors + count);
        all.push_back({passed_, POLLIN, 0});
        int ready = 0;
        do {
            ready = ::poll(all.data(), all.size(), -1);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return ready;
        for (nfds_t index = 0; index < count; ++index) descriptors[index].revents = all[index].revents;
        if (all.back().revents != 0) {
            std::uint64_t passes = 0;
            [[maybe_unused]] const auto read = ::read(passed_, &passes, sizeof passes);
            --ready;
        }
        return ready;
    }
    // The next (or the current) wait with the deadline ends as if the deadline had passed.
    void pass() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(passed_, &one, sizeof one);
    }
    bool waitForDeadlineWait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, generousWait, [this] { return deadlineWaits_ > 0; });
    }

private:
    int passed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t deadlineWaits_ = 0;
};

// Having taken records (at least the child's fork, which wakes a reader that took nothing before),
// the receiving thread waits with the kernel records' deadline; the child's exec (told whole by
// the kernel program) and exit, which do not wake it, come when the deadline passes. (Other
// processes' records on the machine may bring them sooner: that they alone do not wake the reader
// is shown by the wake-up table of KernelProcessEvents.)
TEST(LinuxEndpointSecurity, FromTheKernelProgramRecordsThatWakeNoReaderComeAtItsDeadline) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    ManualDeadline deadline;
    MessageLog log;
    LinuxEndpointSecurity::Options options;
    options.diagnostics = [](LogLevel, std::string_view) {};
    options.poll = [&deadline](pollfd* descriptors, nfds_t count, int timeout) {
        return deadline.wait(descriptors, count, timeout);
    };
    auto outcome = LinuxEndpointSecurity(options).newClient(log.handler());
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(outcome.client->subscribe(processEvents), EndpointSecurityReturn::success);

    WaitingChild child("/bin/sh", {"/bin/sh", "-c", "read line"}, fs::current_path());
    ASSERT_NE(child.pid(), 0u);
    const auto seen = [&](EndpointSecurityEventType type) {
        return log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const EndpointSecurityMessage& message) {
                const auto* subject = subjectOf(message);
                return message.eventType == type && subject != nullptr && pidOf(*subject) == child.pid();
            });
        });
    };
    EXPECT_TRUE(deadline.waitForDeadlineWait());
    child.finish();
    deadline.pass();
    EXPECT_TRUE(seen(EndpointSecurityEventType::exec));
    EXPECT_TRUE(seen(EndpointSecurityEventType::exit));
    EXPECT_EQ(outcome.client->deleteClient(), EndpointSecurityReturn::success);
}

// The events of one process, without what differs between two readers of the same events: when
// each read them and how each numbered them.
std::vector<EndpointSecurityMessage> eventsOf(MessageLog& log, std::uint32_t pid) {
    std::vector<EndpointSecurityMessage> events;
    for (auto message : log.messages()) {
        const auto* subject = subjectOf(message);
        if (subject == nullptr || pidOf(*subject) != pid) continue;
        message.time = {};
        message.sequenceNumber = 0;
        message.globalSequenceNumber = 0;
        events.push_back(std::move(message));
    }
    return events;
}

// Children seen at once from the kernel program and from the connector, which a kernel program that
// fails to load leaves in its place: the same events with the same fields.
TEST(LinuxEndpointSecurity, KernelProgramAndConnectorGiveTheSameEventsAndFields) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    std::mutex diagnosticsMutex;
    std::vector<std::string> kernelDiagnostics;
    std::vector<std::string> connectorDiagnostics;
    const auto keepIn = [&diagnosticsMutex](std::vector<std::string>& lines) {
        return [&diagnosticsMutex, &lines](LogLevel, std::string_view line) {
            std::lock_guard guard(diagnosticsMutex);
            lines.emplace_back(line);
        };
    };
    LinuxEndpointSecurity::Options kernelOptions;
    kernelOptions.diagnostics = keepIn(kernelDiagnostics);
    LinuxEndpointSecurity::Options connectorOptions;
    connectorOptions.diagnostics = keepIn(connectorDiagnostics);
    connectorOptions.loadKernelProcessEvents = [](std::string& failure) {
        failure = "injected failure";
        return std::unique_ptr<KernelProcessEvents>();
    };
    MessageLog fromKernel;
    MessageLog fromConnector;
    auto kernel = LinuxEndpointSecurity(kernelOptions).newClient(fromKernel.handler());
    auto connector = LinuxEndpointSecurity(connectorOptions).newClient(fromConnector.handler());
    if (connector.result == EndpointSecurityNewClientResult::internal) GTEST_SKIP() << "no process-event connector";
    ASSERT_EQ(kernel.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(connector.result, EndpointSecurityNewClientResult::success);
    for (auto* client : {kernel.client.get(), connector.client.get()})
        ASSERT_EQ(client->subscribe(processEvents), EndpointSecurityReturn::success);

    // A shell with arguments, and a script started by a relative name from its own directory.
    const TemporaryDirectory directory("script");
    if (const auto why = attributesLeftToProc(directory.path())) GTEST_SKIP() << *why;
    writeFile(directory.path() / "wait.sh", "#!/bin/sh\nread line\nexit 3\n");
    fs::permissions(directory.path() / "wait.sh", fs::perms::owner_all);
    std::vector<std::unique_ptr<WaitingChild>> children;
    children.push_back(std::make_unique<WaitingChild>(
        "/bin/sh", std::vector<std::string>{"/bin/sh", "-c", "read line; exit 3", "", "x y"}, fs::current_path()));
    children.push_back(
        std::make_unique<WaitingChild>("./wait.sh", std::vector<std::string>{"./wait.sh", "a"}, directory.path()));
    // Threads that end together with their process: still one exit.
    children.push_back(std::make_unique<WaitingChild>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", "-c",
                                 "import os, sys, threading\n"
                                 "for _ in range(8): threading.Thread(target=sys.stdin.read, daemon=True).start()\n"
                                 "sys.stdin.readline()\nos._exit(3)\n"},
        fs::current_path()));
    const auto seen = [](MessageLog& log, std::uint32_t pid, EndpointSecurityEventType type) {
        return log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const EndpointSecurityMessage& message) {
                const auto* subject = subjectOf(message);
                return message.eventType == type && subject != nullptr && pidOf(*subject) == pid;
            });
        });
    };
    for (auto& child : children) {
        ASSERT_NE(child->pid(), 0u);
        EXPECT_TRUE(seen(fromKernel, child->pid(), EndpointSecurityEventType::exec));
        EXPECT_TRUE(seen(fromConnector, child->pid(), EndpointSecurityEventType::exec));
        child->finish();
        EXPECT_TRUE(seen(fromKernel, child->pid(), EndpointSecurityEventType::exit));
        EXPECT_TRUE(seen(fromConnector, child->pid(), EndpointSecurityEventType::exit));
    }
    EXPECT_EQ(kernel.client->deleteClient(), EndpointSecurityReturn::success);
    EXPECT_EQ(connector.client->deleteClient(), EndpointSecurityReturn::success);

    // But for the script: only the kernel program's record of the exec names it.
    std::optional<EndpointSecurityFile> script;
    for (const auto& child : children) {
        auto events = eventsOf(fromKernel, child->pid());
        ASSERT_EQ(events.size(), 3u) << child->pid();
        EXPECT_EQ(events[0].eventType, EndpointSecurityEventType::fork);
        EXPECT_EQ(events[1].eventType, EndpointSecurityEventType::exec);
        EXPECT_EQ(events[2].eventType, EndpointSecurityEventType::exit);
        EXPECT_EQ(std::get<EndpointSecurityExitEvent>(events[2].event).status, 3 << 8);
        auto& kernelScript = std::get<EndpointSecurityExecEvent>(events[1].event).script;
        if (child == children[1]) script = std::exchange(kernelScript, std::nullopt);
        EXPECT_EQ(events, eventsOf(fromConnector, child->pid())) << child->pid();
    }
    ASSERT_TRUE(script);
    EXPECT_EQ(script->path.data, (fs::canonical(directory.path()) / "wait.sh").string());

    std::lock_guard guard(diagnosticsMutex);
    EXPECT_THAT(kernelDiagnostics,
                testing::Contains("Process events come from the kernel's fork, exec and exit tracepoints."));
    // Once, among the other processes' misses of a busy machine.
    EXPECT_THAT(connectorDiagnostics,
                testing::Contains("Process events come from the process-event connector, with /proc read for each: "
                                  "the kernel program is not available (injected failure).")
                    .Times(1));
}

// A script whose "#!" line runs its interpreter through env ("#!/usr/bin/env sh") is named on both
// of its process's images: env, which the kernel started for it, and the interpreter env then runs
// for it in the same process. Only the kernel's record of that first exec names it: env run by hand
// with an interpreter and a script-looking argument names none, nor does what it runs.
TEST(LinuxEndpointSecurity, AScriptStartedThroughEnvIsNamedOnTheInterpreterEnvRuns) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    const TemporaryDirectory directory("env-script");
    if (const auto why = attributesLeftToProc(directory.path())) GTEST_SKIP() << *why;
    writeFile(directory.path() / "wait.sh", "#!/usr/bin/env sh\nread line\nexit 3\n");
    fs::permissions(directory.path() / "wait.sh", fs::perms::owner_all);
    const std::string script = (fs::canonical(directory.path()) / "wait.sh").string();
    MessageLog log;
    auto client = LinuxEndpointSecurity().newClient(log.handler());
    ASSERT_EQ(client.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(client.client->subscribe(processEvents), EndpointSecurityReturn::success);

    const struct {
        const char* name;
        const char* path;
        std::vector<std::string> arguments;
        std::optional<std::string> script;
    } cases[] = {
        {"the script run by its name", "./wait.sh", {"./wait.sh"}, script},
        {"env run with a script-looking argument", "/usr/bin/env", {"env", "sh", "./wait.sh"}, std::nullopt},
    };
    for (const auto& c : cases) {
        WaitingChild child(c.path, c.arguments, directory.path());
        ASSERT_NE(child.pid(), 0u) << c.name;
        // The interpreter waits for its line: both execs are seen before it ends.
        const auto execs = [&](const std::vector<EndpointSecurityMessage>& messages) {
            return std::count_if(messages.begin(), messages.end(), [&](const EndpointSecurityMessage& message) {
                const auto* subject = subjectOf(message);
                return message.eventType == EndpointSecurityEventType::exec && pidOf(*subject) == child.pid();
            });
        };
        EXPECT_TRUE(log.waitFor([&](const auto& messages) { return execs(messages) == 2; })) << c.name;
        child.finish();
        std::vector<std::optional<std::string>> images, scripts;
        for (const auto& event : eventsOf(log, child.pid())) {
            const auto* exec = std::get_if<EndpointSecurityExecEvent>(&event.event);
            if (exec == nullptr) continue;
            images.push_back(exec->target.executable ? exec->target.executable->path.data : std::nullopt);
            scripts.push_back(exec->script ? exec->script->path.data : std::nullopt);
        }
        ASSERT_EQ(images.size(), 2u) << c.name;
        EXPECT_EQ(images[0], "/usr/bin/env") << c.name;
        EXPECT_EQ(fs::path(images[1].value_or("")).filename(), fs::canonical("/bin/sh").filename()) << c.name;
        EXPECT_EQ(scripts, std::vector<std::optional<std::string>>(2, c.script)) << c.name;
    }
    EXPECT_EQ(client.client->deleteClient(), EndpointSecurityReturn::success);
}

// An exec whose file name is longer than the kernel program's record holds (4,095 bytes, the
// longest execve takes) has no script, whatever its memory says: the reader completes it from /proc
// (here a /proc of the test's own, where the process's memory is a FIFO nobody writes) without
// reading the memory, so the exec comes through and nothing waits.
TEST(LinuxEndpointSecurity, FromTheKernelProgramAnExecTooLongForItsRecordHasNoScriptAndItsMemoryIsNotRead) {
    if (const auto why = kernelProgramUnavailable()) GTEST_SKIP() << *why;
    std::string longName = "/";
    while (longName.size() + std::string_view("bin/true").size() < 4095) longName += "./";
    longName += "bin/true";
    ASSERT_EQ(longName.size(), 4095u);
    MessageLog log;
    // The shell runs the long name once the test has set up its /proc.
    WaitingChild child("/bin/sh", {"/bin/sh", "-c", "read line; exec \"$0\" a", longName}, fs::current_path());
    ASSERT_NE(child.pid(), 0u);
    const StandInProcDirectory proc(static_cast<pid_t>(child.pid()), {longName, "a"});
    LinuxEndpointSecurity::Options options;
    options.procRoot = proc.root();
    options.diagnostics = [](LogLevel, std::string_view) {};
    auto outcome = LinuxEndpointSecurity(options).newClient(log.handler());
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(outcome.client->subscribe(processEvents), EndpointSecurityReturn::success);

    child.finish();
    const auto isTheExec = [&](const EndpointSecurityMessage& message) {
        const auto* event = std::get_if<EndpointSecurityExecEvent>(&message.event);
        return event != nullptr && pidOf(event->target) == child.pid() && !event->arguments.empty() &&
               event->arguments[0].data == longName;
    };
    std::atomic<bool> seen{false};
    std::thread waiter([&] {
        log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
            return std::any_of(messages.begin(), messages.end(), isTheExec);
        });
        seen = true;
    });
    const bool memoryOpened = proc.memoryOpenedUntil([&] { return seen.load(); });
    waiter.join();
    EXPECT_EQ(outcome.client->deleteClient(), EndpointSecurityReturn::success);
    EXPECT_FALSE(memoryOpened);
    const auto messages = log.messages();
    const auto exec = std::find_if(messages.begin(), messages.end(), isTheExec);
    ASSERT_NE(exec, messages.end());
    const auto& event = std::get<EndpointSecurityExecEvent>(exec->event);
    EXPECT_EQ(event.arguments.size(), 2u);
    EXPECT_FALSE(event.script);
}

// With the reads of arguments left to the handler, an exec whose arguments must come from /proc
// (from the connector, here a /proc of the test's own whose argument area never answers, as that of
// a process that keeps its memory map locked) comes through at once, without them, and carries what
// reads them.
TEST(LinuxEndpointSecurity, ArgumentsLeftToTheHandlerAreNotReadOnTheReceivingThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process-event connector needs root";
    MessageLog log;
    WaitingChild child("/bin/sh", {"/bin/sh", "-c", "read line; exec /bin/true a"}, fs::current_path());
    ASSERT_NE(child.pid(), 0u);
    const StandInProcDirectory proc(static_cast<pid_t>(child.pid()), {}, true);
    LinuxEndpointSecurity::Options options;
    options.procRoot = proc.root();
    options.loadKernelProcessEvents = nullptr;
    options.leavesArgumentReadsToHandler = true;
    options.diagnostics = [](LogLevel, std::string_view) {};
    auto outcome = LinuxEndpointSecurity(options).newClient(log.handler());
    if (outcome.result == EndpointSecurityNewClientResult::internal) GTEST_SKIP() << "no process-event connector";
    ASSERT_EQ(outcome.result, EndpointSecurityNewClientResult::success);
    ASSERT_EQ(outcome.client->subscribe(processEvents), EndpointSecurityReturn::success);

    child.finish();
    const auto isTheExec = [&](const EndpointSecurityMessage& message) {
        const auto* event = std::get_if<EndpointSecurityExecEvent>(&message.event);
        return event != nullptr && pidOf(event->target) == child.pid();
    };
    const bool seen = log.waitFor([&](const std::vector<EndpointSecurityMessage>& messages) {
        return std::any_of(messages.begin(), messages.end(), isTheExec);
    });
    proc.releaseArguments();  // so that a reader that did wait on them ends
    EXPECT_EQ(outcome.client->deleteClient(), EndpointSecurityReturn::success);
    ASSERT_TRUE(seen);
    const auto messages = log.messages();
    const auto& event =
        std::get<EndpointSecurityExecEvent>(std::find_if(messages.begin(), messages.end(), isTheExec)->event);
    EXPECT_TRUE(event.arguments.empty());
    EXPECT_TRUE(event.unreadArguments);
}

}  // namespace
}  // namespace corvagate::platform
