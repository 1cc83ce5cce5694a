/*
 * Drives the importer with fakes: it polls a source file named by an environment variable, copies
 * a changed, usable one into the shared container, hands it to a callback and records the outcome
 * in a status log. A typical test writes the source with a chosen modification time, builds the
 * importer, runs the first tick with runReady and later ones by advancing the manual clock, then
 * reads the log, the destination and the snapshots received. A fingerprint of modification time
 * and size decides whether a source is new. The last two tests use no fixture; one of them runs on
 * a real queue.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"
#include "platform/base/Executor.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using Importer = AutomationProcessGraphSnapshotImporter;
using Lines = std::vector<std::string>;

// This envelope and the next differ in one digit of the date, so they have the same length.
// FollowsTheSourceThroughItsVersions needs that: with equal times, equal sizes give equal
// fingerprints.
constexpr const char* kEnvelope = R"({"generatedAt":"2026-01-01T00:00:00Z","graph":{"nodes":[]},"recentEvents":[]})";
constexpr const char* kOtherEnvelope =
    R"({"generatedAt":"2026-01-02T00:00:00Z","graph":{"nodes":[]},"recentEvents":[]})";
// The polling interval the tests count with: runReady runs the first tick and advancing by kTick *
// 3 runs three more, four in all.
constexpr auto kTick = std::chrono::milliseconds(200);

// A home with the shared container's fallback location in a temporary directory, the source file
// beside it, and the importer's ticks run by hand on a manual clock.
class ProcessGraphImporterTest : public ::testing::Test {
protected:
    // Declared first because members below take paths from it while they are constructed; it is
    // also destroyed after them.
    platform::TemporaryDirectory directory{"importer"};
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::FakeProcessInformation processInformation{{}, {}, 4242, (directory.path() / "home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{std::nullopt, std::nullopt};
    platform::ManualClock clock;
    platform::ManualExecutor queue{clock};
    // Filled before the callback answers, so refused snapshots are counted here as well.
    std::vector<ImportedProcessGraphSnapshot> handedOn;
    // Read at each call through the captured fixture, so a test can turn refusal into acceptance
    // between two ticks.
    bool callbackResult = true;

    fs::path container() const {
        return directory.path() / "home" / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    }
    fs::path destination() const { return container() / "ProcessGraphSnapshot.json"; }
    fs::path statusLog() const { return container() / "ProcessGraphImportStatus.log"; }
    fs::path source() const { return directory.path() / "run" / "graph.json"; }

    // Hands out plain pointers to fixture members. Importers are locals of a test body and go
    // before the fixture does, so the pointers stay valid for them.
    Importer::Collaborators collaborators() {
        return {{&fileSystem, &processInformation, &groupContainer, &consoleUser}, &clock, &queue};
    }
    // Null when the importer declines. Without a callback an empty function is passed, and the
    // importer then writes the acknowledgment itself.
    std::unique_ptr<Importer> make(bool withCallback = true) {
        Importer::Callback callback;
        if (withCallback) {
            callback = [this](const ImportedProcessGraphSnapshot& snapshot) {
                handedOn.push_back(snapshot);
                return callbackResult;
            };
        }
        return Importer::make(processInformation, callback, collaborators());
    }
    // Without an acknowledgment argument that variable is left as it was, not cleared.
    void setImportPaths(const std::string& source, const std::optional<std::string>& acknowledgment = std::nullopt) {
        processInformation.setVariable(std::string(Importer::importPathVariable), source);
        if (acknowledgment)
            processInformation.setVariable(std::string(Importer::acknowledgmentPathVariable), *acknowledgment);
    }

    // Writes the source and gives it a modification time `seconds` after 2001-01-01T00:00:00Z.
    static void writeFile(const fs::path& path, const std::string& contents, double seconds = 5.25) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so its write is finished
        // before the time is set and cannot move it afterwards.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        setModificationTime(path, seconds);
    }
    // Splits the seconds for utimensat: 5.25 becomes 978307205 s and 250000000 ns. A negative
    // fraction would give negative nanoseconds, which utimensat rejects. Values such as 5.25 are
    // exact in a double, which keeps the expected fingerprint text exact.
    static void setModificationTime(const fs::path& path, double seconds) {
        const auto whole = static_cast<long>(seconds);
        const timespec time{978307200 + whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
        const timespec times[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static std::string read(const fs::path& path) { return platform::readWholeFile(path); }

    // The status log's messages, without their time stamps.
    Lines statusMessages() const {
        Lines messages;
        std::ifstream file(statusLog());
        for (std::string line; std::getline(file, line);) {
            // Cuts after the first space, the one behind the time stamp. A line without a space
            // stays whole, because npos + 1 wraps to 0.
            messages.push_back(line.substr(line.find(' ') + 1));
        }
        return messages;
    }
    std::string initializedLine(const std::string& ack = "<none>") const {
        return "initialized source=" + source().string() + " destination=" + destination().string() + " ack=" + ack;
    }
    // The seconds are given as text so that the expectation does not depend on number formatting,
    // and the size counts bytes: empty contents give "5.25-0".
    std::string fingerprint(const std::string& contents, const char* seconds = "5.25") const {
        return std::string(seconds) + "-" + std::to_string(contents.size());
    }
};

// Declining must leave no trace: no importer, no status log and no tick in the queue.
TEST_F(ProcessGraphImporterTest, DeclinesWithoutAnImportPathOrAContainer) {
    struct Case {
        const char* name;
        std::optional<std::string> importPath;
        bool hasHome;
    };
    const Case cases[] = {
        {"no variable", std::nullopt, true},
        {"blanks and line ends", " \t\n ", true},
        {"no container", "/tmp/graph.json", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The cases share one fake, so the variable set by the case before has to go.
        processInformation.setEnvironment({});
        if (testCase.importPath) setImportPaths(*testCase.importPath);
        processInformation.setHomeDirectory(testCase.hasHome ? std::optional((directory.path() / "home").string())
                                                             : std::nullopt);
        EXPECT_EQ(make(), nullptr);
        EXPECT_FALSE(fs::exists(statusLog()));
        EXPECT_EQ(queue.pendingCount(), 0u);
    }
}

TEST_F(ProcessGraphImporterTest, ImportsAChangedSourceOnceAndHandsItToTheCallback) {
    writeFile(source(), kEnvelope);
    // Both paths carry blanks or a line end; the initialized line below must show them trimmed.
    setImportPaths("  " + source().string() + "\n", " " + (directory.path() / "ack" / "done").string() + " ");
    const auto importer = make();
    ASSERT_NE(importer, nullptr);
    EXPECT_EQ(statusMessages(), Lines{initializedLine((directory.path() / "ack" / "done").string())})
        << "written before the first tick";

    queue.runReady();
    // Three more ticks over an unchanged source must add neither log lines nor callbacks.
    queue.advance(kTick * 3);

    const std::string text = fingerprint(kEnvelope);
    EXPECT_EQ(statusMessages(),
              (Lines{initializedLine((directory.path() / "ack" / "done").string()), "detected fingerprint=" + text,
                     "synced fingerprint=" + text, "imported fingerprint=" + text}));
    EXPECT_EQ(read(destination()), kEnvelope);
    ASSERT_EQ(handedOn.size(), 1u);
    EXPECT_EQ(handedOn[0], (ImportedProcessGraphSnapshot{kEnvelope, text, directory.path() / "ack" / "done"}));
    EXPECT_FALSE(fs::exists(directory.path() / "ack")) << "the callback's owner acknowledges";

    // Each status line starts with the time, in UTC to the second.
    std::ifstream file(statusLog());
    std::string first;
    std::getline(file, first);
    // The stamp takes 20 characters and the space is the 21st. The line was written before the
    // clock was advanced, so it shows the manual clock's starting time.
    EXPECT_EQ(first.substr(0, 21), "2026-01-01T00:00:00Z ");
}

// There is no "synced" line here, unlike the import with a callback, and the folders missing above
// the acknowledgment have to be created.
TEST_F(ProcessGraphImporterTest, WithoutACallbackWritesTheAcknowledgmentItself) {
    writeFile(source(), kEnvelope);
    const fs::path ack = directory.path() / "acks" / "deep" / "graph.ack";
    setImportPaths(source().string(), ack.string());
    const auto importer = make(/*withCallback=*/false);
    queue.runReady();

    const std::string text = fingerprint(kEnvelope);
    EXPECT_EQ(read(ack), text) << "the fingerprint alone, no line end";
    EXPECT_EQ(statusMessages(),
              (Lines{initializedLine(ack.string()), "detected fingerprint=" + text, "imported fingerprint=" + text}));
}

