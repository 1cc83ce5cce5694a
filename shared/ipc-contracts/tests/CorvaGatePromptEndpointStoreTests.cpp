/*
 * Exercises the store that publishes the prompt listener's manifest, against a real temporary tree
 * and faked process, console user and group container. In the default setup the caller is root and
 * user b is at the console, so b's container is the first candidate and root's the second. Saving
 * writes to the first candidate; loading walks the list, returns the first usable record and
 * otherwise throws the first problem met. Further tests cover clearing, bridge membership and the
 * tightening of permissions. Failures of single operations are injected through the fake file
 * system.
 */
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using Store = CorvaGatePromptEndpointStore;

// Usable by its fields alone: the directories under /b are not created by any test.
const char* const kUsableFileManifest = R"({"transport":"fileRequestResponse","requestsDirectoryPath":"/b/Requests",)"
                                        R"("responsesDirectoryPath":"/b/Responses"})";

// Member order matters. The temporary directory comes first because later initialisers use its
// path, and it is destroyed last. The file manager comes after the four fakes whose addresses it
// takes.
class CorvaGatePromptEndpointStoreTest : public ::testing::Test {
protected:
    platform::TemporaryDirectory directory{"endpoint-store"};
    platform::FakeFileSystem fileSystem{directory.path()};
    // Running as root while user b holds the console.
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "root").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{1000, (directory.path() / "b").string()};
    // Holds pointers to the fakes, so a test changes the setup by altering a fake in place and
    // need not build a new manager.
    SharedContainerFileManager fileManager{&fileSystem, &processInformation, &groupContainer, &consoleUser};

    // Names a home without creating it; tests rely on homes that do not exist yet.
    fs::path home(const char* user) const { return directory.path() / user; }
    static fs::path container(const fs::path& home) {
        return home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    }
    static fs::path manifest(const fs::path& home) { return container(home) / "CorvaGatePromptAgent.endpoint"; }

    // Creates missing parents with whatever mode the umask leaves, unlike the store, which makes
    // its directories 0700.
    static void write(const fs::path& path, const std::string& contents) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }
    // Uses lstat, so a link reports its own mode. The mask keeps the setuid, setgid and sticky
    // bits too, so comparing with 0600 also shows that none of those is set. If the path is
    // missing, the check fails and 0 is returned.
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Snapshot of the paths, taken before and after a call to show that nothing was created or
    // removed; it does not notice changed contents or modes.
    std::set<fs::path> tree() const {
        std::set<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(directory.path())) entries.insert(entry.path());
        return entries;
    }
    // Returns a copy of the error that load throws. An exception of another type is not caught and
    // fails the calling test by itself.
    PromptEndpointStoreError loadError() {
        try {
            Store::load(fileManager);
        } catch (const PromptEndpointStoreError& error) {
            return error;
        }
        ADD_FAILURE() << "load did not throw";
        // Reached after the failure is recorded; the empty path keeps the result from matching a
        // real manifest path in the caller's checks.
        return {PromptEndpointStoreError::Kind::invalidListenerRecord, "", ""};
    }
};

