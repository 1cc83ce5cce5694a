/*
 * Drives a view model's rule editor through loading, editing, saving, clearing and syncing, and
 * checks the status texts, the drafts and the snapshot file. The fixture seeds the file and builds
 * the model on a harness that holds back file work, main-executor tasks and coordinator answers
 * until a test releases them. A save passes through three stages: a rule worker writes the file,
 * the main executor shows the outcome, and a sync stays pending at the coordinator until
 * completeRuleSync() ends it. settle() runs the queues to rest, while tests about order step them
 * one at a time.
 */
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using D = RuleDestination;

// Both texts view whole string literals, so data() yields a null-terminated string. The case table
// of the first test relies on that when it stores them as const char*.
constexpr std::string_view noRulesSyncStatus =
    "No custom rules are installed. CorvaGate will use the selected unknown-traffic mode for unmatched traffic "
    "while keeping the built-in Codex/bootstrap allowlist outside the visible rule list.";
constexpr std::string_view noRulesEditorStatus =
    "No saved rules yet. Add one to control a host, domain, or exact connection from the Rules screen.";

// Priority 10 differs from the 1000 a new draft starts with, so a test that saves both can tell a
// priority kept from the file from a default one. No transport protocol is set, whereas a draft
// added in the editor saves one as a third destination.
Rule storedRule(const char* name, const char* host) {
    return RuleBuilder(name)
        .action(RuleAction::drop)
        .priority(10)
        .destination({D::hostnameExact(host), D::portExact(443)});
}

// Order and duplicates are kept, so comparing the result checks the sequence of the rules as well
// as which ones are there.
std::vector<std::string> namesOf(const RuleList& rules) {
    std::vector<std::string> names;
    for (const Rule& rule : rules) names.push_back(rule.name.str());
    return names;
}

