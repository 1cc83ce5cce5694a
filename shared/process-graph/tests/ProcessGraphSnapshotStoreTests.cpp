/*
 * Checks that a process graph snapshot survives the trip to a JSON document on disk and back, and
 * pins what happens when the document is missing, broken, unreadable or cannot be written. A
 * fixture gives each test a temporary directory, a file system that can be told to fail, a clock
 * moved by hand, one store with a location and one without. Tests save a sample envelope or write
 * the file directly, then compare the loaded value or the bytes on disk. The sample has fractional
 * times while the document holds whole seconds, so a loaded value is compared with a truncated
 * copy.
 */
#include "process-graph/ProcessGraphSnapshotStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "process-graph/ProcessGraphStore.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they stand, which makes the fixture comparison byte for byte. A
// file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a load straight
// afterwards sees the whole text. Parent directories are not created here.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Tokens made here differ only in byte 20, which is enough to make them separate keys. The byte
// need not match the node's pid: the shell below has pid 501 under pidToken(1).
AuditToken pidToken(std::uint8_t pid) {
    AuditToken bytes(32, 0);
    bytes[20] = pid;
    return bytes;
}

// 2026-03-01T08:30:05Z and a fraction of a second that the document drops.
const Timestamp sampleTime = Timestamp(std::chrono::seconds(1'772'353'805)) + 250ms;

// Builds a shell with one exited git child and that child's exec and exit events. Ids and times
// are fixed, so a second call gives an equal value for the expected side of a check. The pinned
// fixture is the document of this value, so a change that reaches the document needs the fixture
// changed too.
ProcessGraphSnapshotEnvelope sampleEnvelope() {
    ProcessNode shell;
    shell.identity.pid = 501;
    shell.identity.auditToken = pidToken(1);
    shell.identity.executablePath = "/bin/zsh";
    shell.identity.signingID = Text("com.apple.zsh");
    shell.identity.argv = {"-zsh"};
    shell.identity.launchTime = sampleTime;
    shell.tags = {ProcessTag::shell};
    // The link to git is already named here, so the upsert of git below must not add a second one.
    shell.childAuditTokens = {pidToken(2)};

    ProcessNode git;
    git.identity.pid = 502;
    git.identity.auditToken = pidToken(2);
    git.identity.executablePath = "/usr/bin/git";
    git.identity.cwd = Text("/Users/dev/project");
    git.identity.argv = {"git", "fetch"};
    git.identity.parentAuditToken = pidToken(1);
    git.identity.launchTime = sampleTime + 2s;
    git.parentAuditToken = pidToken(1);
    git.state = ProcessState::exited;

    ProcessObservationEvent exec;
    exec.id = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    exec.observedAt = sampleTime + 2s;
    exec.kind = ProcessObservationKind::exec;
    exec.process = git;
    // The event carries its own copy of the node as it was at exec, while the graph's node has
    // already exited.
    exec.process.state = ProcessState::running;
    exec.parentAuditToken = pidToken(1);
    exec.messageVersion = 7;
    exec.sequenceNumber = 12;
    exec.globalSequenceNumber = 340;
    exec.summary = "Observed exec for git (pid 502).";

    // Leaves out both sequence numbers, which the exec event has, and sets the exit status, which
    // the exec event lacks. Between them the two events put optionals in the document both present
    // and absent.
    ProcessObservationEvent exit;
    exit.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    exit.observedAt = sampleTime + 3s;
    exit.kind = ProcessObservationKind::exit;
    exit.process = git;
    exit.parentAuditToken = pidToken(1);
    exit.exitStatus = 256;
    exit.messageVersion = 1;
    exit.summary = "Observed exit for git (pid 502) with status 256.";

    // The events are not applied to this store; exportSnapshot only carries them beside the graph.
    ProcessGraphStore store;
    store.upsert(shell);
    store.upsert(git);
    return store.exportSnapshot({exec, exit}, sampleTime + 4s);
}

// Dates as they come back from a document.
ProcessGraphSnapshotEnvelope wholeSeconds(ProcessGraphSnapshotEnvelope envelope) {
    // Times sit in four places: the envelope, its nodes, its events and the process inside each
    // event. One left uncut would make the comparison fail, since sampleTime ends in a quarter of
    // a second.
    envelope.generatedAt = truncatedToSeconds(envelope.generatedAt);
    for (ProcessNode& n : envelope.graph.nodes) n.identity.launchTime = truncatedToSeconds(n.identity.launchTime);
    for (ProcessObservationEvent& e : envelope.recentEvents) {
        e.observedAt = truncatedToSeconds(e.observedAt);
        e.process.identity.launchTime = truncatedToSeconds(e.process.identity.launchTime);
    }
    return envelope;
}

// The order of the members matters: fileSystem and snapshotPath take their path from directory,
// and both stores share fileSystem and clock. Errors injected or time advanced after construction
// therefore reach the stores.
class ProcessGraphSnapshotStoreTest : public ::testing::Test {
protected:
    platform::TemporaryDirectory directory{"process-graph"};
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::ManualClock clock;
    fs::path snapshotPath = directory.path() / "container" / "ProcessGraphSnapshot.json";
    // The container folder does not exist until a save or the test itself creates it. The location
    // and file name given here must lead to the same place as snapshotPath.
    ProcessGraphSnapshotStore store{DirectoryLocation{directory.path(), {"container"}},
                                    std::string(ProcessGraphSnapshotStore::defaultFilename), fileSystem, clock};
    // No location: nothing is read or written.
    const ProcessGraphSnapshotStore nowhere{std::nullopt, std::string(ProcessGraphSnapshotStore::defaultFilename),
                                            fileSystem, clock};
};

TEST_F(ProcessGraphSnapshotStoreTest, RoundTripsThroughTheContainerOfATemporaryHome) {
    platform::FakeProcessInformation processInformation({}, {}, 1, "/nonexistent/root");
    platform::FakeGroupContainer noGroupContainer;
    platform::FakeConsoleUser noConsoleUser;
    const SharedContainerFileManager fileManager{&fileSystem, &processInformation, &noGroupContainer, &noConsoleUser};
    const fs::path home = directory.path() / "home";

    const auto url = CorvaGateSharedContainer::processGraphSnapshotURL(fileManager, home);
    ASSERT_EQ(
        url, home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared" / "ProcessGraphSnapshot.json");
    // Built from containerLocation rather than from url, so the stat below also shows that both
    // functions lead to the same file. Nothing under home exists yet, and the save has to create
    // the whole chain of folders.
    const ProcessGraphSnapshotStore homeStore(CorvaGateSharedContainer::containerLocation(fileManager, home),
                                              std::string(ProcessGraphSnapshotStore::defaultFilename), fileSystem,
                                              clock);
    homeStore.save(sampleEnvelope());

    struct stat info {};
    ASSERT_EQ(::stat(url->c_str(), &info), 0);
    // Only the owner may read or write the document. The mask drops the file type and keeps the
    // permission bits together with setuid, setgid and sticky, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(homeStore.load(), wholeSeconds(sampleEnvelope()));
    EXPECT_NE(homeStore.load(), sampleEnvelope());  // the fractions are gone
}

// The exact text is compared, so key order, indentation and line ends are part of the format that
// must not drift.
TEST_F(ProcessGraphSnapshotStoreTest, WritesThePinnedDocumentForm) {
    store.save(sampleEnvelope());
    EXPECT_EQ(readText(snapshotPath),
              readText(fs::path(CORVAGATE_SOURCE_DIR) / "tests/fixtures/ProcessGraphSnapshot.json"));
}

TEST_F(ProcessGraphSnapshotStoreTest, MissingDocumentLoadsEmptyAtTheTimeOfTheCall) {
    // The cast gives both list elements one type, as store is not const and nowhere is.
    for (const ProcessGraphSnapshotStore* s : {static_cast<const ProcessGraphSnapshotStore*>(&store), &nowhere}) {
        const ProcessGraphSnapshotEnvelope first = s->load();
        EXPECT_EQ(first, (ProcessGraphSnapshotEnvelope{clock.now(), {}, {}}));
        // The clock stands still until advanced, so a changed generatedAt shows that the time is
        // read on each load and not kept from construction.
        clock.advance(1s);
        EXPECT_NE(s->load().generatedAt, first.generatedAt);
    }
    // A path through a regular file names nothing either.
    writeText(directory.path() / "plain", "x");
    EXPECT_TRUE(ProcessGraphSnapshotStore(DirectoryLocation{directory.path(), {"plain"}},
                                          std::string(ProcessGraphSnapshotStore::defaultFilename), fileSystem, clock)
                    .load()
                    .graph.nodes.empty());
}

// Each edited document differs from a valid one in a single place, so the throw can be put down to
// that change. The first four cases are whole texts instead.
TEST_F(ProcessGraphSnapshotStoreTest, UndecodableDocumentsAreErrors) {
    const Json valid = toJson(sampleEnvelope());
    // Erases the pointer's last key from its parent, so "/graph/nodes" removes nodes and leaves
    // graph in place.
    const auto without = [&](const Json::json_pointer& pointer) {
        Json copy = valid;
        copy.at(pointer.parent_pointer()).erase(pointer.back());
        return writeJsonCompact(copy);
    };
    const auto with = [&](const Json::json_pointer& pointer, Json value) {
        Json copy = valid;
        copy[pointer] = std::move(value);
        return writeJsonCompact(copy);
    };
    struct BadDocument {
        const char* label;
        std::string text;
    };
    const std::vector<BadDocument> cases = {
        {"empty file", ""},
        {"not JSON", "process graph"},
        {"invalid UTF-8", "{\"generatedAt\": \"\xff\"}"},
        {"an array", "[]"},
        {"no recentEvents", without(Json::json_pointer("/recentEvents"))},
        {"no graph", without(Json::json_pointer("/graph"))},
        {"no nodes", without(Json::json_pointer("/graph/nodes"))},
        {"capitalised kind", with(Json::json_pointer("/recentEvents/0/kind"), "Exec")},
        {"date as seconds", with(Json::json_pointer("/generatedAt"), 1772353805)},
        {"date without the T and zone", with(Json::json_pointer("/generatedAt"), "2026-03-01 08:30:05")},
        {"negative message version", with(Json::json_pointer("/recentEvents/0/messageVersion"), -1)},
    };
    // The documents are written without save, so their folder has to be made first.
    fs::create_directories(snapshotPath.parent_path());
    for (const BadDocument& c : cases) {
        SCOPED_TRACE(c.label);
        writeText(snapshotPath, c.text);
        EXPECT_THROW(store.load(), JsonReadError);
    }
}

TEST_F(ProcessGraphSnapshotStoreTest, UnreadableFilesAreErrorsTheCallerSees) {
    // Gives the code of the filesystem_error that load throws, or an empty code when nothing is
    // thrown, which then fails the caller's comparison.
    const auto loadError = [&]() -> std::error_code {
        try {
            store.load();
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), snapshotPath);
            return error.code();
        }
        return {};
    };
    // An empty directory takes the document's place, and with it the container folder is created
    // for the steps below.
    fs::create_directories(snapshotPath);
    EXPECT_EQ(loadError(), platform::FileSystemErrc::notRegularFile);
    fs::remove(snapshotPath);

    // The link leads to a valid document, so the expected ELOOP can only come from refusing to
    // follow the link.
    fs::create_symlink(directory.path() / "elsewhere.json", snapshotPath);
    writeText(directory.path() / "elsewhere.json", writeJsonPretty(toJson(sampleEnvelope())));
    EXPECT_EQ(loadError(), std::error_code(ELOOP, std::system_category()));
    fs::remove(snapshotPath);

    // Nothing stands at the path any more, so without the injected error this load would return an
    // empty envelope.
    fileSystem.injectError(platform::FileOperation::readFile, snapshotPath, EACCES);
    EXPECT_EQ(loadError(), std::error_code(EACCES, std::system_category()));
}

// A key that is left out and a key set to null both read as unset. Unknown keys are tried at the
// top level and inside an event; they are skipped on load and so are gone after the next save.
TEST_F(ProcessGraphSnapshotStoreTest, ReadsAbsentAndNullOptionalsAndIgnoresUnknownKeys) {
    Json document = toJson(sampleEnvelope());
    Json& event = document["recentEvents"][0];
    event.erase("sequenceNumber");
    event["globalSequenceNumber"] = nullptr;
    event["parentAuditToken"] = nullptr;
    event["futureField"] = {{"nested", true}};
    document["version"] = 2;
    fs::create_directories(snapshotPath.parent_path());
    writeText(snapshotPath, writeJsonPretty(document));

    const ProcessGraphSnapshotEnvelope loaded = store.load();
    const ProcessObservationEvent& first = loaded.recentEvents.at(0);
    EXPECT_EQ(first.sequenceNumber, std::nullopt);
    EXPECT_EQ(first.globalSequenceNumber, std::nullopt);
    EXPECT_EQ(first.parentAuditToken, std::nullopt);
    EXPECT_EQ(first.exitStatus, std::nullopt);

    store.save(loaded);
    const Json rewritten = parseJson(readText(snapshotPath));
    EXPECT_FALSE(rewritten.contains("version"));
    EXPECT_FALSE(rewritten["recentEvents"][0].contains("futureField"));
    EXPECT_FALSE(rewritten["recentEvents"][0].contains("sequenceNumber"));
}

TEST_F(ProcessGraphSnapshotStoreTest, FailedSavesThrowAndKeepThePreviousDocument) {
    store.save(sampleEnvelope());
    const std::string previous = readText(snapshotPath);
    // Without events it differs from the stored document, so an overwritten file could not pass as
    // the kept one.
    ProcessGraphSnapshotEnvelope newer = sampleEnvelope();
    newer.recentEvents.clear();

    fileSystem.injectError(platform::FileOperation::writeAtomically, snapshotPath, ENOSPC);
    EXPECT_THROW(store.save(newer), fs::filesystem_error);
    EXPECT_EQ(readText(snapshotPath), previous);
    fileSystem.clearInjectedErrors();

    const fs::path deeper = directory.path() / "missing" / "container" / "ProcessGraphSnapshot.json";
    // Two folders are missing, and the error is set on the upper one, so not even part of the path
    // may be left behind.
    fileSystem.injectError(platform::FileOperation::createDirectories, directory.path() / "missing", EROFS);
    EXPECT_THROW(ProcessGraphSnapshotStore(DirectoryLocation::fromPath(deeper.parent_path()),
                                           deeper.filename().string(), fileSystem, clock)
                     .save(newer),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::exists(directory.path() / "missing"));

    nowhere.save(newer);  // nowhere to write: no error
}

TEST_F(ProcessGraphSnapshotStoreTest, ClearRemovesTheFileAndToleratesItsAbsence) {
    store.save(sampleEnvelope());
    store.clear();
    EXPECT_FALSE(fs::exists(snapshotPath));
    EXPECT_NO_THROW(store.clear());
    EXPECT_NO_THROW(nowhere.clear());

    store.save(sampleEnvelope());
    // Only absence is tolerated: a removal that fails for another reason throws, and the file
    // stays.
    fileSystem.injectError(platform::FileOperation::removeFile, snapshotPath, EACCES);
    EXPECT_THROW(store.clear(), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(snapshotPath));
}

}  // namespace
}  // namespace corvagate