// The order is the system container, then the home argument or else the console user's home, then
// the caller's own home, with a repeated directory listed once.
TEST_F(CorvaGatePromptEndpointStoreTest, CandidatesListTheConsoleUsersDirectoryBeforeTheCallersOwn) {
    struct CandidateCase {
        const char* label;
        std::optional<std::string> consoleHome;
        std::optional<fs::path> homeArgument;
        std::optional<fs::path> systemContainer;
        std::vector<fs::path> expected;
    };
    const fs::path system = directory.path() / "system" / "group";
    // In the third case the console home is root's with a trailing slash, and it must still be
    // recognised as the caller's, leaving one entry. In the last, "system/group/./" has to come
    // out as "system/group".
    const std::vector<CandidateCase> cases = {
        {"root with a console user",
         home("b").string(),
         std::nullopt,
         std::nullopt,
         {container(home("b")), container(home("root"))}},
        {"home argument replaces the console user",
         home("b").string(),
         home("a"),
         std::nullopt,
         {container(home("a")), container(home("root"))}},
        {"console user is the caller",
         home("root").string() + "/",
         std::nullopt,
         std::nullopt,
         {container(home("root"))}},
        {"no console user", std::nullopt, std::nullopt, std::nullopt, {container(home("root"))}},
        {"system container first, standardised",
         home("b").string(),
         std::nullopt,
         system / "." / "",
         {system, container(home("b")), container(home("root"))}},
    };
    for (const CandidateCase& c : cases) {
        SCOPED_TRACE(c.label);
        consoleUser.setHomeDirectory(c.consoleHome);
        // Forgets the container of an earlier case; assigning in place keeps the address the file
        // manager holds.
        groupContainer = {};
        if (c.systemContainer) {
            groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", *c.systemContainer);
        }
        EXPECT_EQ(Store::candidatePromptBridgeDirectoryURLs(fileManager, c.homeArgument), c.expected);

        // Each candidate directory gives one manifest path in the same order, and the single
        // endpoint URL is the first of them.
        std::vector<fs::path> manifests;
        for (const fs::path& candidate : c.expected) manifests.push_back(candidate / "CorvaGatePromptAgent.endpoint");
        EXPECT_EQ(Store::listenerEndpointCandidateURLs(fileManager, c.homeArgument), manifests);
        EXPECT_EQ(Store::listenerEndpointURL(fileManager, c.homeArgument), manifests.front());
    }
}

TEST_F(CorvaGatePromptEndpointStoreTest, BridgeLocationsHangOffTheFirstCandidateWithoutCreatingAnything) {
    // Root's home exists and b's does not, yet the locations below lie under b: the order decides,
    // not which directory is there.
    fs::create_directories(home("root"));
    const auto before = tree();
    const fs::path sessions = container(home("b")) / "CorvaGatePromptBridge";
    EXPECT_EQ(Store::bridgeSessionsDirectoryURL(fileManager), sessions);
    EXPECT_EQ(Store::bridgeSessionDirectoryURL("S1", fileManager), sessions / "S1");
    EXPECT_EQ(Store::requestDirectoryURL("S1", fileManager), sessions / "S1" / "Requests");
    EXPECT_EQ(Store::responseDirectoryURL("S1", fileManager), sessions / "S1" / "Responses");
    EXPECT_EQ(Store::fallbackPromptBridgeDirectoryNames(),
              (std::vector<std::string>{"group.com.tovrel.CorvaGate.shared", "com.tovrel.CorvaGate.shared"}));
    EXPECT_EQ(tree(), before);
}

// Nothing below b's home exists beforehand, so save has to create the container as well as the
// manifest.
TEST_F(CorvaGatePromptEndpointStoreTest, SaveWritesACompactOwnerOnlyManifestThatLoadReadsBack) {
    const auto record = CorvaGatePromptListenerRecord::fileRequestResponseRecord(
        (container(home("b")) / "CorvaGatePromptBridge/S/Requests").string(),
        (container(home("b")) / "CorvaGatePromptBridge/S/Responses").string(), Text("S"));
    Store::save(record, fileManager);

    // Reads the bytes directly, so the on-disk form is checked without trusting load.
    std::ifstream in(manifest(home("b")));
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, encodeJsonCompact(record));
    EXPECT_EQ(written.find('\n'), std::string::npos);
    EXPECT_EQ(modeOf(manifest(home("b"))), 0600);
    EXPECT_EQ(modeOf(container(home("b"))), 0700);
    EXPECT_EQ(Store::load(fileManager), record);
    // Also tells which candidate the record came from, which load does not.
    const auto published = Store::loadPublished(fileManager);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->manifestURL, manifest(home("b")));

    // A second save replaces the whole manifest; no path or session of the file record may remain.
    Store::saveMachServiceName("svc", fileManager);
    EXPECT_EQ(Store::load(fileManager), CorvaGatePromptListenerRecord::machServiceRecord("svc"));
}