// A view model on a temporary container with the automation bridge on (so events are recorded),
// its start-up mode load and refresh already ended, the latter finding protection on.
class RuleEditing : public ::testing::Test {
protected:
    // The variable has to be set before harness.make() builds the model in start(). Until start()
    // runs, model is null, so a test calls it before using drafts() or newestEvent().
    RuleEditing() { harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1"); }

    // Called without rules, this writes nothing and leaves the file as it is, which lets a test
    // open a second model on what the first one wrote.
    void start(const std::vector<Rule>& stored = {}) {
        // The file must be in place before the model is made, because the start-up load reads it
        // then. Saved later, the rules would appear only after a refresh.
        if (!stored.empty()) store.save(RuleSnapshotEnvelope{Timestamp{}, stored});
        model = harness.make();
        harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
        harness.settle();
        // The refresh answers with this snapshot, so it is set before completeRefresh(). With the
        // filter running, the texts say "1 Active" and "Syncing live protection." rather than
        // their wording for protection that is off.
        harness.coordinator->snapshot = snapshotWithFlowFilter(CorvaGateActivationState::running);
        harness.coordinator->completeRefresh();
        harness.settle();
    }

    // The store must have a location here, as the result is dereferenced without a check.
    std::filesystem::path snapshotPath() { return *store.snapshotURL(); }

    // Goes around the store, so a test can leave content on disk that the store would refuse to
    // decode.
    void writeSnapshotBytes(const std::string& bytes) {
        // An output stream does not create directories, and after start() without rules the store
        // may not have written anything yet.
        std::filesystem::create_directories(snapshotPath().parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the model gets to read the file.
        std::ofstream(snapshotPath(), std::ios::binary) << bytes;
    }

    // Compares the file byte for byte where a test must show that nothing was written, even the
    // same rules in another form. A file that cannot be opened gives an empty string.
    std::string snapshotBytes() {
        std::ifstream in(snapshotPath(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Reads the disk through the fixture's own store, not the model, so it tells what was written
    // apart from what is shown. The exception of load() passes through when the file cannot be
    // decoded.
    std::vector<std::string> storedNames() { return namesOf(store.load().rules); }

    // What reading the file fails with, as the user reads it.
    std::string readFailure() {
        // Taking the text from the store's own exception keeps the tests independent of how a
        // decoding error is worded. They check only that the model passes it on after its own
        // prefix, if it has one.
        try {
            store.load();
        } catch (const std::exception& error) {
            return error.what();
        }
        // Reached when load() did not throw. The text differs from what a failed load shows, so a
        // test that expected a failure does not pass by comparing two empty strings.
        return "the file reads";
    }

    // The list is newest first, hence front(). With no events it returns an empty string, which
    // equals none of the expected titles.
    std::string newestEvent() const {
        const auto& events = model->automationEvents().value();
        return events.empty() ? std::string() : events.front().title;
    }

    std::size_t eventCount() const { return model->automationEvents().value().size(); }

    // Refers to the model's current list, so its contents change with the model. Tests that
    // compare before and after an operation copy the list or the id first.
    const std::vector<EditableRuleDraft>& drafts() const { return model->ruleEditorDrafts().value(); }

    // Member order matters: store is made from harness, so harness comes first. Destruction runs
    // backwards, so the model goes while the harness and the store still exist.
    ViewModelHarness harness;
    RuleSnapshotStore store = harness.ruleSnapshotStore();
    std::shared_ptr<AppShellViewModel> model;
};

using RuleEditingLoad = RuleEditing;
using RuleEditingDrafts = RuleEditing;
using RuleEditingSave = RuleEditing;
using RuleEditingClear = RuleEditing;
using RuleEditingSync = RuleEditing;
using RuleOperations = RuleEditing;

// Runs one model through one rule, two rules and none, so the empty texts are checked both at
// start-up and after a filled list. Summaries and drafts are compared with the static conversions
// from the same rules, which ties the shown lists to the file row by row.
TEST_F(RuleEditingLoad, ShowsTheSnapshotAsSummariesAndDraftsWithTheTextsOfEachOutcome) {
    start();
    EXPECT_EQ(model->ruleSyncStatus().value(), noRulesSyncStatus);
    EXPECT_EQ(model->ruleEditorStatus().value(), noRulesEditorStatus);
    EXPECT_EQ(model->installedRuleCountSummary(), "No Custom Rules");
    EXPECT_FALSE(model->canClearInstalledRules());
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    const std::size_t eventsAfterStart = eventCount();  // start-up loads without an event

    struct Case {
        std::vector<Rule> rules;
        const char* syncStatus;
        const char* editorStatus;
        const char* countSummary;
    };
    // Only the editor's text tells singular from plural, "1 saved rule" against "2 saved rules";
    // the sync text writes rule(s) for either. The counts say "Active" because start() reported
    // the filter as running.
    const Case cases[] = {
        {{storedRule("one", "a.test")},
         "Loaded 1 shared rule(s) from RuleSnapshot.json.",
         "Loaded 1 saved rule into the Rules editor.",
         "1 Active"},
        {{storedRule("one", "a.test"), storedRule("two", "b.test")},
         "Loaded 2 shared rule(s) from RuleSnapshot.json.",
         "Loaded 2 saved rules into the Rules editor.",
         "2 Active"},
        {{}, noRulesSyncStatus.data(), noRulesEditorStatus.data(), "No Custom Rules"},
    };
    for (const Case& c : cases) {
        store.save(RuleSnapshotEnvelope{Timestamp{}, c.rules});
        model->refreshInstalledRules();
        harness.settle();
        EXPECT_EQ(model->ruleSyncStatus().value(), c.syncStatus);
        EXPECT_EQ(model->ruleEditorStatus().value(), c.editorStatus);
        EXPECT_EQ(model->installedRuleCountSummary(), c.countSummary);
        ASSERT_EQ(model->installedRules().value().size(), c.rules.size());
        ASSERT_EQ(drafts().size(), c.rules.size());
        for (std::size_t i = 0; i < c.rules.size(); ++i) {
            // Both lists must match the file at the same index, since the views address rows by
            // position.
            EXPECT_EQ(model->installedRules().value()[i], AppShellViewModel::makeInstalledRuleSummary(c.rules[i]));
            EXPECT_EQ(drafts()[i], AppShellViewModel::makeRuleDraft(c.rules[i]));
        }
        EXPECT_FALSE(model->canSaveRuleEditorChanges());
        EXPECT_EQ(model->canClearInstalledRules(), !c.rules.empty());
        EXPECT_FALSE(model->hasRuleSyncError());
        EXPECT_EQ(newestEvent(), "Refreshed the shared rule snapshot.");
        // A default-constructed change stands for the whole list being replaced, in contrast to a
        // change that names one row as appended, updated or removed.
        EXPECT_EQ(model->lastRuleEditorDraftChange(), RuleEditorDraftChange{});
    }
    // One event for each of the three refreshes, counted from after start-up.
    EXPECT_EQ(eventCount(), eventsAfterStart + 3);
}

// Follows one model from a file that fails to decode, through Clear, to a readable file again, so
// that error flags set by the failure are also seen to be reset.
TEST_F(RuleEditingLoad, AnUndecodableFileEmptiesTheListsAndReportsTheFailure) {
    start({storedRule("one", "a.test")});
    // An unsaved draft is present when the load fails, to show that the list is emptied of it
    // along with the loaded one.
    model->addRuleDraft();
    // This is well-formed JSON with a number where the list of rules belongs, so the failure comes
    // from decoding the content rather than from parsing the text.
    writeSnapshotBytes("{\"rules\": 7}");

    model->refreshRuleEditor();
    harness.settle();
    EXPECT_TRUE(model->installedRules().value().empty());
    EXPECT_TRUE(drafts().empty());
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    // The two status lines give the same cause under different prefixes, one for the shared rules
    // and one for the editor.
    EXPECT_EQ(model->ruleSyncStatus().value(), "Failed to load shared rules: " + readFailure());
    EXPECT_EQ(model->ruleEditorStatus().value(), "Failed to load editable rules: " + readFailure());
    EXPECT_TRUE(model->hasRuleSyncError());
    EXPECT_TRUE(model->hasRuleEditorError());
    EXPECT_EQ(newestEvent(), "Refreshed the shared rule snapshot.");
    // Clear is the way to replace a file that cannot be read, and the Overview says no rules are only
    // because none could be read.
    EXPECT_TRUE(model->canClearInstalledRules());
    EXPECT_EQ(model->emptyInstalledRulesText(),
              "The shared rules could not be read. Clear on the Rules page replaces them with none.");
    // With no other operation under way, Clear removes the file before it returns, so the checks
    // below need no settle(). Only its sync is left waiting.
    model->clearInstalledRules();
    EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
    EXPECT_FALSE(model->canClearInstalledRules());
    EXPECT_EQ(model->emptyInstalledRulesText(),
              "No shared rules are installed. Unknown traffic will wait for the allow-or-block popup while alerting "
              "mode is active.");
    harness.settle();
    // Ends the sync that Clear asked for, so that its outcome does not arrive later and overwrite
    // the status lines checked after the reload.
    ASSERT_TRUE(harness.coordinator->completeRuleSync());

    // Mended on disk: the editor's refresh says it reloaded, discarding unsaved drafts.
    store.save(RuleSnapshotEnvelope{Timestamp{}, {storedRule("one", "a.test")}});
    model->addRuleDraft();
    model->refreshRuleEditor();
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(), "Reloaded the saved CorvaGate rules from disk.");
    EXPECT_EQ(model->ruleSyncStatus().value(), "Loaded 1 shared rule(s) from RuleSnapshot.json.");
    EXPECT_EQ(drafts().size(), 1u);
    EXPECT_FALSE(model->hasRuleSyncError());
    EXPECT_FALSE(model->hasRuleEditorError());
}

// Fixes what a new draft contains when nothing in the environment says otherwise, then how odd
// values of the host and port variables are taken over.
TEST_F(RuleEditingDrafts, AddStartsFromTheStaticHostAndPort) {
    start();
    model->addRuleDraft();
    ASSERT_EQ(drafts().size(), 1u);
    const EditableRuleDraft& draft = drafts()[0];
    EXPECT_TRUE(draft.enabled);
    EXPECT_EQ(draft.name.str(), "New Rule");
    EXPECT_EQ(draft.action, RuleAction::allow);
    EXPECT_EQ(draft.scope, RuleScope::persistent);
    EXPECT_EQ(draft.origin, RuleOrigin::manual);
    EXPECT_EQ(draft.priorityText.str(), "1000");
    EXPECT_TRUE(draft.subject.empty());
    EXPECT_EQ(draft.subjectSummary.str(), "Matches any process unless you created the rule from a popup.");
    EXPECT_EQ(draft.hostMatchKind, EditableRuleHostMatchKind::exact);
    EXPECT_EQ(draft.hostPattern.str(), "127.0.0.1");
    EXPECT_EQ(draft.portText.str(), "18081");
    EXPECT_EQ(draft.protocolKind, EditableRuleTransportKind::tcp);
    EXPECT_TRUE(draft.extraDestinations.empty());
    EXPECT_EQ(draft.notes.str(), "");
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Added a new editable rule draft. Save when you are ready to apply it.");
    // The list was empty, so the new draft is row 0. Appended to a list of two, as in a later
    // test, the row would be 2.
    EXPECT_EQ(model->lastRuleEditorDraftChange(), (RuleEditorDraftChange{RuleEditorDraftChange::Kind::appended, 0, 1}));
    EXPECT_TRUE(model->canSaveRuleEditorChanges());

    // The static host and port come from the environment in automation runs.
    struct Case {
        const char* host;
        const char* port;
        const char* draftHost;
        const char* draftPort;
    };
    // A host is trimmed, and one that is blank after trimming becomes example.com. A port stays
    // only when the whole text is a number from 1 to 65535: "+443" gives 443, while 0, 65536 (one
    // past the top), "80x" and a blank leave the field empty.
    const Case cases[] = {
        {"  ", "0", "example.com", ""},
        {" db.test\n", "+443", "db.test", "443"},
        {"h", "65536", "h", ""},
        {"h", "80x", "h", ""},
        {"h", " ", "h", ""},
    };
    for (const Case& c : cases) {
        // A new harness for each case, because the variables have to be set before the model is
        // made.
        ViewModelHarness seeded;
        seeded.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        seeded.process.setVariable("CORVAGATE_AUTOMATION_RULE_PROFILE", "none");
        seeded.process.setVariable("CORVAGATE_AUTOMATION_RULE_HOST", c.host);
        seeded.process.setVariable("CORVAGATE_AUTOMATION_RULE_PORT", c.port);
        const auto other = seeded.make();
        // The static host itself is kept as given, spaces and line break included. Trimming
        // happens when a draft is made from it.
        EXPECT_EQ(other->staticRuleHost().value(), c.host);
        // Counted rather than taken to be zero, so the check concerns only the draft added here.
        const std::size_t before = other->ruleEditorDrafts().value().size();
        other->addRuleDraft();
        const EditableRuleDraft& added = other->ruleEditorDrafts().value().back();
        EXPECT_EQ(other->ruleEditorDrafts().value().size(), before + 1);
        EXPECT_EQ(added.hostPattern.str(), c.draftHost) << c.host;
        EXPECT_EQ(added.portText.str(), c.draftPort) << c.port;
    }
}

// Drafts are addressed by id, not by row. The counter shows that a call which finds its draft
// notifies once, and one with an unknown id leaves list, status and counter alone.
TEST_F(RuleEditingDrafts, DeleteAndUpdateChangeOneDraftAndSayWhich) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test"), storedRule("three", "c.test")});
    // Copied, because the row this id belongs to is changed and then removed below.
    const Uuid second = drafts()[1].id;
    int notifications = 0;
    // The count of 1 after the first update also shows that subscribing does not itself call back
    // with the current list.
    const auto token = model->ruleEditorDrafts().subscribe([&](const auto&) { ++notifications; });

    model->updateDraft(second, [](EditableRuleDraft& draft) {
        draft.name = "renamed";
        draft.id = Uuid::random();  // the id is not the change's to make
    });
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(drafts()[1].name.str(), "renamed");
    EXPECT_EQ(drafts()[1].id, second);
    EXPECT_EQ(model->lastRuleEditorDraftChange(), (RuleEditorDraftChange{RuleEditorDraftChange::Kind::updated, 1, 1}));
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
    // Whether there is something to save is found by comparing the drafts with the saved ones, not
    // by a flag set on every edit. Giving the old name back therefore ends it.
    model->updateDraft(second, [](EditableRuleDraft& draft) { draft.name = "two"; });
    EXPECT_FALSE(model->canSaveRuleEditorChanges());  // undone by hand

    // No draft has this id, so the change is not made and subscribers are not told: the counter
    // stays at the 2 reached by the two updates above.
    model->updateDraft(Uuid::random(), [](EditableRuleDraft& draft) { draft.name = "never"; });
    EXPECT_EQ(notifications, 2);

    model->deleteRuleDraft(second);
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(model->lastRuleEditorDraftChange(), (RuleEditorDraftChange{RuleEditorDraftChange::Kind::removed, 1, 1}));
    ASSERT_EQ(drafts().size(), 2u);
    EXPECT_EQ(drafts()[0].name.str(), "one");
    EXPECT_EQ(drafts()[1].name.str(), "three");
    EXPECT_EQ(model->ruleEditorStatus().value(), "Removed the selected rule draft. Save to apply the change.");
    // The file still holds three rules, as a deletion in the editor reaches the disk with the next
    // save.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"one", "two", "three"}));

    model->deleteRuleDraft(Uuid::random());
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(model->ruleEditorStatus().value(), "Removed the selected rule draft. Save to apply the change.");

    // Row 0 is "one" here and "three" in the next call, because the remaining draft moves up.
    model->deleteRuleDraft(drafts()[0].id);
    model->deleteRuleDraft(drafts()[0].id);
    EXPECT_TRUE(drafts().empty());
    EXPECT_FALSE(model->canSaveRuleEditorChanges());  // an empty list is not saved from the page
    EXPECT_TRUE(model->canClearInstalledRules());     // until a save or a clear
}

// With no draft left, Save (disabled) cannot apply the deletion: the status sends the person to
// Clear, and closing asks nothing, as nothing Save would write is pending. A draft added and deleted
// again leaves nothing to save either.
TEST_F(RuleEditingDrafts, DeletingTheLastDraftPointsToClearAndLeavesNothingToSave) {
    start({storedRule("only", "a.test")});
    model->deleteRuleDraft(drafts()[0].id);
    EXPECT_TRUE(drafts().empty());
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Removed the last rule draft. The saved rules stay in force: Save needs at least one rule, and Clear "
              "removes them all.");
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    EXPECT_FALSE(model->hasUnsavedRuleEdits());
    EXPECT_TRUE(model->canClearInstalledRules());
    EXPECT_EQ(storedNames(), std::vector<std::string>{"only"});

    // Brings "only" back as a draft, so that deleting the draft added next leaves a list equal to
    // the file instead of an empty one.
    model->refreshRuleEditor();
    harness.settle();
    const auto added = model->addRuleDraftReturningID();
    // Adding returns an optional id, which must hold a value before it is dereferenced below.
    ASSERT_TRUE(added);
    EXPECT_TRUE(model->hasUnsavedRuleEdits());
    model->deleteRuleDraft(*added);
    EXPECT_EQ(model->ruleEditorStatus().value(), "Removed the selected rule draft. Nothing is left to save.");
    EXPECT_FALSE(model->hasUnsavedRuleEdits());
}

// Validation covers the whole list before the file is touched, so one bad draft keeps the good
// ones from being written too. File, installed list, drafts and sync status must all stay as they
// were.
TEST_F(RuleEditingSave, AFailingDraftStopsTheSaveBeforeAnythingIsWritten) {
    start({storedRule("one", "a.test")});
    const std::string before = snapshotBytes();
    model->addRuleDraft();
    model->addRuleDraft();
    const Uuid second = drafts()[1].id;
    model->updateDraft(second, [](EditableRuleDraft& draft) { draft.name = "  "; });
    // Two drafts are bad now, row 1 for its blank name and row 2 for port 0. The status names row
    // 1's reason, so the first bad draft in list order decides the text.
    model->updateDraft(drafts()[2].id, [](EditableRuleDraft& draft) { draft.portText = "0"; });
    const std::string syncStatus = model->ruleSyncStatus().value();
    // A copy, not a reference, so that the comparison after the save is with the drafts as typed.
    const auto draftsBefore = drafts();

    EXPECT_FALSE(model->hasRuleEditorError());
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(), "Every saved rule needs a name.");
    EXPECT_TRUE(model->hasRuleEditorError()) << "the Rules page draws it as a failure";
    EXPECT_EQ(snapshotBytes(), before);
    EXPECT_EQ(model->ruleSyncStatus().value(), syncStatus);
    EXPECT_EQ(drafts(), draftsBefore);
    EXPECT_EQ(model->installedRules().value().size(), 1u);
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
    harness.settle();
    // A sync follows only what was written, so a refused save must leave none pending.
    EXPECT_EQ(harness.coordinator->pendingRuleSyncs(), 0u);

    // The next thing done is no failure, and the same failure again is one again.
    model->deleteRuleDraft(drafts()[2].id);
    // Deleting row 2 writes a status of its own, and the error flag goes with the refusal text it
    // belonged to.
    EXPECT_FALSE(model->hasRuleEditorError());
    // Row 1 still has its blank name, so this save is refused like the first. The flag must rise
    // again although the reason is the same.
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_TRUE(model->hasRuleEditorError());
}

// What could never work as typed is refused with the reason where the save was pressed, as an empty
// name is, and the draft keeps what was typed.
TEST_F(RuleEditingSave, APriorityOrExactHostThatCannotWorkIsRefusedNotSaved) {
    start({storedRule("one", "a.test")});
    const std::string before = snapshotBytes();
    // The id is stored in the file, so it still finds the draft after the reload at the start of
    // each round.
    const Uuid id = drafts()[0].id;
    struct Case {
        std::function<void(EditableRuleDraft&)> change;
        const char* reason;
    };
    for (const Case& c : {
             Case{[](EditableRuleDraft& d) { d.priorityText = "abc"; },
                  "Priorities must be blank or a whole number such as 1000."},
             Case{[](EditableRuleDraft& d) { d.hostPattern = "192.168.0.0/16"; },
                  "Exact-host rules need one host name or address, not a network such as 10.0.0.0/8."},
         }) {
        SCOPED_TRACE(c.reason);
        // The reload drops the previous round's bad value. Without it, the second case would still
        // carry the priority "abc" and could be refused for that instead.
        model->refreshRuleEditor();
        harness.settle();
        model->updateDraft(id, c.change);
        const EditableRuleDraft typed = drafts()[0];
        model->saveRuleEditorChanges();
        harness.settle();
        EXPECT_EQ(model->ruleEditorStatus().value(), c.reason);
        EXPECT_TRUE(model->hasRuleEditorError());
        EXPECT_EQ(snapshotBytes(), before);
        EXPECT_EQ(drafts()[0], typed);
        EXPECT_TRUE(model->canSaveRuleEditorChanges());
        harness.settle();
        EXPECT_EQ(harness.coordinator->pendingRuleSyncs(), 0u);
    }
}

// The reason Save gave holds for the draft as it was: edited, the draft is judged again, and the
// status line says its new reason or that it is valid now; an edit of another draft leaves it.
TEST_F(RuleEditingSave, TheRefusalFollowsTheRefusedDraftAsItIsEdited) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    const Uuid refused = drafts()[1].id;
    model->updateDraft(refused, [](EditableRuleDraft& d) { d.hostPattern = "10.0.0.0/8"; });
    model->saveRuleEditorChanges();
    harness.settle();
    const std::string networkReason =
        "Exact-host rules need one host name or address, not a network such as 10.0.0.0/8.";
    ASSERT_EQ(model->ruleEditorStatus().value(), networkReason);

