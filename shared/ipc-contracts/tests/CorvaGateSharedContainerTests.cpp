/*
 * Checks how the shared container directory is located and how the JSON document paths are joined
 * below it. The fixture gives one SharedContainerFileManager the addresses of fakes for files,
 * process, group container and console user, and tests set those fakes before they ask for a path.
 * A system group container comes first, then the home passed as argument, then the console user's
 * home, then the running user's. Below a home the full group name is used unless only the short
 * one exists on disk. Lookups must not create anything.
 */
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvagate {
namespace {

namespace fs = std::filesystem;

using Resolver = std::optional<fs::path> (*)(const SharedContainerFileManager&, const std::optional<fs::path>&);

// Pairs a resolver with the file name it must append, so one loop can hold each document to the
// same rule.
struct PerFile {
    Resolver resolve;
    std::string_view filename;
};

// A document without a row here is not covered by the loops below. The names are literals, so a
// changed constant makes a test fail instead of changing both sides of the comparison.
const std::vector<PerFile> perFileURLs = {
    {&CorvaGateSharedContainer::ruleSnapshotURL, "RuleSnapshot.json"},
    {&CorvaGateSharedContainer::flowFilterMonitorSnapshotURL, "FlowFilterMonitorSnapshot.json"},
    {&CorvaGateSharedContainer::processGraphSnapshotURL, "ProcessGraphSnapshot.json"},
    {&CorvaGateSharedContainer::promptAgentStatusURL, "PromptAgentStatus.json"},
    {&CorvaGateSharedContainer::promptAgentAutomationCommandURL, "PromptAgentAutomationCommand.json"},
};

class CorvaGateSharedContainerTest : public ::testing::Test {
protected:
    // Declared first because members below build their paths from it, and members are initialised
    // in order of declaration.
    platform::TemporaryDirectory directory{"shared-container"};
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "root").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    // Takes the addresses of the fakes, so they are declared above it and outlive it. A test may
    // change a fake afterwards and the next lookup sees the new value.
    SharedContainerFileManager fileManager{&fileSystem, &processInformation, &groupContainer, &consoleUser};

    // Only joins the names. A test that needs the directory to exist has to create it.
    fs::path home(const char* user) const { return directory.path() / user; }
    static fs::path groupContainers(const fs::path& home) { return home / "Library" / "Group Containers"; }
    static fs::path fullName(const fs::path& home) {
        return groupContainers(home) / "group.com.tovrel.CorvaGate.shared";
    }
    static fs::path shortName(const fs::path& home) { return groupContainers(home) / "com.tovrel.CorvaGate.shared"; }
};

TEST_F(CorvaGateSharedContainerTest, NamesTheGroupAndItsDocuments) {
    EXPECT_EQ(CorvaGateSharedContainer::appGroupIdentifier, "group.com.tovrel.CorvaGate.shared");
    // The order of the names counts: the full identifier comes first, the same preference that the
    // fallback test checks on disk.
    EXPECT_EQ(CorvaGateSharedContainer::fallbackPromptBridgeDirectoryNames(),
              (std::vector<std::string>{"group.com.tovrel.CorvaGate.shared", "com.tovrel.CorvaGate.shared"}));
    EXPECT_EQ(CorvaGateSharedContainer::ruleSnapshotFilename, "RuleSnapshot.json");
    EXPECT_EQ(CorvaGateSharedContainer::flowFilterMonitorSnapshotFilename, "FlowFilterMonitorSnapshot.json");
    EXPECT_EQ(CorvaGateSharedContainer::processGraphSnapshotFilename, "ProcessGraphSnapshot.json");
    EXPECT_EQ(CorvaGateSharedContainer::promptAgentStatusFilename, "PromptAgentStatus.json");
    EXPECT_EQ(CorvaGateSharedContainer::promptAgentAutomationCommandFilename, "PromptAgentAutomationCommand.json");
}

TEST_F(CorvaGateSharedContainerTest, SystemGroupContainerWinsOverEveryHome) {
    // Paths compare element by element without being normalised, so a result of
    // /var/groups/corvagate would not equal this one.
    const fs::path system = "/var/groups/./corvagate";  // handed back as it is
    groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", system);
    consoleUser.setHomeDirectory(home("b").string());
    fs::create_directories(fullName(home("a")));

    // Without an argument the rival is the console user's home b. With home a the rival is the
    // argument, whose full-name directory exists.
    for (const auto& homeArgument : {std::optional<fs::path>(), std::optional<fs::path>(home("a"))}) {
        EXPECT_EQ(CorvaGateSharedContainer::containerURL(fileManager, homeArgument), system);
        for (const PerFile& file : perFileURLs) {
            EXPECT_EQ(file.resolve(fileManager, homeArgument), system / file.filename);
        }
    }
}

TEST_F(CorvaGateSharedContainerTest, FallbackPrefersTheFullIdentifierThenAnExistingShortName) {
    struct ExistingCase {
        const char* label;
        bool full;
        bool shortOne;
        bool expectShort;
    };
    // The short name wins in one state out of four: it exists and the full one does not. With
    // neither on disk the full name is still returned, so a result is no proof that the directory
    // exists.
    for (const ExistingCase& c :
         {ExistingCase{"neither", false, false, false}, ExistingCase{"full only", true, false, false},
          ExistingCase{"short only", false, true, true}, ExistingCase{"both", true, true, false}}) {
        SCOPED_TRACE(c.label);
        // A new directory for each case. With a shared one, the full-name directory left by "full
        // only" would turn "short only" into "both".
        platform::TemporaryDirectory scratch("fallback");
        const fs::path homeA = scratch.path() / "a";
        if (c.full) fs::create_directories(fullName(homeA));
        if (c.shortOne) fs::create_directories(shortName(homeA));
        const fs::path expected = c.expectShort ? shortName(homeA) : fullName(homeA);
        // No system container is set in this test, so containerURL falls through to the same path
        // that the fallback function returns by itself.
        EXPECT_EQ(CorvaGateSharedContainer::containerURL(fileManager, homeA), expected);
        EXPECT_EQ(CorvaGateSharedContainer::fallbackPromptBridgeDirectoryURL(homeA, fileManager), expected);
    }
}

TEST_F(CorvaGateSharedContainerTest, HomeResolutionFollowsArgumentThenConsoleUserThenRunningUser) {
    struct HomeCase {
        const char* label;
        std::optional<fs::path> homeArgument;
        std::optional<std::string> consoleHome;
        std::optional<std::string> runningHome;
        // When this is absent, no container is expected, and no document URL either.
        std::optional<fs::path> expectedHome;
    };
    const std::string root = home("root").string(), b = home("b").string();
    // In "homes are standardised" the text b/./x/../ has to come down to b: the single dot drops
    // out and x goes with the two dots after it.
    const std::vector<HomeCase> cases = {
        {"console user b while running as root", std::nullopt, b, root, home("b")},
        {"no console user", std::nullopt, std::nullopt, root, home("root")},
        {"console user is the running user", std::nullopt, root, root, home("root")},
        {"argument wins over the console user", home("a"), b, root, home("a")},
        {"argument without any user home", home("a"), std::nullopt, std::nullopt, home("a")},
        {"homes are standardised", std::nullopt, b + "/./x/../", root, home("b")},
        {"no home at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const HomeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Both homes are set on each pass, absent values included, so nothing carries over from
        // the case before.
        consoleUser.setHomeDirectory(c.consoleHome);
        processInformation.setHomeDirectory(c.runningHome);
        const auto container = CorvaGateSharedContainer::containerURL(fileManager, c.homeArgument);
        // This test creates no directories below the homes, so the full name is expected wherever
        // a home is found.
        EXPECT_EQ(container, c.expectedHome ? std::optional(fullName(*c.expectedHome)) : std::nullopt);
        for (const PerFile& file : perFileURLs) {
            // An absent container must give an absent URL. A bare file name would be taken as
            // relative to the working directory.
            EXPECT_EQ(file.resolve(fileManager, c.homeArgument),
                      container ? std::optional(*container / file.filename) : std::nullopt);
        }
    }
}

TEST_F(CorvaGateSharedContainerTest, LooksWithoutCreatingAnything) {
    consoleUser.setHomeDirectory(home("b").string());
    fs::create_directories(home("b"));
    fs::create_directories(home("root"));
    // Taken after the homes are made and before the first lookup, so a path added by a lookup
    // shows up as a difference at the end.
    const std::set<fs::path> before = platform::pathsBelow(directory.path());

    // Home a does not exist on disk. It still resolves when passed as the argument, and it must
    // not appear afterwards.
    for (const auto& homeArgument : {std::optional<fs::path>(), std::optional<fs::path>(home("a"))}) {
        ASSERT_TRUE(CorvaGateSharedContainer::containerURL(fileManager, homeArgument));
        for (const PerFile& file : perFileURLs) {
            const auto url = file.resolve(fileManager, homeArgument);
            // Stops the test on an absent URL, since the next line dereferences it.
            ASSERT_TRUE(url);
            EXPECT_EQ(url->filename(), file.filename);
        }
    }
    EXPECT_EQ(platform::pathsBelow(directory.path()), before);
}

}  // namespace
}  // namespace corvagate
