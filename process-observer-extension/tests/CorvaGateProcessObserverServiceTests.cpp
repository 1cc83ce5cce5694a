/*
 * Drives the observer service with fakes: messages are built as an event source would deliver
 * them, handed to a fake client, and the results read back from the log, the snapshot files or
 * currentSnapshot(). In the fixture's tests time moves only when the manual clock or executor is
 * moved, so write intervals, grace periods and read deadlines are met exactly. The service is
 * built on the first service() call, so limits and readers must be set before it. Tests of
 * argument reads use real threads and wait for them, and the last test listens to the kernel's
 * process events.
 */
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/JsonPrettyPieces.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "process-tagging/ObservedProcessNode.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeEndpointSecurity.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/ScriptedUuidSource.hpp"
#include "testing/TemporaryDirectory.hpp"

// POSIX leaves it to the program to declare this; the last test passes it to posix_spawn().
extern char** environ;

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using platform::EndpointSecurityEventType;
using platform::EndpointSecurityExecEvent;
using platform::EndpointSecurityExitEvent;
using platform::EndpointSecurityFile;
using platform::EndpointSecurityForkEvent;
using platform::EndpointSecurityMessage;
using platform::EndpointSecurityNewClientResult;
using platform::EndpointSecurityProcess;
using platform::EndpointSecurityStringToken;
using platform::LogLevel;
using platform::LogRecord;

// 100 s after startSeconds, so that a launch time taken from the message differs from one taken
// from the process record.
constexpr std::int64_t messageSeconds = 1767225700;  // 2026-01-01T00:01:40Z
constexpr std::int64_t startSeconds = 1767225600;

// The same made-up token in two forms: raw bytes for the messages built here, and below it the
// AuditToken that nodes carry. Both are made from the pid alone, so that messages about one pid
// are about one process.
platform::EndpointSecurityAuditToken tokenOf(std::uint32_t pid) { return madeUpToken(pid).bytes(); }

AuditToken auditToken(std::uint32_t pid) { return madeUpAuditToken(pid); }

EndpointSecurityFile file(std::string path) {
    return EndpointSecurityFile{EndpointSecurityStringToken{std::move(path)}};
}

// A record with every field filled, so that each test shows which of them its version may use.
EndpointSecurityProcess processRecord(std::uint32_t pid, std::uint32_t parentPid, std::string path) {
    EndpointSecurityProcess process;
    process.auditToken = tokenOf(pid);
    process.parentAuditToken = tokenOf(parentPid);
    // The responsible process gets a pid of its own, so that a mix-up with the parent shows:
    // parent 7 gives 1007.
    process.responsibleAuditToken = tokenOf(parentPid + 1000);
    process.executable = file(std::move(path));
    // Default-made, while teamID holds an empty string; ProcessRecordBecomesATaggedNode expects
    // empty text from both.
    process.signingID = EndpointSecurityStringToken{};
    process.teamID = EndpointSecurityStringToken{std::string()};
    // Gives 0, 13, 26 and so on up to 19 * 13 = 247. The first two need a leading zero in hex,
    // which a careless conversion would lose.
    for (std::size_t i = 0; i < process.cdHash.size(); ++i) process.cdHash[i] = static_cast<std::uint8_t>(i * 13);
    process.tty = file("/dev/pts/4");
    // Seconds and microseconds, so 250000 is a quarter of a second. The message's time below
    // counts nanoseconds, where 500'000'000 is half a second.
    process.startTime = {startSeconds, 250000};
    return process;
}

// Leaves `event` as it is by default: the builders below add the payload, and a test can send a
// message without one.
EndpointSecurityMessage message(std::uint32_t version, EndpointSecurityEventType type,
                                EndpointSecurityProcess process) {
    EndpointSecurityMessage message;
    message.version = version;
    message.time = {messageSeconds, 500'000'000};
    message.sequenceNumber = 17;
    message.globalSequenceNumber = 99;
    message.eventType = type;
    message.process = std::move(process);
    return message;
}

// The message's own process is the parent, itself a child of pid 1, and the new process is in the
// payload. Both carry `path`, since a forked child runs its parent's image until it execs.
EndpointSecurityMessage forkMessage(std::uint32_t version, std::uint32_t pid, std::uint32_t parentPid,
                                    std::string path = "/bin/zsh") {
    auto result = message(version, EndpointSecurityEventType::fork, processRecord(parentPid, 1, path));
    result.event = EndpointSecurityForkEvent{processRecord(pid, parentPid, path)};
    return result;
}

// The target goes in twice, as the message's process and as the payload's target. It is copied
// into message() first and moved into the payload afterwards, so the two steps must stay in this
// order.
EndpointSecurityMessage execMessage(std::uint32_t version, EndpointSecurityProcess target,
                                    std::vector<EndpointSecurityStringToken> arguments = {},
                                    std::optional<EndpointSecurityFile> cwd = file("/work/project"),
                                    std::optional<EndpointSecurityFile> script = file("/work/project/gradlew")) {
    auto result = message(version, EndpointSecurityEventType::exec, target);
    result.event =
        EndpointSecurityExecEvent{std::move(target), std::move(arguments), std::move(script), std::move(cwd)};
    return result;
}

EndpointSecurityMessage exitMessage(std::uint32_t version, EndpointSecurityProcess process, std::int32_t status) {
    auto result = message(version, EndpointSecurityEventType::exit, std::move(process));
    result.event = EndpointSecurityExitEvent{status};
    return result;
}

// A record of `pid` run by `user` (real and effective), else as processRecord makes it.
EndpointSecurityProcess processOfUser(std::uint32_t pid, std::uint32_t user, std::string path) {
    // The user is carried in the token, so the token has to be replaced. A parent token for such a
    // process must be copied from the parent's record, because tokenOf() knows nothing of the
    // user.
    auto process = processRecord(pid, 1, std::move(path));
    auto token = madeUpToken(pid);
    token.realUserID = user;
    token.effectiveUserID = user;
    process.auditToken = token.bytes();
    return process;
}

// An exec of `user`'s whose arguments its source left to read from `area`, an area of `areaBytes`.
EndpointSecurityMessage execLeftToRead(std::uint32_t pid,
                                       std::shared_ptr<const platform::EndpointSecurityArgumentArea> area,
                                       std::uint64_t areaBytes = 600, std::uint32_t user = 1000) {
    auto result = execMessage(4, processOfUser(pid, user, "/bin/sh"));
    auto& exec = std::get<EndpointSecurityExecEvent>(result.event);
    // The message itself carries no arguments. `areaBytes` is the total that a cut node reports,
    // as in "0 of 600 bytes".
    exec.unreadArguments = std::move(area);
    exec.argumentAreaBytes = areaBytes;
    return result;
}

// An argument area whose read gives `commandLine`, or, held, does not return until the test lets it
// go, as the area of a process that keeps its memory map locked. It notes the threads that read it.
class StandInArgumentArea final : public platform::EndpointSecurityArgumentArea {
public:
    explicit StandInArgumentArea(std::optional<std::string> commandLine = std::nullopt)
        : commandLine_(std::move(commandLine)) {}

    // Notes its thread and wakes readersOnceThere() before it waits, so that a test can tell when
    // a held read is under way. The size cap is ignored.
    std::optional<std::string> read(std::size_t) const override {
        std::unique_lock lock(mutex_);
        readers_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        if (!commandLine_) {
            // The bound only keeps a failing test from hanging: the test lets it go long before.
            changed_.wait_for(lock, platform::generousWait, [this] { return released_; });
            return std::nullopt;
        }
        return commandLine_;
    }

    // The threads that have begun to read it, once `count` have (at most 30 s).
    std::vector<std::thread::id> readersOnceThere(std::size_t count) const {
        std::unique_lock lock(mutex_);
        // With a count of 0 it returns at once with whoever has come so far, which lets a test
        // look for a read that should not have begun. On a timeout the list is shorter than
        // `count`, so callers check its size.
        changed_.wait_for(lock, platform::generousWait, [&] { return readers_.size() >= count; });
        return readers_;
    }

    // The flag stays set: reads held now return, and so does a later one, without a command line.
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::optional<std::string> commandLine_;
    // Mutable, because read() is const and yet records its thread.
    mutable std::mutex mutex_;
    // Signals both the arrival of a reader and the release; the predicates of the waits tell the
    // two apart.
    mutable std::condition_variable changed_;
    mutable std::vector<std::thread::id> readers_;
    bool released_ = false;
};

// Readers on threads of their own, which the test can wait for.
class StandInReaders final : public platform::WorkerThreads {
public:
    // Joins each thread, so a test has to release its held areas first, or the join lasts until
    // their bounded wait runs out.
    ~StandInReaders() override {
        for (auto& thread : threads_) thread.join();
    }