// One kept value is passed through every lookup, so a stale directory or record would show up as a
// wrong answer in a later step.
TEST_F(CorvaGatePromptEndpointStoreTest, KeptDirectoriesStillSeeEveryChangeOfTheManifestAndOfItsDirectory) {
    KeptManifestDirectories kept;
    // Asked before any container exists; this empty answer must not stick once save has created
    // the directory.
    EXPECT_EQ(Store::loadPublished(fileManager, std::nullopt, &kept), std::nullopt);
    const auto first = CorvaGatePromptListenerRecord::machServiceRecord("first");
    Store::save(first, fileManager);
    EXPECT_EQ(Store::loadPublished(fileManager, std::nullopt, &kept)->record, first);
    Store::saveMachServiceName("second", fileManager);
    EXPECT_EQ(Store::loadPublished(fileManager, std::nullopt, &kept)->record,
              CorvaGatePromptListenerRecord::machServiceRecord("second"));

    // The directory made again, with another manifest: the kept one is not that directory any more.
    fs::rename(container(home("b")), directory.path() / "old container");
    // Same path but a new directory. The mode is then set to 0700, the one save gives, so that the
    // replacement is the sole difference.
    write(manifest(home("b")), encodeJsonCompact(CorvaGatePromptListenerRecord::machServiceRecord("third")));
    ::chmod(container(home("b")).c_str(), 0700);
    EXPECT_EQ(Store::loadPublished(fileManager, std::nullopt, &kept)->record,
              CorvaGatePromptListenerRecord::machServiceRecord("third"));

    Store::clear(fileManager);
    // The directory is still there and just its manifest is gone, which counts as no record rather
    // than an error.
    EXPECT_EQ(Store::loadPublished(fileManager, std::nullopt, &kept), std::nullopt);
    // Loosened after it was kept: refused as on a walk.
    ::chmod(container(home("b")).c_str(), 0777);
    // The manifest was already cleared, so the directory's mode alone causes the refusal.
    EXPECT_THROW(Store::loadPublished(fileManager, std::nullopt, &kept), PromptEndpointStoreError);
}

TEST_F(CorvaGatePromptEndpointStoreTest, SaveReportsAWriteFailure) {
    // Fails the write to b's manifest alone; save has to pass on the original error code instead
    // of falling back to root's container.
    fileSystem.injectError(platform::FileOperation::writeAtomically, manifest(home("b")), ENOSPC);
    try {
        Store::save(CorvaGatePromptListenerRecord::machServiceRecord("svc"), fileManager);
        ADD_FAILURE() << "save did not throw";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC);
    }
}

// Covers a container that does not exist and one that exists but is empty.
TEST_F(CorvaGatePromptEndpointStoreTest, NoManifestAnywhereIsNoRecordAndNoError) {
    EXPECT_EQ(Store::load(fileManager), std::nullopt);
    fs::create_directories(container(home("b")));
    EXPECT_EQ(Store::load(fileManager), std::nullopt);
}

TEST_F(CorvaGatePromptEndpointStoreTest, AUsableManifestLaterInTheListHidesAnEarlierProblem) {
    // Not JSON, an unknown transport, and a record that parses but has a blank service name: all
    // three are passed over in favour of root's manifest.
    for (const char* broken :
         {"{not json", R"({"transport":"tcp"})", R"({"transport":"machServiceXPC","machServiceName":"  "})"}) {
        SCOPED_TRACE(broken);
        write(manifest(home("b")), broken);
        write(manifest(home("root")), kUsableFileManifest);
        const auto record = Store::load(fileManager);
        ASSERT_TRUE(record);
        // The path appears in root's manifest alone, which proves where the record came from.
        EXPECT_EQ(record->requestsDirectoryPath, Text("/b/Requests"));
    }
}

