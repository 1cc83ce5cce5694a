// The program itself, run as root in a mount namespace of its own (PrivateMountProgram.hpp). There is
// no console user there, so it keeps its shared container in root's home, which a private
// /etc/passwd puts in the test's directory. It follows a process the test starts into its document
// and ends with exit status 0 on SIGTERM.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/PrivateMountProgram.hpp"
#include "testing/ProgramUnderTest.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using platform::ChildProgram;
using platform::PrivateMountProgram;

// The node of the process with `pid` in the document at `path`; null while there is none.
nlohmann::json nodeOf(const fs::path& path, pid_t pid) {
    const auto document = nlohmann::json::parse(platform::readWholeFile(path), nullptr, false);
    if (document.is_discarded() || !document.contains("graph")) return nullptr;
    for (const auto& node : document["graph"].value("nodes", nlohmann::json::array())) {
        if (node["identity"].value("pid", -1) == pid) return node;
    }
    return nullptr;
}

// The observer run in a directory of the test's own, its shared container in `home`, once it has
// subscribed to process events.
class ProcessObserverProgramTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the observer program needs root";
        fs::create_directory(home);
        observer.start();
        ASSERT_GT(observer.pid(), 0);
        if (const auto ended =
                observer.waitForLog("Process observer subscribed to fork, exec, and exit notifications.")) {
            if (PrivateMountProgram::couldNotMakeNamespace(*ended))
                GTEST_SKIP() << "cannot make a private mount namespace here (step " << *ended << ")";
            FAIL() << "the program did not start (" << *ended << "):\n" << observer.log();
        }
    }

    platform::TemporaryDirectory directory{"observer-program"};
    const fs::path home = directory.path() / "home";
    const fs::path document =
        home / "Library/Group Containers/group.com.tovrel.CorvaGate.shared/ProcessGraphSnapshot.json";
    PrivateMountProgram observer{platform::builtProgram(CORVAGATE_OBSERVER_PROGRAM),
                                 directory.path(),
                                 {{"passwd", platform::passwdWithRootHome(home)}}};
};

TEST_F(ProcessObserverProgramTest, FollowsAProcessIntoItsDocumentThenEndsCleanlyOnSigterm) {
    EXPECT_NE(observer.log().find("snapshotPath=" + home.string() + "/Library/Group Containers/"), std::string::npos)
        << observer.log();

    ChildProgram sleeper({"/bin/sleep", "600"}, {"PATH=/usr/bin:/bin"}, directory.path() / "sleeper.log");
    ASSERT_TRUE(sleeper.started());
    nlohmann::json node;
    EXPECT_TRUE(platform::waitFor(
        [&] {
            node = nodeOf(document, sleeper.pid());
            // Its fork comes first, as a copy of this test's process; then its exec.
            return node.is_object() && fs::path(node["identity"].value("executablePath", "")).filename() == "sleep";
        },
        sleeper))
        << "no node of the started process in:\n"
        << platform::readWholeFile(document);
    if (node.is_object()) {
        EXPECT_EQ(node["identity"]["argv"], nlohmann::json::array({"/bin/sleep", "600"}));
    }

    EXPECT_EQ(observer.terminate(), 0) << observer.log();
}

// A script whose "#!" line runs its interpreter through env is the script of the interpreter's node,
// as one whose line names the interpreter is: what a rule on the script matches.
TEST_F(ProcessObserverProgramTest, AScriptStartedThroughEnvIsItsInterpretersScript) {
    if (observer.log().find("Process events come from the kernel's fork, exec and exit tracepoints.") ==
        std::string::npos)
        GTEST_SKIP() << "without its kernel program the observer names no script:\n" << observer.log();

    const fs::path script = fs::canonical(directory.path()) / "tool.py";
    std::ofstream(script) << "#!/usr/bin/env python3\nimport time\ntime.sleep(600)\n";
    fs::permissions(script, fs::perms::owner_all);
    ChildProgram tool({script.string()}, {"PATH=/usr/bin:/bin"}, directory.path() / "tool.log");
    ASSERT_TRUE(tool.started());
    nlohmann::json node;
    EXPECT_TRUE(platform::waitFor(
        [&] {
            node = nodeOf(document, tool.pid());
            return node.is_object() &&
                   fs::path(node["identity"].value("executablePath", "")).filename().string().starts_with("python3");
        },
        tool))
        << "no node of the interpreter in:\n"
        << platform::readWholeFile(document);
    if (node.is_object()) {
        EXPECT_EQ(node["identity"].value("scriptPath", ""), script.string());
    }

    EXPECT_EQ(observer.terminate(), 0) << observer.log();
}

}  // namespace
}  // namespace corvagate
