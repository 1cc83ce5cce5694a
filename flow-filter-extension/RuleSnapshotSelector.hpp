#pragma once

// Which rule snapshot the filter decides a flow against. Four places may hold one: the vendor
// configuration ("ruleSnapshotJSON"), the shared container's "RuleSnapshot.json", the console user's
// own copy, and the snapshot that answered prompts left in memory. The newest by generatedAt wins
// (compared in whole seconds, as every stored copy reads back); on equal times the in-memory one
// goes first, then the console user's file, then the shared file, then the vendor configuration.
// With none of them there is an empty snapshot stamped with the time of the call. A time more than
// five minutes ahead of the clock counts as the time it was first seen (taken once, not at every
// comparison), so that one wrongly stamped document cannot outrank every later change.
//
// Every call looks at every input again (a file at most once per recheck interval, see the
// constructor), so a document replaced between two flows decides the second one. What is reused is only what cannot
// differ: a decoded file while its identity (device, inode, size, modification and change time) is unchanged, which is
// exact because every writer replaces these files by rename; the vendor snapshot while its text is unchanged; and the
// compiled rule set while the selected snapshot is the very same one. Log lines are written for
// every call, cached or not.
//
// Thread-safe: flows are selected on several threads at once.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"
#include "rules/rule-compiler/RulePositionsByID.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "storage/CachedDocument.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// The rules one flow is decided against: the selected snapshot as it was chosen (without the
// bootstrap rules, so it can be handed on and stored) and the compiled set of the bootstrap rules
// followed by the snapshot's rules. Immutable; shared by every flow that selects the same snapshot.
class SelectedRuleSet {
public:
    struct Compiled;

    SelectedRuleSet(std::shared_ptr<const RuleSnapshotEnvelope> snapshot, std::shared_ptr<const Compiled> compiled)
        : snapshot_(std::move(snapshot)), compiled_(std::move(compiled)) {}

    const RuleSnapshotEnvelope& snapshot() const noexcept { return *snapshot_; }
    const std::shared_ptr<const RuleSnapshotEnvelope>& sharedSnapshot() const noexcept { return snapshot_; }
    const CompiledRuleSet& compiledRuleSet() const noexcept;
    // Of the evaluation rules (bootstrap, then the snapshot's), the first with this id; null when none.
    const Rule* evaluationRule(const Uuid& id) const;

    const std::shared_ptr<const Compiled>& compiled() const noexcept { return compiled_; }

private:
    std::shared_ptr<const RuleSnapshotEnvelope> snapshot_;
    std::shared_ptr<const Compiled> compiled_;
};

struct SelectedRuleSet::Compiled {
    using ProcessTrust = BootstrapRuleCatalog::ProcessTrust;

    Compiled(CompiledRuleSet compiled, std::shared_ptr<const RuleList> bootstrap,
             std::shared_ptr<const RuleSnapshotEnvelope> selected);

    CompiledRuleSet compiledRuleSet;
    std::shared_ptr<const RuleList> bootstrapRules;
    std::shared_ptr<const RuleSnapshotEnvelope> snapshot;
    // The suffixes the compiled set's rules name scripts by (scriptPathSuffix), each once: a flow
    // whose process may run one of them waits for the observer's record of it.
    std::vector<Text> scriptPathSuffixes;

    // Of the evaluation rules (bootstrap, then the snapshot's), the first with this id; null when none.
    const Rule* evaluationRule(const Uuid& id) const;

    // Whether every rule of the compiled set may decide flows of a process with this trust.
    bool admitsEveryRule(ProcessTrust trust) const noexcept { return trust >= mostRequiredTrust_; }
    // Whether a rule of compiledRuleSet.orderedRules() may: the bootstrap rules that name a program
    // need the trust BootstrapRuleCatalog::requiredTrust gives, every other rule none.
    bool admits(const Rule& orderedRule, ProcessTrust trust) const noexcept;

private:
    // The set's rules that need some trust, by address (a list's rules stay where they are), each
    // with the trust it needs: worked out with the set, not for each flow. A few.
    std::vector<std::pair<const Rule*, ProcessTrust>> trustedRules_;
    ProcessTrust mostRequiredTrust_ = ProcessTrust::anyProcess;

    const Rule& evaluationRuleAt(std::size_t position) const;
    // Whether the compiled set's table answers for the evaluation rules: each of its rules is the
    // only evaluation rule with its id, as when no id is used twice.
    bool answeredByCompiledSet() const;

