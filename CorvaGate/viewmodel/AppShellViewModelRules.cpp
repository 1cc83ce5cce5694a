// The saved rules: loading, editing, saving and clearing them, and pushing them into the content
// filter's configuration.

#include <algorithm>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

std::vector<EditableRuleDraft> draftsOf(const RuleList& rules) {
    std::vector<EditableRuleDraft> drafts;
    drafts.reserve(rules.size());
    for (const Rule& rule : rules) drafts.push_back(AppShellViewModel::makeRuleDraft(rule));
    return drafts;
}

}  // namespace

void AppShellViewModel::refreshInstalledRules() { refreshInstalledRules(true); }

bool AppShellViewModel::refreshInstalledRules(bool recordEvent) {
    bool loaded = false;
    try {
        const RuleSnapshotEnvelope snapshot = ruleSnapshotStore_->load();
        const RuleList& rules = snapshot.rules;
        showRules(rules);
        std::vector<EditableRuleDraft> drafts = draftsOf(rules);
        ruleEditorBaseline_ = drafts;
        setRuleEditorDrafts(std::move(drafts), {});
        const std::size_t n = rules.size();
        if (n == 0) {
            ruleSyncStatus_.set(
                "No custom rules are installed. CorvaGate will use the selected unknown-traffic mode for unmatched "
                "traffic while keeping the built-in Codex/bootstrap allowlist outside the visible rule list.");
            ruleEditorStatus_.set(
                "No saved rules yet. Add one to control a host, domain, or exact connection from the Rules screen.");
        } else {
            const auto& url = ruleSnapshotStore_->snapshotURL();
            const std::string filename =
                url ? lastPathComponent(url->string()) : std::string(CorvaGateSharedContainer::ruleSnapshotFilename);
            ruleSyncStatus_.set("Loaded " + std::to_string(n) + " shared rule(s) from " + filename + ".");
            ruleEditorStatus_.set("Loaded " + std::to_string(n) + " saved rule" + plural(n) +
                                  " into the Rules editor.");
        }
        loaded = true;
    } catch (const std::exception& error) {
        installedRules_.set({});
        ruleEditorBaseline_.clear();
        setRuleEditorDrafts({}, {});
        ruleSyncStatus_.set(std::string("Failed to load shared rules: ") + error.what());
        setRuleEditorError(std::string("Failed to load editable rules: ") + error.what());
    }
    if (recordEvent) recordAutomationEvent("Refreshed the shared rule snapshot.");
    return loaded;
}

void AppShellViewModel::refreshRuleEditor() {
    if (refreshInstalledRules(true)) ruleEditorStatus_.set("Reloaded the saved CorvaGate rules from disk.");
}

void AppShellViewModel::addRuleDraft() {
    EditableRuleDraft draft;
    draft.id = services_.uuidSource->next();
    draft.enabled = true;
    draft.name = "New Rule";
    draft.action = RuleAction::allow;
    draft.scope = RuleScope::persistent;
    draft.origin = RuleOrigin::manual;
    draft.priorityText = "1000";
    draft.subjectSummary = "Matches any process unless you created the rule from a popup.";
    draft.hostMatchKind = EditableRuleHostMatchKind::exact;
    std::string host = trimWhitespaceAndNewlines(staticRuleHost_.value());
    draft.hostPattern = host.empty() ? std::string(ruleEditorExampleDomain) : std::move(host);
    if (const auto port = parsedStaticRulePort()) draft.portText = std::to_string(*port);
    draft.protocolKind = EditableRuleTransportKind::tcp;

    std::vector<EditableRuleDraft> drafts = ruleEditorDrafts_.value();
    const std::size_t index = drafts.size();
    drafts.push_back(std::move(draft));
    setRuleEditorDrafts(std::move(drafts), {RuleEditorDraftChange::Kind::appended, index, 1});
    ruleEditorStatus_.set("Added a new editable rule draft. Save when you are ready to apply it.");
}