    void run(platform::Task job) override {
        // Guards threads_ while the new thread is added. The job runs before its thread takes the
        // mutex, so several reads can be under way together.
        std::lock_guard guard(mutex_);
        threads_.emplace_back([this, job = std::move(job)] {
            job();
            std::lock_guard ended(mutex_);
            // Counted once the job has returned, its `ended` callback included, so that a test
            // which has waited for the count can go on to settle().
            ++ended_;
            changed_.notify_all();
        });
    }

    // Whether `count` jobs have ended, waiting for them (at most 30 s).
    bool ended(std::size_t count) {
        // True as soon as at least `count` jobs have ended in total, not `count` more since the
        // last call.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, platform::generousWait, [&] { return ended_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
    std::size_t ended_ = 0;
};

// The cast allows for a Timestamp coarser than nanoseconds and drops what it cannot hold.
Timestamp at(std::int64_t seconds, std::chrono::nanoseconds fraction = {}) {
    return Timestamp{std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds{seconds} + fraction)};
}

// Gives each test a home directory of its own, fakes for what the service talks to, and helpers
// that hand events over and read the results back. The service is neither built nor started until
// the test asks for it.
class ProcessObserverTest : public testing::Test {
protected:
    ProcessObserverTest()
        : fileSystem_(home_.path()),
          processInformation_({}, {}, 4242, home_.path().string()),
          executor_(clock_),
          sink_(std::make_shared<platform::CapturingLogSink>()) {
        // Makes the parent alone, so that the service has to make the last component itself, the
        // one directory that openOwnDirectory() would create.
        fs::create_directories(rootDirectory().parent_path());  // as /run is
    }

    // Builds the service on first use from the fixture's fields as they stand at that moment. A
    // later change to exitedProcessLimit_ or argumentReads_ reaches only a service built after
    // service_ has been reset. The caller still has to call start().
    CorvaGateProcessObserverService& service() {
        if (!service_) {
            CorvaGateProcessObserverService::Environment environment;
            environment.processInformation = &processInformation_;
            environment.containerFileManager = {&fileSystem_, &processInformation_, &groupContainer_, &consoleUser_};
            environment.clock = &clock_;
            environment.uuidSource = &uuids_;
            environment.workQueue = &executor_;
            environment.logSink = sink_;
            environment.rootSnapshotDirectory = rootDirectory();
            environment.exitedProcessLimit = exitedProcessLimit_;
            environment.argumentReads = argumentReads_;
            // There is no such file unless a test writes one.
            environment.subordinateUserIDs = home_.path() / "subuid";
            service_ = std::make_unique<CorvaGateProcessObserverService>(endpointSecurity_, environment);
        }
        return *service_;
    }

    // Hands the message over as the client's delivery thread does, then lets the work queue run
    // until the observer has written it, which takes at most one write interval.
    bool deliver(const EndpointSecurityMessage& message) {
        const bool delivered = endpointSecurity_.deliver(message);
        settle();
        return delivered;
    }

    // Runs what the work queue has due within one write interval, moving the clock to it.
    void settle() {
        // What is ready now goes first, as it may schedule the very write that the loop below
        // waits for.
        executor_.runReady();
        // Fixed before the loop, which moves the clock: an end worked out anew on each turn would
        // move along with it.
        const auto until = clock_.monotonicNow() + writeInterval;
        while (const auto due = executor_.nextDueTime()) {
            if (*due > until) break;
            // Steps to the exact moment the work was due. The clock is left at the last such
            // moment, not at `until`.
            executor_.advance(*due - clock_.monotonicNow());
        }
    }

    static constexpr platform::Duration writeInterval = CorvaGateProcessObserverService::snapshotWriteInterval;

    fs::path rootDirectory() const { return home_.path() / "run" / "corvagate"; }

    fs::path snapshotPath() const {
        return home_.path() / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared" /
               "ProcessGraphSnapshot.json";
    }

    // Reads the container copy back through the store class, so that what a test compares has been
    // encoded and decoded.
    ProcessGraphSnapshotEnvelope document() {
        return ProcessGraphSnapshotStore(
                   DirectoryLocation{home_.path(),
                                     {"Library", "Group Containers", "group.com.tovrel.CorvaGate.shared"}},
                   std::string(ProcessGraphSnapshotStore::defaultFilename), fileSystem_)
            .load();
    }

    // The raw bytes of the container copy, for comparing files byte by byte. A file that cannot be
    // opened gives an empty string.
    std::string fileText() const {
        std::ifstream stream(snapshotPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }

    // The text is not JSON, so that a document written over it cannot be mistaken for it.
    void writePreviousFile() {
        fs::create_directories(snapshotPath().parent_path());
        std::ofstream(snapshotPath()) << "previous";
    }

    std::vector<std::string> messages(std::optional<LogLevel> level = std::nullopt) const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) {
            // Checked before the level is looked at, so that a record of any level with the wrong
            // subsystem or category fails the test.
            EXPECT_EQ(record.subsystem, "com.tovrel.CorvaGate");
            EXPECT_EQ(record.category, "processObserver");
            if (!level || record.level == *level) result.push_back(record.message);
        }
        return result;
    }

    // Declared first, since fileSystem_ and processInformation_ are built from its path.
    platform::TemporaryDirectory home_{"observer-home"};
    platform::FakeFileSystem fileSystem_;
    platform::FakeProcessInformation processInformation_;
    platform::FakeGroupContainer groupContainer_;
    platform::FakeConsoleUser consoleUser_;
    platform::ManualClock clock_;
    platform::ManualExecutor executor_;
    platform::ScriptedUuidSource uuids_;
    std::shared_ptr<platform::CapturingLogSink> sink_;
    platform::FakeEndpointSecurity endpointSecurity_;
    std::size_t exitedProcessLimit_ = 256;
    ExecArgumentReads::Options argumentReads_{};
    // Declared last, so that it is destroyed first, while the fakes it points to are still there.
    std::unique_ptr<CorvaGateProcessObserverService> service_;
};

TEST_F(ProcessObserverTest, StartSubscribesAndReplacesThePreviousSnapshotWithAnEmptyGraph) {
    processInformation_.setVariable("CORVAGATE_STUB_EXTENSIONS", "1");
    writePreviousFile();
    service().start();

    EXPECT_EQ(
        endpointSecurity_.subscribeCalls(),
        (std::vector<std::vector<EndpointSecurityEventType>>{
            {EndpointSecurityEventType::fork, EndpointSecurityEventType::exec, EndpointSecurityEventType::exit}}));
    // The log in full and in order: stub mode adds a line of explanation but does not keep the
    // service from subscribing.
    EXPECT_THAT(messages(), testing::ElementsAre(
                                "Starting process observer. stubExtensions=true verboseLogging=false snapshotPath=" +
                                    snapshotPath().string(),
                                "Stub extension mode is enabled, but the process observer will still attempt Endpoint "
                                "Security bootstrap so entitlement and TCC failures are visible in diagnostics.",
                                "Process observer subscribed to fork, exec, and exit notifications."));
    // There was no settle() before this, so the empty graph is on disk by the time start()
    // returns.
    EXPECT_EQ(document(), (ProcessGraphSnapshotEnvelope{clock_.now(), {}, {}}));
}

// Each case runs a fresh service against a planted file. The unchanged file shows that a failed
// start leaves the previous snapshot alone, and a refused delivery shows that no client is left
// behind.
TEST_F(ProcessObserverTest, FailedStartLogsTheReasonWritesNothingAndKeepsNoClient) {
    struct Case {
        EndpointSecurityNewClientResult result;
        bool returnsClient;
        platform::EndpointSecurityReturn subscribeResult;
        std::string error;
    };
    // The first three cases fail in the result itself; 9 is there to show that a result without a
    // text of its own is reported by its number. The fourth reports success without a handle, and
    // the fifth gets a client but cannot subscribe.
    const std::vector<Case> cases{
        {EndpointSecurityNewClientResult::notEntitled, true, platform::EndpointSecurityReturn::success,
         "Unable to create Endpoint Security client: missing Endpoint Security entitlement"},
        {EndpointSecurityNewClientResult::notPrivileged, true, platform::EndpointSecurityReturn::success,
         "Unable to create Endpoint Security client: process is not running as root"},
        {static_cast<EndpointSecurityNewClientResult>(9), true, platform::EndpointSecurityReturn::success,
         "Unable to create Endpoint Security client: unknown error 9"},
        {EndpointSecurityNewClientResult::success, false, platform::EndpointSecurityReturn::success,
         "Endpoint Security reported success without returning a client handle."},
        {EndpointSecurityNewClientResult::success, true, platform::EndpointSecurityReturn::error,
         "Unable to subscribe to Endpoint Security lifecycle events."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.error);
        // Reset before the log is cleared, so that nothing logged while the last case's service is
        // torn down counts in this one.
        service_.reset();
        sink_->clear();
        writePreviousFile();
        endpointSecurity_.setNewClientResult(testCase.result, testCase.returnsClient);
        endpointSecurity_.setSubscribeResult(testCase.subscribeResult);

        service().start();
        EXPECT_EQ(messages(LogLevel::error), std::vector<std::string>{testCase.error});
        EXPECT_EQ(messages().size(), 2u);  // the start line and the error
        EXPECT_EQ(fileText(), "previous");
        EXPECT_FALSE(endpointSecurity_.hasLiveClient());  // a client that failed to subscribe is deleted
        // With no live client there is nobody to take the message, so the delivery reports false.
        EXPECT_FALSE(endpointSecurity_.deliver(forkMessage(4, 10, 1)));
    }
}