TEST_F(ProcessGraphImporterTest, FollowsTheSourceThroughItsVersions) {
    setImportPaths(source().string());
    const auto importer = make();
    queue.runReady();
    queue.advance(kTick * 2);
    EXPECT_EQ(statusMessages(), Lines{initializedLine()}) << "a missing source is no failure";

    writeFile(source(), kEnvelope, 5.25);
    queue.advance(kTick);
    ASSERT_EQ(handedOn.size(), 1u);

    // The same size and modification time: not imported again, however the bytes changed.
    writeFile(source(), kOtherEnvelope, 5.25);
    queue.advance(kTick * 2);
    EXPECT_EQ(handedOn.size(), 1u);

    // An earlier modification time counts as a change too: 5.0 lies before 5.25, so the test is
    // for a different fingerprint, not a newer one.
    writeFile(source(), kOtherEnvelope, 5.0);
    queue.advance(kTick);
    ASSERT_EQ(handedOn.size(), 2u);
    EXPECT_EQ(handedOn[1].fingerprintDescription, fingerprint(kOtherEnvelope, "5.0"));
    EXPECT_EQ(read(destination()), kOtherEnvelope);

    // Back to an earlier version: only the last import is remembered.
    writeFile(source(), kEnvelope, 5.25);
    queue.advance(kTick);
    EXPECT_EQ(handedOn.size(), 3u);
}

