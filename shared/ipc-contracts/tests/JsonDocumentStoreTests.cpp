/*
 * Checks the JSON document stores for rule snapshots, agent status and automation commands against
 * real files in a temporary directory. The fixture feeds fake process, group container and console
 * user sources to a file manager, and its file system can be told to fail a chosen operation on a
 * chosen path. Tests either let a store find its path through that file manager or hand the path
 * over directly. They then save, plant or damage the file and compare what the store returns or
 * throws with what is left on disk.
 */
#include "ipc-contracts/JsonDocumentStore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc-contracts/PromptAgentAutomationCommandStore.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// The documents carry this instant and the clock starts at it, so a timestamp taken from the clock
// can be compared exactly with one set by hand.
const Timestamp kWrittenAt = *parseIso8601("2026-03-01T08:30:05Z");

// Parents are created first because an output stream does not create directories. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read back as soon as this
// returns.
void write(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Declaration order matters here: the file system and process information take their paths from
// the temporary directory, and the file manager is given the addresses of the four fakes. Each
// must therefore be declared before whatever uses it, and the directory is destroyed last.
class JsonDocumentStoreTest : public ::testing::Test {
protected:
    platform::TemporaryDirectory directory{"document-store"};
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    SharedContainerFileManager fileManager{&fileSystem, &processInformation, &groupContainer, &consoleUser};
    platform::ManualClock clock{kWrittenAt};

    // Spells out by hand the path the file manager should derive from the fake home, so a change
    // in that derivation shows up as a failed comparison.
    fs::path container() const {
        return directory.path() / "home" / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    }
};

TEST_F(JsonDocumentStoreTest, StoresSitInTheContainerUnderTheirFileNames) {
    EXPECT_EQ(RuleSnapshotStore(fileManager, std::nullopt).snapshotURL(), container() / "RuleSnapshot.json");
    EXPECT_EQ(PromptAgentStatusStore(fileManager, std::nullopt).snapshotURL(), container() / "PromptAgentStatus.json");
    EXPECT_EQ(PromptAgentAutomationCommandStore(fileManager, std::nullopt).commandURL(),
              container() / "PromptAgentAutomationCommand.json");
}

TEST_F(JsonDocumentStoreTest, SaveCreatesTheContainerAndWritesSortedIndentedOwnerOnlyJson) {
    const PromptAgentStatusStore store(fileManager, std::nullopt);
    PromptAgentStatusSnapshot status;
    status.updatedAt = kWrittenAt;
    status.statusText = "Listening";
    store.save(status);

    const std::string written = platform::readWholeFile(*store.snapshotURL());
    // With sorted keys `activePromptCount` comes first only because `activePrompt` is unset and
    // left out. Forty characters reach just far enough to show the two-space indent, the line
    // break and the start of the next key.
    EXPECT_EQ(written.substr(0, 40), "{\n  \"activePromptCount\": 0,\n  \"listenerR");
    EXPECT_NE(written.find("\"updatedAt\": \"2026-03-01T08:30:05Z\""), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(store.snapshotURL()->c_str(), &info), 0);
    // The mask drops the file type bits from the mode, leaving only permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(store.loadIfPresent(), status);

    store.clear();
    EXPECT_FALSE(fs::exists(*store.snapshotURL()));
    // Clearing twice must be harmless: a file that is already gone is not an error, and reading it
    // then gives no value instead of throwing.
    EXPECT_NO_THROW(store.clear());
    EXPECT_EQ(store.loadIfPresent(), std::nullopt);
}

TEST_F(JsonDocumentStoreTest, WithoutALocationNothingIsReadWrittenOrRemoved) {
    const RuleSnapshotStore rules(std::nullopt, fileSystem, clock);
    const PromptAgentStatusStore status(std::nullopt, fileSystem);
    const PromptAgentAutomationCommandStore command(std::nullopt, fileSystem);
    EXPECT_EQ(rules.loadIfPresent(), std::nullopt);
    // `load` differs from `loadIfPresent` in that it makes up an empty rule set when there is
    // nothing to read, stamped with the clock's current time.
    EXPECT_EQ(rules.load(), (RuleSnapshotEnvelope{kWrittenAt, {}}));
    EXPECT_NO_THROW(rules.save(RuleSnapshotEnvelope{kWrittenAt, {}}));
    EXPECT_NO_THROW(rules.clear());
    EXPECT_EQ(status.loadIfPresent(), std::nullopt);
    EXPECT_NO_THROW(status.clear());
    EXPECT_EQ(command.loadIfPresent(), std::nullopt);
    EXPECT_NO_THROW(command.clear());
    // The calls above returned without error, so the empty directory is the evidence that they did
    // not create a container or leave a stray file.
    EXPECT_TRUE(fs::is_empty(directory.path()));
}

TEST_F(JsonDocumentStoreTest, BadFilesAreErrorsNeverFollowedAndLeftUntouched) {
    const fs::path target = directory.path() / "target.json";
    write(target, encodeJsonPretty(RuleSnapshotEnvelope{kWrittenAt, {}}));

    // Each case puts one kind of unreadable entry at the path it is given. The label goes into the
    // trace, so a failure inside the loop names its case.
    struct BadFileCase {
        const char* label;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<BadFileCase> cases = {
        {"corrupt", [](const fs::path& p) { write(p, "{\"generatedAt\": nope"); }},
        {"truncated", [](const fs::path& p) { write(p, R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[{"id":)"); }},
        {"empty", [](const fs::path& p) { write(p, ""); }},
        {"missing key", [](const fs::path& p) { write(p, R"({"rules":[]})"); }},
        {"symlink to a good document", [&](const fs::path& p) { fs::create_symlink(target, p); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"over 64 MiB",
         [](const fs::path& p) {
             // `resize_file` needs an existing file, so a small one is written and then stretched
             // to 67108865 bytes, one past 64 MiB.
             write(p, "{}");
             fs::resize_file(p, 64u * 1024u * 1024u + 1u);
         }},
    };
    const RuleSnapshotStore store(container() / "RuleSnapshot.json", fileSystem, clock);
    // The symlink, directory and FIFO cases do not create parents themselves, so the container has
    // to exist before the loop.
    fs::create_directories(container());
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // `remove_all` copes with the directory case and removes a symlink itself, not what it
        // points to, so the shared target survives into the final check.
        fs::remove_all(*store.snapshotURL());
        c.plant(*store.snapshotURL());
        // `symlink_status` looks at the entry itself; plain `status` would follow the link and
        // report a regular file. For the FIFO, a plain blocking open would wait for a writer that
        // never comes, so the loads below must also fail without hanging.
        const auto before = fs::symlink_status(*store.snapshotURL()).type();
        EXPECT_ANY_THROW(store.loadIfPresent());
        EXPECT_ANY_THROW(store.load());
        EXPECT_EQ(fs::symlink_status(*store.snapshotURL()).type(), before);
    }
    EXPECT_EQ(platform::readWholeFile(target), encodeJsonPretty(RuleSnapshotEnvelope{kWrittenAt, {}}));
}

TEST_F(JsonDocumentStoreTest, CommandFilesAreCappedAtFourMebibytesAndNeedAKnownPreset) {
    const fs::path path = container() / "PromptAgentAutomationCommand.json";
    const PromptAgentAutomationCommandStore store(path, fileSystem);
    const PromptAgentAutomationCommand command{*Uuid::parse("00000000-0000-4000-8000-000000000001"),
                                               FlowPromptAutomationPreset::allowPermanent, kWrittenAt};
    store.save(command);
    EXPECT_EQ(store.loadIfPresent(), command);

    // Trailing spaces are legal JSON, so the padded text is still a valid command and its size is
    // the one reason to refuse it. It exceeds 4 MiB by the length of the original document.
    std::string padded = platform::readWholeFile(path);
    padded.append(4u * 1024u * 1024u, ' ');
    write(path, padded);
    // The exception is caught by hand because its error code matters: another system error, such
    // as a failed open, must not pass for the size limit.
    try {
        store.loadIfPresent();
        ADD_FAILURE() << "read a command over the cap";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), platform::FileSystemErrc::fileTooLarge);
    }

    // All three keys are present and well formed, so the unknown preset name is what makes the
    // reading fail, this time as a JSON error and not a system error.
    write(path, R"({"promptID":"00000000-0000-4000-8000-000000000001","preset":"allow-forever",)"
                R"("createdAt":"2026-03-01T08:30:05Z"})");
    EXPECT_THROW(store.loadIfPresent(), JsonReadError);
}

TEST_F(JsonDocumentStoreTest, FailedSaveLeavesThePreviousDocumentWhole) {
    const fs::path path = container() / "RuleSnapshot.json";
    const RuleSnapshotStore store(path, fileSystem, clock);
    store.replaceRules({}, kWrittenAt);
    const std::string before = platform::readWholeFile(path);

    fileSystem.injectError(platform::FileOperation::writeAtomically, path, ENOSPC);
    // The new envelope is an hour later than the saved one, so a partial or completed write would
    // change the bytes compared next.
    EXPECT_THROW(store.save(RuleSnapshotEnvelope{kWrittenAt + std::chrono::hours(1), {}}), std::system_error);
    EXPECT_EQ(platform::readWholeFile(path), before);

    // The earlier failure is removed first. Both surface as `std::system_error`, so a leftover
    // write error could hide a directory error that went unreported.
    fileSystem.clearInjectedErrors();
    fileSystem.injectError(platform::FileOperation::createDirectories, container(), EACCES);
    EXPECT_THROW(store.save(RuleSnapshotEnvelope{kWrittenAt, {}}), std::system_error);
    // A removal that fails for a reason other than absence has to reach the caller, unlike
    // clearing a missing file.
    fileSystem.injectError(platform::FileOperation::removeFile, path, EACCES);
    EXPECT_THROW(store.clear(), std::system_error);
}

// A save its readers would refuse must fail, not report success; a rule set whose indented form
// alone is too large is written compactly instead.
TEST_F(JsonDocumentStoreTest, DocumentsStayWithinTheReadersCap) {
    const fs::path path = container() / "RuleSnapshot.json";
    RuleSnapshotEnvelope rules{kWrittenAt, {}};
    for (int index = 0; index < 3; ++index) {
        Rule rule;
        // The index supplies the last digit of the identifier, which stays well formed only while
        // the index is below 10.
        rule.id = *Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(index));
        rule.name = "rule " + std::to_string(index);
        rules.rules.push_back(rule);
    }
    const std::string compact = writeJsonCompact(toJson(rules));
    // The test rests on this gap: a cap equal to the compact size then rules out the indented form
    // and nothing else.
    ASSERT_LT(compact.size(), writeJsonPretty(toJson(rules)).size());
    const auto storeWithCap = [&](std::size_t cap) {
        return JsonDocumentStore<RuleSnapshotEnvelope>(
            DocumentFile::atPath(path, fileSystem, clock, DocumentOptions{"the rules", cap}));
    };

    // The cap is inclusive, since a document of exactly that many bytes must both save and load.
    storeWithCap(compact.size()).save(rules);
    EXPECT_EQ(platform::readWholeFile(path), compact);
    EXPECT_EQ(storeWithCap(compact.size()).loadIfPresent(), rules);

    // Repeating the first rule makes even the compact form longer than the cap, so no fallback is
    // left.
    RuleSnapshotEnvelope more = rules;
    more.rules.push_back(rules.rules.front());
    // Both ways of writing are tried. The update callback ignores the current content and returns
    // the oversized text, so the limit has to be applied to what the callback returns.
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { storeWithCap(compact.size()).save(more); },
             [&] {
                 storeWithCap(compact.size())
                     .file()
                     .update([&](const auto&) { return std::optional(writeJsonCompact(toJson(more))); }, ".lock",
                             clock);
             }}) {
        try {
            write();
            ADD_FAILURE() << "wrote a document over its readers' cap";
        } catch (const DocumentFileError& error) {
            EXPECT_EQ(error.code(), platform::FileSystemErrc::fileTooLarge);
        }
        EXPECT_EQ(platform::readWholeFile(path), compact);
    }
}

}  // namespace
}  // namespace corvagate