    // The edited draft is row 0 and the refused one is row 1, so the refusal still describes the
    // list correctly and stays.
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& d) { d.notes = "other"; });
    EXPECT_EQ(model->ruleEditorStatus().value(), networkReason);
    // The mask is gone but the slash is not, so the text still does not pass as a single host or
    // address.
    model->updateDraft(refused, [](EditableRuleDraft& d) { d.hostPattern = "10.0.0.1/"; });
    EXPECT_EQ(model->ruleEditorStatus().value(), networkReason) << "still refused for that reason";
    // Mends the host and breaks the port in one edit. The line must move to the reason that
    // applies now, since port 0 lies below the allowed 1.
    model->updateDraft(refused, [](EditableRuleDraft& d) {
        d.hostPattern = "b.test";
        d.portText = "0";
    });
    EXPECT_EQ(model->ruleEditorStatus().value(), "Ports must be blank or a number between 1 and 65535.");
    EXPECT_TRUE(model->hasRuleEditorError());
    model->updateDraft(refused, [](EditableRuleDraft& d) { d.portText = "8443"; });
    EXPECT_EQ(model->ruleEditorStatus().value(), "The rule draft Save refused is valid now.");
    EXPECT_FALSE(model->hasRuleEditorError());
    // The refusal ended with the line saying the draft is valid, so nothing follows this draft any
    // more. A port of "x" will be refused at the next save.
    model->updateDraft(refused, [](EditableRuleDraft& d) { d.portText = "x"; });
    EXPECT_EQ(model->ruleEditorStatus().value(), "The rule draft Save refused is valid now.")
        << "judged again only while its refusal shows";
}