TEST_F(ProcessObserverTest, MessageVersionDecidesWhichFieldsAreRead) {
    struct Case {
        std::uint32_t version;
        bool hasSequence, hasGlobalSequence, hasTtyAndScript, hasCwd, hasParentTokens, launchFromStartTime;
    };
    // Each row keeps what the row above it has. Version 2 adds the sequence number, terminal and
    // script, version 3 the working directory and start time, and version 4 the global sequence
    // number and the parent and responsible tokens.
    const std::vector<Case> cases{
        {1, false, false, false, false, false, false},
        {2, true, false, true, false, false, false},
        {3, true, false, true, true, false, true},
        {4, true, true, true, true, true, true},
    };
    auto& observer = service();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.version);
        // Called directly on a service that was not started, since only the translation of a
        // message into an observation is under test.
        const auto event = observer.makeObservation(execMessage(testCase.version, processRecord(42, 7, "/bin/zsh")));
        ASSERT_TRUE(event);
        const auto& identity = event->process.identity;
        EXPECT_EQ(event->kind, ProcessObservationKind::exec);
        EXPECT_EQ(event->messageVersion, testCase.version);
        EXPECT_EQ(event->observedAt, at(messageSeconds, std::chrono::milliseconds(500)));
        EXPECT_EQ(event->sequenceNumber, testCase.hasSequence ? std::optional<std::uint64_t>(17) : std::nullopt);
        EXPECT_EQ(event->globalSequenceNumber,
                  testCase.hasGlobalSequence ? std::optional<std::uint64_t>(99) : std::nullopt);
        EXPECT_EQ(identity.tty, testCase.hasTtyAndScript ? std::optional<Text>("/dev/pts/4") : std::nullopt);
        EXPECT_EQ(identity.scriptPath,
                  testCase.hasTtyAndScript ? std::optional<Text>("/work/project/gradlew") : std::nullopt);
        EXPECT_EQ(identity.cwd, testCase.hasCwd ? std::optional<Text>("/work/project") : std::nullopt);
        const auto parent = testCase.hasParentTokens ? std::optional(auditToken(7)) : std::nullopt;
        // The parent's token appears in three places: on the identity, on the process node and on
        // the event. All three must agree, or be absent together.
        EXPECT_EQ(identity.parentAuditToken, parent);
        EXPECT_EQ(event->process.parentAuditToken, parent);
        EXPECT_EQ(event->parentAuditToken, parent);
        // 1007 is the parent's pid 7 plus the 1000 that processRecord() adds.
        const auto responsible = testCase.hasParentTokens ? std::optional(auditToken(1007)) : std::nullopt;
        EXPECT_EQ(identity.responsibleAuditToken, responsible);
        EXPECT_EQ(event->responsibleAuditToken, responsible);
        // Without a usable start time the message's own time stands in, here 100.25 s after the
        // one in the record.
        EXPECT_EQ(identity.launchTime, testCase.launchFromStartTime
                                           ? at(startSeconds, std::chrono::microseconds(250000))
                                           : event->observedAt);
        EXPECT_EQ(identity.pid, 42);
        EXPECT_EQ(identity.auditToken, auditToken(42));
    }
}

TEST_F(ProcessObserverTest, ProcessRecordBecomesATaggedNode) {
    auto target = processRecord(42, 7, "/bin/zsh");
    // No arguments, working directory or script are given, so the shell tag has to come from the
    // process record itself.
    const auto node = service().makeObservation(execMessage(4, target, {}, std::nullopt, std::nullopt))->process;
    EXPECT_EQ(node.identity.executablePath, Text("/bin/zsh"));
    EXPECT_EQ(node.identity.signingID, std::optional<Text>(""));  // no data: empty, never absent
    EXPECT_EQ(node.identity.teamID, std::optional<Text>(""));
    // The 20 bytes in lower-case hex, two digits each: 0 gives 00, 13 gives 0d and 247 gives f7.
    EXPECT_EQ(node.identity.cdHash, std::optional<Text>("000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7"));
    EXPECT_EQ(node.identity.bundleID, std::nullopt);
    EXPECT_EQ(node.identity.userID, std::nullopt);
    EXPECT_EQ(node.tags, (std::set<ProcessTag>{ProcessTag::shell}));
    EXPECT_EQ(node.state, ProcessState::running);

    // No executable record, an all-zero hash and an empty terminal path.
    target.executable.reset();
    target.cdHash = {};
    // An empty terminal path is to count as no terminal, whereas the missing executable becomes an
    // empty path, not an absent one.
    target.tty = file("");
    const auto bare = service().makeObservation(execMessage(4, target, {}, std::nullopt, std::nullopt));
    EXPECT_EQ(bare->process.identity.executablePath, Text(""));
    EXPECT_EQ(bare->process.identity.cdHash, std::optional<Text>(std::string(40, '0')));
    EXPECT_EQ(bare->process.identity.tty, std::nullopt);
    EXPECT_EQ(bare->process.identity.cwd, std::nullopt);
    // There are two spaces after "for" because the name between them is empty: this record has no
    // executable to take it from.
    EXPECT_EQ(bare->summary, Text("Observed exec for  (pid 42)."));
}

TEST_F(ProcessObserverTest, ExecArgumentsKeepTheirPositionsWhenNotText) {
    // In turn: plain text, valid two-byte UTF-8, invalid UTF-8, an empty string and a default-made
    // token, then plain text again. The third to fifth become empty strings instead of being
    // dropped, so "gradle" stays at index 5.
    const std::vector<EndpointSecurityStringToken> arguments{
        {std::string("java")},  {std::string("caf\xc3\xa9")}, {std::string("bad\xff\xfe")}, {std::string()}, {},
        {std::string("gradle")}};
    const auto event = service().makeObservation(execMessage(4, processRecord(42, 7, "/usr/bin/java"), arguments));
    EXPECT_EQ(event->process.identity.argv, (std::vector<Text>{"java", "caf\xc3\xa9", "", "", "", "gradle"}));
    EXPECT_TRUE(event->process.tags.contains(ProcessTag::javaGradle));

    // A working directory that is not text is as good as none.
    const auto badCwd = service().makeObservation(
        execMessage(4, processRecord(42, 7, "/bin/sh"), {}, file("/tmp/\xff"), file("/tmp/run.sh")));
    EXPECT_EQ(badCwd->process.identity.cwd, std::nullopt);
    // One path that is not text does not cost the other its value.
    EXPECT_EQ(badCwd->process.identity.scriptPath, std::optional<Text>("/tmp/run.sh"));
}