std::optional<Uuid> AppShellViewModel::addRuleDraftReturningID() {
    std::unordered_set<Uuid> before;
    before.reserve(ruleEditorDrafts_.value().size());
    for (const EditableRuleDraft& draft : ruleEditorDrafts_.value()) before.insert(draft.id);
    addRuleDraft();
    for (const EditableRuleDraft& draft : ruleEditorDrafts_.value()) {
        if (!before.contains(draft.id)) return draft.id;
    }
    return std::nullopt;
}

void AppShellViewModel::deleteRuleDraft(const Uuid& id) {
    const auto& current = ruleEditorDrafts_.value();
    std::vector<EditableRuleDraft> kept;
    kept.reserve(current.size());
    std::size_t removed = 0;
    std::size_t firstRemoved = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (current[i].id == id) {
            if (removed++ == 0) firstRemoved = i;
        } else {
            kept.push_back(current[i]);
        }
    }
    if (removed == 1) {
        setRuleEditorDrafts(std::move(kept), {RuleEditorDraftChange::Kind::removed, firstRemoved, 1});
    } else if (removed > 1) {
        setRuleEditorDrafts(std::move(kept), {});
    }
    ruleEditorStatus_.set("Removed the selected rule draft. Save to apply the change.");
}

void AppShellViewModel::updateDraft(const Uuid& id, const std::function<void(EditableRuleDraft&)>& change) {
    const auto& drafts = ruleEditorDrafts_.value();
    const auto found = std::find_if(drafts.begin(), drafts.end(), [&](const auto& d) { return d.id == id; });
    if (found == drafts.end()) return;
    const auto index = static_cast<std::size_t>(found - drafts.begin());
    lastRuleEditorDraftChange_ = {RuleEditorDraftChange::Kind::updated, index, 1};
    ruleEditorDrafts_.modify([&](std::vector<EditableRuleDraft>& list) {
        change(list[index]);
        list[index].id = id;
    });
}

void AppShellViewModel::saveRuleEditorChanges() {
    const std::vector<EditableRuleDraft>& drafts = ruleEditorDrafts_.value();
    RuleList rules;
    rules.reserve(drafts.size());
    try {
        for (std::size_t i = 0; i < drafts.size(); ++i)
            rules.push_back(makeRule(drafts[i], 1000 + static_cast<std::int64_t>(i)));
    } catch (const std::exception& error) {
        setRuleEditorError(error.what());
        return;
    }

    // Rules the editor has seen are the baseline's and the drafts'; any other stored rule was written
    // by another program since the last load and is kept, after the drafts.
    std::unordered_set<Uuid> seen;
    seen.reserve(ruleEditorBaseline_.size() + drafts.size());
    for (const auto& draft : ruleEditorBaseline_) seen.insert(draft.id);
    for (const auto& draft : drafts) seen.insert(draft.id);
    RuleList kept;
    RuleList written;
    try {
        written = ruleSnapshotStore_
                      ->update([&](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
                          kept.clear();
                          for (std::size_t i = 0; i < stored.rules.size(); ++i)
                              if (!seen.contains(stored.rules[i].id)) kept.appendShared(stored.rules, i);
                          RuleSnapshotEnvelope next{services_.clock->now(), rules};
                          next.rules.insert(next.rules.end(), kept.begin(), kept.end());
                          return next;
                      })
                      .rules;
    } catch (const std::exception& error) {
        setRuleEditorError(error.what());
        return;
    }

    showRules(written);
    std::vector<EditableRuleDraft> nextDrafts = drafts;
    if (!kept.empty()) {
        std::vector<EditableRuleDraft> keptDrafts = draftsOf(kept);
        nextDrafts.insert(nextDrafts.end(), std::make_move_iterator(keptDrafts.begin()),
                          std::make_move_iterator(keptDrafts.end()));
        ruleEditorBaseline_ = nextDrafts;
        setRuleEditorDrafts(std::move(nextDrafts), {RuleEditorDraftChange::Kind::appended, drafts.size(), kept.size()});
    } else {
        ruleEditorBaseline_ = std::move(nextDrafts);
    }

    const std::size_t n = written.size();
    std::string successMessage;
    RuleEditorSyncLine line;
    line.save = ++ruleEditorSaves_;
    if (n == 0) {
        line.saved = "Removed all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.";
        line.shownWhileSyncing = line.saved;
        successMessage =
            "Removed all saved rules and synced the active content-filter configuration back to the default CorvaGate "
            "policy.";
    } else {
        line.saved = "Saved " + std::to_string(n) + " rule" + plural(n) + " to the shared CorvaGate snapshot.";
        line.shownWhileSyncing = line.saved + " Syncing live protection.";
        successMessage =
            "Saved " + std::to_string(n) + " rule" + plural(n) + " and synced the active content-filter configuration.";
    }
    ruleEditorStatus_.set(line.shownWhileSyncing);
    syncFlowFilterRules(written, std::move(successMessage), "sync the edited CorvaGate rules",
                        "Saved the edited CorvaGate rules from the Rules screen.", std::move(line));
}

