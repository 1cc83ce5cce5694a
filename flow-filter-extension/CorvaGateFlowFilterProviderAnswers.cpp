// The provider's prompt answers and permissive learning: an answer or a permissive allow becomes
// the flow's decision and, where it makes a rule, that rule is merged into the newest stored rule
// snapshot under the store's lock, kept in memory and written to the shared container and the
// console user's copy. An answer's rule is written before its verdict; learned rules are written
// in batches on the answer workers, and decide from memory until then.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "flow-filter-extension/ObserveOnlyPrompts.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/FlowPromptExistingRuleAnalyzer.hpp"
#include "ipc-contracts/FlowPromptResolution.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {

namespace {

constexpr std::string_view noLocationText = "no rule snapshot location is known and no console-user copy was written";

// After a wait for a rule document's lock timed out, saves this soon after try that lock once: a
// lock any desktop program can hold then stalls one verdict, not every verdict one after another.
constexpr platform::Duration lockTryOnlyPeriod = std::chrono::seconds(15);

// Another rule under the same id: replacing the very same rule (the agent saves the rule of its
// answer before it answers) changes nothing.
bool takesAnotherRulesID(const RuleList& rules, const Rule& candidate) {
    for (const Rule& rule : rules) {
        if (rule.id == candidate.id && rule != candidate) return true;
    }
    return false;
}

// The rule as the resolution stores it for this answer.
Rule asResolved(Rule rule, const FlowPromptResponse& response) {
    rule.action = response.action;
    rule.scope = response.scope;
    rule.origin = RuleOrigin::promptResolved;
    if (rule.priority == 0) rule.priority = FlowPromptResolution::defaultPromptRulePriority;
    return rule;
}

// Whether two rules decide the same flows the same way; names and notes aside.
bool decidesLike(const Rule& rule, const Rule& other) {
    return rule.enabled == other.enabled && rule.action == other.action && rule.priority == other.priority &&
           rule.subject == other.subject && rule.destination == other.destination;
}

// The base's rules less those the added rules replace (by id), then the added rules.
RuleSnapshotEnvelope merged(const RuleSnapshotEnvelope& base, std::span<const Rule> rules, Timestamp generatedAt) {
    std::unordered_set<Uuid> added;
    for (const Rule& rule : rules) added.insert(rule.id);
    RuleSnapshotEnvelope result{generatedAt, {}};
    result.rules.reserve(base.rules.size() + rules.size());
    for (std::size_t i = 0; i < base.rules.size(); ++i) {
        if (added.count(base.rules[i].id) == 0) result.rules.appendShared(base.rules, i);
    }
    for (const Rule& rule : rules) result.rules.push_back(rule);
    return result;
}

// Where a batch of learned rules is merged: no flow's snapshot, only the stored ones and memory.
const RuleSnapshotEnvelope noFlowSnapshot{};

}  // namespace

struct CorvaGateFlowFilterProvider::RulePersistence {
    RuleSnapshotEnvelope snapshot{};  // the merged snapshot
    bool written = false;             // the shared document or the console user's copy holds it
    bool sharedFailed = false;
    std::optional<std::string> failure{};        // why nothing, or not everything, was written
    std::optional<std::string> mirrorFailure{};  // the shared document was written, its copy not
};

// The newest of the candidates by the selection's own comparison, the earlier one winning a tie.
const RuleSnapshotEnvelope& CorvaGateFlowFilterProvider::newestSnapshot(
    std::initializer_list<std::pair<const RuleSnapshotEnvelope*, std::string_view>> candidates) const {
    const RuleSnapshotEnvelope* best = nullptr;
    Timestamp bestTime{};
    for (const auto& [candidate, source] : candidates) {
        if (!candidate) continue;
        const Timestamp time = ruleSnapshotSelector_.comparisonTime(*candidate, source);
        if (!best || time > bestTime) {
            best = candidate;
            bestTime = time;
        }
    }
    return *best;
}

