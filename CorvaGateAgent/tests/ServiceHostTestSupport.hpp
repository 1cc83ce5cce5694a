/*
 * Builds a prompt service host whose clock, queues, files and sockets a test controls. makeHost()
 * copies the harness's override fields into the host's collaborators, so a test sets those fields
 * first, then calls started(), moves time on with tick() and looks at the files that result. The
 * host works through ReadCountingFileSystem, which notes each read and passes the call on to the
 * fake file system below it. The harness's own helpers go to that fake directly, so a test's reads
 * never change the counts. Work queued on the main and bridge executors runs when settle() drains
 * them.
 */
#pragma once

// A service host over the coordinator harness: manual main and bridge executors on one manual
// clock, the shared container in a temporary directory reached through a fault-injecting file
// system, and helpers to drive polls and read what the host wrote.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "CorvaGateAgent/tests/AgentTestSupport.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "platform/network/SocketOwner.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeSocketOwner.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate {

// Lets a test bring about the listener's ready and failed outcomes without any network. The calls
// run at once on the calling thread; nothing here posts them to an executor.
struct CorvaGateAgentPromptServiceHostTestAccess {
    static void publishLoopbackListenerReady(CorvaGateAgentPromptServiceHost& host) {
        host.publishLoopbackListenerReady();
    }
    static void publishLoopbackListenerFailed(CorvaGateAgentPromptServiceHost& host) {
        host.publishLoopbackListenerFailed();
    }
};

namespace testing {

// The fake file system, counting the reads of each file name.
class ReadCountingFileSystem final : public platform::FileSystem {
public:
    using FileSystem::writeAtomically;
    // Holds a reference, so the inner file system has to outlive this object.
    explicit ReadCountingFileSystem(platform::FileSystem& inner) : inner_(inner) {}

    // Runs with the path of each directory tree just before it is removed.
    std::function<void(const std::filesystem::path&)> beforeTreeRemoval;

    // Counts are kept by bare file name, so files of one name in different directories share a
    // count. A name that was never read gives 0, and find() avoids adding an entry for it.
    std::size_t reads(const std::string& name) const {
        std::lock_guard guard(mutex_);
        const auto found = reads_.find(name);
        return found == reads_.end() ? 0 : found->second;
    }

    Bytes readFile(const std::filesystem::path& path, std::size_t cap, std::error_code& error) override {
        // Counted before the read, so a read that fails counts too. Reading "/a/RuleSnapshot.json"
        // here and "RuleSnapshot.json" through readFileAt() adds 2 to the same entry.
        count(path.filename().string());
        return inner_.readFile(path, cap, error);
    }
    platform::FileContents readFileAt(const platform::Directory& directory, std::string_view name, std::size_t cap,
                                      std::error_code& error) override {
        count(std::string(name));
        return inner_.readFileAt(directory, name, cap, error);
    }
    // The using-declaration at the top of the class keeps any other overloads of this name
    // callable, which this override would otherwise hide.
    std::error_code writeAtomically(const std::filesystem::path& path, std::string_view contents,
                                    mode_t mode) override {
        return inner_.writeAtomically(path, contents, mode);
    }
    std::error_code createDirectories(const std::filesystem::path& path, mode_t mode) override {
        return inner_.createDirectories(path, mode);
    }
    bool exists(const std::filesystem::path& path) override { return inner_.exists(path); }
    std::error_code removeFile(const std::filesystem::path& path) override { return inner_.removeFile(path); }
    std::error_code removeTree(const std::filesystem::path& path) override {
        // Calling an empty std::function throws, hence the test. The hook runs on the removing
        // thread while the tree is still there, so a test can look at it or change something at
        // the last moment.
        if (beforeTreeRemoval) beforeTreeRemoval(path);
        return inner_.removeTree(path);
    }
    std::vector<platform::DirectoryEntry> listDirectory(const std::filesystem::path& path,
                                                        std::error_code& error) override {
        return inner_.listDirectory(path, error);
    }
    platform::FileStatus status(const std::filesystem::path& path, std::error_code& error) override {
        return inner_.status(path, error);
    }
    std::error_code setMode(const std::filesystem::path& path, mode_t mode) override {
        return inner_.setMode(path, mode);
    }
    platform::Directory openDirectory(const std::filesystem::path& path, std::error_code& error) override {
        return inner_.openDirectory(path, error);
    }
    platform::Directory openDirectoryAt(const platform::Directory& parent, std::string_view name, bool create,
                                        mode_t mode, std::error_code& error) override {
        return inner_.openDirectoryAt(parent, name, create, mode, error);
    }
    platform::FileIdentity identityAt(const platform::Directory& directory, std::string_view name,
                                      std::error_code& error) override {
        return inner_.identityAt(directory, name, error);
    }
    std::error_code writeAtomicallyAt(const platform::Directory& directory, std::string_view name,
                                      std::string_view contents, mode_t mode,
                                      platform::Durability durability) override {
        return inner_.writeAtomicallyAt(directory, name, contents, mode, durability);
    }
    std::error_code removeFileAt(const platform::Directory& directory, std::string_view name) override {
        return inner_.removeFileAt(directory, name);
    }
    std::error_code removeTreeAt(const platform::Directory& parent, std::string_view name,
                                 const platform::Directory& opened) override {
        // Only the name is passed in, so it is joined to the parent's path to give the hook a
        // path, as removeTree() does.
        if (beforeTreeRemoval) beforeTreeRemoval(parent.path() / name);
        return inner_.removeTreeAt(parent, name, opened);
    }
    std::vector<platform::DirectoryEntry> listDirectoryAt(const platform::Directory& directory,
                                                          std::error_code& error) override {
        return inner_.listDirectoryAt(directory, error);
    }
    std::optional<platform::FileLock> tryLockAt(const platform::Directory& directory, std::string_view name,
                                                std::error_code& error) override {
        return inner_.tryLockAt(directory, name, error);
    }

private:
    void count(const std::string& name) {
        // The lock covers just the increment and is released before the inner call, so slow or
        // re-entrant file work never runs under it.
        std::lock_guard guard(mutex_);
        ++reads_[name];
    }