void AppShellViewModel::clearInstalledRules() { clearInstalledRules(true); }

void AppShellViewModel::clearInstalledRules(bool recordEvent) {
    try {
        ruleSnapshotStore_->clear();
    } catch (const std::exception& error) {
        ruleSyncStatus_.set(std::string("Failed to clear shared rules: ") + error.what());
        if (recordEvent) recordAutomationEvent("Failed to clear exported rules.");
        return;
    }
    installedRules_.set({});
    ruleEditorBaseline_.clear();
    setRuleEditorDrafts({}, {});
    ruleSyncStatus_.set(
        "Cleared the shared rule snapshot. Syncing the live content-filter configuration back to the default "
        "prompt-first policy.");
    ruleEditorStatus_.set("Cleared all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.");
    syncFlowFilterRules({},
                        "Cleared the shared rule snapshot and synced the active content filter back to the default "
                        "prompt-first policy.",
                        "clear the active content-filter rules",
                        recordEvent ? std::optional<std::string>("Cleared all exported rules from the shared snapshot.")
                                    : std::nullopt);
}

RuleList AppShellViewModel::mergedVisibleRules(RuleList stored, const Rule& rule) {
    const RuleList& saved = stored;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        const Rule& candidate = saved[i];
        if (candidate.name == rule.name || (candidate.action == rule.action && candidate.subject == rule.subject &&
                                            candidate.destination == rule.destination)) {
            stored[i] = rule;
            return stored;
        }
    }
    stored.push_back(rule);
    return stored;
}

void AppShellViewModel::persistVisibleRules(const RuleListChange& makeRules, std::string successMessage,
                                            std::string failureContext, std::optional<std::string> recordEventTitle) {
    RuleList written = ruleSnapshotStore_
                           ->update([&](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
                               return RuleSnapshotEnvelope{services_.clock->now(), makeRules(stored.rules)};
                           })
                           .rules;
    showRules(written);
    std::vector<EditableRuleDraft> drafts = draftsOf(written);
    ruleEditorBaseline_ = drafts;
    setRuleEditorDrafts(std::move(drafts), {});
    syncFlowFilterRules(written, std::move(successMessage), std::move(failureContext), std::move(recordEventTitle));
}

