// The saved rules: loading, editing, saving and clearing them, and pushing them into the content
// filter's configuration.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Used for stored and for just written rules alike, so a reload and a save give the page the same
// form of draft. The result keeps the order of the rules, which saveRules relies on when it
// compares drafts by index.
std::vector<EditableRuleDraft> draftsOf(const RuleList& rules) {
    std::vector<EditableRuleDraft> drafts;
    drafts.reserve(rules.size());
    for (const Rule& rule : rules) drafts.push_back(AppShellViewModel::makeRuleDraft(rule));
    return drafts;
}

// Letting go of 100,000 drafts or summaries holds a thread for a good part of a second on a busy
// machine: what the pages no longer show is let go on a worker.
template <class Value>
void letGoOn(platform::WorkerThreads& workers, std::vector<Value> value) {
    // An empty vector has no elements to destroy, so no job is spent on it.
    if (value.empty()) return;
    // The swap empties the captured vector while the job runs on the worker, so neither the
    // caller's thread nor a later destruction of the closure has the elements to destroy.
    workers.run([value = std::move(value)]() mutable { std::vector<Value>().swap(value); });
}

// A shared value is let go where its last holder lets go of it.
template <class Value>
void letGoOn(platform::WorkerThreads& workers, std::shared_ptr<Value> value) {
    // Whoever else still holds the value, such as a save that copied the baseline pointer, keeps
    // it alive past this job.
    if (!value) return;
    workers.run([value = std::move(value)]() mutable { value.reset(); });
}

// The Overview's sentence once a save's sync has ended well: like the Rules page's line, it names
// the active configuration only while the flow filter runs (`live` absent: not known).
std::string savedRulesSynced(std::size_t n, std::optional<bool> live) {
    // An unknown state gets the same neutral wording as a filter known to be off. Only a known
    // `true` may claim the active configuration.
    const std::string configuration =
        live.value_or(false) ? "the active content-filter configuration" : "the content filter's configuration";
    if (n == 0) return "Removed all saved rules and synced " + configuration + " back to the default CorvaGate policy.";
    // The closing clause needs a known `false`. One rule with the filter off gives "Saved 1 rule
    // and synced the content filter's configuration; the rules take effect once CorvaGate
    // protection is on.", while an unknown state ends the sentence after "configuration".
    return "Saved " + std::to_string(n) + " rule" + plural(n) + " and synced " + configuration +
           (live && !*live ? "; the rules take effect once CorvaGate protection is on." : ".");
}

std::vector<InstalledRuleSummary> summariesOf(const RuleList& rules) {
    std::vector<InstalledRuleSummary> summaries;
    summaries.reserve(rules.size());
    for (const Rule& rule : rules) summaries.push_back(AppShellViewModel::makeInstalledRuleSummary(rule));
    return summaries;
}

}  // namespace

// What loadRules reads on a worker and showLoadedRules then moves into the page. Summaries, drafts
// and baseline are all built before the way back, so the model only has to take them over.
struct AppShellViewModel::LoadedRules {
    // Why the file could not be read; nothing else is set then.
    std::optional<std::string> error;
    std::vector<InstalledRuleSummary> summaries;
    // The drafts of the rules read, and a copy for the page.
    SharedDrafts baseline;
    // Kept apart from the baseline because the edits made since the load was asked for are
    // replayed on this copy, while the baseline must stay as read.
    std::vector<EditableRuleDraft> drafts;
};

// The outcome of saveRules, in one of three forms: `error` set, `unchanged` set, or the rest
// filled in after a write. showSavedRules checks the first two before it touches any other field.
struct AppShellViewModel::SavedRules {
    // Why nothing was written: a draft that does not validate, or the store's failure.
    std::optional<std::string> error;
    // The draft that did not validate.
    std::optional<Uuid> refusedDraft;
    // A save asked for while another operation ran, which found the drafts saved already.
    bool unchanged = false;
    // The whole list as the store returned it, kept rules included. This is what goes on to the
    // content filter, not just the drafts.
    RuleList written;
    std::vector<InstalledRuleSummary> summaries;
    // The drafts of the rules written, as a reload shows them: those saved, followed by the stored
    // rules the editor had not seen, which the save kept; and a copy for the page.
    SharedDrafts baseline;
    std::vector<EditableRuleDraft> drafts;
    // Also the index of the first kept rule in `drafts`, since those follow the saved ones: with 3
    // saved and 2 kept, the kept ones are at 3 and 4.
    std::size_t savedCount = 0;
    std::size_t keptCount = 0;
    // The drafts saved otherwise than typed (a host in capitals, a blank priority), and the first.
    std::size_t rewrittenCount = 0;
    // An index into `drafts`, meaningful only while `rewrittenCount` is above zero.
    std::size_t firstRewritten = 0;
};

// Operations on the stored rules run one at a time, in the order asked. An operation starts here
// at once if none is running; otherwise endRuleOperation gets to it when the earlier ones are
// done.
void AppShellViewModel::queueRuleOperation(RuleOperation operation) {
    waitingRuleOperations_.push_back(std::move(operation));
    startNextRuleOperation();
}