// Follows three drafts from typing through the file to the sync, then shrinks the list to one rule
// and to none, because the texts differ for several, one and no rules.
TEST_F(RuleEditingSave, WritesTheDraftsInOrderAndSyncsThem) {
    start({storedRule("one", "a.test")});
    model->addRuleDraft();
    model->addRuleDraft();
    // Covers two values that saving changes: the blank priority gets a number, and the name loses
    // its outer spaces.
    model->updateDraft(drafts()[2].id, [](EditableRuleDraft& draft) {
        draft.priorityText = "";
        draft.name = " third ";
    });

    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Saved 3 rules to the shared CorvaGate snapshot. Syncing live protection.");
    const RuleList saved = store.load().rules;
    EXPECT_EQ(namesOf(saved), (std::vector<std::string>{"one", "New Rule", "third"}));
    EXPECT_EQ(saved[0].priority, 10);
    // The new draft carries "1000" as typed text, so it is kept as it is. A blank at this position
    // would have become 1001.
    EXPECT_EQ(saved[1].priority, 1000);
    EXPECT_EQ(saved[2].priority, 1002);  // blank: 1000 + its position
    // The draft's host, port and protocol become three destinations in this order, and the
    // comparison of the vectors depends on the order.
    EXPECT_EQ(saved[1].destination, (std::vector<D>{D::hostnameExact("127.0.0.1"), D::portExact(18081),
                                                    D::transportProtocol(TransportProtocol::tcp)}));
    EXPECT_EQ(model->installedRules().value().size(), 3u);
    EXPECT_EQ(model->installedRules().value()[2], AppShellViewModel::makeInstalledRuleSummary(saved[2]));
    // The drafts and the baseline are what was saved, so nothing is left to save.
    EXPECT_EQ(drafts()[2].name.str(), "third");
    EXPECT_EQ(drafts()[2].priorityText.str(), "1002");
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    // An edit followed by its undoing shows that drafts are now compared with the rules just
    // saved, not with those loaded at start-up.
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& draft) { draft.notes = "x"; });
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& draft) { draft.notes = ""; });
    EXPECT_FALSE(model->canSaveRuleEditorChanges());

    harness.settle();
    ASSERT_EQ(harness.coordinator->syncedRuleLists.size(), 1u);
    // The sync is given the rules as read back from the file, with the trimmed name and the
    // filled-in priority, not the drafts as typed.
    EXPECT_EQ(RuleList(harness.coordinator->syncedRuleLists[0]), saved);
    ASSERT_TRUE(harness.coordinator->completeRuleSync());
    harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(), "Saved 3 rules and synced the active content-filter configuration.");
    EXPECT_EQ(newestEvent(), "Saved the edited CorvaGate rules from the Rules screen.");

    // One rule, then none.
    model->deleteRuleDraft(drafts()[2].id);
    model->deleteRuleDraft(drafts()[1].id);
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Saved 1 rule to the shared CorvaGate snapshot. Syncing live protection.");
    harness.settle();
    harness.coordinator->completeRuleSync();
    harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(), "Saved 1 rule and synced the active content-filter configuration.");

    model->deleteRuleDraft(drafts()[0].id);
    // The page does not offer Save for an empty list, but a direct call still writes it, because
    // the file holds a rule that no longer has a draft.
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Removed all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.");
    EXPECT_TRUE(storedNames().empty());
    EXPECT_FALSE(model->canClearInstalledRules());
    harness.settle();
    EXPECT_TRUE(harness.coordinator->syncedRuleLists.back().empty());
    harness.coordinator->completeRuleSync();
    harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Removed all saved rules and synced the active content-filter configuration back to the default "
              "CorvaGate policy.");
}

// A host typed in capitals is stored in lower case: after the save the page shows it as stored, in
// the one draft that changed, and not as typed.
TEST_F(RuleEditingSave, TheDraftsShowWhatWasSaved) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    const Uuid edited = drafts()[1].id;
    model->updateDraft(edited, [](EditableRuleDraft& draft) { draft.hostPattern = " Example.ORG "; });
    model->saveRuleEditorChanges();
    harness.settle();
    ASSERT_EQ(store.load().rules[1].destination[0], D::hostnameExact("example.org"));
    EXPECT_EQ(drafts()[1].hostPattern.str(), "example.org");
    // Only row 1 differs from what was typed, so the change names that row and the others need no
    // redraw.
    EXPECT_EQ(model->lastRuleEditorDraftChange(), (RuleEditorDraftChange{RuleEditorDraftChange::Kind::updated, 1, 1}));
    EXPECT_FALSE(model->canSaveRuleEditorChanges());

    // Several drafts saved otherwise than typed: the list is shown anew.
    model->addRuleDraft();
    model->updateDraft(drafts()[1].id, [](EditableRuleDraft& draft) { draft.hostPattern = "B.Example.ORG"; });
    // After the save row 1 reads b.example.org and row 2 reads 1002, which is 1000 plus its
    // position 2. Two rows differ from what was typed, so the change is the default one.
    model->updateDraft(drafts()[2].id, [](EditableRuleDraft& draft) { draft.priorityText = ""; });
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(drafts()[1].hostPattern.str(), "b.example.org");
    EXPECT_EQ(drafts()[2].priorityText.str(), "1002");
    EXPECT_EQ(model->lastRuleEditorDraftChange(), RuleEditorDraftChange{});
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
}

