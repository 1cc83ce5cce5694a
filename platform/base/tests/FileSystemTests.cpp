/*
 * Runs LinuxFileSystem on real temporary directories and checks what its callers rely on: a read
 * tells a missing file from an unusable one, a write replaces a file whole or leaves the old one,
 * and symbolic links are refused, replaced or removed but not followed. The tests set up files and
 * links by ordinary means, call the code, and then look at what the disk holds. The last tests
 * cover FakeFileSystem, which works under a real root too but returns the errors injected for an
 * operation and a path.
 */
#include "platform/base/FileSystem.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed and complete when the statement ends. An
// existing file is emptied and rewritten in place, and a link at the path would be followed.
void plant(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

// Names keep the order listDirectory gives and include hidden ones, so a temporary file left
// behind by a write would show up in the comparisons.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : LinuxFileSystem::shared().listDirectory(directory, error)) names.push_back(entry.name);
    EXPECT_FALSE(error) << error.message();
    return names;
}

struct Sandbox {
    // Has to stay the first member, since root is initialised from it.
    TemporaryDirectory temporary;
    fs::path root = temporary.path();
    LinuxFileSystem fileSystem;
};

TEST(LinuxFileSystem, ReadTellsMissingApartFromUnusable) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    plant(root / "file", "contents");
    fs::create_directory(root / "directory");
    fs::create_symlink(root / "file", root / "link");

    struct Case {
        fs::path path;
        std::error_code expected;
        bool missing;
    };
    // A path below a plain file counts as missing just like an absent name, since nothing can
    // exist there. A directory or a link is something that does exist but cannot be read as a
    // file, so isMissing must say no.
    const Case cases[] = {
        {root / "absent", std::make_error_code(std::errc::no_such_file_or_directory), true},
        {root / "file" / "below", std::make_error_code(std::errc::not_a_directory), true},
        {root / "directory", FileSystemErrc::notRegularFile, false},
        {root / "link", std::make_error_code(std::errc::too_many_symbolic_link_levels), false},
    };
    for (const auto& c : cases) {
        std::error_code error;
        const Bytes bytes = fileSystem.readFile(c.path, manifestSizeCap, error);
        // Comparing with the default condition lets a system errno match the generic code for the
        // same failure.
        EXPECT_EQ(error, c.expected.default_error_condition()) << c.path << ": " << error.message();
        EXPECT_EQ(isMissing(error), c.missing) << c.path;
        EXPECT_TRUE(bytes.empty());
    }

    std::error_code error;
    const Bytes bytes = fileSystem.readFile(root / "file", manifestSizeCap, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "contents");
}

TEST(LinuxFileSystem, FifoAndOverCapFilesFailAtOnce) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    std::error_code error;
    // No writer ever opens the FIFO: a blocking open or read would hang here.
    fileSystem.readFile(root / "fifo", manifestSizeCap, error);
    EXPECT_EQ(error, FileSystemErrc::notRegularFile);

    // The cap is inclusive: 1000 bytes under a cap of 1000 come back whole, while 1001 give
    // fileTooLarge and no bytes at all, not the first 1000.
    plant(root / "exact", std::string(1000, 'x'));
    plant(root / "over", std::string(1001, 'x'));
    EXPECT_EQ(fileSystem.readFile(root / "exact", 1000, error).size(), 1000u);
    EXPECT_FALSE(error);
    EXPECT_TRUE(fileSystem.readFile(root / "over", 1000, error).empty());
    EXPECT_EQ(error, FileSystemErrc::fileTooLarge);
    // This device never ends, so it has to be turned away by its kind and not by reading up to the
    // cap.
    fileSystem.readFile("/dev/zero", manifestSizeCap, error);
    EXPECT_EQ(error, FileSystemErrc::notRegularFile);
}