// start() tells whether the operation is still under way when it returns. A clear is done by then
// and returns false, so the loop goes straight on to the next; a load or save has gone to a worker
// and returns true, which stops the loop until endRuleOperation.
void AppShellViewModel::startNextRuleOperation() {
    while (!ruleOperationRunning_ && !waitingRuleOperations_.empty()) {
        // Taken off the queue before it starts, so whatever start() does to the queue cannot
        // disturb the operation being run.
        const RuleOperation next = std::move(waitingRuleOperations_.front());
        waitingRuleOperations_.pop_front();
        // Work left from the operation before must not be mistaken for this one's:
        // finishRuleOperations would otherwise look at the wrong job. runRuleWork fills it in
        // again if the operation needs a worker.
        ruleWorkUnderWay_.reset();
        ruleWorkUnderWayWrites_ = next.writes;
        ruleOperationRunning_ = next.start();
    }
}

void AppShellViewModel::endRuleOperation() {
    ruleOperationRunning_ = false;
    startNextRuleOperation();
}

// Carries out the writes already asked for before the model goes, and drops plain reloads, whose
// result no page would show. The operation under way comes before the waiting ones, so the writes
// reach the store in the order they were asked for.
void AppShellViewModel::finishRuleOperations() {
    ruleWorkReturn_->close();
    // Must be set before any work is started below: it makes runRuleWork do the work on this
    // thread instead of handing it to a worker whose way back is closed.
    tearingDown_ = true;
    // Once closed, work that no worker has begun never will be.
    if (ruleOperationRunning_ && ruleWorkUnderWayWrites_ && ruleWorkUnderWay_ &&
        !ruleWorkUnderWay_->taken.exchange(true))
        runRuleWork(std::move(ruleWorkUnderWay_->work));
    while (!waitingRuleOperations_.empty()) {
        const RuleOperation next = std::move(waitingRuleOperations_.front());
        waitingRuleOperations_.pop_front();
        // The return value is of no use here, since nothing is left running once start() returns.
        // A waiting save still finds its drafts, as it takes the baseline and the edits when it
        // starts.
        if (next.writes) next.start();
    }
}

// Splits an operation in two: `work` runs on a worker and must not touch the model, and the
// function it returns is given the model afterwards to show the result. During teardown `work`
// runs at once on the calling thread and its result is dropped, so a save's `ended` is not called
// then.
void AppShellViewModel::runRuleWork(std::function<std::function<void(AppShellViewModel&)>()> work) {
    if (tearingDown_) {
        try {
            (void)work();
        } catch (const std::exception& error) {
            logger_.error(std::string("A rule operation failed as the application closed: ") + error.what());
        }
        return;
    }
    // Shared between the model and the job, so that finishRuleOperations can take over work that
    // is still waiting for a worker, and so that the job outlives the model if need be.
    ruleWorkUnderWay_ = std::make_shared<RuleWork>();
    ruleWorkUnderWay_->work = std::move(work);
    services_.ruleWorkers->run([back = ruleWorkReturn_, weak = weak_from_this(), job = ruleWorkUnderWay_] {
        // Fails once the way back is closed. The job then leaves `taken` alone, which is how the
        // teardown knows that a write is still to be done by itself.
        if (!back->begin()) return;
        // Set only after begin() has succeeded, so a write is done either by this worker or by the
        // teardown, not by both.
        job->taken = true;
        std::function<void(AppShellViewModel&)> show;
        try {
            show = job->work();
        } catch (const std::exception& error) {
            // The way back is taken whatever happens, or the teardown would wait for it for ever.
            show = [text = std::string(error.what())](AppShellViewModel& model) { model.setRuleEditorError(text); };
        }
        // What the work held (a baseline of every draft, perhaps the last hold on it) goes here.
        job->work = nullptr;
        back->finish([weak, show = std::move(show)] {
            const auto model = weak.lock();
            if (!model) return;
            show(*model);
            // Comes after show, because the next operation may be a save: it must start from the
            // baseline and edit count that this operation has just left behind.
            model->endRuleOperation();
        });
    });
}

// Reports a failure in `error` instead of throwing, so that showLoadedRules can treat an
// unreadable file as a state of its own. It uses nothing but the store, which lets it run on a
// worker.
AppShellViewModel::LoadedRules AppShellViewModel::loadRules(const RuleSnapshotStore& store) {
    LoadedRules loaded;
    try {
        const RuleSnapshotEnvelope snapshot = store.load();
        loaded.summaries = summariesOf(snapshot.rules);
        loaded.drafts = draftsOf(snapshot.rules);
        loaded.baseline = std::make_shared<const std::vector<EditableRuleDraft>>(loaded.drafts);
    } catch (const std::exception& error) {
        // The failure may come after the summaries were filled in, so everything is thrown away: a
        // result with an error must carry nothing else.
        loaded = LoadedRules{};
        loaded.error = error.what();
    }
    return loaded;
}

