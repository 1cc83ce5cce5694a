/*
 * Runs a rule snapshot store against real files in a temporary directory, with a manual clock in
 * place of the system one. Changes go in through update() or updateStored(), which hand the stored
 * envelope to a function and write what it gives back, or nothing when it gives back no value. The
 * tests then compare the returned envelope, a fresh load and the raw bytes on disk. The fixture
 * only names the container directory, so a test that plants files, links or an owner there has to
 * create it first.
 */
#include "ipc-contracts/RuleSnapshotStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "ipc-contracts/FlowPromptResolution.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// The clock and the prompt resolution share this instant, so expected envelopes can be compared
// whole, stamp included.
const Timestamp kSnapshotTime = *parseIso8601("2026-03-01T08:30:05Z");

// The id is random, so two rules made with the same numbers still differ; the name only tells a
// reader which rule a failure is about.
Rule numberedRule(int writer, int index) {
    Rule rule;
    rule.id = Uuid::random();
    rule.enabled = true;
    rule.name = Text("writer " + std::to_string(writer) + " rule " + std::to_string(index));
    rule.scope = RuleScope::persistent;
    return rule;
}

// Appends the rule the way a prompt answer persists it.
RuleSnapshotStore::Change addingRule(const Rule& rule) {
    // The rule is captured by copy, so the returned change does not depend on the argument's
    // lifetime. It gives back whatever the resolution offers as the updated snapshot.
    return [rule](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
        FlowPromptResponse response;
        response.action = RuleAction::allow;
        response.scope = RuleScope::persistent;
        response.suggestedRule = rule;
        return FlowPromptResolution::resolve(testing::makeCurlRequest(), response, stored, false,
                                             RuleOrigin::promptResolved, kSnapshotTime)
            .updatedSnapshot;
    };
}

class RuleSnapshotStoreTest : public ::testing::Test {
protected:
    // The order of these members matters: each is built from the ones above it, and destruction
    // runs the other way, so the directory outlasts the store.
    platform::TemporaryDirectory directory{"rule-snapshot-store"};
    platform::ManualClock clock{kSnapshotTime};
    fs::path container = directory.path() / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    fs::path path = container / "RuleSnapshot.json";
    RuleSnapshotStore store{path, platform::LinuxFileSystem::shared(), clock};
};

TEST_F(RuleSnapshotStoreTest, LoadWithoutADocumentIsAnEmptySetStampedNow) {
    EXPECT_EQ(store.loadIfPresent(), std::nullopt);
    EXPECT_EQ(store.load(), (RuleSnapshotEnvelope{kSnapshotTime, {}}));

    const Rule rule = numberedRule(0, 0);
    // The stamp is an hour behind the clock, so the load below can only match if it gives the
    // stored time and not the present one.
    store.replaceRules({rule}, kSnapshotTime - std::chrono::hours(1));
    EXPECT_EQ(store.load(), (RuleSnapshotEnvelope{kSnapshotTime - std::chrono::hours(1), {rule}}));
}

TEST_F(RuleSnapshotStoreTest, UpdateAppliesTheChangeToTheStoredDocument) {
    const Rule first = numberedRule(0, 0);
    const Rule second = numberedRule(0, 1);
    const RuleSnapshotEnvelope afterFirst = store.update(addingRule(first));
    ASSERT_EQ(afterFirst.rules.size(), 1u);
    EXPECT_EQ(afterFirst.rules[0].id, first.id);
    const RuleSnapshotEnvelope afterSecond = store.update(addingRule(second));
    ASSERT_EQ(afterSecond.rules.size(), 2u);
    // The earlier rule is compared whole to show that adding another leaves it untouched; the new
    // one is matched by id, as it has passed through the prompt resolution.
    EXPECT_EQ(afterSecond.rules[0], afterFirst.rules[0]);
    EXPECT_EQ(afterSecond.rules[1].id, second.id);
    EXPECT_EQ(store.load(), afterSecond);

    // A change that keeps the document writes nothing.
    const std::string before = platform::readWholeFile(path);
    EXPECT_EQ(store.update([](const RuleSnapshotEnvelope&) { return std::optional<RuleSnapshotEnvelope>(); }),
              afterSecond);
    EXPECT_EQ(platform::readWholeFile(path), before);

    // lstat does not follow links, so a symlink under this name would fail the regular file check.
    // The lock file is still there after the updates are done.
    struct stat lockInfo {};
    ASSERT_EQ(::lstat((container / ".RuleSnapshot.json.lock").c_str(), &lockInfo), 0);
    EXPECT_TRUE(S_ISREG(lockInfo.st_mode));
    EXPECT_EQ(lockInfo.st_mode & 0777, 0600u);
}