// A node keeps 64 KiB of the exec's argument area, each argument counted with its NUL, and is tagged
// by what it keeps alone.
TEST_F(ProcessObserverTest, ANodeKeepsAtMost64KiBOfArgumentsTaggedByThoseAloneAndSaysTheyWereCut) {
    constexpr std::size_t limit = CorvaGateProcessObserverService::argumentByteLimit;
    // A long class path of two-byte characters, with what would tag the process after the limit.
    std::string classPath;
    while (classPath.size() < 70'000) classPath += "caf\xc3\xa9:";
    // The class path repeats a piece of 6 bytes until it reaches 70,000, which makes 11,667 pieces
    // or 70,002 bytes. It passes the limit by itself, and the Gradle class name comes after the
    // cut.
    const std::vector<EndpointSecurityStringToken> longClassPath{{std::string("java")},
                                                                 {std::string("-cp")},
                                                                 {classPath},
                                                                 {std::string("org.gradle.wrapper.GradleWrapperMain")}};
    // The script is left out, because the default one of execMessage() ends in "gradlew" and would
    // put one more Gradle name into the record.
    const auto node = service()
                          .makeObservation(execMessage(4, processRecord(42, 7, "/usr/bin/java"), longClassPath,
                                                       file("/work/project"), std::nullopt))
                          ->process;
    // The only Gradle name lies past the cut, and what is not kept must not tag the node: a reader
    // could not see where the tag came from.
    EXPECT_TRUE(node.tags.empty());
    const auto& argv = node.identity.argv;
    // Four elements again: two whole arguments, the class path cut short, and the marker where the
    // class name was.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], Text("java"));
    EXPECT_TRUE(isValidUtf8(argv[2].view()));
    // "java" takes 5 bytes and "-cp" 4, each with its NUL. The cut class path has lost its own
    // NUL, so only its bytes count.
    const std::size_t kept = 5 + 4 + argv[2].view().size();
    EXPECT_LE(kept, limit);
    // A cut that would split a two-byte character gives up one byte more, so 65,535 and 65,536 are
    // the two totals accepted.
    EXPECT_GT(kept, limit - 2);
    // The total covers the whole area: 5 + 4 + 70,002 + 1 for the NUL + 37 for the class name with
    // its own = 70,049.
    EXPECT_EQ(argv[3], Text("[arguments cut after " + std::to_string(kept) + " of " +
                            std::to_string(5 + 4 + classPath.size() + 1 + 37) + " bytes]"));

    const auto arguments = [](std::size_t count, const std::string& each) {
        return std::vector<EndpointSecurityStringToken>(count, EndpointSecurityStringToken{each});
    };
    // A one-byte argument takes two bytes with its NUL, so 32,768 of them fill the 65,536 exactly
    // and need no marker. One more keeps 32,768 and adds the marker, which makes 32,769 elements.
    // Empty arguments take one byte each, so 65,536 of the 600,000 stay, plus the marker.
    const struct {
        const char* what;
        std::vector<EndpointSecurityStringToken> arguments;
        // The size of the whole area where the source read just a part of it. Unset, the total is
        // counted from the arguments given.
        std::optional<std::uint64_t> argumentAreaBytes;
        std::size_t keptCount;  // with the last element that says they were cut
        std::optional<std::string> cut;
    } cases[] = {
        {"filling the limit exactly", arguments(limit / 2, "a"), std::nullopt, limit / 2, std::nullopt},
        {"one byte more", arguments(limit / 2 + 1, "a"), std::nullopt, limit / 2 + 1,
         "[arguments cut after 65536 of 65538 bytes]"},
        {"600,000 empty ones", arguments(600'000, ""), std::nullopt, limit + 1,
         "[arguments cut after 65536 of 600000 bytes]"},
        {"read in part from a longer area", arguments(limit / 2, "a"), 4'194'304, limit / 2 + 1,
         "[arguments cut after 65536 of 4194304 bytes]"},
    };
    for (const auto& c : cases) {
        auto message = execMessage(4, processRecord(42, 7, "/bin/sh"), c.arguments);
        std::get<EndpointSecurityExecEvent>(message.event).argumentAreaBytes = c.argumentAreaBytes;
        const auto keptArguments = service().makeObservation(message)->process.identity.argv;
        ASSERT_EQ(keptArguments.size(), c.keptCount) << c.what;
        if (c.cut) {
            EXPECT_EQ(keptArguments.back(), Text(*c.cut)) << c.what;
        }
    }
}

// What a process's memory gives is read on readers, never on the thread that hands events over: a
// process can make that read wait for ever. An exec waits for its read until the read's deadline on
// the work queue's clock, with the events after it, and is then published without its arguments,
// marked as cut; so is one whose read the readers refuse.
TEST_F(ProcessObserverTest, ArgumentsLeftToReadAreReadOnReadersAndALateOrRefusedReadLeavesTheNodeCut) {
    StandInReaders readers;
    // Two reads at once, both open to a single user, and none kept back for root or the desktop
    // user. That makes the third read at a time the first to be refused.
    argumentReads_ = {&readers, 2, 2, 0};
    service().start();
    // Returns a copy, so that the node outlives the temporary snapshots passed in below.
    const auto nodeOf = [](const ProcessGraphSnapshotEnvelope& written,
                           std::int32_t pid) -> std::optional<ProcessNode> {
        for (const auto& node : written.graph.nodes)
            if (node.identity.pid == pid) return node;
        return std::nullopt;
    };

    // A read that never ends holds up neither this thread nor, past its deadline, the events after it.
    const auto held = std::make_shared<StandInArgumentArea>();
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(701, held)));
    ASSERT_TRUE(endpointSecurity_.deliver(forkMessage(4, 702, 1)));
    // Nothing has run the work queue yet, so it was the delivery itself that started this read,
    // and on another thread. Waiting for it here makes sure that the read hangs before the
    // deadline is tried.
    const auto heldReaders = held->readersOnceThere(1);
    ASSERT_EQ(heldReaders.size(), 1u);
    EXPECT_NE(heldReaders[0], std::this_thread::get_id());
    // Goes to one millisecond before the deadline, then over it, so that a wait which ends early
    // fails as well as one that ends late.
    executor_.advance(CorvaGateProcessObserverService::argumentReadDeadline - std::chrono::milliseconds(1));
    EXPECT_FALSE(nodeOf(service().currentSnapshot(), 701)) << "waits for its read until the deadline";
    EXPECT_FALSE(nodeOf(service().currentSnapshot(), 702)) << "and the events after it with it";
    executor_.advance(std::chrono::milliseconds(1));
    settle();
    auto written = document();
    ASSERT_TRUE(nodeOf(written, 701));
    // Nothing was read, hence 0; the 600 is the default area size of execLeftToRead().
    EXPECT_EQ(nodeOf(written, 701)->identity.argv, (std::vector<Text>{"[arguments cut after 0 of 600 bytes]"}));
    EXPECT_TRUE(nodeOf(written, 702));

    // A read that ends in time gives the node its arguments, and its tags by them.
    const auto quick = std::make_shared<StandInArgumentArea>(std::string("sh\0Gradle\0Daemon\0", 17));
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(703, quick)));
    // The job that has ended must be this one, as the first read is still held. settle() before
    // this could pass over an event whose read had not finished.
    ASSERT_TRUE(readers.ended(1));
    settle();
    written = document();
    ASSERT_TRUE(nodeOf(written, 703));
    // The area's 17 bytes, 3 + 7 + 7 with their NULs, are split at each NUL, and the last NUL does
    // not begin an empty fourth argument.
    EXPECT_EQ(nodeOf(written, 703)->identity.argv, (std::vector<Text>{"sh", "Gradle", "Daemon"}));
    EXPECT_TRUE(nodeOf(written, 703)->tags.contains(ProcessTag::gradleDaemon));

    // Past the readers' limit (one reader holds the first read, another this one's), a read is
    // refused: the area is never read and the node is cut.
    const auto second = std::make_shared<StandInArgumentArea>();
    const auto refused = std::make_shared<StandInArgumentArea>(std::string("a\0", 2));
    // This read takes the second and last place and hangs there, so the next one finds none.
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(704, second, 7)));
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(705, refused, 9)));
    settle();
    written = document();
    ASSERT_TRUE(nodeOf(written, 704));
    ASSERT_TRUE(nodeOf(written, 705));
    // The sizes 7 and 9 differ so that each marker can be told to come from its own event.
    EXPECT_EQ(nodeOf(written, 704)->identity.argv, (std::vector<Text>{"[arguments cut after 0 of 7 bytes]"}));
    EXPECT_EQ(nodeOf(written, 705)->identity.argv, (std::vector<Text>{"[arguments cut after 0 of 9 bytes]"}));
    EXPECT_TRUE(refused->readersOnceThere(0).empty());

    // Both are let go before `readers` goes out of scope, since its destructor joins the threads
    // they hang in.
    held->release();
    second->release();
    // Three jobs: the two held reads and the quick one. The refused read did not become a job,
    // because start() turns it down before anything is queued.
    ASSERT_TRUE(readers.ended(3));
    settle();
    EXPECT_EQ(nodeOf(document(), 701)->identity.argv, (std::vector<Text>{"[arguments cut after 0 of 600 bytes]"}))
        << "a read that ends late changes nothing";
}

