#include "CorvaGate/app/PromptAgentLauncherAdapter.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// The program's launcher reads the environment of the process information it is made with, and looks
// for the agent's endpoint in the home it was given, not in the process's own home. Under the test
// runner's variable it registers and starts nothing, so this touches no login item.
TEST(PromptAgentLauncherAdapter, ReadsTheGivenProcessEnvironmentAndLooksForTheEndpointInTheGivenHome) {
    const platform::TemporaryDirectory directory{"launcher-adapter"};
    platform::FakeProcessInformation processInformation{
        {{"XCTestConfigurationFilePath", "/x"}}, {}, 1, (directory.path() / "elsewhere").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    const SharedContainerFileManager fileManager{&platform::LinuxFileSystem::shared(), &processInformation,
                                                 &groupContainer, &consoleUser};
    const fs::path home = directory.path() / "home";
    const auto launcher = promptAgentLauncherFactory(fileManager, home)(processInformation);
    ASSERT_NE(launcher, nullptr);

    EXPECT_EQ(launcher->registerIfAppropriate(), std::nullopt);
    EXPECT_EQ(launcher->ensureRegisteredIfPromptEndpointMissing(), "Prompt endpoint missing.");

    // A manifest without a lock file beside it: the manifest decides.
    const fs::path container = home / "Library/Group Containers/group.com.tovrel.CorvaGate.shared";
    fs::create_directories(container);
    std::ofstream(container / "CorvaGatePromptAgent.endpoint")
        << R"({"transport":"fileRequestResponse","requestsDirectoryPath":"/b/Requests",)"
           R"("responsesDirectoryPath":"/b/Responses"})";
    EXPECT_EQ(launcher->ensureRegisteredIfPromptEndpointMissing(), std::nullopt);
}

// A termination wait's slice keeps the program's event loop running: work that falls due meanwhile
// runs, and the slice still ends.
TEST(PromptAgentLauncherAdapter, ASliceOfWaitingRunsTheQtEventLoop) {
    if (QApplication::instance() == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    runQtEventLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvagate
