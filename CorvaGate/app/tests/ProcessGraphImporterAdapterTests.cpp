/*
 * Builds a process graph importer through its adapter's factory, with three different candidate
 * homes under one temporary directory, and tells from the files left behind which home was used.
 */
#include "CorvaGate/app/ProcessGraphImporterAdapter.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// The program's importer writes into the container of the home its view model was given, not into
// the console user's.
TEST(ProcessGraphImporterAdapter, ImportsIntoTheContainerOfTheGivenHome) {
    const platform::TemporaryDirectory directory{"importer-adapter"};
    // The test never writes graph.json, so the status log checked below has to appear without a
    // graph to import.
    platform::FakeProcessInformation processInformation{
        {{"CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH", (directory.path() / "graph.json").string()}},
        {},
        1,
        (directory.path() / "passwd-home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{0, (directory.path() / "console-home").string()};
    // Takes the fakes by address, so they are declared first and outlive it.
    const SharedContainerFileManager fileManager{&platform::LinuxFileSystem::shared(), &processInformation,
                                                 &groupContainer, &consoleUser};
    const fs::path home = directory.path() / "fresh-home";

    // Two calls: the first binds file manager and home, the second makes the importer, which must
    // already have logged.
    const auto importer = automationProcessGraphSnapshotImporterFactory(fileManager, home)(processInformation, {});
    ASSERT_NE(importer, nullptr);
    EXPECT_TRUE(fs::exists(home / "Library/Group Containers/group.com.tovrel.CorvaGate.shared" /
                           "ProcessGraphImportStatus.log"));
    // Nothing here creates this directory, so its mere existence would reveal a stray write.
    EXPECT_FALSE(fs::exists(directory.path() / "console-home"));
}

}  // namespace
}  // namespace corvagate