// A save merges with the file as it is at that moment. "two" was loaded here and has no draft any
// more, so it is dropped; "prompt" was not loaded here, so its missing draft is no deletion and it
// stays, after the drafts.
TEST_F(RuleEditingSave, KeepsRulesAnotherProgramAddedAndDropsRulesDeletedHere) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    // The agent answers a prompt meanwhile, through its own store on the same file.
    const Rule fromPrompt =
        RuleBuilder("prompt").origin(RuleOrigin::promptResolved).destination({D::hostnameExact("p.test")});
    // The callback gets what is stored and returns the whole next snapshot. Starting from a copy
    // keeps the rules already there.
    harness.ruleSnapshotStore().update([&](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
        RuleSnapshotEnvelope next = stored;
        next.rules.push_back(fromPrompt);
        return next;
    });

    model->deleteRuleDraft(drafts()[1].id);
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& draft) { draft.name = "one, edited"; });
    model->addRuleDraft();
    // A copy of the two drafts as typed, to show that the merge adds a row after them without
    // changing them.
    const auto draftsAsTyped = drafts();
    model->saveRuleEditorChanges();
    harness.settle();

    EXPECT_EQ(storedNames(), (std::vector<std::string>{"one, edited", "New Rule", "prompt"}));
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Saved 3 rules to the shared CorvaGate snapshot. Syncing live protection.");
    // The editor shows the whole snapshot: the kept rule joins the drafts and the baseline.
    ASSERT_EQ(drafts().size(), 3u);
    EXPECT_EQ(std::vector<EditableRuleDraft>(drafts().begin(), drafts().begin() + 2), draftsAsTyped);
    EXPECT_EQ(drafts()[2], AppShellViewModel::makeRuleDraft(fromPrompt));
    // The typed drafts were saved unchanged, so the only difference to show is the one new row at
    // index 2.
    EXPECT_EQ(model->lastRuleEditorDraftChange(), (RuleEditorDraftChange{RuleEditorDraftChange::Kind::appended, 2, 1}));
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    EXPECT_EQ(model->installedRules().value().size(), 3u);
    harness.settle();
    EXPECT_EQ(namesOf(RuleList(harness.coordinator->syncedRuleLists.back())),
              (std::vector<std::string>{"one, edited", "New Rule", "prompt"}));

    // Saving again keeps it once; deleting it here removes it.
    model->deleteRuleDraft(fromPrompt.id);
    // "prompt" is part of the saved state the editor knows by now, so its missing draft counts as
    // a deletion, unlike at the first save.
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"one, edited", "New Rule"}));
}

// A save reads the file before writing it, to merge. When that read fails, nobody knows which
// rules would be lost, so the save stops with the read's error and the file keeps its bytes.
TEST_F(RuleEditingSave, NeverOverwritesAFileItCannotRead) {
    start();
    const std::string undecodable = "{\"generatedAt\": \"2026-01-01T00:00:00Z\", \"rules\": [{\"id\": 1}]}";
    // Written after start-up, so the model holds an empty list without an error and first meets
    // this content when the save reads it.
    writeSnapshotBytes(undecodable);
    model->addRuleDraft();
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(snapshotBytes(), undecodable);
    EXPECT_EQ(model->ruleEditorStatus().value(), readFailure());
    EXPECT_TRUE(model->hasRuleEditorError());
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
    harness.settle();
    EXPECT_EQ(harness.coordinator->pendingRuleSyncs(), 0u);

    // A write that fails ends the same way: status = the error, nothing else changes.
    std::filesystem::remove(snapshotPath());
    // The unreadable file was removed first, so the read passes and the write is what fails, here
    // as if the disk were full.
    harness.files.injectError(platform::FileOperation::writeAtomically, {}, ENOSPC);
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
    EXPECT_FALSE(model->ruleEditorStatus().value().empty());
    // The wording of a write error is left open. The checks ask for a text that is not empty and
    // does not report success.
    EXPECT_FALSE(model->ruleEditorStatus().value().starts_with("Saved"));
    EXPECT_TRUE(model->hasRuleEditorError());
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
    EXPECT_TRUE(model->installedRules().value().empty());
}

// First a Clear that cannot remove the file and must leave rules and drafts alone, then one that
// can. The second runs on the same model, so a failed attempt must not stand in the way of the
// next.
TEST_F(RuleEditingClear, RemovesTheFileAndSyncsNoRulesOrReportsWhyNot) {
    start({storedRule("one", "a.test")});
    // Errors are set for both ways of removing, so the failure does not depend on which one Clear
    // uses.
    harness.files.injectError(platform::FileOperation::removeFile, {}, EACCES);
    harness.files.injectError(platform::FileOperation::removeTree, {}, EACCES);
    const std::string editorStatus = model->ruleEditorStatus().value();
    model->clearInstalledRules();
    EXPECT_TRUE(model->ruleSyncStatus().value().starts_with("Failed to clear shared rules: "))
        << model->ruleSyncStatus().value();
    // On failure only the sync status changes. The editor's line still describes the drafts, which
    // are still there.
    EXPECT_EQ(model->ruleEditorStatus().value(), editorStatus);
    EXPECT_EQ(newestEvent(), "Failed to clear exported rules.");
    EXPECT_EQ(drafts().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(snapshotPath()));
    harness.settle();
    EXPECT_EQ(harness.coordinator->pendingRuleSyncs(), 0u);

    harness.files.clearInjectedErrors();
    // Clear drops unsaved drafts too, so one is added before it to show that the list ends empty.
    model->addRuleDraft();
    model->clearInstalledRules();
    EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
    EXPECT_TRUE(drafts().empty());
    EXPECT_TRUE(model->installedRules().value().empty());
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Cleared the shared rule snapshot. Syncing the live content-filter configuration back to the default "
              "prompt-first policy.");
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Cleared all saved rules. CorvaGate will fall back to the selected unknown-traffic mode.");
    harness.settle();
    // Clearing syncs an empty list, which takes the old rules out of the filter's configuration as
    // well as out of the file.
    EXPECT_TRUE(harness.coordinator->syncedRuleLists.back().empty());
    harness.coordinator->completeRuleSync();
    harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Cleared the shared rule snapshot and synced the active content filter back to the default prompt-first "
              "policy.");
    EXPECT_EQ(newestEvent(), "Cleared all exported rules from the shared snapshot.");
}

// Syncs can end in another order than they were asked for. The status line and the newest event
// then belong to the sync that ended last, even when it is the older one.
TEST_F(RuleEditingSync, TheLastSyncToFinishWritesTheStatusAndFailuresAreRecorded) {
    start({storedRule("one", "a.test")});
    model->addRuleDraft();
    model->saveRuleEditorChanges();
    harness.settle();
    model->clearInstalledRules();
    harness.settle();
    ASSERT_EQ(harness.coordinator->pendingRuleSyncs(), 2u);

    // The clear's sync finishes first, the save's fails after it and wins the status line.
    harness.coordinator->completeRuleSync(std::nullopt, 1);
    harness.settle();
    EXPECT_EQ(newestEvent(), "Cleared all exported rules from the shared snapshot.");
    harness.coordinator->completeRuleSync(platform::FilterPreferencesError{"The preferences are locked."});
    harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Failed to sync the edited CorvaGate rules: The preferences are locked.");
    EXPECT_TRUE(model->hasRuleSyncError());
    EXPECT_EQ(newestEvent(), "Failed to sync the edited CorvaGate rules.");
}

// Nothing failed for the person: the rules are saved and enforced, only their copy is skipped.
TEST_F(RuleEditingSync, RulesTooManyToMirrorAreANoticeThatTheFilterEnforcesThem) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    model->addRuleDraft();
    model->saveRuleEditorChanges();
    harness.settle();
    // The second value, true, sets this error apart from a plain failure, which other tests build
    // from a text alone. The text with the byte count does not show up in the status, which has
    // its own sentence.
    harness.coordinator->completeRuleSync(platform::FilterPreferencesError{"It is 40000000 bytes.", true});
    harness.settle();
    // The count is 3 because the two stored rules were saved together with the draft added above.
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "The filter enforces the 3 saved rules from RuleSnapshot.json. They are too many to mirror into the "
              "content filter's configuration, which one system-bus message must carry.");
    EXPECT_FALSE(model->hasRuleSyncError());
    EXPECT_EQ(newestEvent(), "Saved the edited CorvaGate rules from the Rules screen.");
}

