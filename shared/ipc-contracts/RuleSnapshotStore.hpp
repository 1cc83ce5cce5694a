#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core-models/Rule.hpp"
#include "foundation/Dates.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/JsonDocumentStore.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"

namespace corvagate {

// "RuleSnapshot.json", the rule set that the main application, the agent and the filter all write.
// A plain save replaces the file whole, so of two programs that load, change and save at the same
// time one loses the other's rules; writers that add to the stored rules go through update(), which
// serialises them on a lock file beside the document (".RuleSnapshot.json.lock").
class RuleSnapshotStore {
public:
    // Called with the stored envelope (an empty one stamped now when there is no file); returns the
    // envelope to store, or nothing to leave the document as it is.
    using Change = std::function<std::optional<RuleSnapshotEnvelope>(const RuleSnapshotEnvelope& stored)>;
    // The same, called with nothing when there is no document, so that a missing document can be
    // told from an empty one.
    using StoredChange =
        std::function<std::optional<RuleSnapshotEnvelope>(const std::optional<RuleSnapshotEnvelope>& stored)>;

    // The container's "RuleSnapshot.json"; no location without a container. File operations go
    // through the file manager's file system.
    // The container is reached by the verified walk from the home it lies in.
    // Lock waits sleep on the clock when it is given as changeable (a test's manual clock), else on
    // the system clock.
    RuleSnapshotStore(const SharedContainerFileManager& fileManager,
                      const std::optional<std::filesystem::path>& homeDirectoryURL,
                      platform::Clock& clock = platform::SystemClock::shared());
    RuleSnapshotStore(const SharedContainerFileManager& fileManager,
                      const std::optional<std::filesystem::path>& homeDirectoryURL, const platform::Clock& clock);
    RuleSnapshotStore() : RuleSnapshotStore(SharedContainerFileManager{}, std::nullopt) {}
    explicit RuleSnapshotStore(std::optional<std::filesystem::path> snapshotURL,
                               platform::FileSystem& fileSystem = platform::LinuxFileSystem::shared(),
                               platform::Clock& clock = platform::SystemClock::shared());
    RuleSnapshotStore(std::optional<std::filesystem::path> snapshotURL, platform::FileSystem& fileSystem,
                      const platform::Clock& clock);
    // The document as the caller reaches it (a verified location of its own); lock waits sleep on
    // `clock`.
    RuleSnapshotStore(DocumentFile file, platform::Clock& clock);

    // Losing the last write of the rules matters: every write is synced, file and directory.
    static DocumentOptions documentOptions();
    static constexpr std::string_view lockFilename = ".RuleSnapshot.json.lock";

    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return store_.file().path(); }
    const DocumentFile& file() const noexcept { return store_.file(); }
    // Whether both stores have a location and it is the same file, their paths compared in normal
    // form: a copy on the same file is neither read nor written twice.
    bool isSameFile(const RuleSnapshotStore& other) const;

    // Nothing without a location or file; unreadable or undecodable files throw (std::system_error,
    // JsonReadError). Files over 64 MiB are unreadable.
    std::optional<RuleSnapshotEnvelope> loadIfPresent() const { return store_.loadIfPresent(); }
    // loadIfPresent, or an empty envelope stamped now.
    RuleSnapshotEnvelope load() const;
    void save(const RuleSnapshotEnvelope& snapshot) const { store_.save(snapshot); }
    void replaceRules(const std::vector<Rule>& rules, Timestamp generatedAt) const;
    void clear() const { store_.clear(); }

    // One locked read-modify-write: takes an exclusive lock on the lock file beside the document
    // (waiting for other writers, in this or another process, at most `lockWait`; then
    // DocumentLockTimeout), reads the stored document afresh, applies `change` and saves its result.
    // Returns what is stored afterwards (without a location: what would have been, nothing being
    // written). A document that exists but cannot be read or decoded is thrown and left untouched;
    // so is anything `change` throws. The lock file is created owner-only, and for the directory's
    // owner when root creates it, so that every writer can take it.
    RuleSnapshotEnvelope update(const Change& change,
                                platform::Duration lockWait = DocumentFile::defaultLockWait) const;
    // update() with a StoredChange; returns what is stored afterwards, nothing when there is still no
    // document.
    std::optional<RuleSnapshotEnvelope> updateStored(const StoredChange& change,
                                                     platform::Duration lockWait = DocumentFile::defaultLockWait) const;

private:
    RuleSnapshotEnvelope emptySnapshot() const { return RuleSnapshotEnvelope{clock_->now(), {}}; }

    JsonDocumentStore<RuleSnapshotEnvelope> store_;
    const platform::Clock* clock_;
    platform::Clock* waitClock_;
};

// Rules answered "for this session" (scope session, origin promptResolved) end with the session that
// made them: removes them from the stored document under its lock, stamping what is left with
// `generatedAt` (the time of the removal, so that the shorter set outranks every copy made before
// it, the filter's rules in memory included). A document without such rules is neither locked nor
// rewritten. Returns how many were removed; throws what update() throws.
std::size_t removePromptSessionRules(const RuleSnapshotStore& store, Timestamp generatedAt,
                                     platform::Duration lockWait = DocumentFile::defaultLockWait);

}  // namespace corvagate