// Puts a load's result on the pages and replays the edits numbered `editsFrom` and later on the
// drafts read. Returns whether the file could be read, which lets the caller replace the status
// line without covering an error.
bool AppShellViewModel::showLoadedRules(LoadedRules loaded, bool recordEvent, std::uint64_t editsFrom) {
    installedRulesUnreadable_ = loaded.error.has_value();
    if (loaded.error) {
        showInstalledRules({});
        // Edits made since the load was asked for are replayed on an empty list: a draft added
        // meanwhile survives, whereas an update or removal finds no draft with its id and does
        // nothing.
        rebaseDrafts(noDrafts(), std::vector<EditableRuleDraft>{}, editsFrom, {});
        ruleSyncStatus_.set("Failed to load shared rules: " + *loaded.error);
        setRuleEditorError("Failed to load editable rules: " + *loaded.error);
    } else {
        const std::size_t n = loaded.summaries.size();
        showInstalledRules(std::move(loaded.summaries));
        rebaseDrafts(std::move(loaded.baseline), std::move(loaded.drafts), editsFrom, {});
        if (n == 0) {
            ruleSyncStatus_.set(
                "No custom rules are installed. CorvaGate will use the selected unknown-traffic mode for unmatched "
                "traffic while keeping the built-in Codex/bootstrap allowlist outside the visible rule list.");
            ruleEditorStatus_.set(
                "No saved rules yet. Add one to control a host, domain, or exact connection from the Rules screen.");
        } else {
            const auto& url = ruleSnapshotStore_->snapshotURL();
            // A store without a URL still needs a name in the sentence, so the shared container's
            // file name stands in.
            const std::string filename =
                url ? lastPathComponent(url->string()) : std::string(CorvaGateSharedContainer::ruleSnapshotFilename);
            ruleSyncStatus_.set("Loaded " + std::to_string(n) + " shared rule(s) from " + filename + ".");
            ruleEditorStatus_.set("Loaded " + std::to_string(n) + " saved rule" + plural(n) +
                                  " into the Rules editor.");
        }
    }
    if (recordEvent) recordAutomationEvent("Refreshed the shared rule snapshot.");
    return !loaded.error;
}

// Loads on the calling thread and outside the queue. The rebase is expected at the current edit
// count, so no earlier edit is replayed and the drafts become exactly what was read.
void AppShellViewModel::reloadRulesAtOnce() {
    showLoadedRules(loadRules(*ruleSnapshotStore_), false, expectDraftRebase());
}

void AppShellViewModel::refreshInstalledRules() { refreshInstalledRules(true, false); }

void AppShellViewModel::refreshRuleEditor() { refreshInstalledRules(true, true); }

void AppShellViewModel::refreshInstalledRules(bool recordEvent, bool editorAsked) {
    // Taken when the reload is asked for, not when it starts. Edits made before this point give
    // way to what is on disk; those typed while the reload waits or runs are put back on top of
    // it.
    const std::uint64_t editsFrom = expectDraftRebase();
    queueRuleOperation({[this, recordEvent, editorAsked, editsFrom] {
        ruleEditorStatus_.set("Reloading the saved CorvaGate rules from disk.");
        // The store goes along as a bare pointer, so it must outlive work that a worker has begun.
        // Everything else the closure needs is captured by value.
        runRuleWork([store = ruleSnapshotStore_.get(), recordEvent, editorAsked, editsFrom] {
            // Held through a shared pointer because a std::function may be copied, and a copy
            // should not duplicate every draft. It also lets the result be moved out of a closure
            // whose call operator is const.
            return [loaded = std::make_shared<LoadedRules>(loadRules(*store)), recordEvent, editorAsked,
                    editsFrom](AppShellViewModel& model) {
                if (model.showLoadedRules(std::move(*loaded), recordEvent, editsFrom) && editorAsked)
                    model.ruleEditorStatus_.set("Reloaded the saved CorvaGate rules from disk.");
            };
        });
        return true;
    }});
}

// The running number of the edits made so far, those already dropped from the log included. With a
// base of 3 and 4 edits in the log it is 7, and edit number 5 stands at index 5 - 3 = 2.
std::uint64_t AppShellViewModel::draftEditCount() const { return draftEditsBase_ + draftEdits_.size(); }

// Announces that a new baseline will come which covers the edits made so far, and keeps the later
// ones in the log until then. The number returned must end in rebaseDrafts or forgetDraftRebase;
// otherwise the log cannot shrink past it.
std::uint64_t AppShellViewModel::expectDraftRebase() {
    const std::uint64_t editsFrom = draftEditCount();
    expectedDraftRebases_.insert(editsFrom);
    return editsFrom;
}

// The way the drafts are edited: the edit is applied to the page and logged. A logged edit may run
// again on a freshly read list or, in saveRules, on a worker, so it must capture by value, leave
// the model alone and cope with a list that lacks its draft.
void AppShellViewModel::editDrafts(DraftEdit edit, RuleEditorDraftChange change) {
    // Set before the list changes, so that code reacting to the change already finds it described.
    lastRuleEditorDraftChange_ = change;
    ruleEditorDrafts_.modify(edit);
    draftEdits_.push_back(std::move(edit));
}

// The baseline with these edits applied in order gives the drafts as shown. forgetDraftRebase
// keeps the log back to the baseline, so the offset cannot be negative.
std::vector<AppShellViewModel::DraftEdit> AppShellViewModel::draftEditsSinceBaseline() const {
    return {draftEdits_.begin() + static_cast<std::ptrdiff_t>(baselineEdits_ - draftEditsBase_), draftEdits_.end()};
}