TEST(LinuxFileSystem, ReadIntoAnEarlierBufferHoldsOnlyTheFile) {
    Sandbox sandbox;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    std::error_code error;
    const Directory directory = fileSystem.openDirectory(sandbox.root, error);
    ASSERT_FALSE(error) << error.message();

    // Each version is read into the memory the one before was read into, larger or smaller.
    Bytes buffer(64, 'o');
    // Against the cap of 4096 the sizes are 5, 4000, 4100, 0 and 4. The third fails, and the two
    // after it show that neither the failure nor the longer contents before them leak into a later
    // read.
    for (const std::string& contents :
         std::vector<std::string>{"short", std::string(4000, 'b'), std::string(4100, 'c'), "", "tail"}) {
        SCOPED_TRACE(contents.size());
        plant(sandbox.root / "doc", contents);
        FileContents read = fileSystem.readFileAtReusing(directory, "doc", 4096, std::move(buffer), error);
        if (contents.size() > 4096) {
            EXPECT_EQ(error, FileSystemErrc::fileTooLarge);
            EXPECT_TRUE(read.bytes.empty());
        } else {
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), contents);
        }
        // The buffer was moved into the call, so it is taken back from the result, after a failure
        // as well, for the next round.
        buffer = std::move(read.bytes);
    }
    fs::create_symlink(sandbox.root / "doc", sandbox.root / "link");
    // The eight old bytes handed in must not come back looking like contents when the read fails.
    EXPECT_TRUE(fileSystem.readFileAtReusing(directory, "link", 4096, Bytes(8, 'x'), error).bytes.empty());
    EXPECT_EQ(error, std::make_error_code(std::errc::too_many_symbolic_link_levels).default_error_condition());
}

// An opened file is checked as a read is, and read in pieces from the version opened even after its
// name was given to another.
TEST(LinuxFileSystem, AFileOpenedForPiecesIsCheckedAsAReadAndStaysTheVersionOpened) {
    Sandbox sandbox;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    std::error_code error;
    const Directory directory = fileSystem.openDirectory(sandbox.root, error);
    ASSERT_FALSE(error) << error.message();
    plant(sandbox.root / "doc", "0123456789");
    plant(sandbox.root / "over", std::string(101, 'x'));
    ASSERT_EQ(::mkfifo((sandbox.root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(sandbox.root / "doc", sandbox.root / "link");
    // Opened with a cap of 100, so "over" is too large by one byte. "../doc" names an existing
    // file, if at all, outside the directory, and is refused as an argument: a name must not lead
    // out of the directory it is opened in.
    const struct {
        const char* name;
        std::error_condition expected;
    } failures[] = {
        {"missing", std::errc::no_such_file_or_directory},
        {"link", std::errc::too_many_symbolic_link_levels},
        {"fifo", make_error_code(FileSystemErrc::notRegularFile).default_error_condition()},
        {"over", make_error_code(FileSystemErrc::fileTooLarge).default_error_condition()},
        {"../doc", std::errc::invalid_argument},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const FileContents opened = fileSystem.openFileAt(directory, failure.name, 100, error);
        EXPECT_EQ(error.default_error_condition(), failure.expected) << error.message();
        EXPECT_FALSE(opened.file.valid());
    }

    FileContents opened = fileSystem.openFileAt(directory, "doc", 100, error);
    ASSERT_FALSE(error) << error.message();
    // Opening reads no contents yet; it gives the open file and its identity, and the pieces are
    // read later.
    EXPECT_TRUE(opened.bytes.empty());
    EXPECT_EQ(opened.identity, fileSystem.identityAt(directory, "doc", error));
    plant(sandbox.root / "next", "abc");
    // The rename puts another inode at the name. The open file still refers to the old one with
    // its ten digits, so none of the reads below may show "abc".
    fs::rename(sandbox.root / "next", sandbox.root / "doc");
    std::uint8_t piece[4] = {};
    // A piece holds 4 bytes. From offset 8 of 10 only 2 are left, from offset 3 a full 4 come, and
    // at offset 10, the end, 0 come without an error. Going back from 8 to 3 shows that the offset
    // given counts, not where the last read stopped.
    EXPECT_EQ(fileSystem.readOpenFileChunk(opened.file, 8, piece, error), 2u);
    EXPECT_EQ(std::string(piece, piece + 2), "89");
    EXPECT_EQ(fileSystem.readOpenFileChunk(opened.file, 3, piece, error), 4u);
    EXPECT_EQ(std::string(piece, piece + 4), "3456");
    EXPECT_EQ(fileSystem.readOpenFileChunk(opened.file, 10, piece, error), 0u);
    EXPECT_FALSE(error);
    // Only the inode is compared, since losing its name changes the change time of the old file.
    EXPECT_EQ(fileSystem.identityOfOpenFile(opened.file, error).inode, opened.identity.inode);
}

TEST(LinuxFileSystem, AtomicReplaceWritesWholeFileWithMode) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    const fs::path target = root / "RuleSnapshot.json";
    // The old text is longer on purpose: writing over it in place without cutting it off would
    // leave a tail after "new".
    plant(target, "old contents that are longer than the new ones");
    ASSERT_FALSE(fileSystem.writeAtomically(target, std::string_view("new"), 0600));
    EXPECT_EQ(readWholeFile(target), "new");
    std::error_code error;
    const FileStatus status = fileSystem.status(target, error);
    EXPECT_EQ(status.mode, 0600u);
    EXPECT_EQ(status.kind, FileKind::regular);
    // A single name in the listing shows that the replace left no temporary file.
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"RuleSnapshot.json"});

    ASSERT_FALSE(fileSystem.writeAtomically(root / "fresh.json", Bytes{'{', '}'}));
    EXPECT_EQ(readWholeFile(root / "fresh.json"), "{}");
}

