/*
 * Checks that a prompt bridge opens only on plainly spelled session directories and stays bound to
 * the ones it opened. A second tree with the same `Requests` and `Responses` names serves as the
 * place nothing may reach. Each test tries to steer the bridge there through a symlink and then
 * checks that its contents are unchanged.
 */
#include "ipc-contracts/PromptBridgeDirectories.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

namespace fs = std::filesystem;

class PromptBridgeDirectoriesTest : public ::testing::Test {
protected:
    // The four leaf directories are set to owner-only access whatever the umask left, while their
    // parents keep default permissions. The file planted under `victim` has the name the tests use
    // for a response, so a redirected read or removal would show.
    PromptBridgeDirectoriesTest() {
        for (const fs::path& path : {requests, responses, victim / "Responses", victim / "Requests"}) {
            fs::create_directories(path);
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        }
        std::ofstream(victim / "Responses" / "A.json") << "root's";
    }

    // Uses the real file system, so symlinks are resolved by the kernel. A null result means the
    // pair of paths was refused.
    std::shared_ptr<const PromptBridgeDirectories> open(const fs::path& requestsPath, const fs::path& responsesPath) {
        return PromptBridgeDirectories::open(platform::LinuxFileSystem::shared(), fileManager, home, manifest,
                                             requestsPath, responsesPath);
    }

    platform::TemporaryDirectory directory{"prompt-bridge"};
    // These paths build on one another, so their declaration order is also their order of
    // initialisation.
    const fs::path home = directory.path() / "home";
    const fs::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    const fs::path manifest = container / "CorvaGatePromptAgent.endpoint";
    const fs::path session = container / "CorvaGatePromptBridge" / "5E551014";
    const fs::path requests = session / "Requests";
    const fs::path responses = session / "Responses";
    // Stands for a directory only root may write.
    const fs::path victim = directory.path() / "root-only";

    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "self").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    SharedContainerFileManager fileManager{&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer,
                                           &consoleUser};
};

TEST_F(PromptBridgeDirectoriesTest, PathsNotInNormalFormAreRefusedBeforeAnythingIsTouched) {
    // "x/.." passes a lexical check, but the kernel resolves it through the symlink.
    fs::create_directory_symlink(victim / "Requests", session / "x");
    // As text the first pair reduces to `session/Responses`, but the kernel goes through `x` into
    // `victim/Requests`, and one step up from there leads to `victim/Responses`. The other pairs
    // name the right directories and are refused for spelling alone: a dot step, a trailing slash
    // and a doubled slash.
    for (const auto& [requestsPath, responsesPath] : std::vector<std::pair<fs::path, fs::path>>{
             {requests, session / "x" / ".." / "Responses"},
             {session / "." / "Requests", responses},
             {requests, fs::path(responses.string() + "/")},
             {fs::path(session.string() + "//Requests"), responses},
         }) {
        SCOPED_TRACE(responsesPath.string());
        EXPECT_EQ(open(requestsPath, responsesPath), nullptr);
    }
    EXPECT_EQ(platform::readWholeFile(victim / "Responses" / "A.json"), "root's");
    // The same directories open when spelled plainly, so the refusals above are due to spelling
    // and not to a faulty setup.
    ASSERT_NE(open(requests, responses), nullptr);
}

TEST_F(PromptBridgeDirectoriesTest, ASessionSwappedForASymlinkAfterTheCheckRedirectsNothing) {
    const auto bridge = open(requests, responses);
    ASSERT_NE(bridge, nullptr);
    std::ofstream(responses / "A.json") << "the agent's";

    // Renaming keeps the real directory alive under another name while its old path now leads to
    // `victim`. A bridge that looked its paths up again would land there and find matching names.
    fs::rename(session, session.string() + ".moved");
    fs::create_directory_symlink(victim, session);

    // After the swap, writes and removals report failure, while the response written beforehand
    // can still be read from the moved directory.
    EXPECT_FALSE(bridge->writeRequest("A.json", "request"));
    EXPECT_EQ(bridge->readResponse("A.json"),
              Bytes(std::string_view("the agent's").begin(), std::string_view("the agent's").end()));
    EXPECT_FALSE(bridge->removeResponse("A.json"));
    EXPECT_FALSE(bridge->removeRequest("A.json"));
    EXPECT_TRUE(fs::is_empty(victim / "Requests"));
    EXPECT_EQ(platform::readWholeFile(victim / "Responses" / "A.json"), "root's");

    // A new exchange checks afresh and refuses the symlink.
    EXPECT_EQ(open(requests, responses), nullptr);
}

}  // namespace
}  // namespace corvagate