void CorvaGateFlowFilterProvider::updateWithBoundedLockWait(LockWaits& waits, const RuleSnapshotStore& store,
                                                            const RuleSnapshotStore::StoredChange& change) {
    platform::Duration lockWait = DocumentFile::defaultLockWait;
    {
        std::lock_guard guard(waits.mutex);
        if (waits.tryOnlyUntil && clock_->monotonicNow() < *waits.tryOnlyUntil) lockWait = platform::Duration::zero();
    }
    try {
        store.updateStored(change, lockWait);
    } catch (const DocumentLockTimeout&) {
        std::lock_guard guard(waits.mutex);
        waits.tryOnlyUntil = clock_->monotonicNow() + lockTryOnlyPeriod;
        throw;
    }
}

// The rule goes into the newest of the stored document (read again under the store's lock), the
// snapshot in memory and the flow's snapshot, so that rules saved by anyone since the flow's
// snapshot was selected are kept. One mutex spans the merge, the memory update and the shared save;
// the console user's copy is merged afterwards under its own file lock, so that waiting for that
// lock holds up no other flow. Stamps follow the order of the merges, so a copy merged later never
// counts as older than one merged before it and nothing merged is lost there either.
CorvaGateFlowFilterProvider::RulePersistence CorvaGateFlowFilterProvider::persistPromptRules(
    std::span<const Rule> rules, const RuleSnapshotEnvelope& existingSnapshot, bool rememberBeforeWriting) {
    RulePersistence outcome;
    const RuleSnapshotStore shared = ruleSnapshotStore();
    const auto consoleStore = consoleUserRuleSnapshotStore();
    const bool mirror = consoleStore && consoleStore->snapshotURL() && !consoleStore->isSameFile(shared);

    std::unique_lock persisting(promptRulePersistenceMutex_);
    const Timestamp generatedAt = std::max(clock_->now(), lastPersistedAt_);
    lastPersistedAt_ = generatedAt;
    std::shared_ptr<const RuleSnapshotEnvelope> memory;
    {
        std::lock_guard guard(promptResolvedRuleSnapshotLock_);
        memory = promptResolvedRuleSnapshot_;
    }
    const auto mergeInto = [&](const std::optional<RuleSnapshotEnvelope>& stored) {
        return merged(newestSnapshot({{stored ? &*stored : nullptr, "sharedFile"},
                                      {memory.get(), "promptResolved"},
                                      {&existingSnapshot, "flowSnapshot"}}),
                      rules, generatedAt);
    };

    bool mergedOnce = false;
    try {
        updateWithBoundedLockWait(
            sharedLockWaits_, shared,
            [&](const std::optional<RuleSnapshotEnvelope>& stored) -> std::optional<RuleSnapshotEnvelope> {
                outcome.snapshot = mergeInto(stored);
                mergedOnce = true;
                if (rememberBeforeWriting) setPromptResolvedRuleSnapshot(outcome.snapshot);
                return outcome.snapshot;
            });
        outcome.written = shared.snapshotURL().has_value();
    } catch (const std::exception& error) {
        outcome.sharedFailed = true;
        outcome.failure = error.what();
    }
    if (!mergedOnce) {
        outcome.snapshot = mergeInto(std::nullopt);
        if (rememberBeforeWriting) setPromptResolvedRuleSnapshot(outcome.snapshot);
    }
    if (!rememberBeforeWriting && outcome.written) setPromptResolvedRuleSnapshot(outcome.snapshot);
    // Without a shared document the console user's copy is the only one: it is merged under the mutex.
    if (outcome.written) persisting.unlock();

    if (!outcome.sharedFailed && mirror) {
        try {
            updateWithBoundedLockWait(
                consoleLockWaits_, *consoleStore,
                [&](const std::optional<RuleSnapshotEnvelope>& stored) -> std::optional<RuleSnapshotEnvelope> {
                    return merged(newestSnapshot({{stored ? &*stored : nullptr, "consoleUserFile"},
                                                  {&outcome.snapshot, "promptResolved"}}),
                                  rules, generatedAt);
                });
            if (!outcome.written && !rememberBeforeWriting) setPromptResolvedRuleSnapshot(outcome.snapshot);
            outcome.written = true;
        } catch (const std::exception& error) {
            if (outcome.written) {
                outcome.mirrorFailure = error.what();
            } else {
                outcome.failure = error.what();
            }
        }
    }
    if (!outcome.written && !outcome.failure) outcome.failure = std::string(noLocationText);
    return outcome;
}