// More pieces than one writev takes, empty ones among them, give the joined text; through the fake
// (the joining default) too, where an injected failure leaves the old file.
TEST(LinuxFileSystem, AtomicReplaceFromPiecesWritesThemJoined) {
    Sandbox sandbox;
    FakeFileSystem fake(sandbox.root);
    std::vector<std::string> texts;
    std::string joined;
    // Piece 0 is empty, piece 1 is "b", piece 2 is "cc", and every seventh is empty again. Linux
    // takes at most 1024 pieces in one writev, so 2500 cannot go out in a single call.
    for (int i = 0; i < 2500; ++i) {
        texts.push_back(i % 7 == 0 ? std::string()
                                   : std::string(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26)));
        joined += texts.back();
    }
    // The views point into the strings of texts, so they are made only after the last push_back,
    // which could have moved the strings, and texts must stay unchanged from here on.
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::error_code error;
    for (FileSystem* fileSystem : {static_cast<FileSystem*>(&sandbox.fileSystem), static_cast<FileSystem*>(&fake)}) {
        const Directory directory = fileSystem->openDirectory(sandbox.root, error);
        ASSERT_FALSE(error) << error.message();
        plant(sandbox.root / "doc.json", "old");
        // Told of every piece once, in order, in runs of whole pieces: the real file system in more
        // than one run for a document this long.
        std::vector<std::size_t> runs;
        std::string told;
        const PiecesWritten written = [&](std::span<const std::string_view> run) {
            // Comparing addresses shows that a run is a stretch of the caller's own array and that
            // it starts right where the one before ended, with no gap and no repeat.
            ASSERT_EQ(run.data(), pieces.data() + (runs.empty() ? 0 : runs.back()));
            runs.push_back((runs.empty() ? 0 : runs.back()) + run.size());
            for (const std::string_view piece : run) told += piece;
        };
        ASSERT_FALSE(
            fileSystem->writePiecesAtomicallyAt(directory, "doc.json", pieces, 0600, Durability::durable, written));
        EXPECT_EQ(readWholeFile(sandbox.root / "doc.json"), joined);
        EXPECT_EQ(namesIn(sandbox.root), std::vector<std::string>{"doc.json"});
        EXPECT_EQ(told, joined);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back(), pieces.size());
        // The fake joins the pieces into one text, so more than one run is asked of the real file
        // system only.
        if (fileSystem == &sandbox.fileSystem) {
            EXPECT_GE(runs.size(), 2u);
        }
    }

    plant(sandbox.root / "doc.json", "old");
    // Injected on the directory, the error covers doc.json below it. Opening the directory is
    // another operation and still succeeds.
    fake.injectError(FileOperation::writeAtomically, sandbox.root, ENOSPC);
    const Directory directory = fake.openDirectory(sandbox.root, error);
    bool told = false;
    EXPECT_EQ(fake.writePiecesAtomicallyAt(directory, "doc.json", pieces, 0600, Durability::replaceOnly,
                                           [&told](std::span<const std::string_view>) { told = true; }),
              std::error_code(ENOSPC, std::system_category()));
    EXPECT_EQ(readWholeFile(sandbox.root / "doc.json"), "old");
    // The callback speaks of pieces written, so a write that failed before it began must not call
    // it.
    EXPECT_FALSE(told);
}