// A refused snapshot does not count as imported, so the same fingerprint goes through the copy and
// the callback again until it is accepted.
TEST_F(ProcessGraphImporterTest, RetriesARefusedSnapshotEveryTickAndLogsTheRefusalOnce) {
    writeFile(source(), kEnvelope);
    setImportPaths(source().string());
    callbackResult = false;
    const auto importer = make();
    queue.runReady();
    queue.advance(kTick * 3);

    EXPECT_EQ(handedOn.size(), 4u) << "tried at every tick";
    EXPECT_EQ(read(destination()), kEnvelope) << "copied before the callback";
    const std::string text = fingerprint(kEnvelope);
    EXPECT_EQ(statusMessages(),
              (Lines{initializedLine(), "detected fingerprint=" + text, "sync-failed fingerprint=" + text}));

    // The accepting tick logs "detected" a second time before "synced" and "imported", although
    // the repeated refusals in between added nothing.
    callbackResult = true;
    queue.advance(kTick);
    EXPECT_EQ(statusMessages(),
              (Lines{initializedLine(), "detected fingerprint=" + text, "sync-failed fingerprint=" + text,
                     "detected fingerprint=" + text, "synced fingerprint=" + text, "imported fingerprint=" + text}));
    // The fifth call was the accepted one; a further tick must not make a sixth.
    queue.advance(kTick);
    EXPECT_EQ(handedOn.size(), 5u);
}

TEST_F(ProcessGraphImporterTest, RefusesUnusableSourcesOncePerVersionAndCopiesNothing) {
    struct Case {
        const char* name;
        std::string contents;
        std::string failure;  // the start of the failure line
    };
    const Case cases[] = {
        {"empty", "", "skipped-empty-source"},
        {"not UTF-8", std::string("{\"a\":\"\xff\"}"), "error invalid-utf8-source"},
        {"not a process graph", R"({"rules":[]})", "error "},
        {"not JSON", "graph", "error "},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Takes the previous case's status log away with the container, so the three lines
        // expected below belong to this case alone. Writing the destination then recreates the
        // folder with an old copy whose survival is checked.
        fs::remove_all(container());
        writeFile(destination(), kOtherEnvelope);
        writeFile(source(), testCase.contents);
        setImportPaths(source().string());
        handedOn.clear();
        {
            // Released at the end of the block, before the next case makes its own importer over
            // the same queue and paths.
            const auto importer = make();
            queue.runReady();
            queue.advance(kTick * 3);
        }
        const Lines messages = statusMessages();
        ASSERT_EQ(messages.size(), 3u) << "the failure is not repeated while the source stays as it is";
        EXPECT_EQ(messages[1], "detected fingerprint=" + fingerprint(testCase.contents));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of a decoding error may vary.
        EXPECT_EQ(messages[2].rfind(testCase.failure, 0), 0u) << messages[2];
        EXPECT_EQ(read(destination()), kOtherEnvelope);
        EXPECT_TRUE(handedOn.empty());
    }

    // A decoding failure names what is wrong.
    fs::remove_all(container());
    writeFile(source(), R"({"rules":[]})");
    const auto importer = make();
    queue.runReady();
    EXPECT_NE(statusMessages().back().find("generatedAt"), std::string::npos) << statusMessages().back();
}