// Makes `baseline` what the drafts are compared with, as of edit number `editsFrom`. Without
// `drafts` the page keeps the list it shows, which is right only if that list already equals the
// new baseline with the later edits. A default `change` names no particular place in the list.
void AppShellViewModel::rebaseDrafts(SharedDrafts baseline, std::optional<std::vector<EditableRuleDraft>> drafts,
                                     std::uint64_t editsFrom, RuleEditorDraftChange change) {
    letGoOn(*services_.ruleWorkers, std::exchange(ruleEditorBaseline_, std::move(baseline)));
    baselineEdits_ = editsFrom;
    if (drafts) {
        // Started at 5 with the count now at 7, a rebase replays edits 5 and 6, the two made
        // since.
        for (auto edit = draftEdits_.begin() + static_cast<std::ptrdiff_t>(editsFrom - draftEditsBase_);
             edit != draftEdits_.end(); ++edit)
            (*edit)(*drafts);
        setRuleEditorDrafts(std::move(*drafts), change);
    }
    // Last, because it may drop the very edits the loop above has to replay.
    forgetDraftRebase(editsFrom);
}

// Ends the wait for one rebase and trims the log. Called on its own when an operation changed
// nothing, as after a refused save, so that the baseline and the drafts stay as they are.
void AppShellViewModel::forgetDraftRebase(std::uint64_t editsFrom) {
    if (const auto expected = expectedDraftRebases_.find(editsFrom); expected != expectedDraftRebases_.end())
        expectedDraftRebases_.erase(expected);
    // The edits still needed: those since the baseline, and since the oldest rebase still to come.
    std::uint64_t needed = baselineEdits_;
    // A rebase still to come may reach further back than the baseline. With the baseline at 8 and
    // a reload expected from 5, edits 5 to 7 stay, because that reload will replay them.
    if (!expectedDraftRebases_.empty()) needed = std::min(needed, *expectedDraftRebases_.begin());
    while (draftEditsBase_ < needed) {
        draftEdits_.pop_front();
        ++draftEditsBase_;
    }
}

// An empty list rather than a null pointer: canSaveRuleEditorChanges and saveRules dereference the
// baseline without a check.
AppShellViewModel::SharedDrafts AppShellViewModel::noDrafts() {
    return std::make_shared<const std::vector<EditableRuleDraft>>();
}

void AppShellViewModel::addRuleDraft() {
    EditableRuleDraft draft;
    // Drawn once, outside the logged edit, so that a replay appends the draft under the same id
    // and later updates or removals of it still find it.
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
    // Text that does not parse as a port leaves the draft's port as it was constructed.
    if (const auto port = parsedStaticRulePort()) draft.portText = std::to_string(*port);
    draft.protocolKind = EditableRuleTransportKind::tcp;

    // The size before the append is the index the new draft will have.
    const std::size_t index = ruleEditorDrafts_.value().size();
    editDrafts([draft = std::move(draft)](std::vector<EditableRuleDraft>& drafts) { drafts.push_back(draft); },
               {RuleEditorDraftChange::Kind::appended, index, 1});
    ruleEditorStatus_.set("Added a new editable rule draft. Save when you are ready to apply it.");
}

// Finds the new draft by comparing ids before and after, because addRuleDraft returns nothing. The
// result is empty only if no id is new.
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
    std::size_t removed = 0;
    std::size_t firstRemoved = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        // The increment happens only on a match, so `removed` counts the drafts with this id and
        // `firstRemoved` keeps the index of the first one.
        if (current[i].id == id && removed++ == 0) firstRemoved = i;
    }
    if (removed > 0) {
        editDrafts(
            [id](std::vector<EditableRuleDraft>& drafts) {
                // Removes by id instead of by index, since a replay may meet a list in a different
                // order or without this draft.
                std::erase_if(drafts, [&](const auto& d) { return d.id == id; });
            },
            removed == 1 ? RuleEditorDraftChange{RuleEditorDraftChange::Kind::removed, firstRemoved, 1}
                         : RuleEditorDraftChange{});
    }
    // Save writes no empty list, so the status tells where the change goes, if anywhere.
    if (canSaveRuleEditorChanges()) {
        ruleEditorStatus_.set("Removed the selected rule draft. Save to apply the change.");
    } else if (ruleEditorDrafts_.value().empty() && !installedRules_.value().empty()) {
        ruleEditorStatus_.set(
            "Removed the last rule draft. The saved rules stay in force: Save needs at least one rule, and Clear "
            "removes them all.");
    } else {
        ruleEditorStatus_.set("Removed the selected rule draft. Nothing is left to save.");
    }
}

// Applies `change` to one draft, and does nothing for an unknown id. `change` is kept in the log
// and may run several times, also on a worker, so it must be repeatable and must not refer to
// anything that may be gone by then.
void AppShellViewModel::updateDraft(const Uuid& id, const std::function<void(EditableRuleDraft&)>& change) {
    const auto& drafts = ruleEditorDrafts_.value();
    const auto found = std::find_if(drafts.begin(), drafts.end(), [&](const auto& d) { return d.id == id; });
    if (found == drafts.end()) return;
    const auto index = static_cast<std::size_t>(found - drafts.begin());
    // Found again by its id when the edit is replayed on drafts read afresh.
    editDrafts(
        [id, change, index](std::vector<EditableRuleDraft>& list) {
            // The index found above is tried first, which spares a search through a long list on
            // the first run. It is trusted only if the id there still matches.
            auto at = index < list.size() && list[index].id == id
                          ? list.begin() + static_cast<std::ptrdiff_t>(index)
                          : std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
            if (at == list.end()) return;
            change(*at);
            // Puts the id back if `change` altered it: the edits logged after this one look the
            // draft up by that id.
            at->id = id;
        },
        {RuleEditorDraftChange::Kind::updated, index, 1});
    reviewRefusedDraft(id);
}