TEST(LinuxFileSystem, AtomicReplaceNeverFollowsPlantedSymlinks) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    // The victim lives outside root, so any write that went through a link would show up here.
    TemporaryDirectory elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    plant(victim, "precious");

    // A symlink in place of the file is replaced, not written through.
    fs::create_symlink(victim, root / "Status.json");
    ASSERT_FALSE(fileSystem.writeAtomically(root / "Status.json", std::string_view("mine")));
    EXPECT_EQ(readWholeFile(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(root / "Status.json"));
    EXPECT_EQ(readWholeFile(root / "Status.json"), "mine");

    // A symlink in place of the directory is refused.
    fs::create_directory_symlink(elsewhere.path(), root / "Requests");
    // The link is the parent here, not the last name. O_NOFOLLOW on the full path would cover only
    // the last component, so the directory needs a check of its own.
    EXPECT_EQ(fileSystem.writeAtomically(root / "Requests" / "victim", std::string_view("mine")),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(readWholeFile(victim), "precious");
    // Not even a temporary file may have been made behind the link.
    EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"victim"});
}

TEST(LinuxFileSystem, FailedAtomicReplaceLeavesOldFileAndNoTemporary) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    const fs::path target = root / "RuleSnapshot.json";
    plant(target, "old");

    {
        // The file size limit makes the write stop part-way (EFBIG) after some bytes reached disk.
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored the write fails with EFBIG instead.
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous;
        // Only the soft limit is lowered, so the old value can be put back without privileges. The
        // 64 KiB written below are sixteen times this limit.
        limited.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // The result is kept and checked after the limit and the handler are restored, as both
        // apply to the whole process, the test's own output included.
        const auto error = fileSystem.writeAtomically(target, std::string(64 * 1024, 'n'));
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, previousHandler);
        EXPECT_EQ(error, std::errc::file_too_large);
    }
    EXPECT_EQ(readWholeFile(target), "old");
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"RuleSnapshot.json"});

    // The rename fails: a non-empty directory stands where the file goes.
    fs::create_directories(root / "Occupied" / "inside");
    EXPECT_TRUE(fileSystem.writeAtomically(root / "Occupied", std::string_view("x")));
    // This time the failure comes after the temporary file was written in full, and it has to be
    // removed all the same.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"Occupied", "RuleSnapshot.json"}));
}

TEST(LinuxFileSystem, AtomicReplaceAsRootGivesFileToDirectoryOwner) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path directory = root / "user";
    fs::create_directory(directory);
    // User and group get different numbers, so mixing them up would show.
    ASSERT_EQ(::chown(directory.c_str(), 54321, 54322), 0);
    ASSERT_FALSE(fileSystem.writeAtomically(directory / "PromptAgentStatus.json", std::string_view("{}")));
    struct stat info {};
    ASSERT_EQ(::stat((directory / "PromptAgentStatus.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 54321u);
    EXPECT_EQ(info.st_gid, 54322u);
    // No mode was passed to the write, so 0600 is its default. The mask drops the file type bits
    // that st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(LinuxFileSystem, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    const fs::path deep = root / "Library" / "Group Containers" / "group";
    ASSERT_FALSE(fileSystem.createDirectories(deep, 0700));
    EXPECT_TRUE(fs::is_directory(deep));
    std::error_code error;
    // Checks that group and others have no rights at all, without asking for an exact mode.
    EXPECT_EQ(fileSystem.status(deep, error).mode & 0077, 0u);
    EXPECT_FALSE(fileSystem.createDirectories(deep, 0700));
    // Joining an empty name gives a path with a trailing slash, which must be accepted like the
    // plain one.
    EXPECT_FALSE(fileSystem.createDirectories(root / "Library" / "", 0700));

    plant(root / "file", "");
    // A plain file at the path itself is a conflict, while one further up the path makes it count
    // as missing, the same split as for reads.
    EXPECT_EQ(fileSystem.createDirectories(root / "file", 0700), std::errc::file_exists);
    EXPECT_TRUE(isMissing(fileSystem.createDirectories(root / "file" / "below", 0700)));
}

TEST(LinuxFileSystem, CreateDirectoriesAsRootGivesNewDirectoriesToParentOwner) {
    Sandbox sandbox;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path home = sandbox.root / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 54321, 54322), 0);
    ASSERT_FALSE(sandbox.fileSystem.createDirectories(home / "Library" / "Group Containers", 0700));
    // Both new levels must belong to the owner of home, the only one of the three directories that
    // existed before. Handing over just the first or just the last would leave root owning the
    // other.
    for (const fs::path& created : {home / "Library", home / "Library" / "Group Containers"}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 54321u) << created;
        EXPECT_EQ(info.st_gid, 54322u) << created;
    }
}