// Of the readers of arguments two are kept for root's processes and two for the console user's, so
// that however many other users' processes hold theirs for good, those are read; and a process of a
// user's subordinate uid takes that user's share.
TEST_F(ProcessObserverTest,
       OtherUsersReadsThatNeverEndLeaveRootsAndTheConsoleUsersReadersAndSubordinateUidsTheirOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "the subordinate uids are taken only from a file of root's";
    // Gives user 4801 the 65,536 uids from 200000 to 265535, so that a process of uid 200000 is
    // charged to 4801.
    std::ofstream(home_.path() / "subuid") << "4801:200000:65536\n";
    consoleUser_.setUserID(4717);
    StandInReaders readers;
    // Replaces the threads alone. The limits stay at their defaults: 12 reads in all, 2 per user,
    // 2 kept for root and 2 for the console user, which leaves 12 - 2 - 2 = 8 for the others.
    argumentReads_.readers = &readers;
    service().start();
    const auto held = std::make_shared<StandInArgumentArea>();
    const auto quick = std::make_shared<StandInArgumentArea>(std::string("sh\0read\0", 8));
    const std::vector<Text> read{"sh", "read"};
    const std::vector<Text> refused{"[arguments cut after 0 of 600 bytes]"};

    // Two held reads use up 4801's share of 2. The third process has another uid but the same
    // owner, so it is refused even though other readers are free.
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(801, held, 600, 4801)));
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(802, held, 600, 4801)));
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(803, quick, 600, 200000)));  // 4801's
    std::uint32_t pid = 810;
    // Five users ask for two reads each, ten in all, while 6 of the 8 shared places are left after
    // 4801's two. None of these uids lies in 4801's subordinate range, so each has a share of its
    // own.
    for (const std::uint32_t user : {65534u, 100000u, 4802u, 4803u, 4804u}) {
        ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(pid++, held, 600, user)));
        ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(pid++, held, 600, user)));
    }
    // These come last, when the shared places are taken, so only the places kept for their users
    // can serve them.
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(901, quick, 600, 4717)));
    ASSERT_TRUE(endpointSecurity_.deliver(execLeftToRead(902, quick, 600, 0)));
    // Just these two jobs can end, as the other reads that were started are held.
    ASSERT_TRUE(readers.ended(2));
    settle();

    std::map<std::int32_t, std::vector<Text>> argumentsOf;
    for (const auto& node : document().graph.nodes) argumentsOf[node.identity.pid] = node.identity.argv;
    EXPECT_EQ(argumentsOf[901], read) << "the console user's";
    EXPECT_EQ(argumentsOf[902], read) << "root's";
    EXPECT_EQ(argumentsOf[803], refused) << "charged to the owner of its uid, whose two are taken";
    EXPECT_EQ(held->readersOnceThere(8).size(), 8u) << "the other users' processes share 8 readers";
    held->release();
    // Ten jobs in all, the two quick reads and the eight held ones; the refused reads are not
    // among them.
    ASSERT_TRUE(readers.ended(2 + 8));
}

// One user's processes with the most arguments a node keeps, one byte each, by the hundred: past the
// user's budget their nodes keep fewer arguments, while another user's and root's keep theirs, and
// the document stays within what its readers accept.
TEST_F(ProcessObserverTest, OneUsersArgumentsCannotPushAnothersOutNorTheDocumentPastItsCap) {
    service().start();
    // 32,768 one-byte arguments with their NULs fill the limit of one node exactly. So the limit
    // itself cuts nothing here, and any cut seen below comes from the user's budget.
    constexpr std::size_t oneByteArguments = CorvaGateProcessObserverService::argumentByteLimit / 2;
    const std::vector<EndpointSecurityStringToken> many(oneByteArguments, EndpointSecurityStringToken{"a"});
    constexpr std::uint32_t hostile = 65534;
    constexpr std::uint32_t processes = 70;
    // Built once and reused, with only the process records changed, so that the 32,768 strings
    // need not be put together again for each of the 70 processes.
    auto exec = execMessage(4, processOfUser(2000, hostile, "/bin/sleep"), many);
    for (std::uint32_t pid = 2000; pid < 2000 + processes; ++pid) {
        // The record stands in two places, the message and its payload, and both have to name the
        // new process.
        exec.process = processOfUser(pid, hostile, "/bin/sleep");
        std::get<EndpointSecurityExecEvent>(exec.event).target = exec.process;
        ASSERT_TRUE(endpointSecurity_.deliver(exec));
        if (pid % 16 == 0) settle();
    }
    const std::vector<EndpointSecurityStringToken> ordinary{{std::string("curl")}, {std::string("https://a.test/")}};
    // These arrive after the hostile user's processes, when a budget shared by all users would
    // already be spent.
    ASSERT_TRUE(deliver(execMessage(4, processOfUser(3000, 1000, "/usr/bin/curl"), ordinary)));
    ASSERT_TRUE(deliver(execMessage(4, processOfUser(3001, 0, "/usr/bin/curl"), ordinary)));

    ASSERT_TRUE(fs::exists(snapshotPath()));
    EXPECT_LT(fs::file_size(snapshotPath()), 64u * 1024 * 1024);
    EXPECT_THAT(messages(LogLevel::error), testing::IsEmpty());
    const auto written = document();
    std::size_t hostileBytes = 0;
    std::size_t cut = 0;
    std::size_t others = 0;
    for (const auto& node : written.graph.nodes) {
        const auto& argv = node.identity.argv;
        // Pids from 3000 on belong to the two other users, whose arguments must be whole.
        if (node.identity.pid >= 3000) {
            EXPECT_EQ(argv, (std::vector<Text>{"curl", "https://a.test/"})) << node.identity.pid;
            ++others;
            continue;
        }
        // A node that kept everything has exactly 32,768 elements, so a shorter list means that
        // the budget cut it.
        if (argv.size() < oneByteArguments) ++cut;
        for (const auto& argument : argv) hostileBytes += ObservedProcessNode::argumentDocumentBytes(argument.view());
    }
    // An event carries a copy of its process, arguments included, so what the events repeat is
    // counted towards the same budget.
    for (const auto& event : written.recentEvents)
        if (event.process.identity.pid < 3000)
            for (const auto& argument : event.process.identity.argv)
                hostileBytes += ObservedProcessNode::argumentDocumentBytes(argument.view());
    EXPECT_EQ(others, 2u);
    EXPECT_GT(cut, processes / 2);
    // Within the budget, but for the element that says where each node was cut.
    EXPECT_LE(hostileBytes, CorvaGateProcessObserverService::documentBudgetPerUser + 2 * processes * 64);
    // There is a floor too, so that a service which dropped the arguments outright would not pass.
    // The ceiling's allowance is 2 * 70 * 64 = 8,960 bytes, for a marker in each process's node
    // and another in its event.
    EXPECT_GT(hostileBytes, CorvaGateProcessObserverService::documentBudgetPerUser / 2);
}