void AppShellViewModel::saveRuleEditorChanges() { saveRuleEditorChanges({}); }

void AppShellViewModel::saveRuleEditorChanges(std::function<void(bool written)> ended) {
    // Read before this save joins the queue, so it tells of other operations only. A save that had
    // to wait may skip the write if nothing differs any more; one asked for while idle writes even
    // unchanged drafts, and so syncs them again.
    const bool queued = ruleOperationRunning_ || !waitingRuleOperations_.empty();
    queueRuleOperation(
        {[this, queued, ended = std::move(ended)] {
             ruleEditorStatus_.set("Saving the rules to the shared CorvaGate snapshot.");
             // The drafts as they are now are the baseline with these edits: the worker
             // makes them, so that no copy of every draft is made here.
             const std::uint64_t editsFrom = expectDraftRebase();
             runRuleWork([store = ruleSnapshotStore_.get(), clock = services_.clock, baseline = ruleEditorBaseline_,
                          edits = draftEditsSinceBaseline(), queued, editsFrom, ended] {
                 return [saved = std::make_shared<SavedRules>(saveRules(*store, *clock, baseline, edits, queued)),
                         editsFrom, ended](AppShellViewModel& model) {
                     model.showSavedRules(std::move(*saved), editsFrom, ended);
                 };
             });
             return true;
         },
         true});
}

// Rebuilds the drafts, validates them all, merges them with what the store holds now and writes
// the result. Works on its arguments alone, so it can run on a worker while the page is edited.
// Failures come back in `error`.
AppShellViewModel::SavedRules AppShellViewModel::saveRules(const RuleSnapshotStore& store, const platform::Clock& clock,
                                                           const SharedDrafts& baseline,
                                                           const std::vector<DraftEdit>& edits, bool skipUnchanged) {
    SavedRules saved;
    std::vector<EditableRuleDraft> drafts = *baseline;
    for (const DraftEdit& edit : edits) edit(drafts);
    // Another Save, or a Refresh, that ran before this one wrote or read just these drafts.
    if (skipUnchanged && drafts == *baseline) {
        saved.unchanged = true;
        return saved;
    }
    RuleList rules;
    rules.reserve(drafts.size());
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        try {
            // The second argument follows the position: 1000 for the first draft, 1002 for the
            // third.
            rules.push_back(makeRule(drafts[i], 1000 + static_cast<std::int64_t>(i)));
        } catch (const std::exception& error) {
            saved.error = error.what();
            // The first draft that does not validate ends the save before the store is touched, so
            // a list is not written in part. The id lets reviewRefusedDraft follow that draft's
            // later edits.
            saved.refusedDraft = drafts[i].id;
            return saved;
        }
    }

    // Rules the editor has seen are the baseline's and the drafts'; any other stored rule was written
    // by another program since the last load and is kept, after the drafts.
    std::unordered_set<Uuid> seen;
    seen.reserve(baseline->size() + drafts.size());
    // The baseline's ids count as seen even if their drafts are gone, which is what makes a
    // deletion stick. With baseline A, B, C, drafts A, C, D and stored A, B, C, X, only X is
    // unseen, and A, C, D, X is written.
    for (const auto& draft : *baseline) seen.insert(draft.id);
    for (const auto& draft : drafts) seen.insert(draft.id);
    RuleList kept;
    try {
        // The comparison is made inside the update, against the rules the store passes in, and not
        // against those last loaded, which may lack what another program has written since.
        saved.written = store
                            .update([&](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
                                // Starts over on each call, so that running the callback again
                                // could not keep a rule twice.
                                kept.clear();
                                for (std::size_t i = 0; i < stored.rules.size(); ++i)
                                    if (!seen.contains(stored.rules[i].id)) kept.appendShared(stored.rules, i);
                                RuleSnapshotEnvelope next{clock.now(), rules};
                                next.rules.insert(next.rules.end(), kept.begin(), kept.end());
                                return next;
                            })
                            .rules;
    } catch (const std::exception& error) {
        saved.error = error.what();
        return saved;
    }
    saved.summaries = summariesOf(saved.written);
    saved.savedCount = drafts.size();
    saved.keptCount = kept.size();
    // The page goes on from what was saved, not from what was typed: a host typed in capitals is
    // stored in lower case, and shown as typed it would look saved as such. The process summary is
    // no field of the rule: a new draft's, which says more, stays.
    std::vector<EditableRuleDraft> shown = draftsOf(saved.written);
    // The drafts were written first and in order, so the first entries of `shown` match them index
    // by index; the kept rules after them have no draft to compare with.
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        shown[i].subjectSummary = drafts[i].subjectSummary;
        if (shown[i] != drafts[i] && saved.rewrittenCount++ == 0) saved.firstRewritten = i;
    }
    // A copy, because the page's list will be edited while the baseline stays fixed.
    saved.drafts = shown;
    saved.baseline = std::make_shared<const std::vector<EditableRuleDraft>>(std::move(shown));
    return saved;
}