TEST(LinuxFileSystem, RemoveTreeRemovesEverythingWithoutFollowingLinks) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    TemporaryDirectory elsewhere;
    plant(elsewhere.path() / "keep", "keep");
    const fs::path session = root / "CorvaGatePromptBridge" / "session";
    fs::create_directories(session / "Requests" / "nested");
    fs::create_directories(session / "Responses");
    plant(session / "Requests" / "a.json", "a");
    plant(session / "Requests" / "nested" / ".hidden", "h");
    // Two ways out of the tree, one link to a directory and one to a file. The removal must delete
    // the links themselves and leave "keep" alone.
    fs::create_directory_symlink(elsewhere.path(), session / "Responses" / "escape");
    fs::create_symlink(elsewhere.path() / "keep", session / "file-link");

    ASSERT_FALSE(fileSystem.removeTree(root / "CorvaGatePromptBridge"));
    EXPECT_FALSE(fs::exists(root / "CorvaGatePromptBridge"));
    EXPECT_EQ(readWholeFile(elsewhere.path() / "keep"), "keep");

    // A second removal reports the tree as missing and not as success, so a caller who does not
    // mind has to test for that.
    EXPECT_TRUE(isMissing(fileSystem.removeTree(root / "CorvaGatePromptBridge")));

    fs::create_directory_symlink(elsewhere.path(), root / "link");
    // A link given as the tree itself is removed as a link; the directory it points to is not
    // entered.
    ASSERT_FALSE(fileSystem.removeTree(root / "link"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_EQ(readWholeFile(elsewhere.path() / "keep"), "keep");
}

TEST(LinuxFileSystem, RemoveTreeAtRemovesOnlyTheDirectoryHeldOpen) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    fs::create_directories(root / "session" / "Requests");
    plant(root / "session" / "Requests" / "a.json", "a");
    std::error_code error;
    const Directory parent = fileSystem.openDirectory(root, error);
    // Keeps the directory open, so it can still be recognised after its name has gone to another.
    const Directory held = fileSystem.openDirectoryAt(parent, "session", false, 0, error);
    ASSERT_FALSE(error) << error.message();

    // Another directory put at the name stays, and so does the one held.
    fs::rename(root / "session", root / "moved");
    fs::create_directory(root / "session");
    plant(root / "session" / "keep", "keep");
    // "session" now names the new directory, while held still refers to the one called "moved".
    // The mismatch gives ESTALE before anything is deleted from either.
    EXPECT_EQ(fileSystem.removeTreeAt(parent, "session", held), std::error_code(ESTALE, std::system_category()));
    EXPECT_EQ(readWholeFile(root / "session" / "keep"), "keep");
    EXPECT_TRUE(fs::exists(root / "moved" / "Requests" / "a.json"));

    // A listing through the held descriptor beforehand leaves nothing behind.
    EXPECT_EQ(fileSystem.listDirectoryAt(held, error).size(), 1u);
    ASSERT_FALSE(fileSystem.removeTreeAt(parent, "moved", held));
    EXPECT_FALSE(fs::exists(root / "moved"));
    // The directory is still open through held, but its name is gone, and that is what counts.
    EXPECT_TRUE(isMissing(fileSystem.removeTreeAt(parent, "moved", held)));
}

