#include "flow-filter-extension/ProcessAttribution.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow-filter-extension/tests/YoungProcessTree.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "platform/process/ProcessTable.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "process-tagging/ObservedProcessNode.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeProcessTable.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/RootOwnedDirectory.hpp"
#include "testing/StillClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using platform::LogLevel;

AuditToken token(std::uint32_t pid, std::uint32_t pidVersion, std::uint32_t user = 501,
                 std::uint32_t login = platform::ProcessAuditToken::unsetAuditID) {
    platform::ProcessAuditToken parts;
    parts.auditUserID = login;
    parts.realUserID = user;
    parts.effectiveUserID = user;
    parts.pid = pid;
    parts.pidVersion = pidVersion;
    const auto bytes = parts.bytes();
    return AuditToken(bytes.begin(), bytes.end());
}

// The code-directory hash a node carries for the fake table's file at the path.
std::optional<Text> standInHashAt(const std::string& path) {
    return ObservedProcessNode::codeDirectoryHash(
        platform::codeDirectoryHashStandIn(platform::FakeProcessTable::fileAt(path)));
}

// The image the kernel records for a flow of a process that runs the fake table's file at the path:
// on ext4, whose stat reports what the kernel holds, unless another file system is given (on btrfs,
// in the subvolume whose device stat reports for the file).
ProcessAttribution::SourceImage recordedImageOf(const std::string& path, std::uint64_t generation,
                                                std::uint64_t fileSystemMagic = 0xef53, std::uint64_t mountID = 0) {
    const platform::ProcExecutableFile file = platform::FakeProcessTable::fileAt(path);
    return {generation,
            platform::NetworkFilterExecutableFile{file.deviceMajor, file.deviceMinor, file.inode, fileSystemMagic,
                                                  mountID, true, std::pair(file.deviceMajor, file.deviceMinor)}};
}