// Brings the page in line with a finished save and starts the sync. `ended` gets true as soon as
// the rules are stored, without waiting for the sync, and also when nothing needed writing; it
// gets false when the save failed.
void AppShellViewModel::showSavedRules(SavedRules saved, std::uint64_t editsFrom,
                                       const std::function<void(bool)>& ended) {
    if (saved.error || saved.unchanged) {
        forgetDraftRebase(editsFrom);
        const bool written = !saved.error;
        if (saved.error) setRuleEditorError(std::move(*saved.error), saved.refusedDraft);
        if (ended) ended(written);
        return;
    }
    installedRulesUnreadable_ = false;
    showInstalledRules(std::move(saved.summaries));
    // The drafts show what was saved, with what was typed while the save ran; the rules it kept join
    // them at the end.
    const bool editedMeanwhile = draftEditCount() > editsFrom;
    // The page already shows exactly what was saved, so only the baseline is replaced and the list
    // stays untouched.
    if (!editedMeanwhile && saved.keptCount == 0 && saved.rewrittenCount == 0) {
        letGoOn(*services_.ruleWorkers, std::move(saved.drafts));
        rebaseDrafts(std::move(saved.baseline), std::nullopt, editsFrom, {});
    } else {
        RuleEditorDraftChange change;
        // A precise change is given only where one run of drafts differs: kept rules appended, or
        // a single draft rewritten. With 3 saved and 2 kept it is an append of 2 at index 3. Any
        // mixture, or edits made meanwhile, leaves the default.
        if (!editedMeanwhile && saved.rewrittenCount == 0) {
            change = {RuleEditorDraftChange::Kind::appended, saved.savedCount, saved.keptCount};
        } else if (!editedMeanwhile && saved.keptCount == 0 && saved.rewrittenCount == 1) {
            change = {RuleEditorDraftChange::Kind::updated, saved.firstRewritten, 1};
        }
        rebaseDrafts(std::move(saved.baseline), std::move(saved.drafts), editsFrom, change);
    }

    // Counts the kept rules too, and is read before the list is moved into the sync below.
    const std::size_t n = saved.written.size();
    RuleEditorSyncLine line;
    // Numbers the saves, because the text alone cannot tell two of them apart: two saves of 3
    // rules in a row show the same sentence, and the first one's sync must not write over the
    // second's line.
    line.save = ++ruleEditorSaves_;
    if (n == 0) {
        line.saved = "Removed all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.";
        line.shownWhileSyncing = line.saved;
    } else {
        line.saved = "Saved " + std::to_string(n) + " rule" + plural(n) + " to the shared CorvaGate snapshot.";
        // Live protection only while the flow filter runs; otherwise the configuration waits for it.
        line.shownWhileSyncing = line.saved + (flowFilterRunning() ? " Syncing live protection."
                                                                   : " Syncing the content filter's configuration.");
    }
    ruleEditorStatus_.set(line.shownWhileSyncing);
    // The sentence is made when the sync ends, not now, so it goes by the protection state at that
    // time.
    syncFlowFilterRules(
        std::move(saved.written),
        [n](const AppShellViewModel& model) { return savedRulesSynced(n, model.protectionLive()); },
        "sync the edited CorvaGate rules", "Saved the edited CorvaGate rules from the Rules screen.", std::move(line));
    if (ended) ended(true);
}

void AppShellViewModel::clearInstalledRules() { clearInstalledRules(true); }

void AppShellViewModel::clearInstalledRules(bool recordEvent) {
    // Drafts added after the clear was asked for are not part of it: they are replayed on the
    // emptied list.
    const std::uint64_t editsFrom = expectDraftRebase();
    queueRuleOperation({[this, recordEvent, editsFrom] {
                            clearRuleSnapshot(recordEvent, editsFrom);
                            // The clear is finished when this returns, so the queue goes on
                            // without waiting for a way back.
                            return false;
                        },
                        true});
}

// Empties the store first and changes the pages only once that has worked, so a failed clear still
// shows the rules that remain.
void AppShellViewModel::clearRuleSnapshot(bool recordEvent, std::uint64_t editsFrom) {
    try {
        ruleSnapshotStore_->clear();
    } catch (const std::exception& error) {
        // The drafts stay as they are, every edit made since included.
        forgetDraftRebase(editsFrom);
        ruleSyncStatus_.set(std::string("Failed to clear shared rules: ") + error.what());
        if (recordEvent) recordAutomationEvent("Failed to clear exported rules.");
        return;
    }
    installedRulesUnreadable_ = false;
    showInstalledRules({});
    rebaseDrafts(noDrafts(), std::vector<EditableRuleDraft>{}, editsFrom, {});
    ruleSyncStatus_.set(
        std::string("Cleared the shared rule snapshot. Syncing ") +
        (flowFilterRunning() ? "the live content-filter configuration" : "the content filter's configuration") +
        " back to the default prompt-first policy.");
    ruleEditorStatus_.set("Cleared all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.");
    syncFlowFilterRules({}, &AppShellViewModel::clearedRulesSynced, "clear the active content-filter rules",
                        recordEvent ? std::optional<std::string>("Cleared all exported rules from the shared snapshot.")
                                    : std::nullopt);
}

