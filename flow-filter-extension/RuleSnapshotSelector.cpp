/*
 * Picks one rule snapshot out of several candidates and turns it into a compiled rule set that
 * flows can share. Selection passes each source through a cache that hands back the same snapshot
 * object while the source is unchanged, and compilation is skipped when it is given that same
 * object again, so pointer identity links the two steps. Where both locks are needed,
 * compileMutex_ is taken before mutex_. A compiled set works out its script suffixes and trust
 * needs when it is built, but its id lookup only at the first question.
 */
#include "flow-filter-extension/RuleSnapshotSelector.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "flow-filter-extension/SnapshotFileDescription.hpp"
#include "ipc-contracts/RuleSnapshotDecoder.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"

namespace corvagate {

using Snapshot = std::shared_ptr<const RuleSnapshotEnvelope>;

const CompiledRuleSet& SelectedRuleSet::compiledRuleSet() const noexcept { return compiled_->compiledRuleSet; }

const Rule* SelectedRuleSet::evaluationRule(const Uuid& id) const { return compiled_->evaluationRule(id); }

// trustedRules_ holds addresses of rules inside this object's own compiledRuleSet, so the set must
// not be replaced after construction. The std::once_flag members already keep a Compiled from
// being copied or moved.
SelectedRuleSet::Compiled::Compiled(CompiledRuleSet compiled, std::shared_ptr<const RuleList> bootstrap,
                                    std::shared_ptr<const RuleSnapshotEnvelope> selected)
    : compiledRuleSet(std::move(compiled)), bootstrapRules(std::move(bootstrap)), snapshot(std::move(selected)) {
    for (const Rule& rule : compiledRuleSet.orderedRules()) {
        for (const RuleSubject& selector : rule.subject) {
            if (selector.kind() != RuleSubject::Kind::scriptPathSuffix) continue;
            const Text* suffix = selector.payloadIf<Text>();
            if (suffix &&
                std::find(scriptPathSuffixes.begin(), scriptPathSuffixes.end(), *suffix) == scriptPathSuffixes.end())
                scriptPathSuffixes.push_back(*suffix);
        }
    }
    for (const Rule& rule : compiledRuleSet.orderedRules()) {
        if (rule.origin != RuleOrigin::bootstrap) continue;
        // A stored rule may take a bootstrap rule's id and origin; only the very rule counts as one.
        const auto builtIn = std::find_if(bootstrapRules->begin(), bootstrapRules->end(),
                                          [&](const Rule& bootstrapRule) { return bootstrapRule.id == rule.id; });
        // A stored rule that copies a built-in id but differs in any compared field gets no entry
        // here, so it is admitted like an ordinary rule.
        if (builtIn == bootstrapRules->end() || !(*builtIn == rule)) continue;
        const ProcessTrust required = BootstrapRuleCatalog::requiredTrust(rule);
        if (required == ProcessTrust::anyProcess) continue;
        trustedRules_.emplace_back(&rule, required);
        // The highest need of all entries lets admitsEveryRule answer with one comparison. This
        // and the >= in admits rely on ProcessTrust values being declared from least to most
        // trust.
        mostRequiredTrust_ = std::max(mostRequiredTrust_, required);
    }
}

// Rules are matched by address, so the argument must be a reference into this set's
// orderedRules(). A copy of a rule would match no entry and be admitted as needing no trust.
bool SelectedRuleSet::Compiled::admits(const Rule& orderedRule, ProcessTrust trust) const noexcept {
    if (orderedRule.origin != RuleOrigin::bootstrap) return true;
    for (const auto& [rule, required] : trustedRules_) {
        if (rule == &orderedRule) return trust >= required;
    }
    return true;
}

// Treats the two lists as one without joining them: with 3 bootstrap rules, positions 0 to 2 are
// theirs and position 4 is snapshot rule 1. The position must be below the sum of both sizes.
const Rule& SelectedRuleSet::Compiled::evaluationRuleAt(std::size_t position) const {
    return position < bootstrapRules->size() ? (*bootstrapRules)[position]
                                             : snapshot->rules[position - bootstrapRules->size()];
}

// Worked out once, at the first lookup; each early return leaves the answer false, which sends
// lookups to the index over all evaluation rules.
bool SelectedRuleSet::Compiled::answeredByCompiledSet() const {
    std::call_once(checked_, [&] {
        if (!compiledRuleSet.findsRulesByID()) return;
        // The evaluation rules left out of the set are the disabled ones and those with issues.
        for (const Uuid& id : compiledRuleSet.disabledRuleIDs()) {
            // If a disabled rule comes before an enabled one with the same id, the first
            // evaluation rule is the disabled one, yet the set would give the enabled one. One
            // such id rules out the table for every id.
            if (compiledRuleSet.orderedRuleWithID(id)) return;
        }
        for (const auto& entry : compiledRuleSet.validationIssuesByRuleID()) {
            const auto id = Uuid::parse(entry.first.str());
            // An issue key that does not parse as an id cannot be checked against the set, so it
            // counts against the table too.
            if (!id || compiledRuleSet.orderedRuleWithID(*id)) return;
        }
        answeredByCompiledSet_ = true;
    });
    return answeredByCompiledSet_;
}

const Rule* SelectedRuleSet::Compiled::evaluationRule(const Uuid& id) const {
    if (answeredByCompiledSet()) {
        // A miss here is not final: disabled rules and those with issues are evaluation rules that
        // the set does not hold, so the search goes on in the index.
        if (const Rule* rule = compiledRuleSet.orderedRuleWithID(id)) return rule;
    }
    // Concurrent first callers wait here until one of them has built the index; afterwards it is
    // only read. The index works with positions, so the lookup below must resolve them through the
    // same evaluationRuleAt as the build.
    std::call_once(indexed_, [&] {
        positions_ = detail::RulePositionsByID(
            bootstrapRules->size() + snapshot->rules.size(),
            [&](std::size_t position) -> const Uuid& { return evaluationRuleAt(position).id; });
    });
    const auto position = positions_.first(id, [&](std::size_t at) -> const Uuid& { return evaluationRuleAt(at).id; });
    return position ? &evaluationRuleAt(*position) : nullptr;
}

RuleSnapshotSelector::RuleSnapshotSelector(Logger logger, const platform::Clock& clock,
                                           platform::FileSystem& fileSystem, RuleList bootstrapRules, Retire retire,
                                           platform::Duration documentRecheckInterval)
    : logger_(std::move(logger)),
      clock_(&clock),
      fileSystem_(&fileSystem),
      bootstrapRules_(std::make_shared<const RuleList>(std::move(bootstrapRules))),
      retire_(std::move(retire)),
      documentRecheckInterval_(documentRecheckInterval) {}

// Tries the cheapest proof of sameness first: the same owner object, then equal text, and only
// then decodes. A missing key returns null silently, while a value that is not text or does not
// decode is logged as an error.
Snapshot RuleSnapshotSelector::vendorRuleSnapshot(
    const CorvaGateFilterVendorConfiguration::Dictionary& vendorConfiguration,
    const std::shared_ptr<const void>& vendorConfigurationOwner) const {
    if (!vendorConfiguration) return nullptr;
    const auto found = vendorConfiguration->find(CorvaGateFilterVendorConfiguration::ruleSnapshotJSONKey);
    if (found == vendorConfiguration->end()) return nullptr;

    Snapshot snapshot;
    if (const std::string* text = found->second.text()) {
        std::shared_ptr<const VendorEntry> entry;
        {
            // Only the pointer is copied under the lock. Entries are constant once made, so
            // comparing and decoding go on unlocked; two threads may decode the same new text, and
            // the entry stored last stays.
            std::lock_guard guard(mutex_);
            entry = vendor_;
        }
        // Two null owners must not count as the same one, or a changed text passed without an
        // owner would go unnoticed.
        const bool sameOwner = entry && vendorConfigurationOwner && entry->owner == vendorConfigurationOwner;
        if (!sameOwner) {
            if (!entry || entry->text != *text) {
                auto decoded = CorvaGateFilterVendorConfiguration::decodedRuleSnapshot(std::string_view(*text));
                // A failed decode is stored as a null snapshot, so the same bad text is not
                // decoded again, though the error below is logged on each call.
                entry = std::make_shared<const VendorEntry>(
                    VendorEntry{vendorConfigurationOwner, *text,
                                decoded ? std::make_shared<const RuleSnapshotEnvelope>(std::move(*decoded)) : nullptr});
            } else {
                // New owner, same text: the entry takes the new owner so the next call can skip
                // the comparison, and keeps the snapshot pointer so that compiledRules still
                // recognises it.
                entry = std::make_shared<const VendorEntry>(
                    VendorEntry{vendorConfigurationOwner, entry->text, entry->snapshot});
            }
            std::lock_guard guard(mutex_);
            vendor_ = entry;
        }
        snapshot = entry->snapshot;
    }
    if (!snapshot) {
        logger_.error("Failed to decode rules from the NEFilterManager vendor configuration.");
        return nullptr;
    }
    if (!snapshot->rules.empty()) {
        logger_.notice("Loaded shared rule snapshot from the NEFilterManager vendor configuration. rules=" +
                       std::to_string(snapshot->rules.size()));
    }
    return snapshot;
}

std::shared_ptr<RuleSnapshotSelector::CachedSnapshot> RuleSnapshotSelector::cachedDocument(
    const RuleSnapshotStore& store) const {
    const auto& path = store.file().path();
    if (!path) return nullptr;
    // The stores follow the configured home, so only a few paths are ever in use.
    constexpr std::size_t documentLimit = 8;
    std::lock_guard guard(mutex_);
    if (const auto found = documents_.find(path->native()); found != documents_.end()) return found->second;
    // A ninth path empties the whole map instead of choosing one to drop. Callers that still use a
    // dropped document hold it by their own shared pointer.
    if (documents_.size() >= documentLimit) documents_.clear();
    auto document = std::make_shared<CachedSnapshot>(
        store.file(), [](DocumentReader& reader) { return RuleSnapshotDecoder::decode(reader); },
        CachedSnapshot::Recheck{clock_, documentRecheckInterval_});
    documents_.emplace(path->native(), document);
    return document;
}

Snapshot RuleSnapshotSelector::load(const RuleSnapshotStore& store) const {
    const auto document = cachedDocument(store);
    // Called after cachedDocument has released mutex_, so reading and decoding a file does not
    // hold up the other caches. An exception from here passes to select, which logs it.
    return document ? document->current() : nullptr;
}

std::string RuleSnapshotSelector::loadDiagnosticPrefix(const RuleSnapshotStore& sharedStore) const {
    return snapshotFileDescriptionText(descriptionLabel, sharedStore.snapshotURL(), *fileSystem_);
}

// With the clock at 12:00:00, a stamp of 12:05:00 stands as it is, but one of 13:00:00 counts as
// 12:00:00. Seen again at 12:01:00 it still counts as 12:00:00, so a change made at 12:00:30
// outranks it.
Timestamp RuleSnapshotSelector::comparisonTime(const RuleSnapshotEnvelope& snapshot, std::string_view source) const {
    const Timestamp generatedAt = truncatedToSeconds(snapshot.generatedAt);
    const Timestamp now = truncatedToSeconds(clock_->now());
    if (generatedAt - now <= futureTolerance) return generatedAt;
    // "Now" taken at every comparison would let the stamp outrank every change made after it for as
    // long as it stays ahead; the time it was first seen is outranked by the next one.
    constexpr std::size_t stampLimit = 64;
    Timestamp firstSeen = now;
    {
        std::lock_guard guard(mutex_);
        std::erase_if(futureStampsFirstSeen_, [&](const auto& entry) { return entry.first - now <= futureTolerance; });
        // Bounds the map when many different stamps lie ahead. Clearing forgets the earlier times,
        // so a stamp met again afterwards counts from that later moment.
        if (futureStampsFirstSeen_.size() >= stampLimit) futureStampsFirstSeen_.clear();
        // try_emplace leaves an existing entry alone, which is what keeps the first time instead
        // of the current one.
        firstSeen = futureStampsFirstSeen_.try_emplace(generatedAt, now).first->second;
    }
    logger_.notice(
        "Rule snapshot is stamped more than 5 minutes ahead of the clock; it counts as the time it was first seen "
        "for the selection. source=" +
        std::string(source) + " generatedAt=" + formatIso8601(generatedAt) + " firstSeen=" + formatIso8601(firstSeen) +
        " now=" + formatIso8601(now));
    return firstSeen;
}

// A source that is absent or fails leaves a null candidate and the others still compete, so one
// unreadable file does not stop the selection.
Snapshot RuleSnapshotSelector::select(const Inputs& inputs) const {
    const Snapshot vendor = vendorRuleSnapshot(inputs.vendorConfiguration, inputs.vendorConfigurationOwner);

    Snapshot shared;
    std::optional<std::string> sharedFailure;
    try {
        shared = load(inputs.sharedStore);
    } catch (const std::exception& error) {
        sharedFailure = error.what();
        logger_.error("Failed to load shared rule snapshot: " + *sharedFailure + " " +
                      loadDiagnosticPrefix(inputs.sharedStore));
    }

    Snapshot consoleUser;
    if (inputs.consoleUserStore) {
        // Usually the shared container is the console user's own: the same file, read once.
        const auto& consoleUserURL = inputs.consoleUserStore->snapshotURL();
        const auto& sharedURL = inputs.sharedStore.snapshotURL();
        const bool sameFile = consoleUserURL && sharedURL && consoleUserURL->native() == sharedURL->native();
        // With one file behind both stores, the failure is carried over as well, so the
        // console-user error is logged even though the file is not tried twice.
        std::optional<std::string> failure = sameFile ? sharedFailure : std::nullopt;
        if (sameFile) {
            consoleUser = shared;
        } else {
            try {
                consoleUser = load(*inputs.consoleUserStore);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        if (failure) logger_.error("Failed to load the console-user rule snapshot: " + *failure);
    }

    // In ascending order of precedence: each candidate replaces the one chosen so far unless it is
    // strictly older. The in-memory snapshot counts even when nothing is stored, so that an answered
    // prompt decides the next flow before any file exists.
    Snapshot selected;
    Timestamp selectedTime{};
    const auto consider = [&](const Snapshot& candidate, std::string_view source) {
        if (!candidate) return;
        const Timestamp time = comparisonTime(*candidate, source);
        // The >= lets a later candidate win a tie. With vendor and shared both at 10:00:05 and the
        // prompt snapshot at 10:00:04, shared replaces vendor and the prompt snapshot is passed
        // over. selectedTime is not read until something is selected.
        if (!selected || time >= selectedTime) {
            selected = candidate;
            selectedTime = time;
        }
    };
    consider(vendor, "vendorConfiguration");
    consider(shared, "sharedFile");
    consider(consoleUser, "consoleUserFile");
    consider(inputs.promptResolvedSnapshot, "promptResolved");

    // This is a new object on each call, so its pointer never matches the cached one;
    // compiledRules recognises it by its empty rule list instead.
    if (!selected) selected = std::make_shared<const RuleSnapshotEnvelope>(RuleSnapshotEnvelope{clock_->now(), {}});
    if (selected->rules.empty()) {
        logger_.notice("Selected rule snapshot is empty. " + loadDiagnosticPrefix(inputs.sharedStore));
    }
    return selected;
}

std::shared_ptr<const SelectedRuleSet> RuleSnapshotSelector::compiledRules(Snapshot snapshot) const {
    // Reads `snapshot` by reference, so it must not be called once the parameter has been moved
    // from below.
    const auto reuse = [&]() -> std::shared_ptr<const SelectedRuleSet> {
        std::lock_guard guard(mutex_);
        if (!compiled_) return nullptr;
        if (compiled_->sharedSnapshot() == snapshot) return compiled_;
        if (snapshot->rules.empty() && compiled_->snapshot().rules.empty()) {
            // Nothing but the bootstrap rules either way: only the snapshot's stamp differs.
            compiled_ = std::make_shared<const SelectedRuleSet>(snapshot, compiled_->compiled());
            return compiled_;
        }
        return nullptr;
    };
    if (auto cached = reuse()) return cached;

    std::lock_guard compiling(compileMutex_);
    // A flow that waited for compileMutex_ looks again, since the one before it may have just
    // compiled this very snapshot.
    if (auto cached = reuse()) return cached;

    // Shared with the bootstrap list and the snapshot, not copied.
    RuleList evaluationRules;
    evaluationRules.reserve(bootstrapRules_->size() + snapshot->rules.size());
    evaluationRules.insert(evaluationRules.end(), bootstrapRules_->begin(), bootstrapRules_->end());
    evaluationRules.insert(evaluationRules.end(), snapshot->rules.begin(), snapshot->rules.end());

    // Most rules of a new version were in the last one: what is known of them is kept.
    std::shared_ptr<const SelectedRuleSet> last;
    {
        std::lock_guard guard(mutex_);
        last = compiled_;
    }
    // The snapshot is copied into Compiled here and moved only in the next statement; the other
    // order would leave Compiled with a null snapshot.
    auto compiled = std::make_shared<const SelectedRuleSet::Compiled>(
        last ? RuleCompiler::compile(evaluationRules, last->compiledRuleSet()) : RuleCompiler::compile(evaluationRules),
        bootstrapRules_, snapshot);

    auto result = std::make_shared<const SelectedRuleSet>(std::move(snapshot), std::move(compiled));
    std::shared_ptr<const SelectedRuleSet> replaced;
    {
        std::lock_guard guard(mutex_);
        // Only pointers change hands under mutex_. Taking the old set out keeps its release, which
        // can be slow, from happening inside this lock.
        replaced = std::exchange(compiled_, result);
    }
    // compileMutex_ is still held during this call, so the callback must not compile through the
    // same selector. Flows that still use the old set keep it alive through their own pointers.
    if (replaced && retire_) retire_(std::move(replaced));
    return result;
}

}  // namespace corvagate