// Why the answer's own rule is not this prompt's rule; nothing when it is. It is when it decides
// exactly as the rule the filter builds itself from the answer's selection (or, for the saved rule
// that the filter takes for re-signed, as that rule updated to the new signer), and its id is new,
// already holds this same rule, or is that re-signed rule's. A peer that may answer can then store
// nothing but what the answer's selection describes of the prompted flow.
std::optional<std::string_view> CorvaGateFlowFilterProvider::whyNotThisPromptsRule(
    const FlowPromptResponse& response, const FlowPromptRuleSelection& selection, const FlowPromptRequest& request,
    const RuleSnapshotEnvelope& existingSnapshot) const {
    const Rule candidate = asResolved(*response.suggestedRule, response);
    const auto built = FlowPromptRuleBuilder::buildSuggestedRule(request, response.action, response.scope, selection);
    if (!built) return "it is not the rule of the answer's selection";
    const auto signerChange = FlowPromptExistingRuleAnalyzer::signerChangeCandidate(request, existingSnapshot.rules);
    const bool resigned = signerChange && signerChange->existingRuleID == candidate.id;
    const Rule expected = asResolved(resigned ? FlowPromptExistingRuleAnalyzer::ruleUpdatingSigner(
                                                    request, existingSnapshot.rules, candidate.id, *built)
                                              : *built,
                                     response);
    if (!decidesLike(candidate, expected)) return "it is not the rule of the answer's selection";
    if (resigned) return std::nullopt;

    RuleList known = existingSnapshot.rules;
    try {
        if (auto stored = ruleSnapshotStore().loadIfPresent()) {
            known.insert(known.end(), stored->rules.begin(), stored->rules.end());
        }
    } catch (const std::exception&) {
        // An unreadable document is reported when the rule is saved.
    }
    if (takesAnotherRulesID(known, candidate)) return "it reuses the id of a saved rule";
    return std::nullopt;
}

FlowDecision CorvaGateFlowFilterProvider::applyPromptResponse(const FlowPromptResponse& response,
                                                              const FlowPromptRequest& request,
                                                              const RuleSnapshotEnvelope& existingSnapshot,
                                                              const FlowDecision& evaluatedDecision,
                                                              std::string_view resolutionLogPrefix) {
    const std::string prefix(resolutionLogPrefix);
    const std::string answer = request.id.string() + " as " + std::string(rawValue(response.action)) + " " +
                               std::string(rawValue(response.scope));

    FlowPromptResponse vetted = response;
    if (vetted.suggestedRule && vetted.scope != RuleScope::temporary) {
        const FlowPromptRuleSelection selection =
            vetted.ruleSelection ? *vetted.ruleSelection : FlowPromptRuleBuilder::defaultSelection(request);
        if (const auto refusal = whyNotThisPromptsRule(vetted, selection, request, existingSnapshot)) {
            logger_.notice(prefix + " " + request.id.string() + " came with a rule that is not this prompt's (" +
                           std::string(*refusal) + "); the rule is built from the answer's selection instead.");
            vetted.suggestedRule.reset();
            vetted.ruleSelection = selection;
        }
    }

    const Timestamp now = clock_->now();
    auto outcome =
        FlowPromptResolution::resolve(request, vetted, existingSnapshot, true, RuleOrigin::promptResolved, now);
    if (outcome.persistedRule && !FlowPromptResolution::mayPersist(request, *outcome.persistedRule)) {
        logger_.notice(prefix + " " + request.id.string() +
                       " would make a rule that names no process; no rule is made from it.");
        vetted.suggestedRule.reset();
        vetted.ruleSelection.reset();
        outcome =
            FlowPromptResolution::resolve(request, vetted, existingSnapshot, true, RuleOrigin::promptResolved, now);
    }

    if (!outcome.persistedRule) {
        logger_.notice(prefix + " " + answer + " without persisting a rule.");
    } else {
        const RulePersistence persistence =
            persistPromptRules(std::span(&*outcome.persistedRule, 1), existingSnapshot, true);
        if (persistence.failure || persistence.mirrorFailure) {
            logger_.error("Failed to persist prompt rule snapshot for " + request.id.string() + ": " +
                          (persistence.failure ? *persistence.failure : *persistence.mirrorFailure));
        } else {
            logger_.notice(prefix + " " + answer + ". persistedRule=" + outcome.persistedRule->name.str());
        }
    }

    FlowDecision decision = outcome.decision;
    if (!decision.matchedRuleID) decision.matchedRuleID = evaluatedDecision.matchedRuleID;
    return decision;
}