TEST_F(CorvaGatePromptEndpointStoreTest, WithoutAUsableManifestTheFirstProblemIsThrown) {
    // Parses, because the requests path implies the file transport, but the missing responses path
    // becomes empty and makes the record unusable. Root's "{" is a problem too, but it comes
    // second and is not reported.
    write(manifest(home("b")), R"({"requestsDirectoryPath":"/r"})");
    write(manifest(home("root")), "{");
    PromptEndpointStoreError error = loadError();
    EXPECT_EQ(error.kind(), PromptEndpointStoreError::Kind::invalidListenerRecord);
    EXPECT_EQ(error.path(), manifest(home("b")).string());
    // The missing responses path reads as the empty text, the missing session as <nil>.
    EXPECT_EQ(error.details(), "transport=fileRequestResponse requests=/r responses= session=<nil>");
    EXPECT_EQ(std::string(error.what()), "Invalid CorvaGate prompt listener manifest at " +
                                             manifest(home("b")).string() +
                                             ": transport=fileRequestResponse requests=/r responses= session=<nil>");

    // The two kinds of problem change places, showing that position in the list decides which is
    // thrown and not the kind.
    write(manifest(home("b")), "{");
    write(manifest(home("root")), R"({"transport":"machServiceXPC","machServiceName":" \n"})");
    error = loadError();
    EXPECT_EQ(error.kind(), PromptEndpointStoreError::Kind::unreadableListenerRecord);
    // Just the start is compared, since the rest depends on the underlying read error.
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("Failed to read the CorvaGate prompt listener manifest at " +
                                 manifest(home("b")).string() + ": "));

    // A missing manifest is not a problem in itself, so root's blank service name is now the first
    // one. Its details keep the raw space and newline.
    fs::remove(manifest(home("b")));
    error = loadError();
    EXPECT_EQ(error.path(), manifest(home("root")).string());
    EXPECT_EQ(error.details(), "transport=machServiceXPC machService= \n");
}

// Just the fields of the record's own transport count: paths do not help a service record without
// a name, nor a service name a file record without a responses path. A session identifier is not
// needed.
TEST_F(CorvaGatePromptEndpointStoreTest, UsabilityNeedsNonBlankFieldsOfTheTransport) {
    using Record = CorvaGatePromptListenerRecord;
    struct UsableCase {
        Record record;
        bool usable;
    };
    // Blank covers tabs, newlines and Unicode spaces such as U+2003, not just the empty text.
    const std::vector<UsableCase> cases = {
        {Record::machServiceRecord("svc"), true},
        {Record::machServiceRecord(" \t\n"), false},
        {Record{CorvaGatePromptBridgeTransportKind::machServiceXPC, {}, "/r", "/s", {}}, false},
        {Record::fileRequestResponseRecord("/r", "/s"), true},
        {Record::fileRequestResponseRecord("   ", "/s", Text("S")), false},
        {Record::fileRequestResponseRecord("/r", "\u2003"), false},
        {Record{CorvaGatePromptBridgeTransportKind::fileRequestResponse, "svc", "/r", {}, {}}, false},
    };
    for (const UsableCase& c : cases) {
        SCOPED_TRACE(encodeJsonCompact(c.record));
        EXPECT_EQ(Store::isUsable(c.record), c.usable);
    }
}