// The Rules page's line, which said the sync was under way, says how it ended, as the Overview does;
// a failure reads as one.
TEST_F(RuleEditingSync, TheRulesPageSaysHowTheSyncOfItsSaveEnded) {
    struct Case {
        const char* name;
        std::optional<platform::FilterPreferencesError> error;
        std::string line;
        bool failure;
    };
    start({storedRule("one", "a.test")});
    // Added once, before the loop, so that every round saves two rules and the shared first
    // sentence fits all cases.
    model->addRuleDraft();
    const std::string saved = "Saved 2 rules to the shared CorvaGate snapshot. ";
    for (const Case& c : {
             Case{"synced", std::nullopt, saved + "Synced live protection.", false},
             Case{"too many to mirror", platform::FilterPreferencesError{"It is 40000000 bytes.", true},
                  saved +
                      "The filter enforces the 2 saved rules from RuleSnapshot.json. They are too many to mirror into "
                      "the content filter's configuration, which one system-bus message must carry.",
                  false},
             Case{"failed", platform::FilterPreferencesError{"The preferences are locked."},
                  saved + "Failed to sync the edited CorvaGate rules: The preferences are locked.", true},
         }) {
        SCOPED_TRACE(c.name);
        // Using the case's name as the note makes the draft differ from the saved rule in each
        // round, so there is a change to save.
        model->updateDraft(drafts()[0].id, [&c](EditableRuleDraft& draft) { draft.notes = c.name; });
        model->saveRuleEditorChanges();
        harness.settle();
        // Checked while the sync is still pending. The file is written by now, and the text claims
        // no more than that.
        EXPECT_EQ(model->ruleEditorStatus().value(), saved + "Syncing live protection.");
        ASSERT_TRUE(harness.coordinator->completeRuleSync(c.error));
        harness.settle();
        EXPECT_EQ(model->ruleEditorStatus().value(), c.line);
        EXPECT_EQ(model->hasRuleEditorError(), c.failure);
    }
}

// Live protection is synced only while the flow filter runs: otherwise the Rules page's line and the
// Overview's sentence say the rules went into the content filter's configuration, which takes effect
// once protection is on, or no more while the filter's state is not known.
TEST_F(RuleEditingSync, TheRulesPageAndTheOverviewSayLiveProtectionOnlyWhileTheFilterRuns) {
    start({storedRule("one", "a.test")});
    model->addRuleDraft();
    const std::string saved = "Saved 2 rules to the shared CorvaGate snapshot. ";
    const std::string configurationSynced = "Saved 2 rules and synced the content filter's configuration";
    const std::string takesEffect = "; the rules take effect once CorvaGate protection is on.";
    struct Case {
        const char* name;
        CorvaGateActivationSnapshot snapshot;
        const char* syncing;
        const char* synced;
        std::string overview;
    };
    // The state is the same as in the "not set up" case and only isLoaded differs. The text has to
    // look at both, or it would tell someone whose protection may be on that the rules wait for
    // it.
    CorvaGateActivationSnapshot unknown = snapshotWithFlowFilter(CorvaGateActivationState::notInstalled);
    unknown.components[0].isLoaded = false;  // the coordinator's placeholder
    for (const Case& c : {
             Case{"on", snapshotWithFlowFilter(CorvaGateActivationState::running), "Syncing live protection.",
                  "Synced live protection.", "Saved 2 rules and synced the active content-filter configuration."},
             Case{"off", snapshotWithFlowFilter(CorvaGateActivationState::disabled),
                  "Syncing the content filter's configuration.",
                  "Synced the content filter's configuration; the rules take effect once CorvaGate protection is on.",
                  configurationSynced + takesEffect},
             Case{"not set up", snapshotWithFlowFilter(CorvaGateActivationState::notInstalled),
                  "Syncing the content filter's configuration.",
                  "Synced the content filter's configuration; the rules take effect once CorvaGate protection is on.",
                  configurationSynced + takesEffect},
             Case{"not known yet", unknown, "Syncing the content filter's configuration.",
                  "Synced the content filter's configuration.", configurationSynced + "."},
         }) {
        SCOPED_TRACE(c.name);
        // Published before the save, so that the line shown while the sync is pending already fits
        // this state.
        harness.coordinator->publish(c.snapshot);
        model->updateDraft(drafts()[0].id, [&c](EditableRuleDraft& draft) { draft.notes = c.name; });
        model->saveRuleEditorChanges();
        harness.settle();
        EXPECT_EQ(model->ruleEditorStatus().value(), saved + c.syncing);
        ASSERT_TRUE(harness.coordinator->completeRuleSync());
        harness.settle();
        EXPECT_EQ(model->ruleEditorStatus().value(), saved + c.synced);
        EXPECT_EQ(model->ruleSyncStatus().value(), c.overview);
    }

    // No rule left to save, with protection off.
    harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::disabled));
    while (!drafts().empty()) model->deleteRuleDraft(drafts()[0].id);
    model->saveRuleEditorChanges();
    harness.settle();
    ASSERT_TRUE(harness.coordinator->completeRuleSync());
    harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Removed all saved rules and synced the content filter's configuration back to the default CorvaGate "
              "policy.");
}

// The same holds for Clear and for the Overview's count of rules: the rules are active, and the
// filter synced back to no rules is the active one, only while the flow filter runs.
TEST_F(RuleEditingSync, ClearAndTheRuleCountSayLiveProtectionOnlyWhileTheFilterRuns) {
    start();
    struct Case {
        const char* name;
        CorvaGateActivationState state;
        const char* count;
        // Two columns are needed because a running filter is called "the live content-filter
        // configuration" while the sync is pending and "the active content filter" once it ended.
        // Otherwise both texts use the same words.
        const char* configuration;
        const char* synced;
    };
    for (const Case& c : {
             Case{"on", CorvaGateActivationState::running, "1 Active", "the live content-filter configuration",
                  "the active content filter"},
             Case{"off", CorvaGateActivationState::disabled, "1 Saved", "the content filter's configuration",
                  "the content filter's configuration"},
             Case{"not set up", CorvaGateActivationState::notInstalled, "1 Saved", "the content filter's configuration",
                  "the content filter's configuration"},
         }) {
        SCOPED_TRACE(c.name);
        harness.coordinator->publish(snapshotWithFlowFilter(c.state));
        // Stored again in each round, because the Clear at the end of the round before removed the
        // file.
        store.save(RuleSnapshotEnvelope{Timestamp{}, {storedRule("one", "a.test")}});
        model->refreshInstalledRules();
        harness.settle();
        EXPECT_EQ(model->installedRuleCountSummary(), c.count);
        model->clearInstalledRules();
        // Checked before settle(), while the sync has not ended; afterwards the same line reports
        // its outcome instead.
        EXPECT_EQ(model->ruleSyncStatus().value(), "Cleared the shared rule snapshot. Syncing " +
                                                       std::string(c.configuration) +
                                                       " back to the default prompt-first policy.");
        harness.settle();
        ASSERT_TRUE(harness.coordinator->completeRuleSync());
        harness.settle();
        EXPECT_EQ(model->ruleSyncStatus().value(), "Cleared the shared rule snapshot and synced " +
                                                       std::string(c.synced) +
                                                       " back to the default prompt-first policy.");
    }
}

// The line says what is newest: a later step's text stays, and so does a later save's.
TEST_F(RuleEditingSync, ASyncEndingLateLeavesTheRulesPageLineToWhatCameAfter) {
    start({storedRule("one", "a.test")});
    model->addRuleDraft();
    model->saveRuleEditorChanges();
    harness.settle();
    // Replaces the editor's line before the sync ends, so the failure that follows shows in
    // ruleSyncStatus() alone.
    model->addRuleDraft();
    ASSERT_TRUE(harness.coordinator->completeRuleSync(platform::FilterPreferencesError{"Locked."}));
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Added a new editable rule draft. Save when you are ready to apply it.");
    EXPECT_EQ(model->ruleSyncStatus().value(), "Failed to sync the edited CorvaGate rules: Locked.");

    // Two saves of as many rules say the same while they sync; only the second's end is shown.
    model->deleteRuleDraft(drafts()[2].id);
    model->saveRuleEditorChanges();
    model->updateDraft(drafts()[1].id, [](EditableRuleDraft& draft) { draft.notes = "second"; });
    model->saveRuleEditorChanges();
    harness.settle();
    ASSERT_EQ(harness.coordinator->pendingRuleSyncs(), 2u);
    // Ends the first save's sync. If its failure were shown here, it would read as the failure of
    // the second save, whose sync is still pending.
    harness.coordinator->completeRuleSync(platform::FilterPreferencesError{"Locked."});
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Saved 2 rules to the shared CorvaGate snapshot. Syncing live protection.");
    harness.coordinator->completeRuleSync();
    harness.settle();
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Saved 2 rules to the shared CorvaGate snapshot. Synced live protection.");
    EXPECT_FALSE(model->hasRuleEditorError());
}