ProcessNode node(std::uint32_t pid, const std::string& path, std::optional<AuditToken> parent = std::nullopt,
                 int launchSecond = 0) {
    ProcessNode result;
    result.identity.pid = static_cast<std::int32_t>(pid);
    result.identity.auditToken = token(pid, pid * 10);
    result.identity.executablePath = Text(path);
    result.identity.cdHash = standInHashAt(path);
    result.identity.argv = {Text(path), Text("--secret-argument")};
    result.identity.launchTime = Timestamp{} + std::chrono::seconds(1'700'000'000 + launchSecond);
    result.parentAuditToken = std::move(parent);
    return result;
}

Timestamp at(int second) { return Timestamp{} + std::chrono::seconds(1'800'000'000 + second); }

std::string graphJson(Timestamp generatedAt, std::vector<ProcessNode> nodes) {
    return ProcessGraphSnapshotStore::encode(ProcessGraphSnapshotEnvelope{generatedAt, {std::move(nodes)}, {}});
}

class ProcessAttributionTest : public ::testing::Test {
protected:
    ProcessAttributionTest() {
        std::filesystem::create_directory(graphDirectory());
        std::filesystem::permissions(graphDirectory(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path graphDirectory() const { return directory.path() / "run"; }
    std::filesystem::path graphFile() const { return graphDirectory() / "ProcessGraphSnapshot.json"; }

    void writeFile(const std::string& contents) {
        ASSERT_FALSE(platform::LinuxFileSystem::shared().writeAtomically(graphFile(), contents));
    }
    void setVendorGraph(std::optional<std::string> json) {
        vendor = platform::VendorConfiguration{};
        if (json) vendor->insert_or_assign("processGraphSnapshotJSON", platform::PropertyListValue(*json));
    }

    ProcessAttribution& attribution() {
        if (!attribution_) {
            ProcessAttribution::Options options;
            options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
            options.processTable = &processes;
            options.bundleInformation = bundleInformation;
            options.liveReads = liveReads;
            attribution_ = std::make_unique<ProcessAttribution>(
                options,
                [this] { return std::make_shared<const std::optional<platform::VendorConfiguration>>(vendor); }, logger,
                *attributionClock);
        }
        return *attribution_;
    }

    std::vector<std::string> messagesAt(LogLevel level) const {
        std::vector<std::string> result;
        for (const auto& record : sink->records()) {
            if (record.level == level) result.push_back(record.message);
        }
        return result;
    }
    std::vector<std::string> missLines() const {
        std::vector<std::string> result;
        for (const auto& message : messagesAt(LogLevel::defaultLevel)) {
            if (message.rfind("Process correlation miss", 0) == 0) result.push_back(message);
        }
        return result;
    }
    std::optional<std::string> matchedPath(const ProcessGraphCorrelation& correlation) const {
        if (!correlation.matchedProcessNode) return std::nullopt;
        return correlation.matchedProcessNode->get().identity.executablePath.str();
    }
    // "<path>@<pid version>" of each ancestor, nearest first, with " live" after those read live
    // (the tests' graph nodes have arguments, the fake's processes none unless set).
    static std::vector<std::string> chainOf(const ProcessGraphCorrelation& correlation) {
        std::vector<std::string> chain;
        for (const auto& ancestor : correlation.ancestorChain) {
            const ProcessIdentity& identity = ancestor->identity;
            chain.push_back(identity.executablePath.str() + "@" +
                            std::to_string(decodeAuditTokenComponents(identity.auditToken).pidVersion) +
                            (identity.argv.empty() ? " live" : ""));
        }
        return chain;
    }

    platform::TemporaryDirectory directory{"process-attribution"};
    platform::ManualClock clock;
    platform::Clock* attributionClock = &clock;  // set before the first attribution()
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    Logger logger{"com.tovrel.CorvaGate", "flowFilter", sink};
    platform::FakeProcessTable processes;
    LiveProcessReads::Options liveReads{};
    const platform::BundleInformation* bundleInformation = nullptr;  // unset: the real one
    std::optional<platform::VendorConfiguration> vendor;
    std::unique_ptr<ProcessAttribution> attribution_;
};

// Descriptions of the pids a test holds wait in the fake table until released, as reading a process
// whose pages never come would, and so do lookups of the bundles it holds, as a walk through a file
// system whose server never answers would; each read runs on a thread of its own, handed back to
// the flow once the read has ended or waits here, so that which reads come in time depends on
// nothing but the test. A bundle looked up on the thread that made the reads, the flow's, is a
// failure, and is not held.
class HeldReads {
public:
    explicit HeldReads(platform::FakeProcessTable& processes) : processes_(processes) {
        processes_.setDescriptionHook([this](pid_t pid) { described(pid); });
    }
    ~HeldReads() {
        {
            std::lock_guard guard(mutex_);
            held_.clear();
            heldBundles_.clear();
            changed_.notify_all();
        }
        finish();
        processes_.setDescriptionHook({});
    }

    void hold(pid_t pid) {
        std::lock_guard guard(mutex_);
        held_.insert(pid);
    }
    void release(pid_t pid) {
        std::lock_guard guard(mutex_);
        held_.erase(pid);
        changed_.notify_all();
    }
    void holdBundle(const std::filesystem::path& bundle) {
        std::lock_guard guard(mutex_);
        heldBundles_.insert(bundle);
    }
    void releaseBundle(const std::filesystem::path& bundle) {
        std::lock_guard guard(mutex_);
        heldBundles_.erase(bundle);
        changed_.notify_all();
    }
    std::size_t begun(pid_t pid) {
        std::lock_guard guard(mutex_);
        return begun_[pid];
    }
    std::size_t waiting() {
        std::lock_guard guard(mutex_);
        return waiting_;
    }
    // Waits for every read handed to the readers to end; none may be held.
    void finish() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    struct Readers final : platform::WorkerThreads {
        HeldReads& held;
        explicit Readers(HeldReads& heldReads) : held(heldReads) {}
        void run(platform::Task job) override { held.start(std::move(job)); }
    } readers{*this};

    // Every bundle only root can change declares "com.example.tool".
    struct Bundles final : platform::BundleInformation {
        HeldReads& held;
        explicit Bundles(HeldReads& heldReads) : held(heldReads) {}
        std::optional<std::string> bundleIdentifier(const std::filesystem::path&) const override {
            return std::nullopt;
        }
        std::optional<std::string> rootProtectedBundleIdentifier(const std::filesystem::path& bundle) const override {
            held.lookedUp(bundle);
            return "com.example.tool";
        }
        std::optional<platform::PropertyListObject::Dictionary> infoDictionary(
            const std::filesystem::path&) const override {
            return std::nullopt;
        }
    } bundles{*this};

private:
    void described(pid_t pid) {
        std::unique_lock lock(mutex_);
        ++begun_[pid];
        waitWhile(lock, [&] { return held_.contains(pid); });
    }
    void lookedUp(const std::filesystem::path& bundle) {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == flowThread_) {
            ADD_FAILURE() << "the bundle " << bundle << " was looked up on the flow's thread";
            return;
        }
        waitWhile(lock, [&] { return heldBundles_.contains(bundle); });
    }
    template <class Held>
    void waitWhile(std::unique_lock<std::mutex>& lock, const Held& held) {
        if (!held()) return;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held(); });
        --waiting_;
    }
    void start(platform::Task job) {
        std::unique_lock lock(mutex_);
        const std::size_t waitingBefore = waiting_;
        auto ended = std::make_shared<bool>(false);
        threads_.emplace_back([this, job = std::move(job), ended] {
            job();
            std::lock_guard guard(mutex_);
            *ended = true;
            changed_.notify_all();
        });
        changed_.wait(lock, [&] { return *ended || waiting_ > waitingBefore; });
    }

    platform::FakeProcessTable& processes_;
    const std::thread::id flowThread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<pid_t> held_;
    std::set<std::filesystem::path> heldBundles_;
    std::map<pid_t, std::size_t> begun_;
    std::size_t waiting_ = 0;
    std::vector<std::thread> threads_;
};

TEST(AuditTokenComponents, WordsFiveAndSevenOfThirtyTwoBytes) {
    AuditToken full = token(4321, 0x01020304u);
    EXPECT_EQ(decodeAuditTokenComponents(full), (AuditTokenComponents{4321, 0x01020304u}));
    full.push_back(0xff);  // bytes after the first 32 are ignored
    EXPECT_EQ(decodeAuditTokenComponents(full), (AuditTokenComponents{4321, 0x01020304u}));
    EXPECT_EQ(decodeAuditTokenComponents(AuditToken(full.begin(), full.begin() + 31)), (AuditTokenComponents{}));
    EXPECT_EQ(describeAuditToken(AuditToken{1, 2, 3}), "AQID pid=0 pidversion=0");
}

TEST_F(ProcessAttributionTest, TheLaterGraphWinsAndTheFileWinsATie) {
    const AuditToken flowToken = token(300, 3000);
    const struct {
        const char* name;
        std::optional<int> fileSecond;    // absent: no file
        std::optional<int> vendorSecond;  // absent: no graph in the vendor configuration
        std::optional<std::string> expected;
    } cases[] = {
        {"file only", 0, std::nullopt, "/file/tool"},
        {"vendor only", std::nullopt, 0, "/vendor/tool"},
        {"tie", 5, 5, "/file/tool"},
        {"vendor a second newer", 5, 6, "/vendor/tool"},
        {"file newer", 6, 5, "/file/tool"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(graphFile());
        if (c.fileSecond) writeFile(graphJson(at(*c.fileSecond), {node(300, "/file/tool")}));
        setVendorGraph(c.vendorSecond ? std::optional(graphJson(at(*c.vendorSecond), {node(300, "/vendor/tool")}))
                                      : std::nullopt);
        EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(flowToken, std::nullopt)), c.expected) << c.name;
    }
    EXPECT_TRUE(missLines().empty());
    EXPECT_TRUE(messagesAt(LogLevel::error).empty());
}

TEST_F(ProcessAttributionTest, AMatchedNodeComesWithItsAncestorsNearestFirst) {
    const ProcessNode root = node(1, "/sbin/init");
    const ProcessNode shell = node(200, "/bin/bash", root.identity.auditToken);
    const ProcessNode tool = node(300, "/usr/bin/curl", shell.identity.auditToken);
    writeFile(graphJson(at(0), {root, shell, tool}));

    const auto correlation = attribution().currentProcessCorrelation(tool.identity.auditToken, std::nullopt);
    EXPECT_EQ(correlation.matchedProcessNode, tool);
    EXPECT_EQ(correlation.ancestorChain, (std::vector<Shared<ProcessNode>>{shell, root}));

    // Another flow of the unchanged graph takes the very nodes of the first, not copies of them.
    const auto again = attribution().currentProcessCorrelation(shell.identity.auditToken, std::nullopt);
    ASSERT_TRUE(again.matchedProcessNode && again.ancestorChain.size() == 1);
    EXPECT_TRUE(again.matchedProcessNode->sharesValueWith(correlation.ancestorChain[0]));
    EXPECT_TRUE(again.ancestorChain[0].sharesValueWith(correlation.ancestorChain[1]));
}

// The graph's links must give every token the chain the store's own walk gives, whatever the
// shape: chains, parents that are not stored, nodes that are their own parent, cycles back to the
// start or above it, tails into cycles, and chains too long for the walk's short visited list.
TEST(IndexedProcessGraph, CorrelatesEveryTokenAsTheStoreDoes) {
    const auto parentOf = [](std::uint32_t pid) { return std::optional<AuditToken>(token(pid, pid * 10)); };
    std::vector<std::vector<ProcessNode>> graphs;
    graphs.push_back({node(1, "/a"), node(2, "/b", parentOf(1)), node(3, "/c", parentOf(2)),
                      node(4, "/d", parentOf(99)), node(5, "/e", parentOf(5)), node(6, "/f", parentOf(7)),
                      node(7, "/g", parentOf(6)), node(8, "/h", parentOf(9)), node(9, "/i", parentOf(10)),
                      node(10, "/j", parentOf(11)), node(11, "/k", parentOf(9))});
    std::vector<ProcessNode> longCycle;  // 100 -> 101 -> ... -> 139 -> 100, and 200 -> 201 -> 202 -> 120
    for (std::uint32_t pid = 100; pid < 140; ++pid)
        longCycle.push_back(node(pid, "/l", parentOf(pid == 139 ? 100 : pid + 1)));
    for (std::uint32_t pid = 200; pid < 203; ++pid)
        longCycle.push_back(node(pid, "/m", parentOf(pid == 202 ? 120 : pid + 1)));
    graphs.push_back(longCycle);
    std::mt19937 random(23);
    std::uniform_int_distribution<std::uint32_t> parentPid(0, 330);
    std::vector<ProcessNode> randomGraph;
    for (std::uint32_t pid = 1; pid <= 300; ++pid) {
        const std::uint32_t parent = parentPid(random);
        randomGraph.push_back(node(pid, "/r", parent == 0 ? std::nullopt : parentOf(parent)));
    }
    graphs.push_back(randomGraph);

    for (const auto& nodes : graphs) {
        const IndexedProcessGraph graph(ProcessGraphSnapshotEnvelope{at(0), {nodes}, {}});
        const ProcessGraphStore store(ProcessGraphSnapshot{nodes});
        EXPECT_EQ(graph.correlate(std::nullopt), ProcessGraphCorrelation{});
        EXPECT_EQ(graph.correlate(token(999, 1)), ProcessGraphCorrelation{});
        for (const ProcessNode& start : nodes) {
            const auto expected = store.correlate(start.identity.auditToken);
            ASSERT_EQ(graph.correlate(start.identity.auditToken), expected) << start.identity.pid;
        }
    }
}

// The image is told by its file (device and inode), not by the path /proc shows for it.
TEST_F(ProcessAttributionTest, AGraphNodeIsTakenOnlyWhileItsPidRunsTheImageItNames) {
    const ProcessNode shell = node(200, "/bin/bash");
    const ProcessNode env = node(300, "/usr/bin/env", shell.identity.auditToken);
    writeFile(graphJson(at(0), {shell, env}));
    const auto envFile = platform::FakeProcessTable::fileAt("/usr/bin/env");
    const auto otherFile = platform::FakeProcessTable::fileAt("/home/user/env");
    const struct {
        const char* name;
        std::optional<std::string> running;                // absent: the process is gone
        std::optional<platform::ProcExecutableFile> file;  // unset: the file at that path
        std::optional<std::string> expected;
        bool fromGraph;
    } cases[] = {
        {"same image", "/usr/bin/env", std::nullopt, "/usr/bin/env", true},
        {"exec'd after the graph was written", "/usr/bin/curl", std::nullopt, "/usr/bin/curl", false},
        {"its file replaced since the exec (an upgrade)", "/usr/bin/env (deleted)", envFile, "/usr/bin/env", true},
        {"the node's path, another file (its own mount namespace)", "/usr/bin/env", otherFile, std::nullopt, false},
        {"gone", std::nullopt, std::nullopt, "/usr/bin/env", true},
    };
    for (const auto& c : cases) {
        if (c.running) {
            processes.setProcess(300, {*c.running, 3000, {}, 0, {}, {}, {}, 501, c.file});
        } else {
            processes.removeProcess(300);
        }
        const auto correlation = attribution().currentProcessCorrelation(env.identity.auditToken, std::nullopt);
        EXPECT_EQ(matchedPath(correlation), c.expected) << c.name;
        // A path that names another file here is no path of the process: it has no node at all.
        if (!c.expected) continue;
        ASSERT_TRUE(correlation.matchedProcessNode) << c.name;
        // The graph's node keeps what only the observer saw; the live node is made now.
        EXPECT_EQ(correlation.matchedProcessNode->get().identity.argv.empty(), !c.fromGraph) << c.name;
        // An exec keeps the parent: the ancestors are the graph's either way.
        EXPECT_EQ(correlation.ancestorChain, std::vector<Shared<ProcessNode>>{shell}) << c.name;
    }
    EXPECT_TRUE(missLines().empty());
}

// With the image the kernel recorded, a flow is checked against the image the process ran when it
// opened the flow: a flow opened before an exec and decided after it keeps the image that opened
// it. Without one (the /proc path), the image running now.
TEST_F(ProcessAttributionTest, AFlowIsCheckedAgainstTheImageItsProcessRanAtItsExecGeneration) {
    const ProcessNode shell = node(200, "/bin/bash");
    const ProcessNode env = node(300, "/usr/bin/env", shell.identity.auditToken);
    const ProcessNode reused = node(301, "/usr/bin/original", shell.identity.auditToken);
    writeFile(graphJson(at(0), {shell, env, reused}));
    processes.setProcess(300, {"/usr/bin/env", 3000});
    const struct {
        const char* name;
        std::optional<std::string> running;  // what pid 300 runs from this step on; unset: unchanged
        std::optional<ProcessAttribution::SourceImage> recorded;
        std::string expected;
        bool fromGraph;
    } steps[] = {
        {"first flow", std::nullopt, recordedImageOf("/usr/bin/env", 1), "/usr/bin/env", true},
        {"opened before an exec, decided after it", "/usr/bin/curl", recordedImageOf("/usr/bin/env", 1), "/usr/bin/env",
         true},
        {"opened by the exec'd image", std::nullopt, recordedImageOf("/usr/bin/curl", 2), "/usr/bin/curl", false},
        {"no record: the image running now", std::nullopt, std::nullopt, "/usr/bin/curl", false},
    };
    for (const auto& step : steps) {
        if (step.running) processes.setProcess(300, {*step.running, 3000});
        const auto correlation =
            attribution().currentProcessCorrelation(env.identity.auditToken, std::nullopt, step.recorded);
        EXPECT_EQ(matchedPath(correlation), step.expected) << step.name;
        ASSERT_TRUE(correlation.matchedProcessNode) << step.name;
        EXPECT_EQ(correlation.matchedProcessNode->get().identity.argv.empty(), !step.fromGraph) << step.name;
        EXPECT_EQ(correlation.ancestorChain, std::vector<Shared<ProcessNode>>{shell}) << step.name;
    }

    // The pid was given to another program while its image was read: that image is not kept for
    // the token (the process it names is gone; its graph node stands, as for any process gone).
    processes.setProcess(301, {"/usr/bin/reused", 3010, 9999});
    for (int flow = 0; flow < 2; ++flow) {
        EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(reused.identity.auditToken, std::nullopt,
                                                                      recordedImageOf("/usr/bin/original", 1))),
                  "/usr/bin/original")
            << "flow " << flow;
    }
}

// A live node of the image a process ran before it exec'd carries that image's code-directory hash,
// read with its path, not the hash of the image it runs now: a rule on the later image's hash must
// not decide a flow the earlier one opened.
TEST_F(ProcessAttributionTest, ALiveNodeOfAnEarlierImageCarriesThatImagesHash) {
    const struct {
        const char* name;
        std::optional<std::string> running;  // what pid 300 runs from this step on; unset: unchanged
        std::uint64_t generation;
        std::string path;
    } steps[] = {
        {"first flow", "/usr/bin/env", 1, "/usr/bin/env"},
        {"the exec'd image", "/usr/bin/curl", 2, "/usr/bin/curl"},
        {"opened before the exec, decided after it", std::nullopt, 1, "/usr/bin/env"},
    };
    for (const auto& step : steps) {
        if (step.running) processes.setProcess(300, {*step.running, 3000});
        const auto correlation = attribution().currentProcessCorrelation(token(300, 3000), std::nullopt,
                                                                         recordedImageOf(step.path, step.generation));
        EXPECT_EQ(matchedPath(correlation), step.path) << step.name;
        ASSERT_TRUE(correlation.matchedProcessNode) << step.name;
        EXPECT_EQ(correlation.matchedProcessNode->get().identity.cdHash, standInHashAt(step.path)) << step.name;
    }
}