TEST_F(CorvaGatePromptEndpointStoreTest, ManifestsThatAreNoPlainSmallFileAreUnreadableNotFollowed) {
    // Holds a usable manifest, so following the link would make load succeed and loadError would
    // report that nothing was thrown.
    const fs::path elsewhere = directory.path() / "elsewhere.endpoint";
    write(elsewhere, kUsableFileManifest);
    fs::create_directories(container(home("b")));

    struct BadFileCase {
        const char* label;
        std::function<void(const fs::path&)> plant;
    };
    // A plain open of a FIFO for reading waits for a writer, so a store that did so would hang
    // here. The size case is 4194305 bytes, one over 4 MiB. The truncated text stops after 40
    // characters, inside the key "requestsDirectoryPath".
    const std::vector<BadFileCase> cases = {
        {"symlink to a usable manifest", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"over 4 MiB",
         [](const fs::path& p) {
             write(p, kUsableFileManifest);
             fs::resize_file(p, 4u * 1024u * 1024u + 1u);
         }},
        {"invalid UTF-8", [](const fs::path& p) { write(p, "\"\xff\xfe\""); }},
        {"truncated", [](const fs::path& p) { write(p, std::string(kUsableFileManifest).substr(0, 40)); }},
    };
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case may have left a link, a FIFO or a directory at this path. A link is
        // removed without touching its target.
        fs::remove_all(manifest(home("b")));
        c.plant(manifest(home("b")));
        const PromptEndpointStoreError error = loadError();
        EXPECT_EQ(error.kind(), PromptEndpointStoreError::Kind::unreadableListenerRecord);
        EXPECT_EQ(error.path(), manifest(home("b")).string());
    }
}

// Clearing goes through all candidates, not just the first that has a manifest.
TEST_F(CorvaGatePromptEndpointStoreTest, ClearRemovesEveryManifestAndStopsAtTheFirstFailure) {
    const fs::path target = directory.path() / "target";
    write(target, "keep");
    write(manifest(home("root")), kUsableFileManifest);
    fs::create_directories(container(home("b")));
    // The manifest is a link here: clear must remove the link and leave the file it points to.
    fs::create_symlink(target, manifest(home("b")));

    Store::clear(fileManager);
    // Looks at the link itself; a plain exists would follow it and report on the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifest(home("b")))));
    EXPECT_FALSE(fs::exists(manifest(home("root"))));
    EXPECT_TRUE(fs::exists(target));
    // With nothing left to remove, clearing again is not an error.
    EXPECT_NO_THROW(Store::clear(fileManager));

    write(manifest(home("b")), kUsableFileManifest);
    write(manifest(home("root")), kUsableFileManifest);
    // The failure hits the first candidate, so root's manifest must still be there afterwards.
    fileSystem.injectError(platform::FileOperation::removeFile, manifest(home("b")), EACCES);
    EXPECT_THROW(Store::clear(fileManager), std::system_error);
    EXPECT_TRUE(fs::exists(manifest(home("root"))));
}

TEST_F(CorvaGatePromptEndpointStoreTest, BridgeMembershipIsTheCandidateOrAPathBelowIt) {
    const fs::path b = container(home("b"));
    struct MemberCase {
        fs::path path;
        bool member;
    };
    // Paths are normalised first, so "x/.." stays inside although x does not exist, and "../other"
    // falls outside. The comparison goes by whole components: the container's name with a "2"
    // added shares its prefix but is a sibling. Home a belongs to neither the console user nor the
    // caller.
    const std::vector<MemberCase> cases = {
        {b, true},
        {b / "", true},
        {b / "CorvaGatePromptBridge" / "S" / "Requests", true},
        {b / "x" / ".." / "CorvaGatePromptAgent.endpoint", true},
        {container(home("root")) / "CorvaGatePromptBridge", true},
        {b.string() + "2", false},
        {b.parent_path(), false},
        {b / ".." / "other", false},
        {home("a") / "Library", false},
    };
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Store::usesSharedPromptBridge(c.path, fileManager), c.member);
    }
}