FlowDecision CorvaGateFlowFilterProvider::resolvePermissiveAutoAllowDecision(
    const FlowContext& context, const RuleSnapshotEnvelope& existingSnapshot, const FlowDecision& evaluatedDecision) {
    std::string flowID = context.flow.extensionGeneratedID.str();
    try {
        // Learned rules go into the console user's documents: another user's programs do not
        // write that user's rules.
        const auto processUser = PermissiveLearning::processUser(context);
        if (!PermissiveLearning::teaches(processUser, fileManager_.consoleUser->userID())) {
            logger_.debug("Permissive auto-allow learned no rule for flow " + flowID + ": its process belongs to " +
                          (processUser ? "user " + std::to_string(*processUser) : std::string("an unknown user")) +
                          ", neither the console user nor root.");
            return evaluatedDecision;
        }

        const FlowPromptRequest request{Uuid::random(), context, std::nullopt};
        FlowPromptResponse response;
        response.promptID = request.id;
        response.action = RuleAction::allow;
        response.scope = RuleScope::persistent;
        response.persist = true;
        response.ruleSelection = FlowPromptRuleBuilder::defaultSelection(request);

        const Timestamp now = clock_->now();
        const auto outcome = FlowPromptResolution::resolve(request, response, existingSnapshot, true,
                                                           RuleOrigin::permissiveLearned, now);
        // Without a process to name, a learned rule would allow every program to that destination.
        if (!outcome.persistedRule || !FlowPromptResolution::mayPersist(request, *outcome.persistedRule)) {
            logger_.debug("Permissive auto-allow learned no rule for flow " + flowID +
                          ": no process is known to select it by.");
            return evaluatedDecision;
        }
        const Rule& learned = *outcome.persistedRule;

        switch (permissiveLearning_.admit(PermissiveLearning::processKey(context), clock_->monotonicNow())) {
            case PermissiveLearning::Admission::admitted:
                break;
            case PermissiveLearning::Admission::limitReached: {
                const ProcessNode* node = context.matchedNode();
                logger_.notice("Permissive auto-allow reached " +
                               std::to_string(permissiveLearning_.options().rulesPerProcess) +
                               " learned rules in a minute for the process of flow " + flowID + " (" +
                               (node ? node->identity.executablePath.str() : std::string("unknown executable")) +
                               "); its unmatched flows are allowed without learning until the minute is over.");
                return evaluatedDecision;
            }
            case PermissiveLearning::Admission::limited:
                return evaluatedDecision;
        }

        const FlowDecision decided{FlowDecisionAction::allow, Text("permissive_auto_allow_persisted_rule"), learned.id,
                                   request.id, 0};
        if (!rememberLearnedRule(learned, flowID, existingSnapshot)) {
            logger_.error("Permissive auto-allow failed to persist a learned rule for flow " + flowID + ": " +
                          std::to_string(permissiveLearning_.options().unwrittenRules) +
                          " learned rules are still waiting to be written.");
            FlowDecision failed = decided;
            failed.reasonCode = Text("permissive_auto_allow_persist_failed");
            return failed;
        }
        return decided;
    } catch (const std::exception& error) {
        logger_.error("Permissive auto-allow failed to persist a learned rule for flow " + flowID + ": " +
                      error.what());
        return evaluatedDecision;
    }
}