    mutable std::once_flag checked_;
    mutable bool answeredByCompiledSet_ = false;
    // The evaluation rules by id, made only where the compiled set's table does not answer (ids
    // used twice, or an id no rule of the set has).
    mutable std::once_flag indexed_;
    mutable detail::RulePositionsByID positions_;
};

class RuleSnapshotSelector {
public:
    static constexpr platform::Duration futureTolerance = std::chrono::minutes(5);
    static constexpr std::string_view descriptionLabel = "shared rule snapshot";

    // What the provider works out afresh for one selection.
    struct Inputs {
        const CorvaGateFilterVendorConfiguration::Dictionary& vendorConfiguration;
        const RuleSnapshotStore& sharedStore;
        const std::optional<RuleSnapshotStore>& consoleUserStore;
        // Copied under the provider's lock just before; null until a prompt answer set it.
        std::shared_ptr<const RuleSnapshotEnvelope> promptResolvedSnapshot;
        // The object that holds the vendor configuration, when it is shared and never changed in
        // place: while it is the same object its snapshot text is known to be the same, uncompared.
        std::shared_ptr<const void> vendorConfigurationOwner{};
    };

    // Takes the compiled rules that a new compilation replaced, for their release: at 10,000 rules
    // that takes milliseconds, which a flow should not wait for. Unset: released where replaced.
    using Retire = std::function<void(std::shared_ptr<const SelectedRuleSet>)>;

    // The clock and file system outlive the selector. Each file is looked at no more than once per
    // `documentRecheckInterval` (zero: at every selection); within it, its last version stands.
    RuleSnapshotSelector(Logger logger, const platform::Clock& clock, platform::FileSystem& fileSystem,
                         RuleList bootstrapRules, Retire retire = {},
                         platform::Duration documentRecheckInterval = platform::Duration::zero());

    // The selected snapshot; never null.
    std::shared_ptr<const RuleSnapshotEnvelope> select(const Inputs& inputs) const;
    // The snapshot under "ruleSnapshotJSON", null when there is none or it does not decode (logged).
    std::shared_ptr<const RuleSnapshotEnvelope> vendorRuleSnapshot(
        const CorvaGateFilterVendorConfiguration::Dictionary& vendorConfiguration,
        const std::shared_ptr<const void>& vendorConfigurationOwner = nullptr) const;
    // The description of the shared file ("Inspecting …"), whichever snapshot was selected.
    std::string loadDiagnosticPrefix(const RuleSnapshotStore& sharedStore) const;

    // The time a snapshot is compared by, here and wherever snapshots are merged: its generatedAt in
    // whole seconds; when that is more than five minutes ahead of the clock (logged with `source`),
    // the time that stamp was first seen.
    Timestamp comparisonTime(const RuleSnapshotEnvelope& snapshot, std::string_view source) const;

    // The compiled rules of a selected snapshot: the same object as long as the snapshot is the same
    // one (or, for snapshots without rules, as long as there are none); compiled again otherwise.
    std::shared_ptr<const SelectedRuleSet> compiledRules(std::shared_ptr<const RuleSnapshotEnvelope> snapshot) const;

private:
    using CachedSnapshot = CachedDocument<RuleSnapshotEnvelope>;
    struct VendorEntry {
        std::shared_ptr<const void> owner;  // see Inputs::vendorConfigurationOwner; may be null
        std::string text;
        std::shared_ptr<const RuleSnapshotEnvelope> snapshot;  // null: the text does not decode
    };

    std::shared_ptr<const RuleSnapshotEnvelope> load(const RuleSnapshotStore& store) const;
    std::shared_ptr<CachedSnapshot> cachedDocument(const RuleSnapshotStore& store) const;

    Logger logger_;
    const platform::Clock* clock_;
    platform::FileSystem* fileSystem_;
    std::shared_ptr<const RuleList> bootstrapRules_;
    Retire retire_;
    platform::Duration documentRecheckInterval_;

    mutable std::mutex mutex_;  // the caches below; never held while reading, decoding or compiling
    // By the path's text: comparing paths walks their components, on every flow.
    mutable std::map<std::string, std::shared_ptr<CachedSnapshot>, std::less<>> documents_;
    mutable std::shared_ptr<const VendorEntry> vendor_;
    mutable std::shared_ptr<const SelectedRuleSet> compiled_;
    // Stamps too far ahead, each with the time it was first seen; an entry goes once the clock has
    // come near its stamp.
    mutable std::map<Timestamp, Timestamp> futureStampsFirstSeen_;
    // One compilation at a time: flows that arrive meanwhile wait for it instead of repeating it.
    mutable std::mutex compileMutex_;
};

}  // namespace corvagate