    platform::FileSystem& inner_;
    // Mutable so that the const reads() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> reads_;
};

// The order of the members matters, since they are built from top to bottom: `fileSystem` must
// come before `hostFileSystem`, and `bridge` before `network`. The base class is complete before
// any of them, which is why they can use `clock` and `directory`.
class ServiceHostHarness : public CoordinatorHarness {
public:
    platform::ManualExecutor bridge{clock};
    platform::FakeFileSystem fileSystem{directory.path()};
    // What the host works through.
    ReadCountingFileSystem hostFileSystem{fileSystem};
    // A loopback network on the bridge queue; the host is given it only when `loopbackNetwork` is
    // set (by default it has none, so that its listener cannot be made).
    platform::FakeLoopbackNetwork network{bridge, clock};
    platform::FakeSocketOwner socketOwner;
    platform::LoopbackNetwork* loopbackNetwork = nullptr;
    // Where the host's bridge work runs and what its deadlines are measured on, when not `bridge`
    // and `clock` (real sockets).
    platform::Executor* bridgeQueue = &bridge;
    platform::Clock* hostClock = &clock;
    const platform::SocketOwner* hostSocketOwner = &socketOwner;
    // A queue for the status file writes, given to the host when `statusQueue` points at it (by
    // default they run on the bridge queue).
    platform::ManualExecutor statusWrites{clock};
    // settle() does not run `statusWrites`, so a test that points this at it must run that queue
    // itself. That is what lets a test hold status writes back while the rest goes on.
    platform::Executor* statusQueue = nullptr;
    // The host's main executor when not `main` (one that stands between the host and `main`).
    platform::Executor* hostMain = nullptr;
    std::uint16_t loopbackPort = 0;
    // Nothing: the effective user.
    std::optional<uid_t> agentUser;
    // Null until makeHost() has run.
    std::shared_ptr<CorvaGateAgentPromptServiceHost> host;

    explicit ServiceHostHarness(Environment environment = {}) : CoordinatorHarness(std::move(environment)) {}
    // The order is needed: shut down on the main executor, drop the harness's reference, then run
    // whatever that queued. The body runs before any member is destroyed, so this last work still
    // finds its executors and file system alive.
    ~ServiceHostHarness() {
        if (host) onMain([&] { host->shutdown(); });
        host.reset();
        settle();
    }
    // A copy's `bridgeQueue`, `hostClock` and `hostSocketOwner` would still point into the harness
    // it was copied from.
    ServiceHostHarness(const ServiceHostHarness&) = delete;
    ServiceHostHarness& operator=(const ServiceHostHarness&) = delete;

    // This path and the four below it are built from the temporary directory, not asked of the
    // host, so they can be used before a host exists.
    std::filesystem::path container() const { return directory.path() / "container"; }
    std::filesystem::path manifestPath() const { return container() / "CorvaGatePromptAgent.endpoint"; }
    std::filesystem::path statusPath() const { return container() / "PromptAgentStatus.json"; }
    std::filesystem::path containerRuleSnapshotPath() const { return container() / "RuleSnapshot.json"; }
    std::filesystem::path sessionsPath() const { return container() / "CorvaGatePromptBridge"; }
    // This and the next two ask the host and dereference its answer, so they need a host that
    // already has such a path to give.
    std::filesystem::path requests() const { return *host->requestDirectoryURL(); }
    std::filesystem::path responses() const { return *host->responseDirectoryURL(); }
    std::filesystem::path commandPath() const { return *host->automationCommandURL(); }