TEST(LinuxFileSystem, RemoveFileAndExists) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    plant(root / "file", "x");
    EXPECT_TRUE(fileSystem.exists(root / "file"));
    EXPECT_FALSE(fileSystem.removeFile(root / "file"));
    EXPECT_FALSE(fileSystem.exists(root / "file"));
    // Removing an absent file is reported as missing, in the same way as for a tree.
    EXPECT_TRUE(isMissing(fileSystem.removeFile(root / "file")));
}

TEST(LinuxFileSystem, ListDirectoryFlagsHiddenEntriesWithCreationTime) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    // The five seconds are slack: file times may come from a coarser clock than this one and lie
    // slightly before it.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    plant(root / "b.json", "");
    plant(root / ".b.json.tmp-1", "");
    fs::create_directory(root / "a");

    std::error_code error;
    const auto entries = fileSystem.listDirectory(root, error);
    ASSERT_FALSE(error);
    ASSERT_EQ(entries.size(), 3u);
    // The entries come sorted by name, with "." before "a" before "b", although they were made in
    // another order. The index of each check depends on that.
    EXPECT_EQ(entries[0].name, ".b.json.tmp-1");
    EXPECT_TRUE(entries[0].isHidden);
    EXPECT_EQ(entries[1].name, "a");
    EXPECT_EQ(entries[1].kind, FileKind::directory);
    EXPECT_FALSE(entries[1].isHidden);
    EXPECT_EQ(entries[2].name, "b.json");
    EXPECT_EQ(entries[2].kind, FileKind::regular);
    for (const auto& entry : entries) EXPECT_GT(entry.creationTime, before) << entry.name;

    fileSystem.listDirectory(root / "absent", error);
    EXPECT_TRUE(isMissing(error));
}

TEST(LinuxFileSystem, StatusAndSetMode) {
    Sandbox sandbox;
    const fs::path& root = sandbox.root;
    LinuxFileSystem& fileSystem = sandbox.fileSystem;
    std::error_code error;
    // Unlike a read, a status of an absent path is an answer and not a failure: exists is false
    // and the error stays clear.
    const FileStatus absent = fileSystem.status(root / "absent", error);
    EXPECT_FALSE(error);
    EXPECT_FALSE(absent.exists);

    plant(root / "file", "12345");
    ASSERT_FALSE(fileSystem.setMode(root / "file", 0640));
    const FileStatus status = fileSystem.status(root / "file", error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(status.exists);
    EXPECT_EQ(status.kind, FileKind::regular);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.owner, ::geteuid());
    EXPECT_EQ(status.mode, 0640u);

    fs::create_symlink(root / "file", root / "link");
    EXPECT_EQ(fileSystem.status(root / "link", error).kind, FileKind::symbolicLink);
    // Setting the mode of a link must fail, and the 0640 still on the file shows that 0777 did not
    // reach it through the link.
    EXPECT_TRUE(fileSystem.setMode(root / "link", 0777));
    EXPECT_EQ(fileSystem.status(root / "file", error).mode, 0640u);
}