// The mode of an existing entry loses its group and other bits and gains none: 0777 becomes 0700,
// 0500 stays 0500, and a file's 0666 becomes 0600.
TEST_F(CorvaGatePromptEndpointStoreTest, EnsureAccessibleDirectoryCreatesOwnerOnlyAndNeverWidens) {
    fs::create_directories(home("a"));
    const auto before = tree();
    // Outside the shared bridge the call does nothing: it neither creates the directory nor
    // throws.
    Store::ensureAccessibleDirectory(home("a") / "Bridge" / "Requests", fileManager);
    EXPECT_EQ(tree(), before);

    const fs::path requests = container(home("b")) / "CorvaGatePromptBridge" / "S" / "Requests";
    // Every missing level is created, and both the deepest directory and the container end up
    // 0700.
    Store::ensureAccessibleDirectory(requests, fileManager);
    EXPECT_TRUE(fs::is_directory(requests));
    EXPECT_EQ(modeOf(requests), 0700);
    EXPECT_EQ(modeOf(container(home("b"))), 0700);

    const fs::path responses = requests.parent_path() / "Responses";
    fs::create_directory(responses);
    // Set explicitly because the umask would trim the mode given at creation.
    fs::permissions(responses, fs::perms(0777));
    Store::ensureAccessibleDirectory(responses, fileManager);
    EXPECT_EQ(modeOf(responses), 0700);

    // Lacks the owner's write bit, which the call must not put back.
    fs::permissions(responses, fs::perms(0500));
    Store::ensureAccessibleDirectory(responses, fileManager);
    EXPECT_EQ(modeOf(responses), 0500);

    const fs::path file = requests / "P.json";
    write(file, "{}");
    fs::permissions(file, fs::perms(0666));
    Store::ensureAccessibleFile(file, fileManager);
    EXPECT_EQ(modeOf(file), 0600);
}

TEST_F(CorvaGatePromptEndpointStoreTest, PermissionRefusalsAreIgnoredAndOtherFailuresThrown) {
    const fs::path bridge = container(home("b")) / "CorvaGatePromptBridge";
    fs::create_directories(bridge);
    // Open to group and others, so there is something to tighten and the injected setMode error is
    // met.
    fs::permissions(bridge, fs::perms(0755));

    for (int ignored : {EPERM, EACCES, EROFS}) {
        // Drops the error of the previous round so that each number is tested alone.
        fileSystem.clearInjectedErrors();
        fileSystem.injectError(platform::FileOperation::setMode, bridge, ignored);
        EXPECT_NO_THROW(Store::ensureAccessibleDirectory(bridge, fileManager)) << ignored;
    }
    // A vanished directory or an I/O error is not a refusal of permission, so it reaches the
    // caller.
    for (int thrown : {ENOENT, EIO}) {
        fileSystem.clearInjectedErrors();
        fileSystem.injectError(platform::FileOperation::setMode, bridge, thrown);
        EXPECT_THROW(Store::ensureAccessibleDirectory(bridge, fileManager), std::system_error) << thrown;
    }
    fileSystem.clearInjectedErrors();
    // The same EACCES that is ignored while changing a mode is thrown here, because without the
    // directory the caller cannot go on.
    fileSystem.injectError(platform::FileOperation::createDirectories, bridge / "S", EACCES);
    EXPECT_THROW(Store::ensureAccessibleDirectory(bridge / "S", fileManager), std::system_error);

    EXPECT_THROW(Store::ensureAccessibleFile(bridge / "missing.json", fileManager), std::system_error);
    // The link points to a real directory, yet a link is refused where a file is expected.
    fs::create_symlink(directory.path(), bridge / "link");
    EXPECT_THROW(Store::ensureAccessibleFile(bridge / "link", fileManager), std::system_error);

    // The decision takes the error's category into account as well as its number, so the file
    // system's own notRegularFile code is not ignored.
    EXPECT_TRUE(Store::shouldIgnoreAccessibilityAttributeError({EACCES, std::generic_category()}));
    EXPECT_FALSE(Store::shouldIgnoreAccessibilityAttributeError({ENOENT, std::system_category()}));
    EXPECT_FALSE(Store::shouldIgnoreAccessibilityAttributeError(platform::FileSystemErrc::notRegularFile));
}

}  // namespace
}  // namespace corvagate