// Puts `rule` in the place of the first stored rule with the same name, or with the same action,
// subject and destination, and appends it if there is none. A replacement keeps the position but
// takes over everything else from the new rule, its id included.
RuleList AppShellViewModel::mergedVisibleRules(RuleList stored, const Rule& rule) {
    // The search reads through a const reference, so only the one element to be replaced is
    // reached through the mutable operator[].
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

// Changes the stored rules on the calling thread, outside the queue. A failure of the store goes
// to the caller as an exception, before anything in the model has changed.
void AppShellViewModel::persistVisibleRules(const RuleListChange& makeRules, RuleSyncedText successMessage,
                                            std::string failureContext, std::optional<std::string> recordEventTitle) {
    RuleList written = ruleSnapshotStore_
                           ->update([&](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
                               return RuleSnapshotEnvelope{services_.clock->now(), makeRules(stored.rules)};
                           })
                           .rules;
    installedRulesUnreadable_ = false;
    showInstalledRules(summariesOf(written));
    std::vector<EditableRuleDraft> drafts = draftsOf(written);
    auto baseline = std::make_shared<const std::vector<EditableRuleDraft>>(drafts);
    // Expecting the rebase at this very moment leaves no edit to replay, so the editor then shows
    // the stored rules without any unsaved change.
    rebaseDrafts(std::move(baseline), std::move(drafts), expectDraftRebase(), {});
    syncFlowFilterRules(written, std::move(successMessage), std::move(failureContext), std::move(recordEventTitle));
}

void AppShellViewModel::syncFlowFilterRules(RuleList rules, std::string successMessage, std::string failureContext,
                                            std::optional<std::string> recordEventTitle) {
    syncFlowFilterRules(
        std::move(rules), [text = std::move(successMessage)](const AppShellViewModel&) { return text; },
        std::move(failureContext), std::move(recordEventTitle));
}

// Hands the rules to the activation coordinator and tells the outcome on the status lines. Both
// steps hold the model weakly, so a sync that is still pending neither keeps it alive nor touches
// it once it is gone.
void AppShellViewModel::syncFlowFilterRules(RuleList rules, RuleSyncedText successMessage, std::string failureContext,
                                            std::optional<std::string> recordEventTitle,
                                            std::optional<RuleEditorSyncLine> editorLine) {
    mainExecutor_.async([weak = weak_from_this(), rules = std::move(rules), successMessage = std::move(successMessage),
                         failureContext = std::move(failureContext), recordEventTitle = std::move(recordEventTitle),
                         editorLine = std::move(editorLine)]() mutable {
        const auto owner = weak.lock();
        if (!owner) return;
        owner->activationCoordinator_->syncFlowFilterRules(
            rules, [weak, count = rules.size(), successMessage = std::move(successMessage),
                    failureContext = std::move(failureContext), recordEventTitle = std::move(recordEventTitle),
                    editorLine = std::move(editorLine)](std::optional<platform::FilterPreferencesError> error) {
                const auto model = weak.lock();
                if (!model) return;
                // The Rules page, where the save was made, tells how its sync ended too, unless it
                // has moved on to something newer.
                const auto showOnEditorLine = [&](const std::string& outcome, bool failed) {
                    // All three must hold: the sync came from the Rules page, no later save was
                    // shown, and the line still reads as that save left it. An edit or a reload
                    // that set its own status is not overwritten.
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
                    model->ruleSyncStatus_.set(successMessage(*model));
                    showOnEditorLine(model->syncedRulesOutcome(), false);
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
                // Set before the editor line, which repeats this text from the status.
                model->ruleSyncStatus_.set("Failed to " + failureContext + ": " + error->localizedDescription);
                showOnEditorLine(model->ruleSyncStatus_.value(), true);
                // Recorded even without a `recordEventTitle`, which governs only the entries for a
                // sync that ended well.
                model->recordAutomationEvent("Failed to " + failureContext + ".");
            });
    });
}

// Swaps the new list in, which takes no longer for a long list than for a short one, and leaves
// the old one in `summaries` to be let go on a worker.
void AppShellViewModel::showInstalledRules(std::vector<InstalledRuleSummary> summaries) {
    installedRules_.modify([&](std::vector<InstalledRuleSummary>& shown) { std::swap(shown, summaries); });
    letGoOn(*services_.ruleWorkers, std::move(summaries));
}

void AppShellViewModel::setRuleEditorDrafts(std::vector<EditableRuleDraft> drafts, RuleEditorDraftChange change) {
    // As in editDrafts, the description has to be in place before the list changes.
    lastRuleEditorDraftChange_ = change;
    ruleEditorDrafts_.modify([&](std::vector<EditableRuleDraft>& shown) { std::swap(shown, drafts); });
    letGoOn(*services_.ruleWorkers, std::move(drafts));
}

// The rules are active only while the flow filter runs; otherwise they are only saved.
std::string AppShellViewModel::installedRuleCountSummary() const {
    const std::size_t n = installedRules_.value().size();
    if (n == 0) return "No Custom Rules";
    return std::to_string(n) + (protectionLive().value_or(false) ? " Active" : " Saved");
}

std::string AppShellViewModel::clearedRulesSynced() const {
    return protectionLive().value_or(false)
               ? "Cleared the shared rule snapshot and synced the active content filter back to the default "
                 "prompt-first policy."
               : "Cleared the shared rule snapshot and synced the content filter's configuration back to the default "
                 "prompt-first policy.";
}

// A file that could not be read shows as an empty list, yet there is something to clear: clearing
// is how the person gets past it.
bool AppShellViewModel::canClearInstalledRules() const {
    return !installedRules_.value().empty() || installedRulesUnreadable_;
}

// What the mode in force does, never a selection that is not applied, and only once protection is on
// while it is known to be off.
std::string_view AppShellViewModel::emptyInstalledRulesText() const {
    // Checked first, because an unreadable file also leaves the list empty and the sentences below
    // would claim that no rules are installed.
    if (installedRulesUnreadable_)
        return "The shared rules could not be read. Clear on the Rules page replaces them with none.";
    const auto inForce = visibleOverviewUnknownTrafficMode();
    // An unknown protection state counts as on here, so the future tense is used only when
    // protection is known to be off.
    if (inForce && !protectionLive().value_or(true)) {
        switch (*inForce) {
            case UnknownTrafficMode::alerting:
                return "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will wait for "
                       "the allow-or-block popup in alerting mode.";
            case UnknownTrafficMode::permissive:
                return "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will be "
                       "allowed once and then learned automatically in permissive mode.";
            case UnknownTrafficMode::blocking:
                return "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will be "
                       "blocked immediately in blocking mode.";
        }
    }
    if (!inForce) {
        return "No shared rules are installed. What happens to unknown traffic depends on the protection mode in "
               "force, which is not known right now.";
    }
    switch (*inForce) {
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
    // Reached only by a value outside the enumerators handled above.
    return {};
}

// Save writes no empty list, so deleting the last draft leaves the saved rules in force.
std::string_view AppShellViewModel::emptyRuleEditorTitle() const {
    return installedRules_.value().empty() ? "No Rules" : "No Rule Drafts";
}

std::string_view AppShellViewModel::emptyRuleEditorText() const {
    // Comes first because a failed load empties installedRules_, and the text below would then
    // invite the person to create a first rule.
    if (installedRulesUnreadable_) return "The saved rules could not be read. Clear replaces them with none.";
    return installedRules_.value().empty() ? "Create your first firewall rule."
                                           : "The saved rules stay in force until Clear removes them.";
}

std::string AppShellViewModel::syncedRulesOutcome() const {
    const std::optional<bool> live = protectionLive();
    if (!live) return "Synced the content filter's configuration.";
    return *live ? "Synced live protection."
                 : "Synced the content filter's configuration; the rules take effect once CorvaGate protection is on.";
}

// Goes by the wording: each failure text put into ruleSyncStatus_ must begin with "Failed", and no
// other text may. The notice about too many rules begins otherwise, so it does not count as an
// error.
bool AppShellViewModel::hasRuleSyncError() const { return ruleSyncStatus_.value().starts_with("Failed"); }

void AppShellViewModel::setRuleEditorError(std::string text, std::optional<Uuid> refusedDraft) {
    // Kept to recognise the error later: hasRuleEditorError compares it with the status line.
    // Setting any other status therefore ends the error without a flag to reset.
    ruleEditorErrorText_ = text;
    ruleEditorRefusedDraft_ = refusedDraft;
    ruleEditorStatus_.set(std::move(text));
}

// A refusal is about the draft as it was: once an edit makes it valid, or wrong in another way, the
// status line says so rather than keep a reason that no longer holds.
void AppShellViewModel::reviewRefusedDraft(const Uuid& id) {
    // Runs after each updateDraft but acts only on the refused draft, and only while its error is
    // still the line shown, so newer messages are left alone.
    if (!ruleEditorRefusedDraft_ || *ruleEditorRefusedDraft_ != id || !hasRuleEditorError()) return;
    const auto& drafts = ruleEditorDrafts_.value();
    const auto draft = std::find_if(drafts.begin(), drafts.end(), [&](const auto& d) { return d.id == id; });
    if (draft == drafts.end()) return;
    try {
        (void)makeRule(*draft, 0);
    } catch (const std::exception& error) {
        // The status is set again only if the reason has changed. The draft stays the refused one,
        // so the next edit is checked as well.
        if (ruleEditorStatus_.value() != error.what()) setRuleEditorError(error.what(), id);
        return;
    }
    ruleEditorRefusedDraft_.reset();
    // Whether Save has anything to write may change with the next key: the Save button says that.
    ruleEditorStatus_.set("The rule draft Save refused is valid now.");
}

bool AppShellViewModel::hasRuleEditorError() const {
    return !ruleEditorErrorText_.empty() && ruleEditorStatus_.value() == ruleEditorErrorText_;
}

bool AppShellViewModel::hasUnsavedRuleEdits() const { return canSaveRuleEditorChanges(); }

// Compares contents and does not ask whether edits were made: a change typed and then undone
// leaves nothing to save. An empty list cannot be saved, so hasUnsavedRuleEdits is false for it
// too.
bool AppShellViewModel::canSaveRuleEditorChanges() const {
    const auto& drafts = ruleEditorDrafts_.value();
    return !drafts.empty() && drafts != *ruleEditorBaseline_;
}

}  // namespace corvagate