// An image read after the flow stands for the one that opened it only when it is the file the kernel
// recorded: a process that exec'd before it was read has no node, never the later image, whether it
// is found by its process token or by its application token (on Linux the same). Where the file
// system's stat reports a device of its own, the mount the file was reached through tells it, and on
// btrfs the subvolume.
TEST_F(ProcessAttributionTest, AProcessThatExecdBeforeItsImageWasReadHasNoNode) {
    constexpr std::uint64_t btrfs = 0x9123683e;
    auto onBtrfs = platform::FakeProcessTable::fileAt("/usr/bin/env");
    onBtrfs.mountID = 7;
    onBtrfs.uniqueMountID = true;
    auto inAnotherSubvolume = recordedImageOf("/usr/bin/env", 1, btrfs, 7);
    inAnotherSubvolume.executable->subvolumeDevice = {0, 99};
    const struct {
        const char* name;
        platform::FakeProcessTable::Process running;
        ProcessAttribution::SourceImage recorded;
        std::optional<std::string> expected;
    } cases[] = {
        {"still runs the recorded file", {"/usr/bin/env"}, recordedImageOf("/usr/bin/env", 1), "/usr/bin/env"},
        {"exec'd another program since", {"/usr/bin/curl"}, recordedImageOf("/usr/bin/env", 1), std::nullopt},
        {"the recorded file on btrfs, through the same mount",
         {"/usr/bin/env", 0, {}, 0, {}, {}, {}, 501, onBtrfs},
         recordedImageOf("/usr/bin/env", 1, btrfs, 7),
         "/usr/bin/env"},
        {"the same inode on btrfs, through another mount",
         {"/usr/bin/env", 0, {}, 0, {}, {}, {}, 501, onBtrfs},
         recordedImageOf("/usr/bin/env", 1, btrfs, 8),
         std::nullopt},
        {"the same inode on btrfs, through the same mount, in another subvolume",
         {"/usr/bin/env", 0, {}, 0, {}, {}, {}, 501, onBtrfs},
         inAnotherSubvolume,
         std::nullopt},
        {"a record without a file", {"/usr/bin/env"}, {1, std::nullopt}, std::nullopt},
    };
    std::uint32_t pid = 400;
    for (const auto& c : cases) {
        ++pid;
        auto running = c.running;
        running.startTimeTicks = pid * 10;
        processes.setProcess(static_cast<pid_t>(pid), running);
        const AuditToken process = token(pid, pid * 10);
        for (const auto& app : {std::optional<AuditToken>(), std::optional<AuditToken>(process)}) {
            const auto correlation = attribution().currentProcessCorrelation(process, app, c.recorded);
            EXPECT_EQ(matchedPath(correlation), c.expected) << c.name << (app ? " (with its application token)" : "");
        }
    }
}

// A process started after the graph was written gets its live node with the ancestors of its parent
// in the graph, as long as that pid still names the parent the graph holds; else the parent the
// pid names now is read live.
TEST_F(ProcessAttributionTest, ALiveNodeTakesItsAncestorsFromItsRunningParentInTheGraph) {
    const ProcessNode root = node(1, "/sbin/init");
    const ProcessNode shell = node(200, "/bin/bash", root.identity.auditToken);
    const ProcessNode gone = node(250, "/bin/sh", root.identity.auditToken);
    writeFile(graphJson(at(0), {root, shell, gone}));
    processes.setProcess(200, {"/bin/bash", 2000});
    processes.setProcess(250, {"/bin/sh", 2600});  // pid 250 was given to another process since
    processes.setProcess(400, {"/usr/bin/curl", 4000, {}, 200});
    processes.setProcess(401, {"/usr/bin/wget", 4010, {}, 250});

    const auto curl = attribution().currentProcessCorrelation(token(400, 4000), std::nullopt);
    EXPECT_EQ(matchedPath(curl), "/usr/bin/curl");
    EXPECT_EQ(curl.ancestorChain, (std::vector<Shared<ProcessNode>>{shell, root}));
    const auto wget = attribution().currentProcessCorrelation(token(401, 4010), std::nullopt);
    EXPECT_EQ(matchedPath(wget), "/usr/bin/wget");
    EXPECT_EQ(chainOf(wget), std::vector<std::string>{"/bin/sh@2600 live"});
}

// A process's parent pid names its parent only while that runs: once it has ended, the pid may be
// given to a process started later, which is no ancestor. An ancestor younger than the process it
// would be the parent of ends the chain there, whether read live or held by the graph, and the
// chain says that its parent is gone.
TEST_F(ProcessAttributionTest, AnAncestorYoungerThanItsChildEndsTheChain) {
    processes.setProcess(1, {"/sbin/init", 10});
    // The observer saw the younger process that now has pid 240.
    ProcessNode younger = node(240, "/usr/bin/sudo");
    younger.identity.auditToken = token(240, 4500);
    writeFile(graphJson(at(0), {younger}));
    const struct {
        const char* name;
        std::vector<std::pair<pid_t, platform::FakeProcessTable::Process>> processes;
        AuditToken flow;
        std::vector<std::string> chain;
        std::optional<AncestorChainCut> cut;
    } cases[] = {
        {"the parent's pid given to a process started after the child",
         {{210, {"/usr/bin/sudo", 4200, {}, 1}}, {410, {"/usr/bin/curl", 4100, {}, 210}}},
         token(410, 4100),
         {},
         AncestorChainCut::parentGone},
        {"a parent started in the same tick as the child",
         {{220, {"/bin/bash", 4200, {}, 1}}, {420, {"/usr/bin/curl", 4200, {}, 220}}},
         token(420, 4200),
         {"/bin/bash@4200 live", "/sbin/init@10 live"},
         std::nullopt},
        {"the grandparent's pid given to a process started after the parent",
         {{130, {"/usr/bin/sudo", 3000, {}, 1}},
          {230, {"/bin/bash", 2300, {}, 130}},
          {430, {"/usr/bin/curl", 4300, {}, 230}}},
         token(430, 4300),
         {"/bin/bash@2300 live"},
         AncestorChainCut::parentGone},
        {"the parent's pid given to a process the graph holds",
         {{240, {"/usr/bin/sudo", 4500, {}, 1}}, {440, {"/usr/bin/curl", 4400, {}, 240}}},
         token(440, 4400),
         {},
         AncestorChainCut::parentGone},
    };
    for (const auto& c : cases) {
        for (const auto& [pid, process] : c.processes) processes.setProcess(pid, process);
        const auto correlation = attribution().currentProcessCorrelation(c.flow, std::nullopt);
        EXPECT_EQ(matchedPath(correlation), "/usr/bin/curl") << c.name;
        EXPECT_EQ(chainOf(correlation), c.chain) << c.name;
        EXPECT_EQ(correlation.ancestorChainCut, c.cut) << c.name;
    }
}