// One user's processes under a directory whose path of control bytes takes six bytes of the
// document for each of its 4,000, that directory their working directory, with 6 KB of arguments
// each, by the thousand: everything of their nodes and events is charged to that user's budget.
// Past most of it their nodes keep only their identity, past all of it they are left out, and a node
// held keeps no earlier image; the document holds no more of that user's than the budget, and root's,
// the console user's and another user's processes after them keep their details.
TEST_F(ProcessObserverTest, OneUsersPathsCannotPushAnothersOutNorTheDocumentPastItsBudget) {
    consoleUser_.setUserID(4717);
    service().start();
    // Adds 20 components of 200 control bytes, which makes 4 + 20 * 201 = 4,024 bytes. JSON spells
    // each control byte with six characters, so the 4,000 of them take 24,000 bytes each time the
    // path is written.
    std::string directory = "/tmp";
    while (directory.size() < 4000) directory += "/" + std::string(200, '\x01');
    const std::string program = directory + "/sleep";
    const std::vector<EndpointSecurityStringToken> arguments(6, EndpointSecurityStringToken{std::string(1000, 'a')});
    constexpr std::uint32_t hostile = 65534;
    constexpr std::uint32_t launcher = 1999;
    constexpr std::uint32_t processes = 1600;
    // Runs first, so that the forks below have a parent in the graph.
    ASSERT_TRUE(deliver(execMessage(4, processOfUser(launcher, hostile, program), arguments, file(directory))));
    for (std::uint32_t pid = 10000; pid < 10000 + processes; ++pid) {
        // forkMessage() makes tokens that do not carry this user. So the parent's record, the
        // child's record and the child's parent token are all replaced, or the chain would point
        // to a token that no node has.
        auto fork = forkMessage(4, pid, launcher);
        fork.process = processOfUser(launcher, hostile, program);
        auto child = processOfUser(pid, hostile, program);
        child.parentAuditToken = fork.process.auditToken;
        std::get<EndpointSecurityForkEvent>(fork.event).child = child;
        ASSERT_TRUE(endpointSecurity_.deliver(fork));
        ASSERT_TRUE(endpointSecurity_.deliver(execMessage(4, child, arguments, file(directory), std::nullopt)));
        if (pid % 256 == 0) settle();
    }
    // The first of them exec's another program once its user's budget is spent.
    auto again = processOfUser(10000, hostile, "/usr/bin/curl");
    // processOfUser() names pid 1 as the parent; the launcher is put back, so that this exec tells
    // of the same parent as the one before.
    again.parentAuditToken = processOfUser(launcher, hostile, program).auditToken;
    ASSERT_TRUE(endpointSecurity_.deliver(execMessage(4, again)));
    const std::vector<EndpointSecurityStringToken> ordinary{{std::string("curl")}, {std::string("https://a.test/")}};
    // The pids come to 3000, 7717 and 4000, clear of the hostile ones. These processes use the
    // same long paths, so what saves their details is whose budget they are charged to, not their
    // size.
    for (const std::uint32_t user : {0u, 4717u, 1000u})
        ASSERT_TRUE(endpointSecurity_.deliver(
            execMessage(4, processOfUser(3000 + user, user, program), ordinary, file(directory))));
    settle();

    EXPECT_THAT(messages(LogLevel::error), testing::IsEmpty());
    const auto written = document();
    // An element's depth sets its indentation and so its size in bytes, so the depth used for
    // measuring has to match the place of the element in the document.
    constexpr std::size_t nodeArrayDepth = 2;   // {"graph": {"nodes": [node]}}
    constexpr std::size_t eventArrayDepth = 1;  // {"recentEvents": [event]}
    std::size_t othersBytes = 0;
    std::size_t detailed = 0;
    std::size_t identityOnly = 0;
    // Goes by the real user in the token, which is still there when a node has been reduced to its
    // identity.
    const auto isHostile = [](const ProcessNode& node) {
        return platform::ProcessAuditToken::fromBytes(node.identity.auditToken)->realUserID == hostile;
    };
    std::map<std::int32_t, ProcessNode> hostileNodes;
    for (const auto& node : written.graph.nodes) {
        // Measures what the other users' nodes take in the document, so that the file size can be
        // split between them and the hostile user below.
        if (!isHostile(node)) {
            othersBytes += prettyArrayElement(node, nodeArrayDepth).size();
            EXPECT_EQ(node.identity.executablePath, Text(program)) << node.identity.pid;
            EXPECT_EQ(node.identity.cwd, std::optional<Text>(directory)) << node.identity.pid;
            EXPECT_EQ(node.identity.argv, (std::vector<Text>{"curl", "https://a.test/"})) << node.identity.pid;
            continue;
        }
        hostileNodes.emplace(node.identity.pid, node);
        // An empty path marks a node that kept its identity alone. Its parent token must still be
        // there, or its descendants could not be traced past it.
        if (node.identity.executablePath.empty()) {
            ++identityOnly;
            EXPECT_EQ(node.identity.cdHash, std::nullopt) << node.identity.pid;
            EXPECT_EQ(node.identity.cwd, std::nullopt) << node.identity.pid;
            EXPECT_TRUE(node.parentAuditToken) << "keeps its place in its chain";
        } else if (node.identity.executablePath == Text(program) &&
                   node.identity.cwd == std::optional<Text>(directory)) {
            ++detailed;
        }
    }
    for (const auto& event : written.recentEvents)
        if (!isHostile(event.process)) othersBytes += prettyArrayElement(event, eventArrayDepth).size();
    // The map holds one entry per hostile pid, so the difference is the number of nodes of other
    // users.
    EXPECT_EQ(written.graph.nodes.size() - hostileNodes.size(), 3u) << "root's, the console user's and another's";
    EXPECT_GT(detailed, 10u);
    EXPECT_GT(identityOnly, 1000u);
    // The launcher and 1,600 more processes ran, but even a node reduced to its identity takes
    // room, so in the end some find none.
    EXPECT_LT(hostileNodes.size(), processes) << "past the budget, processes are left out";
    ASSERT_TRUE(hostileNodes.contains(10000));
    // The budget was spent when this process ran its second program. Keeping the first program's
    // path would name an image that the process no longer runs, so the path is to be empty
    // instead.
    EXPECT_EQ(hostileNodes[10000].identity.executablePath, Text()) << "never the image before its exec";
    // The file may hold the budget, the bytes measured for the other users and 512 more for what
    // belongs to no node or event.
    EXPECT_LE(fs::file_size(snapshotPath()),
              CorvaGateProcessObserverService::documentBudgetPerUser + othersBytes + 512);
    // Nine tenths of the budget must be in use, so that cutting far too early fails as well.
    EXPECT_GT(fs::file_size(snapshotPath()), CorvaGateProcessObserverService::documentBudgetPerUser * 9 / 10);
}

TEST_F(ProcessObserverTest, EventsUpdateGraphRingAndDocumentWithTheirSummaries) {
    // Set before the service is built; it brings out the debug lines with the graph's counts
    // checked below.
    processInformation_.setVariable("CORVAGATE_VERBOSE_LOGGING", "1");
    service().start();
    sink_->clear();

    ASSERT_TRUE(deliver(forkMessage(4, 42, 7)));
    clock_.advance(std::chrono::seconds(3));
    ASSERT_TRUE(deliver(execMessage(4, processRecord(42, 7, "/usr/bin/git"))));
    ASSERT_TRUE(deliver(exitMessage(4, processRecord(42, 7, "/usr/bin/git"), 256)));

    // The fork is reported under the name zsh because the child still shares its parent's image;
    // after the exec the name is git. The exit status is reported as it came, 256.
    EXPECT_THAT(messages(LogLevel::defaultLevel),
                testing::ElementsAre("Observed fork for zsh (pid 42).", "Observed exec for git (pid 42).",
                                     "Observed exit for git (pid 42) with status 256."));
    // Fork, exec and exit carry the same token, so there is one node throughout, while each of
    // them adds an event.
    EXPECT_THAT(messages(LogLevel::debug),
                testing::ElementsAre("Process graph now has 1 nodes and 1 buffered lifecycle events.",
                                     "Process graph now has 1 nodes and 2 buffered lifecycle events.",
                                     "Process graph now has 1 nodes and 3 buffered lifecycle events."));

    const auto written = document();
    // The floor is needed because settle() may have moved the clock by a part of a second.
    EXPECT_EQ(written.generatedAt, Timestamp(std::chrono::floor<std::chrono::seconds>(clock_.now())));  // whole seconds
    ASSERT_EQ(written.recentEvents.size(), 3u);
    EXPECT_EQ(written.recentEvents[0].kind, ProcessObservationKind::fork);
    EXPECT_EQ(written.recentEvents[2].exitStatus, 256);
    EXPECT_EQ(written.recentEvents[2].process.state, ProcessState::exited);
    // The scripted source hands out ids in order, so the oldest event has the first one.
    EXPECT_EQ(written.recentEvents[0].id, *Uuid::parse("00000000-0000-4000-8000-000000000001"));
    ASSERT_EQ(written.graph.nodes.size(), 1u);
    // The exec replaced the fork's identity under the same token; the exit only marked it exited.
    EXPECT_EQ(written.graph.nodes[0].identity.executablePath, Text("/usr/bin/git"));
    EXPECT_EQ(written.graph.nodes[0].state, ProcessState::exited);
}

TEST_F(ProcessObserverTest, KeepsTheLast256EventsOldestFirst) {
    service().start();
    // One burst, so that the test need not write a growing document 257 times.
    for (std::uint32_t pid = 1; pid <= 257; ++pid)
        ASSERT_TRUE(endpointSecurity_.deliver(forkMessage(4, 1000 + pid, 1)));
    settle();

    const auto written = document();
    ASSERT_EQ(written.recentEvents.size(), 256u);
    // 257 events go into room for 256: pid 1001 has dropped out, which leaves 1002 to 1257. The
    // limit is on events alone, so the node of 1001 stays.
    EXPECT_EQ(written.recentEvents.front().process.identity.pid, 1002);
    EXPECT_EQ(written.recentEvents.back().process.identity.pid, 1257);
    EXPECT_EQ(written.graph.nodes.size(), 257u);  // every live process
}