    // The override fields are read here once; changing them later does not affect the host already
    // made. A second call replaces `host` without calling shutdown() on the earlier one, so a test
    // that wants that one stopped does so first.
    CorvaGateAgentPromptServiceHost& makeHost() {
        get();
        CorvaGateAgentPromptServiceHost::Collaborators collaborators;
        collaborators.fileManager.fileSystem = &hostFileSystem;
        collaborators.fileManager.processInformation = &process;
        collaborators.fileManager.groupContainer = &groupContainer;
        collaborators.fileManager.consoleUser = &consoleUser;
        collaborators.clock = hostClock;
        collaborators.uuidSource = &uuids;
        collaborators.logSink = log;
        collaborators.loopbackNetwork = loopbackNetwork;
        collaborators.loopbackPort = loopbackPort;
        collaborators.agentUser = agentUser;
        collaborators.socketOwner = hostSocketOwner;
        collaborators.statusQueue = statusQueue;
        // `bridgeQueue` is dereferenced and must not be null, whereas a null `hostMain` falls back
        // to `main`.
        host = CorvaGateAgentPromptServiceHost::make(coordinator, hostMain ? *hostMain : main, *bridgeQueue, process,
                                                     collaborators);
        return *host;
    }

    // Makes and starts the host, then lets the queued work run.
    CorvaGateAgentPromptServiceHost& started() {
        // A host that already exists is kept, so a test can call makeHost(), prepare files or
        // state, and then start that same host.
        if (!host) makeHost();
        onMain([&] { host->start(); });
        settle();
        return *host;
    }

    // Runs what both executors have ready until neither has anything left to do now.
    void settle() {
        // Adding the two counts makes both executors run in each pass, where || would skip the
        // second once the first had done something. If main runs 1 task that posts to the bridge,
        // the sum is at least 1 and another pass follows; only 0 + 0 ends the loop. Time stands
        // still here, and work that always requeues itself as ready would never let it end.
        while (main.runReady() + bridge.runReady() > 0) {
        }
    }
    // One poll of the request directory.
    void tick() {
        // The clock moves first, so that work due within this one interval is ready when settle()
        // runs.
        clock.advance(CorvaGateAgentPromptServiceHost::pollInterval);
        settle();
    }

    std::optional<std::string> readText(const std::filesystem::path& path) {
        std::error_code error;
        const Bytes bytes = fileSystem.readFile(path, platform::containerDocumentSizeCap, error);
        // A missing file and any other failed read look the same to the caller. An empty file that
        // was read without error gives an empty string instead.
        if (error) return std::nullopt;
        return std::string(bytes.begin(), bytes.end());
    }
    template <class T>
    std::optional<T> readJson(const std::filesystem::path& path) {
        const auto text = readText(path);
        if (!text) return std::nullopt;
        return decodeJson<T>(*text);
    }
    void writeText(const std::filesystem::path& path, std::string_view text) {
        // An error code converts to true when it holds an error. ASSERT_FALSE leaves only this
        // function, so after a failed write the caller carries on, and writeRequest() still
        // returns its path.
        ASSERT_FALSE(fileSystem.writeAtomically(path, text));
    }
    // A request file named after the request's id.
    std::filesystem::path writeRequest(const FlowPromptRequest& request) {
        const auto path = requests() / (request.id.string() + ".json");
        // The envelope takes its time from the harness's `clock`, even when `hostClock` points at
        // another one.
        writeText(path, encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{request, clock.now()}));
        return path;
    }
    // Looks for the request's id as a file name in the response directory, so the result is
    // nullopt while no such file can be read.
    std::optional<CorvaGatePromptBridgeResponseEnvelope> response(const Uuid& id) {
        return readJson<CorvaGatePromptBridgeResponseEnvelope>(responses() / (id.string() + ".json"));
    }
    std::vector<std::string> responseNames() {
        std::vector<std::string> names;
        std::error_code error;
        // Names stay in the order the listing gives them, and a listing error is not reported.
        for (const auto& entry : fileSystem.listDirectory(responses(), error)) names.push_back(entry.name);
        return names;
    }
    std::optional<PromptAgentStatusSnapshot> statusFile() { return readJson<PromptAgentStatusSnapshot>(statusPath()); }

    mode_t modeOf(const std::filesystem::path& path) {
        std::error_code error;
        return fileSystem.status(path, error).mode;
    }

    std::size_t countMessages(std::string_view prefix) const {
        std::size_t count = 0;
        // An empty prefix matches every message and so gives the total.
        for (const auto& message : logMessages()) count += message.starts_with(prefix) ? 1u : 0u;
        return count;
    }

    // Every file below the directory, relative to it (directories themselves are left out).
    static std::vector<std::string> filesBelow(const std::filesystem::path& root) {
        // Uses the standard library directly, so neither the injected faults nor the read counts
        // play a part. A root that does not exist gives an empty list.
        std::vector<std::string> files;
        if (!std::filesystem::exists(root)) return files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root).string());
        }
        // Directory iteration has no defined order; sorting lets a test compare the result with a
        // fixed list.
        std::sort(files.begin(), files.end());
        return files;
    }
};

}  // namespace testing
}  // namespace corvagate