// A chain that stops before a parent its last process names says why, and a kept chain keeps saying
// it: it is not the process's whole lineage, though rules see only what it holds. A chain that ends
// at a process without a parent, or where the graph's ends, is whole.
TEST_F(ProcessAttributionTest, AChainCutShortSaysWhyAndKeepsSayingSo) {
    const ProcessNode shell = node(200, "/bin/bash");
    writeFile(graphJson(at(0), {shell}));
    processes.setProcess(1, {"/sbin/init", 10});
    processes.setProcess(200, {"/bin/bash", 2000, {}, 1});
    // 34 processes of one user, each started by the one before, below the shell.
    for (pid_t pid = 800; pid < 834; ++pid)
        processes.setProcess(pid,
                             {"/usr/bin/nest", static_cast<std::uint64_t>(pid) * 10, {}, pid == 800 ? 200 : pid - 1});
    processes.setProcess(900, {"/usr/bin/sh", 9000, {}, 1});
    processes.setProcess(901, {"/usr/bin/curl", 9010, {}, 900});
    // The parent ends while its child's flow is attributed: it is gone when it is read.
    processes.setDescriptionHook([this](pid_t pid) {
        if (pid == 900) processes.removeProcess(900);
    });
    processes.setProcess(300, {"/usr/bin/tool", 3000, {}, 200});
    processes.setProcess(310, {"/usr/bin/tool", 3100, {}, 1});
    const struct {
        const char* name;
        AuditToken flow;
        std::size_t chainLength;
        std::optional<AncestorChainCut> cut;
    } cases[] = {
        {"deeper than is read", token(833, 8330), ProcessAttribution::liveAncestorLimit, AncestorChainCut::depthLimit},
        {"a parent gone before it was read", token(901, 9010), 0, AncestorChainCut::parentGone},
        {"up to a process the graph holds", token(300, 3000), 1, std::nullopt},
        {"up to a process without a parent", token(310, 3100), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto first = attribution().currentProcessCorrelation(c.flow, std::nullopt);
        const std::size_t reads =
            processes.descriptionCount(static_cast<pid_t>(decodeAuditTokenComponents(c.flow).pid));
        const auto kept = attribution().currentProcessCorrelation(c.flow, std::nullopt);
        ASSERT_TRUE(first.matchedProcessNode) << c.name;
        EXPECT_EQ(first.ancestorChain.size(), c.chainLength) << c.name;
        EXPECT_EQ(first.ancestorChainCut, c.cut) << c.name;
        EXPECT_EQ(kept, first) << c.name;
        EXPECT_EQ(processes.descriptionCount(static_cast<pid_t>(decodeAuditTokenComponents(c.flow).pid)), reads)
            << c.name << ": kept";
    }
    processes.setDescriptionHook({});
}

// A program started by a young process (a script's curl) connects before the graph holds it or its
// parent: it gets the node the observer would write for it, and so does each ancestor up to the first
// one the graph holds, whose own ancestors follow. Ancestors read live are kept per process.
TEST_F(ProcessAttributionTest, AGrandchildOfAProcessTheGraphHoldsGetsTheWholeChain) {
    const YoungProcessTree tree(processes);
    writeFile(graphJson(at(0), tree.graphNodes()));

    const auto curl = attribution().currentProcessCorrelation(tree.curl, std::nullopt);
    ASSERT_TRUE(curl.matchedProcessNode);
    const ProcessNode& curlNode = *curl.matchedProcessNode;
    EXPECT_EQ(curlNode.identity.argv, (std::vector<Text>{Text("curl"), Text("http://203.0.113.7:18095/")}));
    EXPECT_EQ(curlNode.identity.cwd, std::optional<Text>(tree.directory));
    EXPECT_EQ(curlNode.identity.tty, std::optional<Text>(tree.terminalDevice));
    EXPECT_EQ(curlNode.parentAuditToken, tree.script);
    ASSERT_EQ(curl.ancestorChain.size(), 3U);
    const ProcessNode& script = curl.ancestorChain[0];
    EXPECT_EQ(script.identity.auditToken, tree.script);
    EXPECT_EQ(script.identity.argv.size(), 3U);
    EXPECT_EQ(script.identity.cwd, std::optional<Text>(tree.directory));
    EXPECT_EQ(script.tags, std::set<ProcessTag>{ProcessTag::shell});
    EXPECT_EQ(script.parentAuditToken, tree.shell.identity.auditToken);
    EXPECT_EQ(std::vector(curl.ancestorChain.begin() + 1, curl.ancestorChain.end()),
              (std::vector<Shared<ProcessNode>>{tree.shell, tree.terminal}));

    // Its sibling reads only itself: the script's node is the one kept.
    const auto python = attribution().currentProcessCorrelation(tree.python, std::nullopt);
    ASSERT_TRUE(python.matchedProcessNode);
    ASSERT_EQ(python.ancestorChain, curl.ancestorChain);
    EXPECT_TRUE(python.ancestorChain[0].sharesValueWith(curl.ancestorChain[0]));
    EXPECT_EQ(processes.descriptionCount(500), 1U);

    // A pid given again is another process: not the kept node.
    processes.setProcess(500, {"/usr/bin/make", 5999, {}, 200});
    processes.setProcess(602, {"/usr/bin/cc", 6020, {}, 500});
    EXPECT_EQ(chainOf(attribution().currentProcessCorrelation(YoungProcessTree::tokenOf(602, 6020), std::nullopt)),
              (std::vector<std::string>{"/usr/bin/make@5999 live", "/usr/bin/bash@2000",
                                        "/usr/libexec/gnome-terminal-server@1000"}));

    // A chain that never reaches the graph (here a process its own parent) ends at the limit.
    processes.setProcess(700, {"/usr/bin/loop", 7000, {}, 700});
    EXPECT_EQ(attribution()
                  .currentProcessCorrelation(YoungProcessTree::tokenOf(700, 7000), std::nullopt)
                  .ancestorChain.size(),
              ProcessAttribution::liveAncestorLimit);
}

// With a decoder, a flow never waits for a graph to be decoded: it is answered by the version held
// (or the live lookup), and the file is looked at once per interval, on the decoder.
TEST_F(ProcessAttributionTest, ANewerGraphIsDecodedOffTheFlowWhileTheHeldVersionAnswers) {
    platform::ManualWorkerThreads decoder;
    const auto interval = std::chrono::milliseconds(100);
    ProcessAttribution::Options options;
    options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
    options.processTable = &processes;
    options.graphRecheckInterval = interval;
    options.graphDecoder = &decoder;
    ProcessAttribution held(
        options, [] { return nullptr; }, logger, clock);

    const ProcessNode shell = node(200, "/bin/bash");
    const ProcessNode tool = node(300, "/usr/bin/tool", shell.identity.auditToken);
    writeFile(graphJson(at(0), {shell, tool}));
    processes.setProcess(200, {"/bin/bash", 2000});
    processes.setProcess(300, {"/usr/bin/tool", 3000, {}, 200});

    // Nothing held yet: the live lookup answers while the first version is decoded.
    EXPECT_EQ(chainOf(held.currentProcessCorrelation(tool.identity.auditToken, std::nullopt)),
              std::vector<std::string>{"/bin/bash@2000 live"});
    EXPECT_EQ(decoder.runPending(), 1U);
    EXPECT_EQ(held.currentProcessCorrelation(tool.identity.auditToken, std::nullopt),
              (ProcessGraphCorrelation{tool, {shell}}));
    const std::weak_ptr<const IndexedProcessGraph> firstVersion = held.currentFileProcessGraphSnapshot();
    ASSERT_FALSE(firstVersion.expired());

    // A new process the held version does not have: live, with its parent's ancestors, and no
    // decoding before the interval has passed.
    const ProcessNode curl = node(400, "/usr/bin/curl", shell.identity.auditToken);
    writeFile(graphJson(at(1), {shell, tool, curl}));
    processes.setProcess(400, {"/usr/bin/curl", 4000, {}, 200});
    auto correlation = held.currentProcessCorrelation(curl.identity.auditToken, std::nullopt);
    EXPECT_TRUE(correlation.matchedProcessNode && correlation.matchedProcessNode->get().identity.argv.empty());
    EXPECT_EQ(correlation.ancestorChain, std::vector<Shared<ProcessNode>>{shell});
    EXPECT_EQ(decoder.pendingCount(), 0U);

    clock.advance(interval);
    correlation = held.currentProcessCorrelation(curl.identity.auditToken, std::nullopt);
    EXPECT_TRUE(correlation.matchedProcessNode->get().identity.argv.empty()) << "still the held version";
    EXPECT_EQ(decoder.runPending(), 1U);
    // The version replaced is gone with the decoding, though curl's live entry was made with it: a
    // flow never frees a whole graph.
    EXPECT_TRUE(firstVersion.expired());
    EXPECT_EQ(held.currentProcessCorrelation(curl.identity.auditToken, std::nullopt),
              (ProcessGraphCorrelation{curl, {shell}}));
}

TEST_F(ProcessAttributionTest, CorruptGraphsAreLoggedAndPassedOver) {
    writeFile("{ not json");
    setVendorGraph(graphJson(at(0), {node(300, "/vendor/tool")}));
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)), "/vendor/tool");
    auto errors = messagesAt(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to load process graph snapshot: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(" Inspecting process graph snapshot. path=" + graphFile().string() +
                             " exists=true size=10 modified="),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(messagesAt(LogLevel::defaultLevel),
              std::vector<std::string>{
                  "Loaded process graph snapshot from the NEFilterManager vendor configuration. nodes=1"});

    writeFile(graphJson(at(0), {node(300, "/file/tool")}));
    setVendorGraph("");
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)), "/file/tool");
    errors = messagesAt(LogLevel::error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "Failed to decode process graph snapshot from the NEFilterManager vendor configuration.");
}

TEST_F(ProcessAttributionTest, WithoutTokensNothingIsReadAndOnlyTheProcessTokenIsLookedUpInTheGraph) {
    writeFile("{ not json");
    EXPECT_EQ(attribution().currentProcessCorrelation(std::nullopt, std::nullopt), ProcessGraphCorrelation{});
    EXPECT_TRUE(sink->records().empty());

    // The application token is never looked up in the graph, and its miss is not logged.
    writeFile(graphJson(at(0), {node(300, "/file/tool")}));
    processes.setProcess(300, {"/usr/bin/live-tool", 3000});
    const auto correlation = attribution().currentProcessCorrelation(std::nullopt, token(300, 3000));
    EXPECT_EQ(matchedPath(correlation), "/usr/bin/live-tool");
    EXPECT_TRUE(missLines().empty());
}

TEST_F(ProcessAttributionTest, AMissLogsOnceASecondWithTheNewestTwentyNodesAndNoArguments) {
    std::vector<ProcessNode> nodes;
    for (std::uint32_t pid = 1; pid <= 25; ++pid)
        nodes.push_back(node(pid, "/opt/bin/tool" + std::to_string(pid), {}, static_cast<int>(pid)));
    writeFile(graphJson(at(0), nodes));
    const AuditToken missing = token(999, 77);

    attribution().currentProcessCorrelation(missing, std::nullopt);
    ASSERT_EQ(missLines().size(), 1u);
    const std::string line = missLines()[0];
    EXPECT_EQ(line.rfind("Process correlation miss for source token " + describeAuditToken(missing) +
                             ". snapshotGeneratedAt=2027-01-15T08:00:00Z snapshotCandidates=[6:tool6:" +
                             describeAuditToken(nodes[5].identity.auditToken) + " | 7:tool7:",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find("tool5:"), std::string::npos);
    EXPECT_NE(line.find(" | 25:tool25:" + describeAuditToken(nodes[24].identity.auditToken) + "]"), std::string::npos);
    EXPECT_EQ(line.find("secret"), std::string::npos);

    attribution().currentProcessCorrelation(missing, std::nullopt);
    clock.advance(std::chrono::milliseconds(999));
    attribution().currentProcessCorrelation(missing, std::nullopt);
    EXPECT_EQ(missLines().size(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    attribution().currentProcessCorrelation(missing, std::nullopt);
    ASSERT_EQ(missLines().size(), 2u);
    EXPECT_NE(missLines()[1].find("] suppressed=2"), std::string::npos) << missLines()[1];
}

TEST_F(ProcessAttributionTest, AnEmptyVendorGraphStillCountsAndMissesEveryToken) {
    setVendorGraph(graphJson(at(0), {}));
    writeFile(graphJson(at(9), {}));  // a file without nodes is no graph
    processes.setProcess(300, {"/usr/bin/live-tool", 3000});
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)),
              "/usr/bin/live-tool");
    ASSERT_EQ(missLines().size(), 1u);
    EXPECT_NE(missLines()[0].find("snapshotGeneratedAt=2027-01-15T08:00:00Z snapshotCandidates=[]"), std::string::npos);
    EXPECT_TRUE(messagesAt(LogLevel::error).empty());
}

TEST_F(ProcessAttributionTest, WithoutAnyGraphTheLiveLookupRunsWithoutAMissLine) {
    processes.setProcess(300, {"/usr/bin/live-tool", 3000});
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)),
              "/usr/bin/live-tool");
    EXPECT_TRUE(sink->records().empty());
}

TEST_F(ProcessAttributionTest, ADecodedFileIsReusedUntilItIsReplacedEvenWithinTheSameSecond) {
    writeFile(graphJson(at(0), {node(300, "/file/one")}));
    const auto first = attribution().currentFileProcessGraphSnapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(attribution().currentFileProcessGraphSnapshot(), first);

    // Same size, same modification time: only the inode tells the versions apart.
    const auto modified = std::filesystem::last_write_time(graphFile());
    writeFile(graphJson(at(0), {node(300, "/file/two")}));
    std::filesystem::last_write_time(graphFile(), modified);
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)), "/file/two");

    // The directory removed and made again is found.
    std::filesystem::remove_all(graphDirectory());
    EXPECT_EQ(attribution().currentFileProcessGraphSnapshot(), nullptr);
    std::filesystem::create_directory(graphDirectory());
    std::filesystem::permissions(graphDirectory(), std::filesystem::perms::owner_all);
    writeFile(graphJson(at(0), {node(300, "/file/three")}));
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)), "/file/three");
    std::filesystem::rename(graphDirectory(), directory.path() / "old-run");
    std::filesystem::create_directory(graphDirectory());
    std::filesystem::permissions(graphDirectory(), std::filesystem::perms::owner_all);
    writeFile(graphJson(at(0), {node(300, "/file/four")}));
    EXPECT_EQ(matchedPath(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt)), "/file/four");

    setVendorGraph(graphJson(at(0), {node(300, "/vendor/tool")}));
    const auto vendorGraph = attribution().currentVendorProcessGraphSnapshot();
    EXPECT_EQ(attribution().currentVendorProcessGraphSnapshot(), vendorGraph);
}