TEST_F(ProcessObserverTest, StartRemovesTheTemporariesOfAKilledRunAndNeverWritesThroughASymlink) {
    const fs::path container = snapshotPath().parent_path();
    fs::create_directories(container);
    // Writes a file and sets its modification time back by `age`. The age is reckoned on the
    // manual clock, since that is the clock given to the service.
    const auto plant = [&](const std::string& name, std::chrono::seconds age) {
        std::ofstream(container / name) << "partial";
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>((clock_.now() - age).time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (container / name).c_str(), times, 0), 0);
    };
    // The two names differ only in their last part, so the age has to decide: five minutes counts
    // as left behind and five seconds does not, as that file could belong to a writer still at
    // work.
    plant(".ProcessGraphSnapshot.json.tmp-00000000deadbeef", std::chrono::minutes(5));
    plant(".ProcessGraphSnapshot.json.tmp-00000000feedface", std::chrono::seconds(5));
    service().start();
    EXPECT_FALSE(fs::exists(container / ".ProcessGraphSnapshot.json.tmp-00000000deadbeef"));
    EXPECT_TRUE(fs::exists(container / ".ProcessGraphSnapshot.json.tmp-00000000feedface"));
    EXPECT_TRUE(fs::exists(snapshotPath()));

    // "Library" swapped for a link to a directory the user may not write: nothing lands there.
    const fs::path elsewhere = home_.path() / "elsewhere";
    // The target has the same directories below it, so that a write which followed the link would
    // find its way and succeed. Without them the test could pass for the wrong reason.
    fs::create_directories(elsewhere / "Group Containers" / "group.com.tovrel.CorvaGate.shared");
    fs::rename(home_.path() / "Library", home_.path() / "Library.old");
    fs::create_directory_symlink(elsewhere, home_.path() / "Library");
    sink_->clear();
    ASSERT_TRUE(deliver(forkMessage(4, 42, 7)));
    const auto errors = messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::HasSubstr((home_.path() / "Library").string() + " is a symbolic link"));
    EXPECT_TRUE(fs::is_empty(elsewhere / "Group Containers" / "group.com.tovrel.CorvaGate.shared"));
}

TEST_F(ProcessObserverTest, OtherEventTypesAreIgnoredSilently) {
    service().start();
    sink_->clear();
    // Kept to show that neither message causes a write.
    const std::string before = fileText();
    // Five seconds on, a rewritten document would carry another generation time, so equal bytes
    // below mean that it was not rewritten.
    clock_.advance(std::chrono::seconds(5));

    auto other = message(4, static_cast<EndpointSecurityEventType>(42), processRecord(42, 7, "/bin/zsh"));
    auto mismatched = message(4, EndpointSecurityEventType::exit, processRecord(42, 7, "/bin/zsh"));  // no payload
    // True says that a client took the message, not that anything came of it.
    ASSERT_TRUE(deliver(other));
    ASSERT_TRUE(deliver(mismatched));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(fileText(), before);
    // The test draws the next id itself. Had either message become an event, the first id would
    // have been used up.
    EXPECT_EQ(uuids_.next(), *Uuid::parse("00000000-0000-4000-8000-000000000001"));  // no event was made
}

TEST_F(ProcessObserverTest, FailedWriteIsLoggedPerEventAndTheNextWriteCatchesUp) {
    service().start();
    // Set after start(), whose own write has to succeed, so that there is an empty document to
    // fall back on.
    fileSystem_.injectError(platform::FileOperation::writeAtomically, snapshotPath(), EACCES);
    ASSERT_TRUE(deliver(forkMessage(4, 42, 7)));
    const auto errors = messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::StartsWith("Failed to persist process graph snapshot: "));
    EXPECT_THAT(errors[0], testing::HasSubstr("Permission denied"));
    // The error is injected for writes alone, so the file can still be read. It holds the empty
    // document from start(), while the event lives on in the service's memory.
    EXPECT_TRUE(document().recentEvents.empty());

    fileSystem_.clearInjectedErrors();
    ASSERT_TRUE(deliver(forkMessage(4, 43, 7)));
    // The whole document is written each time, so the next write brings the event that missed its
    // own: 42 and 43 make two.
    EXPECT_EQ(document().recentEvents.size(), 2u);
}

TEST_F(ProcessObserverTest, ABurstIsAppliedWholeAndWrittenOnceWithTheSameBytesInBothCopies) {
    service().start();
    // Every write of the container copy fails and says so: the error lines count the writes.
    fileSystem_.injectError(platform::FileOperation::writeAtomically, snapshotPath(), EIO);
    // The work queue is busy while the delivery thread hands over five events.
    for (std::uint32_t pid = 42; pid < 47; ++pid) ASSERT_TRUE(endpointSecurity_.deliver(forkMessage(4, pid, 7)));
    // Five events share one queued task: those that arrive while it waits join it instead of
    // queuing their own.
    EXPECT_EQ(executor_.pendingCount(), 1u);
    settle();
    EXPECT_EQ(messages(LogLevel::error).size(), 1u);
    EXPECT_EQ(messages(LogLevel::defaultLevel).size(), 2u + 5u);  // start lines, then one summary per event
    // The root copy, written alongside the container copy, is whole all the same.
    std::ifstream rootAlone(rootDirectory() / "ProcessGraphSnapshot.json", std::ios::binary);
    // Compared with a fresh encoding of the state in memory, because the container copy is failing
    // here and has no good bytes to compare with.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rootAlone), {}),
              ProcessGraphSnapshotStore::encode(service().currentSnapshot()));

    // Without a burst, every event is written at once.
    fileSystem_.clearInjectedErrors();
    // Moves on past the write interval, so that the next event does not have to wait for it.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(deliver(exitMessage(4, processRecord(46, 7, "/bin/zsh"), 0)));
    const std::string written = fileText();
    EXPECT_EQ(written, ProcessGraphSnapshotStore::encode(service().currentSnapshot()));
    EXPECT_EQ(document().recentEvents.size(), 6u);

    // 0700 for the directory and 0600 for the file, the modes that openOwnDirectory() and
    // beginReplacement() set.
    EXPECT_EQ(fs::status(rootDirectory()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(rootDirectory() / "ProcessGraphSnapshot.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream rootCopy(rootDirectory() / "ProcessGraphSnapshot.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rootCopy), {}), written);
}

TEST_F(ProcessObserverTest, UnderChurnItWritesOncePerIntervalAndEveryEventReachesTheFileWithinOne) {
    service().start();
    // Every write of the container copy fails and says so, which times the writes; the root copy
    // shows what is on disk.
    fileSystem_.injectError(platform::FileOperation::writeAtomically, snapshotPath(), EIO);
    clock_.advance(std::chrono::seconds(1));  // a quiet spell since the start's write

    // The times of the writes, and for each pid when its event was handed over and when it was
    // first seen in the file.
    std::vector<platform::MonotonicTime> writes;
    std::map<std::int32_t, platform::MonotonicTime> deliveredAt;
    std::map<std::int32_t, platform::MonotonicTime> onDiskAt;
    const auto look = [&] {
        const auto now = clock_.monotonicNow();
        // A failed write adds one error line, so more lines than noted writes means that one took
        // place at this moment.
        if (messages(LogLevel::error).size() > writes.size()) writes.push_back(now);
        const auto text = platform::readWholeFile(rootDirectory() / "ProcessGraphSnapshot.json");
        // emplace() keeps the time at which an event was first seen and ignores later sights of it
        // in the same growing document.
        for (const auto& event : decodeJson<ProcessGraphSnapshotEnvelope>(text).recentEvents)
            onDiskAt.emplace(event.process.identity.pid, now);
    };
    // Runs the queue for the duration, looking at each moment something was due.
    const auto runFor = [&](platform::Duration duration) {
        const auto until = clock_.monotonicNow() + duration;
        while (const auto due = executor_.nextDueTime()) {
            if (*due > until) break;
            executor_.advance(*due - clock_.monotonicNow());
            look();
        }
        // Goes on to exactly `until`, unlike settle(), so that the events below stay 20 ms apart
        // whether or not something was due.
        executor_.advance(until - clock_.monotonicNow());
        look();
    };
    // 60 processes, one every 20 ms.
    for (std::int32_t pid = 100; pid < 160; ++pid) {
        ASSERT_TRUE(endpointSecurity_.deliver(forkMessage(4, static_cast<std::uint32_t>(pid), 7)));
        // Noted before runFor() moves the clock, so the delay measured below runs from the
        // hand-over.
        deliveredAt[pid] = clock_.monotonicNow();
        runFor(std::chrono::milliseconds(20));
    }
    runFor(writeInterval);

    // The first event after the quiet spell is written at once, the rest once per interval.
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes.front(), deliveredAt[100]);
    // The 60 events span 59 * 20 = 1,180 ms. The five writes after the first come at equal steps
    // and cover that span.
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i] - writes[i - 1], writeInterval);
    for (const auto& [pid, at] : deliveredAt) {
        ASSERT_TRUE(onDiskAt.contains(pid)) << pid;
        EXPECT_LE(onDiskAt[pid] - at, writeInterval) << pid;
    }
    // With nothing left to write, no timer is left running either.
    EXPECT_EQ(executor_.pendingCount(), 0u);
}

