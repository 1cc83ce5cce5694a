/*
 * Keeps the rule set in one JSON document and lets several programs change it without losing each
 * other's rules. update() and removePromptSessionRules() meet in updateStored(), which decodes,
 * changes and encodes inside one DocumentFile::update call under the lock file's name. update()
 * serves callers that want an envelope even when there is no document; removePromptSessionRules()
 * goes to updateStored() directly, because a missing document has to stay missing there. Of the
 * two clock pointers, clock_ stamps empty snapshots and waitClock_ is handed to the lock wait.
 */
#include "ipc-contracts/RuleSnapshotStore.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace corvagate {

namespace fs = std::filesystem;

DocumentOptions RuleSnapshotStore::documentOptions() {
    return {"the rule snapshot", platform::containerDocumentSizeCap, 0600, platform::Durability::durable};
}

// The cast picks the overload that takes a const clock; without it the constructor would delegate
// to itself. That overload sets waitClock_ to the system clock, so the body has to replace it
// afterwards.
RuleSnapshotStore::RuleSnapshotStore(const SharedContainerFileManager& fileManager,
                                     const std::optional<fs::path>& homeDirectoryURL, platform::Clock& clock)
    : RuleSnapshotStore(fileManager, homeDirectoryURL, static_cast<const platform::Clock&>(clock)) {
    waitClock_ = &clock;
}

RuleSnapshotStore::RuleSnapshotStore(const SharedContainerFileManager& fileManager,
                                     const std::optional<fs::path>& homeDirectoryURL, const platform::Clock& clock)
    : store_(DocumentFile(CorvaGateSharedContainer::containerLocation(fileManager, homeDirectoryURL),
                          std::string(CorvaGateSharedContainer::ruleSnapshotFilename), *fileManager.fileSystem, clock,
                          documentOptions())),
      clock_(&clock),
      waitClock_(&platform::SystemClock::shared()) {}

RuleSnapshotStore::RuleSnapshotStore(std::optional<fs::path> snapshotURL, platform::FileSystem& fileSystem,
                                     platform::Clock& clock)
    : RuleSnapshotStore(std::move(snapshotURL), fileSystem, static_cast<const platform::Clock&>(clock)) {
    waitClock_ = &clock;
}

RuleSnapshotStore::RuleSnapshotStore(std::optional<fs::path> snapshotURL, platform::FileSystem& fileSystem,
                                     const platform::Clock& clock)
    : store_(DocumentFile::atPath(snapshotURL, fileSystem, clock, documentOptions())),
      clock_(&clock),
      waitClock_(&platform::SystemClock::shared()) {}

RuleSnapshotStore::RuleSnapshotStore(DocumentFile file, platform::Clock& clock)
    : store_(std::move(file)), clock_(&clock), waitClock_(&clock) {}

// Two stores without a location do not count as the same file. Only the path text is compared, so
// "/a/./b" equals "/a/b", while a symlink to the same file does not match.
bool RuleSnapshotStore::isSameFile(const RuleSnapshotStore& other) const {
    const auto& path = snapshotURL();
    const auto& otherPath = other.snapshotURL();
    return path && otherPath && path->lexically_normal() == otherPath->lexically_normal();
}

RuleSnapshotEnvelope RuleSnapshotStore::load() const {
    if (auto stored = loadIfPresent()) return std::move(*stored);
    return emptySnapshot();
}

void RuleSnapshotStore::replaceRules(const std::vector<Rule>& rules, Timestamp generatedAt) const {
    save(RuleSnapshotEnvelope{generatedAt, rules});
}

RuleSnapshotEnvelope RuleSnapshotStore::update(const Change& change, platform::Duration lockWait) const {
    // Takes the envelope shown to `change` when that declines: updateStored() then returns nothing
    // if there is no document, yet this method owes its caller an envelope.
    std::optional<RuleSnapshotEnvelope> kept;
    auto stored = updateStored(
        [&](const std::optional<RuleSnapshotEnvelope>& current) -> std::optional<RuleSnapshotEnvelope> {
            RuleSnapshotEnvelope envelope = current ? *current : emptySnapshot();
            auto changed = change(envelope);
            if (!changed) kept = std::move(envelope);
            return changed;
        },
        lockWait);
    return kept ? std::move(*kept) : std::move(*stored);
}

std::optional<RuleSnapshotEnvelope> RuleSnapshotStore::updateStored(const StoredChange& change,
                                                                    platform::Duration lockWait) const {
    std::optional<RuleSnapshotEnvelope> stored;
    store_.file().update(
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
            // Decoding comes before `change`, so a document that fails to decode throws out of the
            // update with nothing handed over to write.
            if (current) stored = decodeJson<RuleSnapshotEnvelope>(*current);
            auto changed = change(stored);
            if (!changed) return std::nullopt;
            stored = std::move(changed);
            return containerDocumentText(toJson(*stored), store_.file().options().sizeCap);
        },
        lockFilename, *waitClock_, lockWait);
    return stored;
}

std::size_t removePromptSessionRules(const RuleSnapshotStore& store, Timestamp generatedAt,
                                     platform::Duration lockWait) {
    const auto isSessionRule = [](const Rule& rule) {
        return rule.origin == RuleOrigin::promptResolved && rule.scope == RuleScope::session;
    };
    // Looked at first, so that a rule set without such rules is neither locked nor rewritten.
    const auto current = store.loadIfPresent();
    if (!current || std::none_of(current->rules.begin(), current->rules.end(), isSessionRule)) return 0;
    std::size_t removed = 0;
    store.updateStored(
        [&](const std::optional<RuleSnapshotEnvelope>& stored) -> std::optional<RuleSnapshotEnvelope> {
            if (!stored) return std::nullopt;
            RuleSnapshotEnvelope kept = *stored;
            // Counted again under the lock, since another writer may have changed the document
            // after the look above: if the session rules seen there are gone by now, erase_if
            // returns 0 and the document keeps its text and stamp.
            removed = erase_if(kept.rules, isSessionRule);
            if (removed == 0) return std::nullopt;
            kept.generatedAt = generatedAt;
            return kept;
        },
        lockWait);
    return removed;
}

}  // namespace corvagate