TEST_F(ProcessAttributionTest, AGraphDirectoryOthersCanWriteIsRefused) {
    EXPECT_EQ(attribution().processGraphSnapshotURL(), graphFile());
    std::filesystem::permissions(graphDirectory(), std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    writeFile(graphJson(at(0), {node(300, "/file/tool")}));
    EXPECT_EQ(attribution().currentFileProcessGraphSnapshot(), nullptr);
    EXPECT_EQ(messagesAt(LogLevel::error).size(), 1u);
}

TEST_F(ProcessAttributionTest, LiveNodeOfThisTestProcess) {
    ProcessAttribution::Options options;
    options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
    ProcessAttribution real(
        options, [] { return nullptr; }, logger, clock);
    const auto own = platform::readProcessAuditToken(::getpid());
    ASSERT_TRUE(own);
    const auto ownBytes = own->bytes();
    const AuditToken ownToken(ownBytes.begin(), ownBytes.end());

    // The node the observer writes for an exec, read as its reader reads /proc.
    const auto correlation = real.currentProcessCorrelation(ownToken, std::nullopt);
    ASSERT_TRUE(correlation.matchedProcessNode);
    const ProcessNode& live = *correlation.matchedProcessNode;
    EXPECT_EQ(live.identity.pid, ::getpid());
    EXPECT_EQ(live.identity.auditToken, ownToken);
    EXPECT_EQ(live.identity.executablePath.str(), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(live.identity.bundleID, std::nullopt);
    EXPECT_EQ(live.identity.signingID, std::optional<Text>(""));
    EXPECT_EQ(live.identity.teamID, std::optional<Text>(""));
    std::ifstream commandLine("/proc/self/cmdline");
    std::vector<Text> arguments;
    for (std::string argument; std::getline(commandLine, argument, '\0');) arguments.emplace_back(argument);
    EXPECT_EQ(live.identity.argv, arguments);
    EXPECT_EQ(live.identity.cwd, std::optional<Text>(std::filesystem::current_path().string()));
    EXPECT_LT(live.identity.launchTime, std::chrono::system_clock::now());
    EXPECT_GT(live.identity.launchTime, std::chrono::system_clock::now() - std::chrono::hours(1));
    EXPECT_EQ(live.state, ProcessState::running);
    const auto parent = platform::readProcessAuditToken(::getppid());
    ASSERT_TRUE(parent);
    const auto parentBytes = parent->bytes();
    EXPECT_EQ(live.parentAuditToken, AuditToken(parentBytes.begin(), parentBytes.end()));
    // No graph: every ancestor is read live, up to the first process or the limit.
    ASSERT_FALSE(correlation.ancestorChain.empty());
    EXPECT_EQ(correlation.ancestorChain[0]->identity.pid, ::getppid());
    EXPECT_LE(correlation.ancestorChain.size(), ProcessAttribution::liveAncestorLimit);

    // The same pid with another start time is another process.
    AuditToken stale = ownToken;
    stale[28] ^= 0x01;
    EXPECT_EQ(real.liveProcessNode(stale), std::nullopt);
}

// A process the graph does not hold is looked up once: its node is kept, checked against its running
// image at every flow like a graph node, until it exec's or the graph changes.
TEST_F(ProcessAttributionTest, ALiveNodeIsKeptWhileItsImageRunsAndTheGraphStaysTheSame) {
    processes.setProcess(300, {"/usr/bin/tool", 3000});
    const auto lookUps = [this] {
        EXPECT_TRUE(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt).matchedProcessNode);
        return processes.descriptionCount(300);
    };
    EXPECT_EQ(lookUps(), 1U);
    EXPECT_EQ(lookUps(), 1U) << "kept";

    processes.setProcess(300, {"/usr/bin/other", 3000});  // exec'd
    EXPECT_EQ(lookUps(), 2U) << "looked up again";

    writeFile(graphJson(at(0), {node(200, "/bin/bash")}));
    EXPECT_EQ(lookUps(), 3U) << "a new graph may hold the parent: looked up again";
    EXPECT_EQ(lookUps(), 3U) << "kept with that graph";
}

// The observer writes a new graph several times a second. A process none of them holds keeps its
// live node across versions (no new lookup), each version giving it the ancestors its running
// parent has there, or live ones up to the first the version holds.
TEST_F(ProcessAttributionTest, AKeptLiveNodeTakesItsParentsAncestorsFromEachNewGraph) {
    const ProcessNode root = node(1, "/sbin/init");
    const ProcessNode shell = node(200, "/bin/bash", root.identity.auditToken);
    processes.setProcess(1, {"/sbin/init", 10});
    processes.setProcess(200, {"/bin/bash", 2000, {}, 1});
    processes.setProcess(400, {"/usr/bin/curl", 4000, {}, 200});
    writeFile(graphJson(at(0), {shell}));
    const auto first = attribution().currentProcessCorrelation(token(400, 4000), std::nullopt);
    ASSERT_EQ(matchedPath(first), "/usr/bin/curl");
    EXPECT_EQ(first.ancestorChain, (std::vector<Shared<ProcessNode>>{shell}));

    const struct {
        const char* what;
        std::vector<ProcessNode> graph;
        std::optional<platform::FakeProcessTable::Process> parentNow;  // set before the graph is written
        std::vector<std::string> ancestors;
        std::size_t lookUps;  // of curl, so far
    } steps[] = {
        {"the shell's own parent written", {root, shell}, std::nullopt, {"/bin/bash@2000", "/sbin/init@10"}, 1},
        {"the shell left out", {root}, std::nullopt, {"/bin/bash@2000 live", "/sbin/init@10"}, 1},
        {"the shell exec'd another program",
         {root, shell},
         platform::FakeProcessTable::Process{"/bin/zsh", 2000, {}, 1},
         {"/bin/zsh@2000 live", "/sbin/init@10"},
         1},
        {"the shell ended, its pid given again",
         {root, shell},
         platform::FakeProcessTable::Process{"/bin/bash", 2999, {}, 1},
         {"/bin/bash@2999 live", "/sbin/init@10"},
         2},
    };
    int second = 0;
    for (const auto& step : steps) {
        if (step.parentNow) processes.setProcess(200, *step.parentNow);
        writeFile(graphJson(at(++second), step.graph));
        const auto correlation = attribution().currentProcessCorrelation(token(400, 4000), std::nullopt);
        ASSERT_EQ(matchedPath(correlation), "/usr/bin/curl") << step.what;
        EXPECT_EQ(chainOf(correlation), step.ancestors) << step.what;
        EXPECT_EQ(processes.descriptionCount(400), step.lookUps) << step.what;
    }
}

// A read of a process that hangs costs a flow no more than its deadline: the flow gets the chain read
// by then and its thread goes on, while the read waits on a reader of its own. The flows after it
// neither read that process again nor wait for it; once the read has ended, the next flow reads on.
TEST_F(ProcessAttributionTest, AReadThatHangsLeavesTheFlowWithTheChainReadByItsDeadline) {
    const YoungProcessTree tree(processes);
    writeFile(graphJson(at(0), tree.graphNodes()));
    HeldReads held(processes);
    liveReads.readers = &held.readers;
    held.hold(500);  // the script

    const platform::MonotonicTime start = clock.monotonicNow();
    const auto curl = attribution().currentProcessCorrelation(tree.curl, std::nullopt);
    EXPECT_EQ(matchedPath(curl), "/usr/bin/curl");
    EXPECT_TRUE(curl.ancestorChain.empty());
    EXPECT_EQ(curl.ancestorChainCut, AncestorChainCut::lateRead);
    EXPECT_EQ(clock.monotonicNow(), start + ProcessAttribution::liveAncestorReadDeadline);
    EXPECT_EQ(held.waiting(), 1U) << "returned while the script's read hangs";

    const auto python = attribution().currentProcessCorrelation(tree.python, std::nullopt);
    EXPECT_EQ(matchedPath(python), "/usr/bin/python3.11");
    EXPECT_TRUE(python.ancestorChain.empty());
    EXPECT_EQ(held.begun(500), 1U) << "no second read of a process being read";
    EXPECT_EQ(clock.monotonicNow(), start + ProcessAttribution::liveAncestorReadDeadline)
        << "no wait for a read that began a deadline ago";

    held.release(500);
    held.finish();
    const auto again = attribution().currentProcessCorrelation(tree.curl, std::nullopt);
    EXPECT_EQ(chainOf(again), (std::vector<std::string>{"/usr/bin/bash@5000", "/usr/bin/bash@2000",
                                                        "/usr/libexec/gnome-terminal-server@1000"}));
    EXPECT_EQ(again.ancestorChainCut, std::nullopt);
    EXPECT_EQ(held.begun(500), 2U) << "a chain cut at the deadline is not kept";

    // Without its own process a flow has nothing to be judged by: for that read it waits longer.
    held.hold(601);
    const platform::MonotonicTime before = clock.monotonicNow();
    EXPECT_FALSE(attribution().currentProcessCorrelation(tree.python, std::nullopt).matchedProcessNode);
    EXPECT_EQ(clock.monotonicNow(), before + ProcessAttribution::liveReadDeadline);
    held.release(601);
    held.finish();
}

// A flow its process opened before an exec is judged by the earlier image, whose bundle is looked up
// when the flow comes. That walk may wait as long as a user's FUSE server likes, so it runs on a
// reader, as the process's own read does: the flow is decided by its deadline without it.
TEST_F(ProcessAttributionTest, TheBundleOfAnImageExecdSinceTheFlowIsLookedUpOnAReader) {
    HeldReads held(processes);
    liveReads.readers = &held.readers;
    bundleInformation = &held.bundles;
    const std::string tool = "/opt/Tool.app/Contents/MacOS/tool";
    const auto bundleOf = [&](std::uint64_t generation) -> std::optional<Text> {
        const std::string image = generation == 1 ? tool : "/usr/bin/curl";
        const auto correlation =
            attribution().currentProcessCorrelation(token(300, 3000), std::nullopt, recordedImageOf(image, generation));
        if (!correlation.matchedProcessNode) return std::nullopt;
        EXPECT_EQ(matchedPath(correlation), image);
        return correlation.matchedProcessNode->get().identity.bundleID;
    };
    processes.setProcess(300, {tool, 3000});
    EXPECT_EQ(bundleOf(1), std::optional<Text>("com.example.tool"));
    processes.setProcess(300, {"/usr/bin/curl", 3000});
    EXPECT_EQ(bundleOf(2), std::nullopt);

    held.holdBundle("/opt/Tool.app");
    const platform::MonotonicTime start = clock.monotonicNow();
    EXPECT_EQ(bundleOf(1), std::nullopt);
    EXPECT_EQ(clock.monotonicNow(), start + ProcessAttribution::liveReadDeadline);
    EXPECT_EQ(held.waiting(), 1U) << "returned while the lookup hangs";

    held.releaseBundle("/opt/Tool.app");
    held.finish();
    EXPECT_EQ(bundleOf(1), std::optional<Text>("com.example.tool")) << "the next flow looks it up again";
}

// Reads are refused past the readers' bound, and past one user's share of it, so that processes that
// hang take no more; a read under way serves every flow that needs its process. A read is charged to
// the process's real user, whatever login uid it wrote for itself, and a user's subordinate uids to
// that user; of the readers, one each is kept for root's and the desktop user's reads, which other
// users' reads never take.
TEST_F(ProcessAttributionTest, ReadersAreBoundedAndOneUsersProcessesTakeAtMostTheirShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "the subordinate uids are taken only from a file of root's";
    const std::filesystem::path subordinates = directory.path() / "subuid";
    std::ofstream(subordinates) << "4717:100000:65536\nnobody:300000:65536\n";
    platform::ManualWorkerThreads readers;  // a read handed to them waits until the test runs it
    liveReads = {&readers, 8, 2, 1, [] { return std::optional<uid_t>(4717); }, subordinates};
    constexpr std::uint32_t unset = platform::ProcessAuditToken::unsetAuditID;
    const struct {
        std::uint32_t pid;
        std::uint32_t user;  // real and effective
        std::uint32_t login;
        std::size_t readersTaken;  // after its flow
    } flows[] = {
        // 65534's share, whoever it names as its login, and whichever of its subordinate uids it runs as
        {301, 65534, 4717, 1},
        {302, 65534, 0, 2},
        {303, 65534, 4717, 2},
        {304, 300001, unset, 2},
        // other users up to the readers kept for root and the desktop user
        {305, 1000, unset, 3},
        {306, 1000, 0, 4},
        {307, 1001, unset, 5},
        {308, 1001, unset, 6},
        {309, 1002, unset, 6},
        // the desktop user's kept reader, taken by a subordinate uid of its own; root's stays kept
        {310, 100005, 0, 7},
        {311, 4717, unset, 7},
        {401, 0, 4717, 8},
        {402, 0, unset, 8},
    };
    for (const auto& flow : flows) {
        processes.setProcess(static_cast<pid_t>(flow.pid), {"/usr/bin/tool", flow.pid * 10});
        const auto correlation = attribution().currentProcessCorrelation(
            token(flow.pid, flow.pid * 10, flow.user, flow.login), std::nullopt);
        EXPECT_FALSE(correlation.matchedProcessNode) << flow.pid;
        EXPECT_EQ(readers.pendingCount(), flow.readersTaken) << flow.pid;
    }
    EXPECT_EQ(readers.runPending(), 8U);
    for (const pid_t pid : {301, 302, 305, 306, 307, 308, 310, 401}) {
        EXPECT_EQ(processes.descriptionCount(pid), 1U) << pid;
    }
    for (const pid_t pid : {303, 304, 309, 311, 402}) EXPECT_EQ(processes.descriptionCount(pid), 0U) << pid;

    // Readers free again take the refused ones.
    EXPECT_FALSE(
        attribution().currentProcessCorrelation(token(303, 3030, 65534, 4717), std::nullopt).matchedProcessNode);
    EXPECT_EQ(readers.runPending(), 1U);
    EXPECT_EQ(processes.descriptionCount(303), 1U);
}

// Flows that wait paused for their process, each with a resume that counts.
struct PausedFlowsOfTest {
    std::atomic<int> resumed{0};
    std::vector<std::unique_ptr<ProcessAttribution::FlowWaiting>> waitings;

    const ProcessAttribution::FlowWaiting* flow(std::size_t index) {
        while (waitings.size() <= index) {
            waitings.push_back(std::make_unique<ProcessAttribution::FlowWaiting>(
                ProcessAttribution::FlowWaiting{Uuid::random(), [this] { ++resumed; }}));
        }
        return waitings[index].get();
    }
};

// A program started a moment ago opens dozens of connections at once: one of its flows reads it, and
// the others wait paused for that read, holding no thread and starting no read of their own, however
// many they are; once it has ended each is resumed and finds the process kept.
TEST_F(ProcessAttributionTest, ABurstOfFlowsOfANewProcessWaitsPausedForOneReadOfIt) {
    platform::StillClock still;
    attributionClock = &still;
    processes.setProcess(300, {"/usr/bin/tool", 3000});
    writeFile(graphJson(at(0), {node(200, "/bin/bash")}));
    HeldReads held(processes);
    liveReads.readers = &held.readers;
    held.hold(300);
    ProcessAttribution& attributed = attribution();
    PausedFlowsOfTest flows;
    constexpr std::size_t burst = 64;
    for (std::size_t index = 0; index < burst; ++index) (void)flows.flow(index);

    auto first = std::async(std::launch::async, [&] {
        return attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(0));
    });
    ASSERT_TRUE(still.awaitWaiter()) << "the first flow waits for its read";
    auto rest = std::async(std::launch::async, [&] {
        std::vector<bool> paused;
        for (std::size_t index = 1; index < burst; ++index) {
            paused.push_back(attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(index))
                                 .pause.has_value());
        }
        return paused;
    });
    ASSERT_EQ(rest.wait_for(platform::generousWait), std::future_status::ready)
        << "a flow of the burst waited for the read";
    EXPECT_EQ(rest.get(), std::vector<bool>(burst - 1, true));
    EXPECT_EQ(held.begun(300), 1U);

    held.release(300);
    const auto answered = first.get();
    EXPECT_FALSE(answered.pause);
    EXPECT_EQ(matchedPath(answered.correlation), "/usr/bin/tool");
    EXPECT_EQ(flows.resumed.load(), static_cast<int>(burst - 1));
    for (std::size_t index = 1; index < burst; ++index) {
        const auto again = attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(index));
        EXPECT_FALSE(again.pause);
        EXPECT_EQ(matchedPath(again.correlation), "/usr/bin/tool") << index;
    }
    EXPECT_EQ(held.begun(300), 1U);
}