void AppShellViewModel::syncFlowFilterRules(const RuleList& rules, std::string successMessage,
                                            std::string failureContext, std::optional<std::string> recordEventTitle,
                                            std::optional<RuleEditorSyncLine> editorLine) {
    mainExecutor_.async([weak = weak_from_this(), rules, successMessage = std::move(successMessage),
                         failureContext = std::move(failureContext), recordEventTitle = std::move(recordEventTitle),
                         editorLine = std::move(editorLine)]() mutable {
        const auto owner = weak.lock();
        if (!owner) return;
        owner->activationCoordinator_->syncFlowFilterRules(
            static_cast<std::vector<Rule>>(rules),
            [weak, count = rules.size(), successMessage = std::move(successMessage),
             failureContext = std::move(failureContext), recordEventTitle = std::move(recordEventTitle),
             editorLine = std::move(editorLine)](std::optional<platform::FilterPreferencesError> error) {
                const auto model = weak.lock();
                if (!model) return;
                // The Rules page, where the save was made, tells how its sync ended too, unless it
                // has moved on to something newer.
                const auto showOnEditorLine = [&](const std::string& outcome, bool failed) {
                    if (!editorLine || editorLine->save != model->ruleEditorSaves_ ||
                        model->ruleEditorStatus_.value() != editorLine->shownWhileSyncing)
                        return;
                    std::string shown = editorLine->saved + " " + outcome;
                    if (failed) {
                        model->setRuleEditorError(std::move(shown));
                    } else {
                        model->ruleEditorStatus_.set(std::move(shown));
                    }
                };
                if (!error) {
                    model->ruleSyncStatus_.set(successMessage);
                    showOnEditorLine("Synced live protection.", false);
                    if (recordEventTitle) model->recordAutomationEvent(*recordEventTitle);
                    return;
                }
                // Nothing failed for the person: the filter reads the shared snapshot too, so rules
                // too many for its configuration still hold; only their copy there is skipped.
                if (error->tooLarge) {
                    model->ruleSyncStatus_.set("The filter enforces the " + std::to_string(count) +
                                               " saved rules from RuleSnapshot.json. They are too many to mirror "
                                               "into the content filter's configuration, which one system-bus "
                                               "message must carry.");
                    showOnEditorLine(model->ruleSyncStatus_.value(), false);
                    if (recordEventTitle) model->recordAutomationEvent(*recordEventTitle);
                    return;
                }
                model->ruleSyncStatus_.set("Failed to " + failureContext + ": " + error->localizedDescription);
                showOnEditorLine(model->ruleSyncStatus_.value(), true);
                model->recordAutomationEvent("Failed to " + failureContext + ".");
            });
    });
}

void AppShellViewModel::showRules(const RuleList& rules) {
    std::vector<InstalledRuleSummary> summaries;
    summaries.reserve(rules.size());
    for (const Rule& rule : rules) summaries.push_back(makeInstalledRuleSummary(rule));
    installedRules_.set(std::move(summaries));
}

void AppShellViewModel::setRuleEditorDrafts(std::vector<EditableRuleDraft> drafts, RuleEditorDraftChange change) {
    lastRuleEditorDraftChange_ = change;
    ruleEditorDrafts_.set(std::move(drafts));
}

std::string AppShellViewModel::installedRuleCountSummary() const {
    const std::size_t n = installedRules_.value().size();
    return n == 0 ? "No Custom Rules" : std::to_string(n) + " Active";
}

std::string_view AppShellViewModel::emptyInstalledRulesText() const {
    switch (selectedUnknownTrafficMode_.value()) {
        case UnknownTrafficMode::alerting:
            return "No shared rules are installed. Unknown traffic will wait for the allow-or-block popup while "
                   "alerting mode is active.";
        case UnknownTrafficMode::permissive:
            return "No shared rules are installed. Unknown traffic will be allowed once and then learned "
                   "automatically while permissive mode is active.";
        case UnknownTrafficMode::blocking:
            return "No shared rules are installed. Unknown traffic will be blocked immediately while blocking mode "
                   "is active.";
    }
    return {};
}

bool AppShellViewModel::hasRuleSyncError() const { return ruleSyncStatus_.value().starts_with("Failed"); }

void AppShellViewModel::setRuleEditorError(std::string text) {
    ruleEditorErrorText_ = text;
    ruleEditorStatus_.set(std::move(text));
}

bool AppShellViewModel::hasRuleEditorError() const {
    return !ruleEditorErrorText_.empty() && ruleEditorStatus_.value() == ruleEditorErrorText_;
}

bool AppShellViewModel::canSaveRuleEditorChanges() const {
    const auto& drafts = ruleEditorDrafts_.value();
    return !drafts.empty() && drafts != ruleEditorBaseline_;
}

}  // namespace corvagate