bool CorvaGateFlowFilterProvider::rememberLearnedRule(const Rule& rule, std::string flowID,
                                                      const RuleSnapshotEnvelope& existingSnapshot) {
    bool schedule = false;
    {
        std::lock_guard changing(promptResolvedRuleSnapshotChange_);
        if (unwrittenLearnedRules_.size() >= permissiveLearning_.options().unwrittenRules) return false;
        std::shared_ptr<const RuleSnapshotEnvelope> memory;
        {
            std::lock_guard guard(promptResolvedRuleSnapshotLock_);
            memory = promptResolvedRuleSnapshot_;
        }
        RuleSnapshotEnvelope next =
            merged(newestSnapshot({{memory.get(), "promptResolved"}, {&existingSnapshot, "flowSnapshot"}}),
                   std::span(&rule, 1), clock_->now());
        unwrittenLearnedRules_.push_back({rule, std::move(flowID)});
        assignPromptResolvedRuleSnapshot(std::move(next));
        schedule = !learnedRulesWriteScheduled_;
        learnedRulesWriteScheduled_ = true;
    }
    if (schedule) scheduleLearnedRulesWrite();
    return true;
}

void CorvaGateFlowFilterProvider::scheduleLearnedRulesWrite() {
    std::weak_ptr<ObserveOnlyPrompts> owner = observeOnlyPrompts_;
    promptAnswerWorkers_->run([this, owner] {
        if (const auto alive = owner.lock()) alive->whileOwnerLives([this] { writeLearnedRules(); });
    });
}

// Each batch is every learned rule waiting when it starts; those learned while it is written make
// the next. They count as waiting until their batch is written, so that memory keeps them meanwhile.
void CorvaGateFlowFilterProvider::writeLearnedRules() {
    try {
        std::lock_guard writing(learnedRulesWrite_);
        while (true) {
            std::vector<UnwrittenLearnedRule> batch;
            {
                std::lock_guard changing(promptResolvedRuleSnapshotChange_);
                if (unwrittenLearnedRules_.empty()) {
                    learnedRulesWriteScheduled_ = false;
                    return;
                }
                batch = unwrittenLearnedRules_;
            }
            std::vector<Rule> rules;
            rules.reserve(batch.size());
            for (const auto& learned : batch) rules.push_back(learned.rule);
            const RulePersistence persistence = persistPromptRules(rules, noFlowSnapshot, false);
            {
                std::lock_guard changing(promptResolvedRuleSnapshotChange_);
                unwrittenLearnedRules_.erase(
                    unwrittenLearnedRules_.begin(),
                    unwrittenLearnedRules_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
            }
            for (const auto& learned : batch) {
                if (!persistence.written) {
                    logger_.error("Permissive auto-allow failed to persist a learned rule for flow " + learned.flowID +
                                  ": " + persistence.failure.value_or(std::string(noLocationText)));
                    continue;
                }
                if (persistence.mirrorFailure) {
                    logger_.error(
                        "Permissive auto-allow persisted the learned rule but failed to mirror it into the "
                        "console-user container for flow " +
                        learned.flowID + ": " + *persistence.mirrorFailure);
                }
                logger_.notice("Permissive auto-allowed flow " + learned.flowID + " and persisted learned rule " +
                               learned.rule.name.str() + ".");
            }
        }
    } catch (const std::exception& error) {
        logger_.error(std::string("Permissive auto-allow failed to write learned rules: ") + error.what());
        std::lock_guard changing(promptResolvedRuleSnapshotChange_);
        learnedRulesWriteScheduled_ = false;
    }
}

// Session-scope answers last for the session: at start they leave the stored rule snapshots.
void CorvaGateFlowFilterProvider::removeSessionPromptRules() {
    std::lock_guard persisting(promptRulePersistenceMutex_);
    std::vector<RuleSnapshotStore> stores{ruleSnapshotStore()};
    if (auto consoleStore = consoleUserRuleSnapshotStore(); consoleStore && !consoleStore->isSameFile(stores.front())) {
        stores.push_back(std::move(*consoleStore));
    }
    for (const RuleSnapshotStore& store : stores) {
        if (!store.snapshotURL()) continue;
        const std::string path = store.snapshotURL()->string();
        try {
            if (const std::size_t removed = removePromptSessionRules(store, clock_->now()); removed != 0) {
                logger_.notice("Removed " + std::to_string(removed) + " session prompt rules from " + path + ".");
            }
        } catch (const std::exception& error) {
            logger_.error("Failed to remove session prompt rules from " + path + ": " + error.what());
        }
    }
}

}  // namespace corvagate
