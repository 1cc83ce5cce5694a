// Every store in the shared container, run as root by the filter and the observer, against a desktop
// user who plants symlinks and loosens permissions along the container's path.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/PromptAgentAutomationCommandStore.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "storage/VerifiedDirectory.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

struct Operation {
    std::string label;
    std::function<void()> run;
};

class ContainerStoreSafetyTest : public ::testing::Test {
protected:
    // Members are initialised in this order: home comes from directory, processInformation from
    // home, and fileManager takes the addresses of the four fakes declared before it.
    platform::TemporaryDirectory directory{"container-safety"};
    fs::path home = directory.path() / "home";
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::FakeProcessInformation processInformation{{}, {}, 1, home.string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    SharedContainerFileManager fileManager{&fileSystem, &processInformation, &groupContainer, &consoleUser};
    platform::ManualClock clock;

    // The way from home down to the container; the index of a name is the depth at which the
    // symlink test replaces it.
    const std::vector<std::string> components{"Library", "Group Containers", "group.com.tovrel.CorvaGate.shared"};

    // Builds the stores anew at every call, so that they are made against the directory tree as
    // the test has just left it. The lambdas hold copies of the stores and the manifest, as the
    // locals are gone when they run; the manifest calls reach fileManager through the fixture, so
    // the list must not outlive it.
    std::vector<Operation> operations() {
        const RuleSnapshotStore rules(fileManager, std::nullopt, clock);
        const PromptAgentStatusStore status(fileManager, std::nullopt);
        const PromptAgentAutomationCommandStore command(fileManager, std::nullopt);
        const ProcessGraphSnapshotStore graph(CorvaGateSharedContainer::containerLocation(fileManager),
                                              std::string(CorvaGateSharedContainer::processGraphSnapshotFilename),
                                              fileSystem, clock);
        const auto manifest = CorvaGatePromptListenerRecord::machServiceRecord(Text("service"));
        return {
            {"rules load", [=] { rules.loadIfPresent(); }},
            {"rules save", [=] { rules.save(RuleSnapshotEnvelope{}); }},
            {"rules update", [=] { rules.update([](const auto& stored) { return std::optional(stored); }); }},
            {"rules clear", [=] { rules.clear(); }},
            {"status load", [=] { status.loadIfPresent(); }},
            {"status save", [=] { status.save(PromptAgentStatusSnapshot{}); }},
            {"status clear", [=] { status.clear(); }},
            {"command load", [=] { command.loadIfPresent(); }},
            {"command clear", [=] { command.clear(); }},
            {"graph load", [=] { graph.load(); }},
            {"graph save", [=] { graph.save(ProcessGraphSnapshotEnvelope{}); }},
            {"graph clear", [=] { graph.clear(); }},
            {"manifest save", [=, this] { CorvaGatePromptEndpointStore::save(manifest, fileManager); }},
            {"manifest load", [this] { CorvaGatePromptEndpointStore::load(fileManager); }},
            {"manifest clear", [this] { CorvaGatePromptEndpointStore::clear(fileManager); }},
        };
    }
};

// Plants a symlink at one component after another and requires each call to throw. That alone is
// not enough, as a call could follow the link first and fail later, so the target's paths and
// contents are compared as well.
TEST_F(ContainerStoreSafetyTest, ASymlinkAtAnyComponentFailsEveryStoreWithoutTouchingItsTarget) {
    // The target stands for a directory only root may write: a document there must stay as it is.
    const fs::path target = directory.path() / "root-only";
    // Depth 0 replaces Library, depth 1 Group Containers and depth 2 the container directory
    // itself.
    for (std::size_t depth = 0; depth < components.size(); ++depth) {
        // A reader that kept the container's directory from before the symlink was planted.
        fs::remove_all(home);
        fs::create_directories(home / components[0] / components[1] / components[2]);
        KeptManifestDirectories kept;
        CorvaGatePromptEndpointStore::loadPublished(fileManager, std::nullopt, &kept);
        fs::remove_all(home);
        fs::remove_all(target);
        // Both remaining tails are laid out under the target, so the path resolves through the
        // link at whatever depth it sits. Without them a call could fail merely because a
        // directory is missing, and the test would prove nothing about the link.
        fs::create_directories(target / "Group Containers" / "group.com.tovrel.CorvaGate.shared");
        fs::create_directories(target / "group.com.tovrel.CorvaGate.shared");
        for (const char* name : {"RuleSnapshot.json", "PromptAgentStatus.json", "ProcessGraphSnapshot.json",
                                 "PromptAgentAutomationCommand.json", "CorvaGatePromptAgent.endpoint"}) {
            std::ofstream(target / name) << "root's";
        }
        ::chmod(target.c_str(), 0700);
        fs::path component = home;
        fs::create_directories(home);
        // `/=` extends component while the real directories are made, so for depth 1 it ends as
        // home/Library, and the link is then created at home/Library/Group Containers.
        for (std::size_t index = 0; index < depth; ++index) fs::create_directory(component /= components[index]);
        fs::create_directory_symlink(target, component /= components[depth]);

        // Paths alone show a file created or removed by a call, such as a lock file; an overwrite
        // leaves them equal, which is why contents are read separately at the end.
        std::vector<std::string> before;
        for (const auto& entry : fs::recursive_directory_iterator(target)) before.push_back(entry.path().string());
        for (const Operation& operation : operations()) {
            SCOPED_TRACE(component.string() + ": " + operation.label);
            EXPECT_ANY_THROW(operation.run());
        }
        // The reader with a kept directory has to fail at the link too, and not go on answering
        // from the directory it kept.
        EXPECT_ANY_THROW(CorvaGatePromptEndpointStore::loadPublished(fileManager, std::nullopt, &kept)) << component;
        std::vector<std::string> after;
        for (const auto& entry : fs::recursive_directory_iterator(target)) after.push_back(entry.path().string());
        EXPECT_EQ(after, before) << component;
        for (const char* name : {"RuleSnapshot.json", "PromptAgentStatus.json", "ProcessGraphSnapshot.json"}) {
            std::ifstream in(target / name);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's");
        }
    }
}

TEST_F(ContainerStoreSafetyTest, ADirectoryOthersCanChangeIsRefusedByEveryStore) {
    const fs::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    fs::create_directories(container);
    // Requires the untrusted-directory error from each call, and from those throwing
    // std::system_error also the path of the offending directory. PromptEndpointStoreError is
    // matched by the text of that error alone.
    const auto refusedEverywhere = [&](const fs::path& loosened) {
        for (const Operation& operation : operations()) {
            SCOPED_TRACE(loosened.string() + ": " + operation.label);
            try {
                operation.run();
                ADD_FAILURE() << "went through";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), StorageErrc::untrustedDirectory);
                EXPECT_NE(std::string(error.what()).find(loosened.string()), std::string::npos) << error.what();
            } catch (const PromptEndpointStoreError& error) {
                EXPECT_NE(std::string(error.what()).find(std::error_code(StorageErrc::untrustedDirectory).message()),
                          std::string::npos);
            }
        }
    };
    ASSERT_EQ(::chmod((home / "Library").c_str(), 0777), 0);
    refusedEverywhere(home / "Library");
    // Restored first, so that the container's owner is the only thing left to refuse.
    ASSERT_EQ(::chmod((home / "Library").c_str(), 0700), 0);

    // The permission half has run by now, so without root only the ownership half is left out.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the container to another user needs root";
    ASSERT_EQ(::chown(container.c_str(), 4242, 4242), 0);
    refusedEverywhere(container);
}

}  // namespace
}  // namespace corvagate