TEST_F(RuleSnapshotStoreTest, UpdateStoredTellsAMissingDocumentFromAnEmptyOne) {
    std::vector<std::optional<RuleSnapshotEnvelope>> seen;
    // Records what the store passes in and asks for no write, so the same function can look at the
    // state before and after the document exists.
    const auto keeping = [&](const std::optional<RuleSnapshotEnvelope>& stored) {
        seen.push_back(stored);
        return std::optional<RuleSnapshotEnvelope>();
    };
    EXPECT_EQ(store.updateStored(keeping), std::nullopt);
    EXPECT_FALSE(fs::exists(path));

    const RuleSnapshotEnvelope empty{kSnapshotTime - std::chrono::hours(1), {}};
    // This change ignores its input and returns an envelope without rules, which must be written
    // as a document and not treated as nothing to store.
    EXPECT_EQ(store.updateStored([&](const std::optional<RuleSnapshotEnvelope>&) { return std::optional(empty); }),
              empty);
    EXPECT_EQ(store.updateStored(keeping), empty);
    EXPECT_EQ(seen, (std::vector<std::optional<RuleSnapshotEnvelope>>{std::nullopt, empty}));
}

TEST_F(RuleSnapshotStoreTest, UpdateRefusesToReplaceADocumentItCannotRead) {
    fs::create_directories(container);
    // Three ways to be unreadable: JSON cut off in the middle, valid JSON that is an array instead
    // of an object, and an object that holds only the date.
    for (const char* contents : {"{\"generatedAt\":", "[]", R"({"generatedAt":"2026-03-01T08:30:05Z"})"}) {
        SCOPED_TRACE(contents);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        bool changeCalled = false;
        EXPECT_ANY_THROW(store.update([&](const RuleSnapshotEnvelope& stored) {
            changeCalled = true;
            return std::optional(stored);
        }));
        // The failure has to come before the change runs, or a change could build on an empty set
        // and wipe the rules in the damaged file.
        EXPECT_FALSE(changeCalled);
        EXPECT_EQ(platform::readWholeFile(path), contents);
    }

    // The lock is released on every failure: the next writer gets through.
    fs::remove(path);
    // With the file gone the update starts from an empty set, so exactly one rule results.
    EXPECT_EQ(store.update(addingRule(numberedRule(0, 0))).rules.size(), 1u);
}

TEST_F(RuleSnapshotStoreTest, APlantedSymlinkIsNeitherReadNorLockedThrough) {
    fs::create_directories(container);
    const fs::path elsewhere = directory.path() / "elsewhere";
    std::ofstream(elsewhere) << "not yours";

    fs::create_symlink(elsewhere, container / ".RuleSnapshot.json.lock");
    EXPECT_THROW(store.update(addingRule(numberedRule(0, 0))), std::system_error);
    // Without this removal the second half would fail on the lock again and prove nothing about
    // the document's own link.
    fs::remove(container / ".RuleSnapshot.json.lock");

    fs::create_symlink(elsewhere, path);
    EXPECT_THROW(store.update(addingRule(numberedRule(0, 0))), std::system_error);
    EXPECT_EQ(platform::readWholeFile(elsewhere), "not yours");
    // The link itself must also survive: a write that renamed a new file over it would leave the
    // target intact and still have replaced the document.
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(RuleSnapshotStoreTest, ConcurrentWritersLoseNoRule) {
    constexpr int writers = 4;
    constexpr int rulesPerWriter = 15;
    // Sized before any thread starts and never resized, so each thread can read its own element
    // while this one fills the later ones.
    std::vector<std::vector<Rule>> added(writers);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        auto& rules = added.at(static_cast<std::size_t>(writer));
        for (int index = 0; index < rulesPerWriter; ++index) rules.push_back(numberedRule(writer, index));
        // The writer number is captured by value because the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, writer] {
            // Each writer has its own store, as each program does.
            const RuleSnapshotStore own(path, platform::LinuxFileSystem::shared(), clock);
            // Lock waits sleep on the manual clock, so they are bounded by a day of its time.
            for (const Rule& rule : added.at(static_cast<std::size_t>(writer))) {
                own.update(addingRule(rule), std::chrono::hours(24));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<Uuid> stored;
    for (const Rule& rule : store.load().rules) stored.insert(rule.id);
    // 4 writers with 15 rules each make 60 distinct ids. Two updates that read the same document
    // and both wrote would lose a rule and leave fewer.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(writers * rulesPerWriter));
    for (const auto& rules : added) {
        for (const Rule& rule : rules) EXPECT_TRUE(stored.contains(rule.id)) << rule.name.str();
    }
}

TEST_F(RuleSnapshotStoreTest, RootCreatesTheLockFileForTheDirectorysOwner) {
    // Giving a directory to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::create_directories(container);
    ASSERT_EQ(::chown(container.c_str(), 54321, 54322), 0);

    store.update(addingRule(numberedRule(0, 0)));
    // Both files are open to their owner alone, so if they stayed with root the directory's owner
    // could not use them.
    for (const fs::path& file : {container / ".RuleSnapshot.json.lock", path}) {
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, 54321u) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
}

}  // namespace
}  // namespace corvagate