// What the first flow of a burst found stands for the flows that waited for it, even where it is no
// node (a process without a path, or a chain its deadline cut): they do not read the process again,
// one after another.
TEST_F(ProcessAttributionTest, TheFlowsOfABurstTakeWhatTheFirstFoundEvenWithoutANode) {
    platform::StillClock still;
    attributionClock = &still;
    processes.setProcess(300, {std::nullopt, 3000});  // a process with no executable left to name
    HeldReads held(processes);
    liveReads.readers = &held.readers;
    held.hold(300);
    ProcessAttribution& attributed = attribution();
    PausedFlowsOfTest flows;
    for (std::size_t index = 0; index < 8; ++index) (void)flows.flow(index);

    auto first = std::async(std::launch::async, [&] {
        return attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(0));
    });
    ASSERT_TRUE(still.awaitWaiter());
    for (std::size_t index = 1; index < 8; ++index) {
        EXPECT_TRUE(attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(index)).pause);
    }
    held.release(300);
    EXPECT_FALSE(first.get().correlation.matchedProcessNode);
    for (std::size_t index = 1; index < 8; ++index) {
        const auto again = attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(index));
        EXPECT_FALSE(again.pause);
        EXPECT_FALSE(again.correlation.matchedProcessNode);
    }
    EXPECT_EQ(held.begun(300), 1U) << "read again by the flows that waited";
}

// Past a user's share of the readers its next process is not read at once: its flow waits paused
// until a read ends (as twenty new programs of root's, each connecting once, would), and is read then.
TEST_F(ProcessAttributionTest, AFlowRefusedAReaderWaitsPausedForRoomAndIsReadThen) {
    platform::StillClock still;
    attributionClock = &still;
    platform::ManualWorkerThreads readers;
    liveReads.readers = &readers;
    liveReads.readLimitPerUser = 1;
    processes.setProcess(300, {"/usr/bin/curl", 3000});
    processes.setProcess(301, {"/usr/bin/wget", 3010});
    ProcessAttribution& attributed = attribution();
    PausedFlowsOfTest flows;
    (void)flows.flow(1);

    auto first = std::async(std::launch::async, [&] {
        return attributed.attribute(token(300, 3000), std::nullopt, std::nullopt, flows.flow(0));
    });
    ASSERT_TRUE(still.awaitWaiter());
    const auto refused = attributed.attribute(token(301, 3010), std::nullopt, std::nullopt, flows.flow(1));
    EXPECT_TRUE(refused.pause) << "decided without its process";
    EXPECT_EQ(processes.descriptionCount(301), 0U);

    EXPECT_EQ(readers.runPending(), 1U);
    EXPECT_EQ(matchedPath(first.get().correlation), "/usr/bin/curl");
    EXPECT_EQ(flows.resumed.load(), 1) << "resumed once the read ended";
    auto again = std::async(std::launch::async, [&] {
        return attributed.attribute(token(301, 3010), std::nullopt, std::nullopt, flows.flow(1));
    });
    ASSERT_TRUE(still.awaitWaiter());
    EXPECT_EQ(readers.runPending(), 1U);
    const auto answered = again.get();
    EXPECT_FALSE(answered.pause);
    EXPECT_EQ(matchedPath(answered.correlation), "/usr/bin/wget");
}