// Stops between two stages: the file is written and the save is shown, but the task that would ask
// the coordinator for a sync has not run when the model goes.
TEST_F(RuleEditingSync, DoesNothingOnceTheViewModelIsGone) {
    start({storedRule("one", "a.test")});
    model->addRuleDraft();
    model->saveRuleEditorChanges();
    // The queues are stepped by hand because settle() would also run the sync task, which must
    // still be waiting when the model is destroyed.
    harness.ruleWorkers.runPending();
    ASSERT_TRUE(harness.executor.runOne());  // the save is shown; its sync waits as a task
    std::vector<std::string> callsAtTheEnd;
    // The coordinator goes away together with the model, so its record of calls is copied at that
    // moment. The harness's pointer is cleared as well, so that nothing reads through it
    // afterwards.
    harness.coordinator->onDestroy = [&] {
        callsAtTheEnd = harness.coordinator->calls;
        harness.coordinator = nullptr;
    };
    model.reset();
    EXPECT_EQ(harness.coordinator, nullptr);
    harness.settle();  // the sync task runs now and finds no view model
    // Two rules were saved, the stored one and the added draft, so a sync that had been asked for
    // would appear under this entry.
    EXPECT_EQ(std::count(callsAtTheEnd.begin(), callsAtTheEnd.end(), "syncFlowFilterRules(2)"), 0);
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
}

// The main executor never reads or writes the file: that, and turning rules into drafts and
// summaries and back, runs on a rule worker; the main executor only shows what came of it.
TEST_F(RuleOperations, SaveAndRefreshUseTheFileOnAWorkerAndTheMainExecutorOnlyShowsTheOutcome) {
    start({storedRule("one", "a.test")});
    const std::string before = snapshotBytes();
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& draft) { draft.name = "one, edited"; });

    model->saveRuleEditorChanges();
    // Runs the main executor alone. The file work must still wait at the workers, which settle()
    // would hide by running both.
    harness.executor.runReady();
    EXPECT_EQ(snapshotBytes(), before) << "the main executor wrote the file";
    EXPECT_EQ(model->ruleEditorStatus().value(), "Saving the rules to the shared CorvaGate snapshot.");
    ASSERT_EQ(harness.ruleWorkers.pendingCount(), 1u);
    harness.ruleWorkers.runPending();
    // The worker has written the file, yet the installed list keeps its old name until the main
    // executor runs.
    EXPECT_EQ(storedNames(), std::vector<std::string>{"one, edited"});
    EXPECT_EQ(model->installedRules().value()[0].name.str(), "one") << "shown off the main executor";
    harness.executor.runReady();
    EXPECT_EQ(model->installedRules().value()[0].name.str(), "one, edited");
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    EXPECT_EQ(model->ruleEditorStatus().value(),
              "Saved 1 rule to the shared CorvaGate snapshot. Syncing live protection.");
    // Showing the save also starts its sync, within the same run of the main executor.
    EXPECT_EQ(harness.coordinator->pendingRuleSyncs(), 1u);

    harness.settle();
    // Changes the file behind the editor's back, so that the old and new names tell whether the
    // reload has been shown yet.
    store.save(RuleSnapshotEnvelope{Timestamp{}, {storedRule("two", "b.test")}});
    model->refreshRuleEditor();
    harness.executor.runReady();
    EXPECT_EQ(model->ruleEditorStatus().value(), "Reloading the saved CorvaGate rules from disk.");
    EXPECT_EQ(drafts()[0].name.str(), "one, edited");
    ASSERT_EQ(harness.ruleWorkers.pendingCount(), 1u);
    harness.ruleWorkers.runPending();
    // The worker has read "two" by now, but the drafts are replaced on the main executor, so the
    // old row still shows.
    EXPECT_EQ(drafts()[0].name.str(), "one, edited");
    harness.executor.runReady();
    EXPECT_EQ(drafts()[0].name.str(), "two");
    EXPECT_EQ(model->installedRules().value()[0].name.str(), "two");
    EXPECT_EQ(model->ruleEditorStatus().value(), "Reloaded the saved CorvaGate rules from disk.");
}

// One operation at a time, in the order asked: each takes the drafts, or reads the file, when it
// starts, after the one before it has been shown.
TEST_F(RuleOperations, AnOperationAskedForWhileAnotherRunsWaitsForItsTurn) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    const Uuid one = drafts()[0].id;
    const Uuid two = drafts()[1].id;
    const auto rename = [&](const Uuid& id, const char* name) {
        // The change holds its own copy of the name, so it does not depend on how long the
        // argument lives if the edit is made again after a reload.
        model->updateDraft(id, [name = std::string(name)](EditableRuleDraft& draft) { draft.name = name; });
    };

    rename(one, "first");
    model->saveRuleEditorChanges();
    rename(two, "second");  // while the save runs: saved by the next one
    model->saveRuleEditorChanges();
    model->refreshRuleEditor();        // reads what both wrote
    model->saveRuleEditorChanges();    // finds nothing left to save
    model->clearInstalledRules();      // after all of them
    harness.ruleWorkers.runPending();  // what has started
    // The first save took its drafts when it started, before the second rename, so "two" is still
    // on disk although the editor already shows "second".
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"first", "two"}));
    EXPECT_EQ(drafts()[1].name.str(), "second");

    harness.executor.runReady();  // the first is shown; the second starts
    harness.ruleWorkers.runPending();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"first", "second"}));
    // The file already equals the drafts, but the comparison uses the last save shown, which still
    // has "two".
    EXPECT_TRUE(model->canSaveRuleEditorChanges()) << "the second save is not shown yet";
    harness.executor.runReady();  // the second is shown; the refresh starts
    EXPECT_FALSE(model->canSaveRuleEditorChanges());
    // The clear is last in line, behind the refresh that has just started and the third save.
    EXPECT_TRUE(std::filesystem::exists(snapshotPath()));
    harness.settle();
    EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
    EXPECT_TRUE(drafts().empty());
    // Two saves and the clear each sync once. The refresh writes nothing and the third save has
    // nothing to write, so neither asks for a sync.
    ASSERT_EQ(harness.coordinator->syncedRuleLists.size(), 3u);
    EXPECT_EQ(namesOf(harness.coordinator->syncedRuleLists[0]), (std::vector<std::string>{"first", "two"}));
    EXPECT_EQ(namesOf(harness.coordinator->syncedRuleLists[1]), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(harness.coordinator->syncedRuleLists[2].empty());
}

