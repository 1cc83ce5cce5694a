// The provider's prompt answers and permissive learning: an answer or a permissive allow becomes
// the flow's decision and, where it makes a rule, that rule is merged into the newest stored rule
// snapshot under the store's lock, kept in memory and written to the shared container and the
// console user's copy.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/FlowPromptExistingRuleAnalyzer.hpp"
#include "ipc-contracts/FlowPromptResolution.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"

namespace corvagate {

namespace {

constexpr std::string_view noLocationText = "no rule snapshot location is known and no console-user copy was written";

bool hasSelector(const Rule& rule) { return !rule.subject.empty() || !rule.destination.empty(); }

// Another rule under the same id: replacing the very same rule (the agent saves the rule of its
// answer before it answers) changes nothing.
bool takesAnotherRulesID(const std::vector<Rule>& rules, const Rule& candidate) {
    for (const Rule& rule : rules) {
        if (rule.id == candidate.id && rule != candidate) return true;
    }
    return false;
}

// The newest of the candidates, the earlier one winning a tie.
const RuleSnapshotEnvelope& newest(std::initializer_list<const RuleSnapshotEnvelope*> candidates) {
    const RuleSnapshotEnvelope* best = nullptr;
    for (const RuleSnapshotEnvelope* candidate : candidates) {
        if (candidate && (!best || candidate->generatedAt > best->generatedAt)) best = candidate;
    }
    return *best;
}

RuleSnapshotEnvelope merged(const RuleSnapshotEnvelope& base, const Rule& rule, Timestamp generatedAt) {
    RuleSnapshotEnvelope result{generatedAt, {}};
    result.rules.reserve(base.rules.size() + 1);
    for (const Rule& existing : base.rules) {
        if (existing.id != rule.id) result.rules.push_back(existing);
    }
    result.rules.push_back(rule);
    return result;
}

std::filesystem::path standardized(const std::filesystem::path& path) { return path.lexically_normal(); }

}  // namespace

struct CorvaGateFlowFilterProvider::RulePersistence {
    RuleSnapshotEnvelope snapshot{};  // the merged snapshot
    bool written = false;             // the shared document or the console user's copy holds it
    bool sharedFailed = false;
    std::optional<std::string> failure{};        // why nothing, or not everything, was written
    std::optional<std::string> mirrorFailure{};  // the shared document was written, its copy not
};

// The rule goes into the newest of the stored document (read again under the store's lock), the
// snapshot in memory and the flow's snapshot, so that rules saved by anyone since the flow's
// snapshot was selected are kept.
CorvaGateFlowFilterProvider::RulePersistence CorvaGateFlowFilterProvider::persistPromptRule(
    const Rule& rule, const RuleSnapshotEnvelope& existingSnapshot, Timestamp generatedAt, bool rememberBeforeWriting) {
    std::lock_guard persisting(promptRulePersistenceMutex_);
    std::shared_ptr<const RuleSnapshotEnvelope> memory;
    {
        std::lock_guard guard(promptResolvedRuleSnapshotLock_);
        memory = promptResolvedRuleSnapshot_;
    }
    const auto mergeInto = [&](const std::optional<RuleSnapshotEnvelope>& stored) {
        return merged(newest({stored ? &*stored : nullptr, memory ? &*memory : nullptr, &existingSnapshot}), rule,
                      generatedAt);
    };

    RulePersistence outcome;
    bool mergedOnce = false;
    const RuleSnapshotStore shared = ruleSnapshotStore();
    try {
        shared.updateStored(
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

    if (!outcome.sharedFailed) {
        const auto consoleStore = consoleUserRuleSnapshotStore();
        const auto& sharedURL = shared.snapshotURL();
        const bool sameFile = consoleStore && sharedURL && consoleStore->snapshotURL() &&
                              standardized(*consoleStore->snapshotURL()) == standardized(*sharedURL);
        if (consoleStore && consoleStore->snapshotURL() && !sameFile) {
            try {
                consoleStore->updateStored(
                    [&](const std::optional<RuleSnapshotEnvelope>& stored) -> std::optional<RuleSnapshotEnvelope> {
                        return merged(newest({stored ? &*stored : nullptr, &outcome.snapshot}), rule, generatedAt);
                    });
                outcome.written = true;
            } catch (const std::exception& error) {
                if (outcome.written) {
                    outcome.mirrorFailure = error.what();
                } else {
                    outcome.failure = error.what();
                }
            }
        }
    }
    if (!outcome.written && !outcome.failure) outcome.failure = std::string(noLocationText);
    if (!rememberBeforeWriting && outcome.written) setPromptResolvedRuleSnapshot(outcome.snapshot);
    return outcome;
}

FlowDecision CorvaGateFlowFilterProvider::applyPromptResponse(const FlowPromptResponse& response,
                                                              const FlowPromptRequest& request,
                                                              const RuleSnapshotEnvelope& existingSnapshot,
                                                              const FlowDecision& evaluatedDecision,
                                                              std::string_view resolutionLogPrefix) {
    const std::string prefix(resolutionLogPrefix);
    const std::string answer = request.id.string() + " as " + std::string(rawValue(response.action)) + " " +
                               std::string(rawValue(response.scope));

    // The answer's own rule is stored only when it is the rule of this prompt: it has a selector,
    // it decides the prompted flow, and its id is new, already holds this same rule, or is that of
    // the saved rule the filter itself takes for re-signed. Otherwise the rule is built here from
    // the answer's selection.
    FlowPromptResponse vetted = response;
    if (vetted.suggestedRule && vetted.scope != RuleScope::temporary) {
        Rule candidate = *vetted.suggestedRule;
        candidate.action = vetted.action;
        candidate.scope = vetted.scope;
        candidate.origin = RuleOrigin::promptResolved;
        if (candidate.priority == 0) candidate.priority = FlowPromptResolution::defaultPromptRulePriority;
        std::vector<Rule> known = existingSnapshot.rules;
        try {
            if (auto stored = ruleSnapshotStore().loadIfPresent()) {
                known.insert(known.end(), stored->rules.begin(), stored->rules.end());
            }
        } catch (const std::exception&) {
            // An unreadable document is reported when the rule is saved.
        }
        const auto signerChange =
            FlowPromptExistingRuleAnalyzer::signerChangeCandidate(request, existingSnapshot.rules);
        const bool knownID =
            takesAnotherRulesID(known, candidate) && !(signerChange && signerChange->existingRuleID == candidate.id);
        const bool decidesFlow =
            ruleEngine_.evaluate(request.context, std::vector<Rule>{candidate}, UnknownTrafficMode::blocking)
                .matchedRuleID == candidate.id;
        if (!hasSelector(candidate) || knownID || !decidesFlow) {
            logger_.notice(prefix + " " + request.id.string() + " came with a rule that is not this prompt's (" +
                           (knownID ? "it reuses the id of a saved rule" : "it does not select the prompted flow") +
                           "); the rule is built from the answer's selection instead.");
            vetted.suggestedRule.reset();
            if (!vetted.ruleSelection) vetted.ruleSelection = FlowPromptRuleBuilder::defaultSelection(request);
        }
    }

    const Timestamp now = clock_->now();
    auto outcome =
        FlowPromptResolution::resolve(request, vetted, existingSnapshot, true, RuleOrigin::promptResolved, now);
    if (outcome.persistedRule && !hasSelector(*outcome.persistedRule)) {
        // Nothing is known of the flow to select it by: a rule would decide every flow.
        vetted.suggestedRule.reset();
        vetted.ruleSelection.reset();
        outcome =
            FlowPromptResolution::resolve(request, vetted, existingSnapshot, true, RuleOrigin::promptResolved, now);
    }

    if (!outcome.persistedRule) {
        logger_.notice(prefix + " " + answer + " without persisting a rule.");
    } else {
        const RulePersistence persistence = persistPromptRule(*outcome.persistedRule, existingSnapshot, now, true);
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
    const std::string flowID = context.flow.extensionGeneratedID.str();
    try {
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
        if (!outcome.persistedRule || outcome.persistedRule->subject.empty()) {
            logger_.debug("Permissive auto-allow learned no rule for flow " + flowID +
                          ": no process is known to select it by.");
            return evaluatedDecision;
        }
        const Rule& learned = *outcome.persistedRule;
        const auto persisted = [&](std::string_view reasonCode) {
            return FlowDecision{FlowDecisionAction::allow, Text(std::string(reasonCode)), learned.id, request.id, 0};
        };

        const RulePersistence persistence = persistPromptRule(learned, existingSnapshot, now, false);
        if (!persistence.written) {
            logger_.error("Permissive auto-allow failed to persist a learned rule for flow " + flowID + ": " +
                          persistence.failure.value_or(std::string(noLocationText)));
            return persisted("permissive_auto_allow_persist_failed");
        }
        if (persistence.mirrorFailure) {
            logger_.error(
                "Permissive auto-allow persisted the learned rule but failed to mirror it into the "
                "console-user container for flow " +
                flowID + ": " + *persistence.mirrorFailure);
        }
        logger_.notice("Permissive auto-allowed flow " + flowID + " and persisted learned rule " + learned.name.str() +
                       ".");
        return persisted("permissive_auto_allow_persisted_rule");
    } catch (const std::exception& error) {
        logger_.error("Permissive auto-allow failed to persist a learned rule for flow " + flowID + ": " +
                      error.what());
        return evaluatedDecision;
    }
}

// Session-scope answers last for the session: at start they leave the stored rule snapshots. The
// documents keep their form and their generation time.
void CorvaGateFlowFilterProvider::removeSessionPromptRules() {
    std::lock_guard persisting(promptRulePersistenceMutex_);
    std::vector<RuleSnapshotStore> stores{ruleSnapshotStore()};
    if (auto consoleStore = consoleUserRuleSnapshotStore()) {
        const auto& sharedURL = stores.front().snapshotURL();
        if (!sharedURL || !consoleStore->snapshotURL() ||
            standardized(*consoleStore->snapshotURL()) != standardized(*sharedURL)) {
            stores.push_back(std::move(*consoleStore));
        }
    }
    for (const RuleSnapshotStore& store : stores) {
        if (!store.snapshotURL()) continue;
        const std::string path = store.snapshotURL()->string();
        std::size_t removed = 0;
        try {
            store.updateStored(
                [&](const std::optional<RuleSnapshotEnvelope>& stored) -> std::optional<RuleSnapshotEnvelope> {
                    if (!stored) return std::nullopt;
                    RuleSnapshotEnvelope kept{stored->generatedAt, {}};
                    for (const Rule& rule : stored->rules) {
                        if (rule.origin == RuleOrigin::promptResolved && rule.scope == RuleScope::session) {
                            ++removed;
                        } else {
                            kept.rules.push_back(rule);
                        }
                    }
                    if (removed == 0) return std::nullopt;
                    return kept;
                });
        } catch (const std::exception& error) {
            logger_.error("Failed to remove session prompt rules from " + path + ": " + error.what());
            continue;
        }
        if (removed != 0) {
            logger_.notice("Removed " + std::to_string(removed) + " session prompt rules from " + path + ".");
        }
    }
}

}  // namespace corvagate