// A program that sends one datagram and exits at once (logger, a statsd client) is gone before its
// flow is read: the flow waits paused for the observer's next graph, which keeps exited processes,
// and is decided as the program that graph names. One whose process no graph brings waits no longer
// than the limit.
TEST_F(ProcessAttributionTest, AFlowOfAProcessGoneBeforeItsReadWaitsForTheGraphThatHoldsIt) {
    const ProcessNode shell = node(200, "/bin/bash");
    processes.setProcess(200, {"/bin/bash", 2000});
    writeFile(graphJson(at(0), {shell}));
    PausedFlowsOfTest flows;
    const auto image = recordedImageOf("/usr/bin/logger", 1);

    auto attributed = attribution().attribute(token(300, 3000), token(300, 3000), image, flows.flow(0));
    ASSERT_TRUE(attributed.pause) << "decided without its process";
    EXPECT_FALSE(attributed.correlation.matchedProcessNode);

    writeFile(graphJson(at(1), {shell, node(300, "/usr/bin/logger", shell.identity.auditToken)}));
    clock.advance(*attributed.pause);
    attributed = attribution().attribute(token(300, 3000), token(300, 3000), image, flows.flow(0));
    EXPECT_FALSE(attributed.pause);
    EXPECT_EQ(matchedPath(attributed.correlation), "/usr/bin/logger");
    EXPECT_EQ(attributed.correlation.ancestorChain, (std::vector<Shared<ProcessNode>>{shell}));

    const platform::MonotonicTime start = clock.monotonicNow();
    for (;;) {
        attributed = attribution().attribute(token(301, 3010), token(301, 3010), image, flows.flow(1));
        if (!attributed.pause) break;
        clock.advance(*attributed.pause);
    }
    EXPECT_FALSE(attributed.correlation.matchedProcessNode);
    EXPECT_EQ(clock.monotonicNow() - start, ProcessAttribution::graphWaitLimit);
}

// Just after its send, a program that exits at once is still there but can no longer be read: in
// its exit, or a zombie its parent has not reaped, it keeps its stat and start time and has no
// executable. Its flow waits for the graph as a gone process's does. A process that runs another
// file than the one recorded is read, not waited for, and so is one whose recorded image ran none.
TEST_F(ProcessAttributionTest, AFlowOfAProcessInItsExitWaitsForTheGraphThatHoldsIt) {
    const ProcessNode shell = node(200, "/bin/bash");
    processes.setProcess(200, {"/bin/bash", 2000});
    writeFile(graphJson(at(0), {shell}));
    PausedFlowsOfTest flows;
    const auto sent = recordedImageOf("/usr/bin/logger", 1);
    const struct {
        const char* name;
        std::uint32_t pid;
        std::optional<std::string> runs;
        ProcessAttribution::SourceImage recorded;
        bool waits;
    } cases[] = {
        {"in its exit", 300, std::nullopt, sent, true},
        {"running another file", 301, "/usr/bin/other", sent, false},
        {"recorded without a file", 302, std::nullopt, {1, std::nullopt}, false},
    };
    std::vector<ProcessNode> graphed{shell};
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        processes.setProcess(static_cast<pid_t>(c.pid), {c.runs, c.pid * 10});
        graphed.push_back(node(c.pid, "/usr/bin/logger", shell.identity.auditToken));
        const auto attributed =
            attribution().attribute(token(c.pid, c.pid * 10), token(c.pid, c.pid * 10), c.recorded, flows.flow(index));
        EXPECT_EQ(attributed.pause.has_value(), c.waits);
        EXPECT_FALSE(attributed.correlation.matchedProcessNode);
    }

    writeFile(graphJson(at(1), graphed));
    clock.advance(std::chrono::milliseconds(100));
    const auto attributed = attribution().attribute(token(300, 3000), token(300, 3000), sent, flows.flow(0));
    EXPECT_FALSE(attributed.pause);
    EXPECT_EQ(matchedPath(attributed.correlation), "/usr/bin/logger");
    EXPECT_EQ(attributed.correlation.ancestorChain, (std::vector<Shared<ProcessNode>>{shell}));
}

// The same of a real process: a child of this test that has exited and is not reaped yet.
TEST_F(ProcessAttributionTest, AFlowOfAZombieWaitsForTheGraphThatHoldsIt) {
    ProcessAttribution::Options options;
    options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
    ProcessAttribution real(
        options, [] { return nullptr; }, logger, clock);
    const auto ownFile = platform::ProcProcessTable::shared().executableFile(::getpid());
    ASSERT_TRUE(ownFile);
    const std::string ownPath = std::filesystem::read_symlink("/proc/self/exe").string();

    int exitNow[2];
    ASSERT_EQ(::pipe(exitNow), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(exitNow[1]);
        char byte;
        (void)!::read(exitNow[0], &byte, 1);
        ::_exit(0);
    }
    ::close(exitNow[0]);
    ASSERT_GT(child, 0);
    const auto childToken = platform::readProcessAuditToken(child);
    ::close(exitNow[1]);
    siginfo_t exited{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOWAIT), 0) << "left a zombie";
    struct Reap {
        pid_t pid;
        ~Reap() { ::waitpid(pid, nullptr, 0); }
    } reap{child};
    ASSERT_TRUE(childToken);
    const auto childBytes = childToken->bytes();
    const AuditToken zombie(childBytes.begin(), childBytes.end());
    // Recorded as on ext4, whose stat reports what the kernel holds, whatever holds this test's file.
    const ProcessAttribution::SourceImage recorded{
        1, platform::NetworkFilterExecutableFile{ownFile->deviceMajor, ownFile->deviceMinor, ownFile->inode, 0xef53, 0,
                                                 true, std::pair(ownFile->deviceMajor, ownFile->deviceMinor)}};
    ProcessNode graphed;
    graphed.identity.pid = child;
    graphed.identity.auditToken = zombie;
    graphed.identity.executablePath = Text(ownPath);
    graphed.identity.cdHash = ObservedProcessNode::codeDirectoryHash(platform::codeDirectoryHashStandIn(*ownFile));
    PausedFlowsOfTest flows;

    writeFile(graphJson(at(0), {node(200, "/bin/bash")}));
    auto attributed = real.attribute(zombie, zombie, recorded, flows.flow(0));
    ASSERT_TRUE(attributed.pause) << "decided without its process";

    writeFile(graphJson(at(1), {node(200, "/bin/bash"), graphed}));
    clock.advance(*attributed.pause);
    attributed = real.attribute(zombie, zombie, recorded, flows.flow(0));
    EXPECT_FALSE(attributed.pause);
    EXPECT_EQ(matchedPath(attributed.correlation), ownPath);
}

// A script run by its interpreter (ntpdate's ntpdig in python3) connects before the observer's
// graph holds it, and read live it has no script: only the observer's record of its exec names one.
// Where a rule in force names that script, by the process's arguments, its flow waits for the
// graph, as far as it holds the process no longer than graphWaitLimit after its start; a flow that
// no rule on a script concerns does not wait, nor does one of a process the graph names already.
TEST_F(ProcessAttributionTest, AFlowOfANewScriptARuleNamesWaitsForTheGraphToNameIt) {
    constexpr std::uint32_t started = 6000;
    clock.setNow(Timestamp{} + std::chrono::seconds(started + 1));
    const ProcessNode shell = node(200, "/bin/sh");
    processes.setProcess(200, {"/bin/sh", 2000});
    const std::vector<std::string> runsNtpdig{"/usr/bin/python3", "/usr/sbin/ntpdig", "-d", "pool.ntp.org"};
    const auto scriptNode = [&](std::uint32_t pid, const std::string& executable, std::optional<std::string> script) {
        ProcessNode result = node(pid, executable, shell.identity.auditToken);
        result.identity.auditToken = token(pid, started);
        result.identity.launchTime = Timestamp{} + std::chrono::seconds(started);
        result.identity.argv.assign(runsNtpdig.begin(), runsNtpdig.end());
        result.identity.cwd = Text("/usr/sbin");
        if (script) result.identity.scriptPath = Text(*script);
        return result;
    };
    std::vector<ProcessNode> graphed{shell, scriptNode(605, "/usr/bin/python3.11", std::nullopt),
                                     scriptNode(606, "/bin/sh", std::nullopt)};
    writeFile(graphJson(at(0), graphed));
    const std::vector<Text> ntpdig{Text("/usr/sbin/ntpdig")};
    const std::vector<Text> none;
    PausedFlowsOfTest flows;
    const struct {
        const char* name;
        std::uint32_t pid;
        std::uint64_t start;
        std::vector<std::string> arguments;
        const std::vector<Text>* suffixes;
        bool waits;
    } cases[] = {
        {"a rule names its script", 601, started, runsNtpdig, &ntpdig, true},
        {"named relative to its directory", 602, started, {"python3", "-u", "ntpdig"}, &ntpdig, true},
        {"no rule names its script", 603, started, {"python3", "/usr/bin/other.py"}, &ntpdig, false},
        {"no rule names a script", 604, started, runsNtpdig, &none, false},
        {"the graph holds it", 605, started, runsNtpdig, &ntpdig, false},
        {"exec'd since the graph named it", 606, started, runsNtpdig, &ntpdig, true},
        {"started before the limit", 607, started - 10, runsNtpdig, &ntpdig, false},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        processes.setProcess(static_cast<pid_t>(c.pid),
                             {"/usr/bin/python3.11", c.start, {}, 200, c.arguments, "/usr/sbin"});
        const auto attributed =
            attribution().attribute(token(c.pid, static_cast<std::uint32_t>(c.start)), std::nullopt, std::nullopt,
                                    flows.flow(index), [&] { return std::span<const Text>(*c.suffixes); });
        EXPECT_EQ(attributed.pause.has_value(), c.waits);
        if (!c.waits) {
            EXPECT_EQ(matchedPath(attributed.correlation), "/usr/bin/python3.11");
        }
    }

    graphed.push_back(scriptNode(601, "/usr/bin/python3.11", "/usr/sbin/ntpdig"));
    writeFile(graphJson(at(1), graphed));
    clock.advance(std::chrono::milliseconds(100));
    const auto attributed = attribution().attribute(token(601, started), std::nullopt, std::nullopt, flows.flow(0),
                                                    [&] { return std::span<const Text>(ntpdig); });
    EXPECT_FALSE(attributed.pause);
    ASSERT_TRUE(attributed.correlation.matchedProcessNode);
    EXPECT_EQ(attributed.correlation.matchedProcessNode->get().identity.scriptPath, Text("/usr/sbin/ntpdig"));

    // One the graph never brings is decided as it was read, once its process is older than the limit.
    for (;;) {
        const auto again = attribution().attribute(token(602, started), std::nullopt, std::nullopt, flows.flow(1),
                                                   [&] { return std::span<const Text>(ntpdig); });
        if (!again.pause) {
            EXPECT_EQ(matchedPath(again.correlation), "/usr/bin/python3.11");
            break;
        }
        clock.advance(*again.pause);
    }
    EXPECT_EQ(clock.now(), Timestamp{} + std::chrono::seconds(started) + ProcessAttribution::graphWaitLimit);
}