TEST(FakeFileSystem, InjectedErrorsSurfaceWithoutTouchingTheDisk) {
    TemporaryDirectory temporary;
    FakeFileSystem fileSystem(temporary.path());
    // Relative paths are taken from the root the fake was given, as the checks through
    // temporary.path() below confirm.
    ASSERT_FALSE(fileSystem.createDirectories("container"));
    ASSERT_FALSE(fileSystem.writeAtomically("container/doc.json", std::string_view("old")));

    struct Case {
        FileOperation operation;
        int errnoValue;
    };
    const Case cases[] = {
        {FileOperation::writeAtomically, EACCES}, {FileOperation::writeAtomically, EROFS},
        {FileOperation::writeAtomically, ENOSPC}, {FileOperation::createDirectories, EROFS},
        {FileOperation::readFile, EACCES},        {FileOperation::removeFile, EPERM},
        {FileOperation::removeTree, EROFS},       {FileOperation::setMode, EPERM},
        {FileOperation::listDirectory, EACCES},   {FileOperation::status, EIO},
        {FileOperation::openDirectory, EACCES},   {FileOperation::lock, EIO},
    };
    for (const auto& c : cases) {
        // Each case starts clean, so that only its own error is in force. Injected on "container",
        // it covers the document, the new subdirectory and the lock below it.
        fileSystem.clearInjectedErrors();
        fileSystem.injectError(c.operation, "container", c.errnoValue);
        const fs::path document = "container/doc.json";
        std::error_code error;
        switch (c.operation) {
            case FileOperation::writeAtomically:
                error = fileSystem.writeAtomically(document, std::string_view("new"));
                break;
            case FileOperation::createDirectories:
                error = fileSystem.createDirectories("container/sub");
                break;
            case FileOperation::readFile:
                fileSystem.readFile(document, manifestSizeCap, error);
                break;
            case FileOperation::removeFile:
                error = fileSystem.removeFile(document);
                break;
            case FileOperation::removeTree:
                error = fileSystem.removeTree("container");
                break;
            case FileOperation::setMode:
                error = fileSystem.setMode(document, 0644);
                break;
            case FileOperation::listDirectory:
                fileSystem.listDirectory("container", error);
                break;
            case FileOperation::status:
                fileSystem.status(document, error);
                break;
            case FileOperation::openDirectory:
                fileSystem.openDirectory("container", error);
                break;
            case FileOperation::lock: {
                const Directory container = fileSystem.openDirectory("container", error);
                // Opening the directory must have worked first; otherwise the error seen would be
                // that of the opening and not the one injected for the lock.
                if (!error) fileSystem.tryLockAt(container, ".doc.json.lock", error);
                break;
            }
            // exists returns a plain bool and has no error to compare, so the table leaves it out;
            // the next test covers it.
            case FileOperation::exists:
                break;
        }
        EXPECT_EQ(error, std::error_code(c.errnoValue, std::system_category())) << static_cast<int>(c.operation);
        // Checked after every case, the removals and the write included: an injected error has to
        // stop the operation before it changes the disk.
        EXPECT_EQ(readWholeFile(temporary.path() / "container/doc.json"), "old");
        EXPECT_FALSE(fs::exists(temporary.path() / "container/sub"));
    }
}

TEST(FakeFileSystem, InjectionAppliesToItsPathAndBelowOnly) {
    TemporaryDirectory temporary;
    FakeFileSystem fileSystem(temporary.path());
    fileSystem.injectError(FileOperation::writeAtomically, temporary.path() / "readonly", EROFS);
    // The path is covered by the injection, but the error was set for writeAtomically, so making
    // directories there still works.
    ASSERT_FALSE(fileSystem.createDirectories("readonly/deeper"));
    // Shares the leading letters with "readonly" but is a different name, so the injected path
    // must be matched by whole components and not as a text prefix.
    ASSERT_FALSE(fileSystem.createDirectories("readonlyish"));
    EXPECT_EQ(fileSystem.writeAtomically("readonly/deeper/a", std::string_view("x")), std::errc::read_only_file_system);
    EXPECT_FALSE(fileSystem.writeAtomically("readonlyish/a", std::string_view("x")));
    fileSystem.injectError(FileOperation::exists, "", ENOENT);
    // The file was written just above; with an error injected, exists answers false all the same.
    EXPECT_FALSE(fileSystem.exists("readonlyish/a"));

    fileSystem.clearInjectedErrors();
    EXPECT_TRUE(fileSystem.exists("readonlyish/a"));
    EXPECT_FALSE(fileSystem.writeAtomically("readonly/deeper/a", std::string_view("x")));
    std::error_code error;
    // Written by a relative path and read back by the absolute one: both forms must lead to the
    // same file under the root.
    const Bytes bytes = fileSystem.readFile(temporary.path() / "readonly/deeper/a", manifestSizeCap, error);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "x");
}

}  // namespace
}  // namespace corvagate::platform