TEST_F(ProcessGraphImporterTest, AFailedCopyLeavesTheOldDestinationInPlace) {
    writeFile(destination(), kOtherEnvelope);
    writeFile(source(), kEnvelope);
    setImportPaths(source().string());
    // Only the atomic write of the destination fails, so the status log in the same folder can
    // still record the error.
    fileSystem.injectError(platform::FileOperation::writeAtomically, destination(), ENOSPC);
    const auto importer = make();
    queue.runReady();
    // A second failing tick; the three lines below show that the error is not logged again.
    queue.advance(kTick);

    EXPECT_EQ(read(destination()), kOtherEnvelope);
    EXPECT_TRUE(handedOn.empty());
    const Lines messages = statusMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].rfind("error ", 0), 0u);
    EXPECT_NE(messages[2].find("No space left on device"), std::string::npos) << messages[2];

    // The source is untouched, yet the next tick imports it: a failed copy is not remembered as an
    // import.
    fileSystem.clearInjectedErrors();
    queue.advance(kTick);
    EXPECT_EQ(read(destination()), kEnvelope);
    EXPECT_EQ(handedOn.size(), 1u);
}

// The time is written as seconds since 2001-01-01, with as few digits as still identify the double
// but at least one after the point, then a hyphen and the size.
TEST(ProcessGraphImporterFingerprint, WritesTheShortestSecondsWithAFractionDigit) {
    const auto at = [](std::chrono::nanoseconds sinceReference) {
        return Timestamp(std::chrono::seconds(978307200)) + sinceReference;
    };
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    EXPECT_EQ(Importer::fingerprintDescription(at(seconds(5)), 300), "5.0-300");
    EXPECT_EQ(Importer::fingerprintDescription(at(milliseconds(5250)), 300), "5.25-300");
    EXPECT_EQ(Importer::fingerprintDescription(at(seconds(820000000)), 0), "820000000.0-0");
    // Near 820000000 neighbouring doubles lie about 1.2e-7 apart, so seven fraction digits are
    // enough and .123456789 comes out as .1234568.
    EXPECT_EQ(Importer::fingerprintDescription(at(std::chrono::nanoseconds(820000000'123456789)), 7),
              "820000000.1234568-7");
    // A time before the reference gives a negative number: the first hyphen is its sign, the
    // second separates the size.
    EXPECT_EQ(Importer::fingerprintDescription(at(milliseconds(-1500)), 1), "-1.5-1");
}

// A tick is held inside the callback while the importer is released. If the release waited for it,
// reset would not return and the answer, given only afterwards, would not come, so a failure shows
// as a hang.
TEST(ProcessGraphImporterRelease, NeverWaitsForATickThatBlocks) {
    platform::TemporaryDirectory directory{"importer-release"};
    const fs::path source = directory.path() / "graph.json";
    std::ofstream(source) << kEnvelope;
    platform::FakeProcessInformation processInformation{
        {{std::string(Importer::importPathVariable), source.string()}}, {}, 1, (directory.path() / "home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    platform::AsioSerialQueue queue("importer-release-test");

    std::promise<void> entered;
    std::promise<bool> answer;
    auto answered = answer.get_future().share();
    auto importer =
        Importer::make(processInformation,
                       [&](const ImportedProcessGraphSnapshot&) {
                           entered.set_value();
                           return answered.get();
                       },
                       {{&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer, &consoleUser},
                        &platform::SystemClock::shared(),
                        &queue});
    ASSERT_NE(importer, nullptr);
    // Without this wait the release could come before the tick has started, and the test would
    // prove nothing.
    entered.get_future().wait();
    importer.reset();  // the tick still blocks in the callback
    answer.set_value(true);
    // Lets the tick finish before the locals go. The callback refers to entered and answered,
    // which are declared after queue and therefore destroyed before it.
    queue.sync([] {});
}

}  // namespace
}  // namespace corvagate