// The first flows after a start come while the observer's graph is still being read, away from the
// flows: those that would wait for the graph once it is read (a program that sent and exited, a new
// script a rule names) wait for it as well, and are decided as its nodes once it is read. Without an
// observer the read finds no graph, and no flow waits after it; a read that does not end holds a flow
// no longer than graphWaitLimit.
TEST_F(ProcessAttributionTest, AFlowBeforeTheFirstGraphIsReadWaitsForItAsLaterOnesDo) {
    constexpr std::uint32_t started = 6000;
    clock.setNow(Timestamp{} + std::chrono::seconds(started + 1));
    platform::ManualWorkerThreads decoder;
    ProcessAttribution::Options options;
    options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
    options.processTable = &processes;
    options.graphRecheckInterval = std::chrono::milliseconds(100);
    options.graphDecoder = &decoder;

    const ProcessNode shell = node(200, "/bin/sh");
    processes.setProcess(200, {"/bin/sh", 2000});
    const auto sent = recordedImageOf("/usr/bin/logger", 1);
    const ProcessNode sender = node(300, "/usr/bin/logger", shell.identity.auditToken);
    const std::vector<std::string> runsNtpdig{"/usr/bin/python3", "/usr/sbin/ntpdig"};
    processes.setProcess(601, {"/usr/bin/python3.11", started, {}, 200, runsNtpdig, "/usr/sbin"});
    ProcessNode script = node(601, "/usr/bin/python3.11", shell.identity.auditToken);
    script.identity.auditToken = token(601, started);
    script.identity.launchTime = Timestamp{} + std::chrono::seconds(started);
    script.identity.scriptPath = Text("/usr/sbin/ntpdig");
    const std::vector<Text> ntpdig{Text("/usr/sbin/ntpdig")};
    writeFile(graphJson(at(0), {shell, sender, script}));

    PausedFlowsOfTest flows;
    std::optional<ProcessAttribution> afterStart(
        std::in_place, options, [] { return nullptr; }, logger, clock);
    const auto ofSender = [&](ProcessAttribution& attribution, std::size_t flow) {
        return attribution.attribute(token(300, 3000), token(300, 3000), sent, flows.flow(flow));
    };
    const auto ofScript = [&](ProcessAttribution& attribution, std::size_t flow) {
        return attribution.attribute(token(601, started), std::nullopt, std::nullopt, flows.flow(flow),
                                     [&] { return std::span<const Text>(ntpdig); });
    };
    EXPECT_TRUE(ofSender(*afterStart, 0).pause) << "a program that sent and exited, decided before the graph";
    EXPECT_TRUE(ofScript(*afterStart, 1).pause) << "a script, decided from the live read before the graph";
    EXPECT_EQ(decoder.runPending(), 1U);
    EXPECT_EQ(flows.resumed, 2) << "resumed once the graph is read";
    const auto ofItsSender = ofSender(*afterStart, 0);
    EXPECT_FALSE(ofItsSender.pause);
    EXPECT_EQ(matchedPath(ofItsSender.correlation), "/usr/bin/logger");
    const auto ofItsScript = ofScript(*afterStart, 1);
    EXPECT_FALSE(ofItsScript.pause);
    ASSERT_TRUE(ofItsScript.correlation.matchedProcessNode);
    EXPECT_EQ(ofItsScript.correlation.matchedProcessNode->get().identity.scriptPath, Text("/usr/sbin/ntpdig"));
    afterStart.reset();

    // No observer: the flow waits only until its bound, and once the read found no graph none waits.
    std::filesystem::remove(graphFile());
    ProcessAttribution withoutObserver(
        options, [] { return nullptr; }, logger, clock);
    const platform::MonotonicTime start = clock.monotonicNow();
    for (;;) {
        const auto attributed = ofSender(withoutObserver, 2);
        if (!attributed.pause) {
            EXPECT_FALSE(attributed.correlation.matchedProcessNode);
            break;
        }
        clock.advance(*attributed.pause);
    }
    EXPECT_EQ(clock.monotonicNow() - start, ProcessAttribution::graphWaitLimit);
    EXPECT_EQ(decoder.runPending(), 1U);
    EXPECT_FALSE(ofSender(withoutObserver, 3).pause);
    decoder.runPending();  // the next reading it planned, which its end waits for
}

// A busy program's processes stay kept while many others pass through the caches: they let go of
// the least recently used entry, one at a time, instead of everything at once.
TEST_F(ProcessAttributionTest, LiveNodesInUseSurviveAFloodOfOtherProcesses) {
    processes.setProcess(299, {"/usr/bin/make", 2990});
    processes.setProcess(300, {"/usr/bin/tool", 3000});
    for (std::uint32_t round = 0; round < 600; ++round) {
        // Another program's process, started by a process of its own: a new entry in each cache.
        processes.setProcess(static_cast<pid_t>(10000 + round), {"/usr/bin/flood", 100000 + round});
        processes.setProcess(static_cast<pid_t>(20000 + round),
                             {"/usr/bin/flood", 200000 + round, {}, static_cast<pid_t>(10000 + round)});
        EXPECT_EQ(attribution()
                      .currentProcessCorrelation(token(20000 + round, 200000 + round), std::nullopt)
                      .ancestorChain.size(),
                  1U);
        // The busy program's next child, and the program itself.
        processes.setProcess(static_cast<pid_t>(30000 + round), {"/usr/bin/cc", 300000 + round, {}, 299});
        EXPECT_EQ(attribution()
                      .currentProcessCorrelation(token(30000 + round, 300000 + round), std::nullopt)
                      .ancestorChain.size(),
                  1U);
        EXPECT_TRUE(attribution().currentProcessCorrelation(token(300, 3000), std::nullopt).matchedProcessNode);
    }
    EXPECT_EQ(processes.descriptionCount(299), 1U);
    EXPECT_EQ(processes.descriptionCount(300), 1U);
}

// The live node keeps the arguments the observer's node would, and is tagged by those alone.
TEST_F(ProcessAttributionTest, ALiveNodeKeepsAndTagsOnlyTheArgumentsANodeKeeps) {
    std::vector<std::string> arguments(600'000, "");
    arguments.front() = "java";
    arguments.back() = "org.gradle.wrapper.GradleWrapperMain";
    processes.setProcess(300, {"/usr/bin/java", 3000, {}, 0, arguments});
    const auto live = attribution().liveProcessNode(token(300, 3000));
    ASSERT_TRUE(live);
    const auto& argv = live->identity.argv;
    // "java" and its NUL take 5 bytes, each empty argument 1.
    ASSERT_EQ(argv.size(), 1 + (ObservedProcessNode::argumentByteLimit - 5) + 1);
    EXPECT_EQ(argv.back(), Text("[arguments cut after 65536 of 600040 bytes]"));
    EXPECT_TRUE(live->tags.empty());
}

TEST_F(ProcessAttributionTest, LiveLookupRefusesAPidThatNoLongerNamesTheTokensProcess) {
    processes.setProcess(300, {"/usr/bin/original", 3000});
    processes.setProcess(301, {"/usr/bin/reused", 3010, 9999});  // replaced while its path is read
    processes.setProcess(302, {std::nullopt, 3020});
    processes.setProcess(303, {"/usr/bin/app", 3030});
    EXPECT_TRUE(attribution().liveProcessNode(token(300, 3000)));
    EXPECT_EQ(attribution().liveProcessNode(token(300, 3001)), std::nullopt);
    EXPECT_EQ(attribution().liveProcessNode(token(301, 3010)), std::nullopt);
    EXPECT_EQ(attribution().liveProcessNode(token(302, 3020)), std::nullopt);
    EXPECT_EQ(attribution().liveProcessNode(token(0x80000000u, 0)), std::nullopt);  // negative as a pid
    EXPECT_EQ(attribution().liveProcessNode(std::nullopt), std::nullopt);

    // A short process token reads as pid 0: the application token is tried next.
    const AuditToken shortToken(31, 0x01);
    EXPECT_EQ(matchedPath(attribution().liveProcessCorrelation(shortToken, token(303, 3030))), "/usr/bin/app");
}

TEST_F(ProcessAttributionTest, LiveNodeTakesTheInnermostBundlesIdentifierAndIsTagged) {
    // Only a bundle no user but root can change counts (BundleInformation.hpp).
    const platform::RootOwnedDirectory bundles("attributed-bundles");
    if (bundles.unavailable()) GTEST_SKIP() << *bundles.unavailable();
    const auto writeBundle = [&](const std::filesystem::path& bundle, const std::string& plist) {
        std::filesystem::create_directories(bundles.path() / bundle / "Contents" / "MacOS");
        std::ofstream(bundles.path() / bundle / "Contents" / "Info.plist") << plist;
    };
    writeBundle("Outer.app",
                "<plist><dict><key>CFBundleIdentifier</key><string>com.example.outer</string></dict></plist>");
    writeBundle("Outer.app/Contents/Helpers/Inner.APP",
                "<plist><dict><key>CFBundleIdentifier</key><string>com.example.inner</string></dict></plist>");
    writeBundle("Broken.app", "<plist><dict><key>CFBundleIdentifier</key>");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundles.path()))
        std::filesystem::permissions(entry.path(), std::filesystem::perms(entry.is_directory() ? 0755 : 0644));
    processes.setProcess(
        400, {(bundles.path() / "Outer.app/Contents/Helpers/Inner.APP/Contents/MacOS/bash").string(), 4000});
    processes.setProcess(401, {(bundles.path() / "Broken.app/Contents/MacOS/tool").string(), 4010});

    const auto inner = attribution().liveProcessNode(token(400, 4000));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->identity.bundleID, std::optional<Text>("com.example.inner"));
    EXPECT_TRUE(inner->tags.count(ProcessTag::shell)) << "the tagger runs on the live node";

    const auto broken = attribution().liveProcessNode(token(401, 4010));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->identity.bundleID, std::nullopt);
}

TEST(ProcessAttributionBundle, EnclosingBundleIsTheInnermostAppAppexOrXpc) {
    const struct {
        const char* executable;
        std::optional<std::filesystem::path> bundle;
    } cases[] = {
        {"/Applications/Tool.app/Contents/MacOS/tool", "/Applications/Tool.app"},
        {"/Applications/Tool.app/Contents/PlugIns/Share.appex/Contents/MacOS/share",
         "/Applications/Tool.app/Contents/PlugIns/Share.appex"},
        {"/opt/Tool.app/Contents/XPCServices/Helper.XpC/Contents/MacOS/helper",
         "/opt/Tool.app/Contents/XPCServices/Helper.XpC"},
        {"/opt/TOOL.APP/tool", "/opt/TOOL.APP"},
        {"/usr/bin/curl", std::nullopt},
        {"/tool", std::nullopt},
        {"/opt/.app/tool", std::nullopt},
        {"/opt/Tool.app", std::nullopt},  // the executable itself is not its bundle
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessAttribution::enclosingBundleURL(c.executable), c.bundle) << c.executable;
    }
}

}  // namespace
}  // namespace corvagate