// Drafts stay editable while the file is read or written, and nothing typed meanwhile is lost: a
// Save keeps it as unsaved changes; a Refresh makes it, in order, on what it read, as when such a
// reload held the window and the keys waited for it.
TEST_F(RuleOperations, EditsMadeWhileTheFileIsReadOrWrittenStay) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    const Uuid one = drafts()[0].id;
    model->updateDraft(one, [](EditableRuleDraft& draft) { draft.name = "saved"; });
    model->saveRuleEditorChanges();
    // The save has already taken the draft with the name "saved", so this note and the draft added
    // next are not part of what it writes.
    model->updateDraft(one, [](EditableRuleDraft& draft) { draft.notes = "typed meanwhile"; });
    model->addRuleDraft();
    // The agent answers a prompt before the save reads the file: the save keeps its rule.
    const Rule fromPrompt =
        RuleBuilder("prompt").origin(RuleOrigin::promptResolved).destination({D::hostnameExact("p.test")});
    // No worker has run yet, so this lands on disk before the save reads the file to merge.
    store.update([&](const RuleSnapshotEnvelope& stored) -> std::optional<RuleSnapshotEnvelope> {
        RuleSnapshotEnvelope next = stored;
        next.rules.push_back(fromPrompt);
        return next;
    });
    harness.settle();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"saved", "two", "prompt"}));
    const std::vector<std::string> shown{drafts()[0].name.str(), drafts()[1].name.str(), drafts()[2].name.str(),
                                         drafts()[3].name.str()};
    // "prompt" comes before "New Rule": it belongs to the saved list, while the draft was added
    // after the save had started and follows as an unsaved one.
    EXPECT_EQ(shown, (std::vector<std::string>{"saved", "two", "prompt", "New Rule"}));
    EXPECT_EQ(drafts()[0].notes.str(), "typed meanwhile");
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
    model->saveRuleEditorChanges();
    harness.settle();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"saved", "two", "prompt", "New Rule"}));
    EXPECT_EQ(store.load().rules[0].notes, Text("typed meanwhile"));
    EXPECT_FALSE(model->canSaveRuleEditorChanges());

    // Another program rewrites the file; the refresh reads it, and the rename and the delete made
    // while it ran are made on that.
    Rule moved = store.load().rules[0];
    // The rule keeps its id and gets another port, which makes it possible to see the file's port
    // and the name typed meanwhile in one draft.
    moved.destination = {D::hostnameExact("a.test"), D::portExact(8443)};
    // "one" moves from row 0 to row 1, so an edit made again by row instead of by id would hit
    // "zero". "prompt" and "New Rule" are gone from the file and therefore also from the drafts.
    store.save(RuleSnapshotEnvelope{Timestamp{}, {storedRule("zero", "z.test"), moved, storedRule("three", "c.test")}});
    model->refreshRuleEditor();
    model->updateDraft(one, [](EditableRuleDraft& draft) { draft.name = "renamed meanwhile"; });
    // Still row 1 of the old list, as the refresh has not been shown. Made again on the new list,
    // the deletion finds no such id and changes nothing.
    model->deleteRuleDraft(drafts()[1].id);  // "two", gone from the file anyway
    harness.settle();
    ASSERT_EQ(drafts().size(), 3u);
    EXPECT_EQ(drafts()[0].name.str(), "zero");
    EXPECT_EQ(drafts()[1].name.str(), "renamed meanwhile");
    // The port comes from the file and the name from the edit: the change is made again on the
    // draft as read, and the old draft does not replace it.
    EXPECT_EQ(drafts()[1].portText.str(), "8443");
    EXPECT_EQ(drafts()[2].name.str(), "three");
    // The installed list shows what the file holds, so the rename appears only among the drafts
    // until it is saved.
    EXPECT_EQ(model->installedRules().value()[1].name.str(), "saved");
    EXPECT_TRUE(model->canSaveRuleEditorChanges());
}

// The window closes meanwhile: the write under way ends and one still waiting is made then, in
// order, but nothing is shown or synced, and nothing runs on the main executor after.
TEST_F(RuleOperations, WhatWasAskedIsWrittenWhenTheViewModelGoesMeanwhile) {
    start({storedRule("one", "a.test"), storedRule("two", "b.test")});
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& draft) { draft.name = "first"; });
    model->saveRuleEditorChanges();
    harness.ruleWorkers.runPending();  // written; not yet shown
    model->updateDraft(drafts()[1].id, [](EditableRuleDraft& draft) { draft.name = "second"; });
    model->saveRuleEditorChanges();
    // The refresh waits behind the second save. With no model left to show its outcome, it adds
    // nothing to what is checked below.
    model->refreshRuleEditor();
    model.reset();
    // Checked before settle(), so the waiting save must have been written while the model was
    // being destroyed.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"first", "second"}));
    harness.settle();
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
    EXPECT_EQ(harness.coordinator, nullptr);

    // A save handed to a worker that had not begun it is made at once.
    start();
    model->updateDraft(drafts()[0].id, [](EditableRuleDraft& draft) { draft.name = "third"; });
    model->saveRuleEditorChanges();
    ASSERT_EQ(harness.ruleWorkers.pendingCount(), 1u);
    model.reset();
    // The worker has not run since the save was asked for, so the destruction of the model wrote
    // this itself.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"third", "second"}));
    // The task still held by the worker gets its turn here, after the model is gone. It must leave
    // no task for the main executor.
    harness.settle();
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
}

// The sentence tells what the mode in force does: a mode picked and not applied is not in force, and
// while the mode in force is not known (before the first read answers, or when it fails) no mode is named.
TEST(RuleEditingTexts, EmptyListTextFollowsTheModeInForce) {
    const std::string unknown =
        "No shared rules are installed. What happens to unknown traffic depends on the protection mode in force, "
        "which is not known right now.";
    const std::pair<UnknownTrafficMode, const char*> cases[] = {
        {UnknownTrafficMode::alerting,
         "No shared rules are installed. Unknown traffic will wait for the allow-or-block popup while alerting mode "
         "is active."},
        {UnknownTrafficMode::permissive,
         "No shared rules are installed. Unknown traffic will be allowed once and then learned automatically while "
         "permissive mode is active."},
        {UnknownTrafficMode::blocking,
         "No shared rules are installed. Unknown traffic will be blocked immediately while blocking mode is active."},
    };
    // What the mode does once protection is on, while it is off.
    const std::pair<UnknownTrafficMode, const char*> whileOff[] = {
        {UnknownTrafficMode::alerting,
         "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will wait for the "
         "allow-or-block popup in alerting mode."},
        {UnknownTrafficMode::permissive,
         "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will be allowed once and "
         "then learned automatically in permissive mode."},
        {UnknownTrafficMode::blocking,
         "No shared rules are installed. Once CorvaGate protection is on, unknown traffic will be blocked immediately "
         "in blocking mode."},
    };
    // The index pairs a mode with its text for protection that is off, so both tables must list
    // the modes in the same order.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [mode, text] = cases[i];
        SCOPED_TRACE(std::string(rawValue(mode)));
        ViewModelHarness harness;
        // The stored selection already names the mode, and still the text says it is not known: a
        // selection does not prove which mode is in force until the coordinator answers.
        harness.defaults.setString(AppShellViewModel::selectedUnknownTrafficModeKey, std::string(rawValue(mode)));
        const auto model = harness.make();
        EXPECT_EQ(model->emptyInstalledRulesText(), unknown) << "before the first read answers";
        ASSERT_TRUE(harness.coordinator->completeLoadUnknownTrafficMode(mode));
        harness.settle();
        // The mode is the same for both published states. Only the filter's state decides between
        // a sentence about now and one about the time once protection is on.
        harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::disabled));
        EXPECT_EQ(model->emptyInstalledRulesText(), whileOff[i].second);
        harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
        EXPECT_EQ(model->emptyInstalledRulesText(), text);
        for (const auto& [picked, pickedText] : cases) {
            // Each mode is selected but not applied, the current one included, so the text must
            // not move.
            model->selectUnknownTrafficMode(picked);
            EXPECT_EQ(model->emptyInstalledRulesText(), text) << "picked " << rawValue(picked);
        }
    }

    ViewModelHarness harness;
    const auto model = harness.make();
    // Answers the read with an error, which must leave the same text as before an answer rather
    // than fall back to a default mode.
    ASSERT_TRUE(
        harness.coordinator->completeLoadUnknownTrafficMode(platform::FilterPreferencesError{"Not authorized."}));
    harness.settle();
    EXPECT_EQ(model->emptyInstalledRulesText(), unknown) << "unreadable";
}

}  // namespace
}  // namespace corvagate