TEST_F(ProcessObserverTest, ExitedProcessesAreForgottenAfterTheGracePeriodUnlessALiveOneDescendsFromThem) {
    service().start();
    // Sorted, so that the checks do not depend on the order of the nodes in the document.
    const auto pids = [this] {
        std::vector<std::int32_t> result;
        for (const auto& node : document().graph.nodes) result.push_back(node.identity.pid);
        std::sort(result.begin(), result.end());
        return result;
    };
    // 10 starts 11 and exits; 20 runs and exits on its own.
    ASSERT_TRUE(deliver(forkMessage(4, 10, 1)));
    ASSERT_TRUE(deliver(forkMessage(4, 11, 10)));
    ASSERT_TRUE(deliver(exitMessage(4, processRecord(10, 1, "/bin/zsh"), 0)));
    ASSERT_TRUE(deliver(forkMessage(4, 20, 1)));
    ASSERT_TRUE(deliver(exitMessage(4, processRecord(20, 1, "/bin/zsh"), 0)));

    // One second short of the grace period of 60 s after an exit, so all three are still there.
    executor_.advance(std::chrono::seconds(59));
    EXPECT_THAT(pids(), testing::ElementsAre(10, 11, 20));
    // The grace period ends without another event; the document follows by itself.
    executor_.advance(std::chrono::seconds(1));
    // 20 is gone. 10 exited before it but stays, because 11 is alive and descends from it.
    EXPECT_THAT(pids(), testing::ElementsAre(10, 11));

    // Once no live process descends from 10, its own grace period, long over, lets it go.
    clock_.advance(std::chrono::seconds(30));
    ASSERT_TRUE(deliver(exitMessage(4, processRecord(11, 10, "/bin/zsh"), 0)));
    // 10 goes as soon as 11 has exited, since its own 60 s are long past. 11 stays for now, as its
    // grace period begins with its own exit.
    EXPECT_THAT(pids(), testing::ElementsAre(11));
    executor_.advance(std::chrono::seconds(60));
    EXPECT_TRUE(pids().empty());
    EXPECT_EQ(executor_.pendingCount(), 0u);  // nothing left to wait for
}

TEST_F(ProcessObserverTest, BeyondTheLimitTheLongestExitedAreForgottenFirstAndUnlinkedFromTheirParent) {
    // Set before service() builds the service, which takes the limit then.
    exitedProcessLimit_ = 2;
    service().start();
    ASSERT_TRUE(deliver(forkMessage(4, 10, 1)));
    // The four children exit in the order of their pids. With room for two exited processes, the
    // exit of 13 pushes out 11 and that of 14 pushes out 12.
    for (std::uint32_t pid = 11; pid <= 14; ++pid) {
        ASSERT_TRUE(deliver(forkMessage(4, pid, 10)));
        ASSERT_TRUE(deliver(exitMessage(4, processRecord(pid, 10, "/bin/zsh"), 0)));
    }
    const auto graph = ProcessGraphStore(document());
    // The live parent 10 and the two children that exited last, 13 and 14.
    EXPECT_EQ(graph.nodesByAuditToken().size(), 3u);
    // Forgetting a node also has to take its token from the parent's list, or 10 would name
    // children that the graph no longer has.
    EXPECT_EQ(graph.node(auditToken(10))->childAuditTokens, (std::vector<AuditToken>{auditToken(13), auditToken(14)}));
}

TEST_F(ProcessObserverTest, WithoutAContainerEventsAreKeptAndNothingIsWritten) {
    // Without a home directory no container is found, hence the <nil> in the start line. The root
    // copy has a directory of its own and is written all the same.
    processInformation_.setHomeDirectory(std::nullopt);
    service().start();
    EXPECT_EQ(messages().front(),
              "Starting process observer. stubExtensions=false verboseLogging=false snapshotPath=<nil>");
    ASSERT_TRUE(deliver(forkMessage(4, 42, 7)));
    EXPECT_TRUE(messages(LogLevel::error).empty());
    EXPECT_FALSE(fs::exists(snapshotPath()));
    EXPECT_TRUE(fs::exists(rootDirectory() / "ProcessGraphSnapshot.json"));  // the filter's copy
}

TEST_F(ProcessObserverTest, TeardownUnsubscribesDeletesTheClientAndKeepsTheFile) {
    service().start();
    ASSERT_TRUE(deliver(forkMessage(4, 42, 7)));
    // Destroying the service does the teardown. The delivery after it finds no client and returns
    // false, so the file keeps the one event it had.
    service_.reset();
    EXPECT_EQ(endpointSecurity_.unsubscribeAllCallCount(), 1u);
    EXPECT_EQ(endpointSecurity_.deleteClientCallCount(), 1u);
    EXPECT_FALSE(endpointSecurity_.deliver(forkMessage(4, 43, 7)));
    EXPECT_EQ(document().recentEvents.size(), 1u);
}

// The real connector: needs root and a kernel with process events. Without a container the
// service writes no document, so it keeps pace with whatever else the machine starts meanwhile.
TEST(ProcessObserverService, RealSourceSeesTheExecOfBinTrue) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process-event connector needs root";
    platform::FakeProcessInformation processInformation({}, {}, ::getpid(), std::nullopt);
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    auto sink = std::make_shared<platform::CapturingLogSink>();
    platform::LinuxEndpointSecurity endpointSecurity;
    CorvaGateProcessObserverService::Environment environment;
    environment.processInformation = &processInformation;
    environment.containerFileManager = {&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer,
                                        &consoleUser};
    environment.clock = &platform::SystemClock::shared();
    environment.uuidSource = &platform::RandomUuidSource::shared();
    environment.logSink = sink;
    // With no container either, this leaves the service no document to write.
    environment.rootSnapshotDirectory.reset();
    // No work queue was given, so the test does not drive the service as the fixture does and has
    // to poll the log for what it waits for.
    CorvaGateProcessObserverService observer(endpointSecurity, environment);
    observer.start();
    // Each call takes a new copy of the records, as lines may be added while the test waits.
    const auto hasLine = [&sink](const auto& predicate) {
        const auto records = sink->records();
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord& record) { return predicate(record.message); });
    };
    // Skips for this one reason; any other failure to start ends at the assertion below and fails
    // the test.
    if (hasLine([](const std::string& line) {
            return line == "Unable to create Endpoint Security client: internal communication failure";
        }))
        GTEST_SKIP() << "no process-event connector";
    ASSERT_TRUE(hasLine([](const std::string& line) {
        return line == "Process observer subscribed to fork, exec, and exit notifications.";
    }));

    pid_t child = 0;
    // An array of its own, because posix_spawn() takes its arguments as pointers to non-const
    // characters.
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);

    // Wait (bounded) for the service to handle the exec; the kernel's events come when they come.
    // The child is reaped only afterwards: until then /proc keeps what identifies it.
    const std::string pidPart = " (pid " + std::to_string(child) + ").";
    // Compares the start and the end of the line and leaves the name between them open, since the
    // image may be gone before it is read. The text round the number keeps pid 12 from matching
    // the line of 112 or 123.
    const auto isChildExec = [&pidPart](const std::string& line) {
        return line.starts_with("Observed exec for ") && line.ends_with(pidPart);
    };
    // Up to 6,000 turns of 10 ms, so the wait gives up after about a minute.
    for (int attempt = 0; attempt < 6000 && !hasLine(isChildExec); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserted after waitpid(), so that a failure does not leave the child unreaped.
    ASSERT_TRUE(hasLine(isChildExec)) << "no exec event for pid " << child;

    const auto snapshot = observer.currentSnapshot();
    const auto node = std::find_if(snapshot.graph.nodes.begin(), snapshot.graph.nodes.end(),
                                   [child](const ProcessNode& candidate) { return candidate.identity.pid == child; });
    ASSERT_NE(node, snapshot.graph.nodes.end());
    // The test spawned the child itself, so its own token must be the one recorded as the
    // parent's.
    const auto ownToken = platform::readProcessAuditToken(::getpid())->bytes();
    EXPECT_EQ(node->parentAuditToken, std::optional(AuditToken(ownToken.begin(), ownToken.end())));
    // /bin/true may be gone before its image is read; when it was read, it is true.
    if (!node->identity.executablePath.empty()) {
        EXPECT_EQ(lastPathComponent(node->identity.executablePath.view()), "true");
    }
}

}  // namespace
}  // namespace corvagate
