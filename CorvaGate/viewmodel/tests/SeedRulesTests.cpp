/*
 * Launches the view model with automation variables in its environment and checks what start-up
 * makes of them: the rule written to the snapshot file, the status and events shown, and the rule
 * list handed on to the content filter. The variables and the starting filter state have to be in
 * place before SeededLaunch::start(), because the rule is already on disk when that call returns.
 * The filter sync comes later: harness.settle() runs the queued work, and completeRuleSync() then
 * ends the sync with success or an error. Choosing a profile and merging a rule into a list need
 * no launch and are tested by direct calls.
 */
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/AutomationRuleProfile.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using D = RuleDestination;
using S = RuleSubject;

// Keeps the model's order, newest first. The tests rely on that when they insert an expected
// failure event at the front of the titles they took earlier.
std::vector<std::string> eventTitles(const AppShellViewModel& model) {
    std::vector<std::string> titles;
    for (const auto& event : model.automationEvents().value()) titles.push_back(event.title);
    return titles;
}

// An automation launch on a temporary container: the bridge on and the given seed variables, with
// protection on unless a test says otherwise.
struct SeededLaunch {
    // The view model acts on these variables while it is being made, so they are set here and not
    // after start(). The bridge variable goes in first, then the entries of the map.
    explicit SeededLaunch(const std::map<std::string, std::string>& environment) {
        // A starting value that a test may overwrite between the constructor and start(), as the
        // test with protection off does.
        harness.activationSnapshotAtStart = snapshotWithFlowFilter(CorvaGateActivationState::running);
        harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        for (const auto& [name, value] : environment) harness.process.setVariable(name, value);
    }
    // May be called more than once. Each call makes a new view model on the same harness, so a
    // second launch sees the same variables and the snapshot file that the first one left.
    std::shared_ptr<AppShellViewModel> start() { return harness.make(); }
    // Lets the start-up's mode load and refresh end, so that the view model can go.
    void finishStartUp() {
        // The settle between the two completions lets the work that follows the mode load run
        // before the refresh is completed.
        harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
        harness.settle();
        harness.coordinator->completeRefresh();
        harness.settle();
    }
    // Reads the file again on each call, so it shows what reached the disk and not what the model
    // holds. load() throws on content that it cannot decode, which ends the test instead of
    // passing for an empty list.
    RuleList stored() { return store.load().rules; }
    // Tells a file that does not exist (nullopt) from one that exists but is empty (an empty
    // string). Binary mode keeps the bytes as they are, so that an untouched file compares equal
    // to what was written.
    std::optional<std::string> bytes() {
        if (!std::filesystem::exists(*store.snapshotURL())) return std::nullopt;
        std::ifstream in(*store.snapshotURL(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ViewModelHarness harness;
    // Has to stay below harness: members are initialized in the order of declaration, and this
    // initializer calls into harness.
    RuleSnapshotStore store = harness.ruleSnapshotStore();
};

// Sets all three variables in every case. An empty host or port is therefore present but blank,
// which takes a different path from a variable that is not set.
std::map<std::string, std::string> seedVariables(const char* profile, const char* host = "10.1.2.3",
                                                 const char* port = "8443") {
    return {{"CORVAGATE_AUTOMATION_RULE_PROFILE", profile},
            {"CORVAGATE_AUTOMATION_RULE_HOST", host},
            {"CORVAGATE_AUTOMATION_RULE_PORT", port}};
}

// The profile name is matched after trimming and without regard to case. A name that is not known
// falls back to the static drop profile, provided that the host and port variables are both there;
// with one of them missing there is no profile and so no seed rule.
TEST(SeedRulesProfile, ComesFromTheProfileVariableElseFromHostAndPort) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<AutomationRuleProfile> profile;
    };
    // The fallback asks whether the variables exist, not whether their values are usable: "other"
    // with an empty host and port "x" still gives staticDrop. Such values are refused later, when
    // the rule is built. "other" with just a host gives nullopt, and so does a port alone.
    const Case cases[] = {
        {{{"CORVAGATE_AUTOMATION_RULE_PROFILE", "static-drop"}}, AutomationRuleProfile::staticDrop},
        {{{"CORVAGATE_AUTOMATION_RULE_PROFILE", "  STATIC-ASK\n"}}, AutomationRuleProfile::staticAsk},
        {{{"CORVAGATE_AUTOMATION_RULE_PROFILE", "parent-child-shell-drop"}},
         AutomationRuleProfile::parentChildShellDrop},
        {{{"CORVAGATE_AUTOMATION_RULE_PROFILE", "Warp-Shell-Gradle-Java-Drop"}},
         AutomationRuleProfile::warpShellGradleJavaDrop},
        {{{"CORVAGATE_AUTOMATION_RULE_PROFILE", "other"},
          {"CORVAGATE_AUTOMATION_RULE_HOST", ""},
          {"CORVAGATE_AUTOMATION_RULE_PORT", "x"}},
         AutomationRuleProfile::staticDrop},
        {{{"CORVAGATE_AUTOMATION_RULE_PROFILE", "other"}, {"CORVAGATE_AUTOMATION_RULE_HOST", "h"}}, std::nullopt},
        {{{"CORVAGATE_AUTOMATION_RULE_PORT", "1"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(automationRuleProfile(c.environment), c.profile);
}

// Follows one seed rule through its three stations: the snapshot file, the model's status, list
// and editor drafts, and the sync to the filter. Each profile goes through twice, once with a sync
// that succeeds and once with one that fails.
TEST(SeedRules, EachProfileWritesItsRuleAndReportsWithItsTexts) {
    struct Case {
        const char* profile;
        const char* name;
        RuleAction action;
        // Compared as a whole, order included. An empty list expects a rule without subject
        // selectors.
        std::vector<S> subject;
        // Whether a TCP selector follows the host and port selectors. The static drop profile is
        // the one that leaves it out, so its rule is not tied to a transport protocol.
        bool tcp;
        std::int64_t priority;
        const char* notes;
        // The text up to the host and port. The same beginning serves two statuses, the one shown
        // while the sync is under way and the one shown after it succeeded.
        const char* exportText;
        // Used in two places when the sync fails: in the status, followed by a colon and the
        // reason, and in the event title, followed by a full stop and no reason.
        const char* failureContext;
    };
    const Case cases[] = {
        {"static-drop",
         "Static drop 10.1.2.3:8443",
         RuleAction::drop,
         {},
         false,
         1000,
         "Ticket 11 static host+port drop rule",
         "Exported 1 static drop rule for ",
         "sync the active content-filter rule"},
        {"static-ask",
         "Static ask 10.1.2.3:8443",
         RuleAction::ask,
         {},
         true,
         900,
         "Phase 7 static host+port prompt seed rule",
         "Exported 1 static ask rule for ",
         "sync the active content-filter ask rule"},
        {"parent-child-shell-drop",
         "Parent-child shell drop 10.1.2.3:8443",
         RuleAction::drop,
         {S::ancestorProcessTag(ProcessTag::shell)},
         true,
         1100,
         "Ticket 19 parent-child lineage rule for shell-launched children.",
         "Exported 1 parent-child shell drop rule for ",
         "sync the active content-filter lineage rule"},
        {"warp-shell-gradle-java-drop",
         "Warp Gradle Java drop 10.1.2.3:8443",
         RuleAction::drop,
         {S::ancestorProcessTag(ProcessTag::warp), S::ancestorProcessTag(ProcessTag::shell),
          S::ancestorProcessTag(ProcessTag::gradleWrapper), S::processTag(ProcessTag::javaGradle)},
         true,
         1200,
         "Ticket 20 Warp/shell/gradle/java lineage rule.",
         "Exported 1 Warp/Gradle lineage drop rule for ",
         "sync the active content-filter Warp/Gradle lineage rule"},
    };
    for (const Case& c : cases) {
        // The launch is built anew for each pass, so the failing pass does not find the rule that
        // the succeeding pass stored.
        for (const bool syncFails : {false, true}) {
            // The spaces around the host and the plus sign before the port are deliberate input:
            // the expected rule holds the trimmed host and the number 8443, and the texts show
            // both in that cleaned form.
            SeededLaunch launch(seedVariables(c.profile, " 10.1.2.3 ", "+8443"));
            const auto model = launch.start();
            const RuleList stored = launch.stored();
            // Has to be an ASSERT, since stored[0] on the next line would be out of range if no
            // rule had been written.
            ASSERT_EQ(stored.size(), 1u) << c.profile;
            const Rule& rule = stored[0];
            EXPECT_EQ(rule.name.str(), c.name);
            EXPECT_TRUE(rule.enabled);
            EXPECT_EQ(rule.action, c.action);
            EXPECT_EQ(rule.subject, c.subject);
            std::vector<D> destination{D::hostnameExact("10.1.2.3"), D::portExact(8443)};
            if (c.tcp) destination.push_back(D::transportProtocol(TransportProtocol::tcp));
            EXPECT_EQ(rule.destination, destination) << c.profile;
            EXPECT_EQ(rule.scope, RuleScope::persistent);
            EXPECT_EQ(rule.origin, RuleOrigin::manual);
            EXPECT_EQ(rule.priority, c.priority);
            EXPECT_EQ(rule.notes, std::optional<Text>(c.notes));

            // Read before the queue runs, so this is the first of the two statuses: the file is
            // written, while the sync is still announced as coming.
            EXPECT_EQ(model->ruleSyncStatus().value(),
                      std::string(c.exportText) +
                          "10.1.2.3:8443 to the shared flow-filter snapshot. Syncing the live content-filter "
                          "configuration.");
            EXPECT_EQ(model->installedRules().value().size(), 1u);
            ASSERT_EQ(model->ruleEditorDrafts().value().size(), 1u);
            // The draft is exactly what makeRuleDraft() gives for the stored rule. The editor
            // therefore starts with no difference to save, which is what the next check shows.
            EXPECT_EQ(model->ruleEditorDrafts().value()[0], AppShellViewModel::makeRuleDraft(rule));
            EXPECT_FALSE(model->canSaveRuleEditorChanges());
            // Taken after start-up, so that events recorded during the launch are part of the
            // baseline and just those caused by the sync's end show up as a difference.
            const auto eventsBefore = eventTitles(*model);

            launch.harness.settle();
            auto& coordinator = *launch.harness.coordinator;
            ASSERT_EQ(coordinator.syncedRuleLists.size(), 1u);
            // The filter gets the same list that went to the file, so what is stored and what is
            // enforced do not part ways.
            EXPECT_EQ(RuleList(coordinator.syncedRuleLists[0]), stored);
            // nullopt stands for a sync that succeeded; an error's text ends up in the status.
            coordinator.completeRuleSync(syncFails ? std::optional(platform::FilterPreferencesError{"No preference."})
                                                   : std::nullopt);
            launch.harness.settle();
            auto events = eventsBefore;
            // A failure puts one new event in front of the earlier ones. Success changes the
            // status alone, so the list of titles has to stay as it was.
            if (syncFails) {
                EXPECT_EQ(model->ruleSyncStatus().value(),
                          "Failed to " + std::string(c.failureContext) + ": No preference.");
                events.insert(events.begin(), "Failed to " + std::string(c.failureContext) + ".");
            } else {
                EXPECT_EQ(
                    model->ruleSyncStatus().value(),
                    std::string(c.exportText) + "10.1.2.3:8443 and synced the active content-filter configuration.");
            }
            EXPECT_EQ(eventTitles(*model), events) << c.profile;
        }
    }
}

// Validation comes before the file, the drafts and the sync, so a refused seed leaves no trace but
// its status. The status begins with words of the profile's own and ends with a reason that the
// profiles share.
TEST(SeedRules, ABlankHostOrAnUnusablePortStopsBeforeAnythingIsWritten) {
    struct Case {
        const char* profile;
        const char* host;
        const char* port;
        const char* status;
    };
    // Each row has one bad value. A host of blanks counts as empty, because it is trimmed first.
    // For ports, 0 and 65536 lie just outside the range 1 to 65535, "80a" has a character after
    // the digits, and the empty string holds no number.
    const Case cases[] = {
        {"static-drop", "", "80", "Failed to export the drop rule: host must not be empty."},
        {"static-ask", " \t", "80", "Failed to export the ask rule: host must not be empty."},
        {"parent-child-shell-drop", "", "80", "Failed to export the lineage drop rule: host must not be empty."},
        {"warp-shell-gradle-java-drop", "\n", "80",
         "Failed to export the Warp/Gradle lineage rule: host must not be empty."},
        {"static-drop", "h", "0", "Failed to export the drop rule: port must be an integer between 1 and 65535."},
        {"static-ask", "h", "65536", "Failed to export the ask rule: port must be an integer between 1 and 65535."},
        {"parent-child-shell-drop", "h", "80a",
         "Failed to export the lineage drop rule: port must be an integer between 1 and 65535."},
        {"warp-shell-gradle-java-drop", "h", "",
         "Failed to export the Warp/Gradle lineage rule: port must be an integer between 1 and 65535."},
    };
    for (const Case& c : cases) {
        SeededLaunch launch(seedVariables(c.profile, c.host, c.port));
        const auto model = launch.start();
        EXPECT_EQ(model->ruleSyncStatus().value(), c.status);
        // nullopt means that no file was created, which is stricter than finding a file with an
        // empty rule list.
        EXPECT_EQ(launch.bytes(), std::nullopt) << c.status;
        EXPECT_TRUE(model->ruleEditorDrafts().value().empty());
        // The queue has to run before the count is taken; a sync that was merely queued would
        // otherwise go unnoticed.
        launch.harness.settle();
        EXPECT_EQ(launch.harness.coordinator->pendingRuleSyncs(), 0u);
    }
}

// The host is stored as the Rules page stores a typed host: in the form names are matched in, and
// refused, saying why, where no flow's host could ever equal it.
TEST(SeedRules, TheHostIsStoredAsTheRulesPageStoresIt) {
    // Two changes are covered: upper case becomes lower case, and a name with a letter outside
    // ASCII becomes its punycode form, with "xn--" in front.
    const std::pair<const char*, const char*> stored[] = {
        {"Seed.Example.COM", "seed.example.com"},
        {"b\u00fccher.example", "xn--bcher-kva.example"},
    };
    for (const auto& [typed, host] : stored) {
        SeededLaunch launch(seedVariables("static-drop", typed, "443"));
        const auto model = launch.start();
        const RuleList rules = launch.stored();
        ASSERT_EQ(rules.size(), 1u) << typed;
        EXPECT_EQ(rules[0].destination, (std::vector<D>{D::hostnameExact(host), D::portExact(443)}));
        // The name is built from the stored form as well, not from what was typed. Since merging
        // goes by name, two spellings of one host end up as the same rule.
        EXPECT_EQ(rules[0].name.str(), "Static drop " + std::string(host) + ":443");
        launch.finishStartUp();
    }

    // The blank stands inside the host, so trimming does not remove it. The host is refused with
    // the reason for it, placed after the profile's usual beginning, and no file is written.
    SeededLaunch launch(seedVariables("static-ask", "exa mple.com", "443"));
    const auto model = launch.start();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Failed to export the ask rule: The host \"exa mple.com\" can never match a connection: a host name "
              "holds only letters, digits and hyphens between its dots.");
    EXPECT_EQ(launch.bytes(), std::nullopt);
    launch.finishStartUp();
}

// With protection off, the seed rule went into the content filter's configuration, not live protection.
TEST(SeedRules, ASeedRuleSaysLiveProtectionOnlyWhileTheFilterRuns) {
    SeededLaunch launch(seedVariables("static-drop"));
    // Replaces the running state set by the constructor. It has to happen before start(), because
    // the status text is chosen during the launch.
    launch.harness.activationSnapshotAtStart = snapshotWithFlowFilter(CorvaGateActivationState::disabled);
    const auto model = launch.start();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Exported 1 static drop rule for 10.1.2.3:8443 to the shared flow-filter snapshot. Syncing the content "
              "filter's configuration.");
    launch.harness.settle();
    // The rule is synced even though the filter is disabled; the state changes the wording alone.
    // The ASSERT fails if there was no sync to complete.
    ASSERT_TRUE(launch.harness.coordinator->completeRuleSync());
    launch.harness.settle();
    EXPECT_EQ(model->ruleSyncStatus().value(),
              "Exported 1 static drop rule for 10.1.2.3:8443 and synced the content filter's configuration.");
    launch.finishStartUp();
}

TEST(SeedRules, MergeReplacesTheFirstRuleOfTheSameNameOrSelectorsElseAppends) {
    // The seed that each row merges in. Every other rule below differs from it in a chosen way, so
    // that each row tests one ground for a match or for no match.
    const Rule seed =
        RuleBuilder("Static drop h:1").action(RuleAction::drop).destination({D::hostnameExact("h"), D::portExact(1)});
    // Another action and no destination, so the name is the one thing that can match.
    const Rule sameName = RuleBuilder("Static drop h:1").action(RuleAction::allow);
    const Rule sameSelectors = RuleBuilder("another name").action(RuleAction::drop).destination(seed.destination);
    // One selector more than the seed has. Selectors have to be equal as a whole; sharing the host
    // and port is not enough.
    const Rule withTcp =
        RuleBuilder("with tcp")
            .action(RuleAction::drop)
            .destination({D::hostnameExact("h"), D::portExact(1), D::transportProtocol(TransportProtocol::tcp)});
    const Rule otherAction = RuleBuilder("asks").action(RuleAction::ask).destination(seed.destination);
    // Same action and destination, but limited to one kind of process. Replacing it would throw
    // away a different rule, so the subject counts in the comparison.
    const Rule withSubject = RuleBuilder("git only")
                                 .action(RuleAction::drop)
                                 .destination(seed.destination)
                                 .subject({S::processTag(ProcessTag::git)});
    // Differs from the seed's name in one capital letter and has no selectors in common with it,
    // which shows that names are compared with regard to case.
    const Rule caseOnly = RuleBuilder("static drop h:1").action(RuleAction::allow);

    struct Case {
        const char* name;
        std::vector<Rule> stored;
        std::vector<Rule> merged;
    };
    // In the first row the rule at index 1 matches by name and is replaced where it stands, while
    // the one at index 2 stays although its selectors match too. In the second row index 1 has
    // another action and index 2 matches, so the seed lands there. In the third row none of the
    // four matches and the seed becomes the fifth.
    const Case cases[] = {
        {"by name, in place", {withTcp, sameName, sameSelectors}, {withTcp, seed, sameSelectors}},
        {"by action and selectors", {withTcp, otherAction, sameSelectors}, {withTcp, otherAction, seed}},
        {"nothing alike: appended",
         {withTcp, otherAction, withSubject, caseOnly},
         {withTcp, otherAction, withSubject, caseOnly, seed}},
        {"empty", {}, {seed}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppShellViewModel::mergedVisibleRules(c.stored, seed), RuleList(c.merged)) << c.name;
}

// Both launches use one harness and therefore one snapshot file. The second finds the first one's
// rule by its name and puts its own in that place.
TEST(SeedRules, ASecondLaunchReplacesTheFirstLaunchsRuleAndKeepsTheOthers) {
    SeededLaunch launch(seedVariables("static-drop", "h", "1"));
    const Rule mine = RuleBuilder("mine").destination({D::hostnameExact("mine.test")});
    // Saved before the first launch, so it takes index 0 and the seed rule is appended at index 1.
    // The indexes used below depend on this.
    launch.store.save(RuleSnapshotEnvelope{Timestamp{}, {mine}});
    {
        // The block ends the first view model before the second is made. Its start-up work has to
        // be finished first, since that work would otherwise keep it alive.
        const auto first = launch.start();
        launch.finishStartUp();
    }
    const Uuid firstSeed = launch.stored()[1].id;
    const auto model = launch.start();
    const RuleList stored = launch.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], mine);
    EXPECT_EQ(stored[1].name.str(), "Static drop h:1");
    // The seed rule is created afresh at each launch and takes over the position, not the id, of
    // the rule it replaces. An id kept from an earlier launch no longer finds it.
    EXPECT_NE(stored[1].id, firstSeed);
    EXPECT_EQ(model->installedRules().value().size(), 2u);
}

// If the stored rules cannot be read, merging would start from nothing and saving would destroy
// them. The seed is given up instead, and the bytes on disk stay as they were.
TEST(SeedRules, NeverOverwriteAFileThatCannotBeRead) {
    SeededLaunch launch(seedVariables("static-ask", "h", "1"));
    const std::string undecodable = "not json at all";
    // No rule has been saved yet, so the directory may not exist, and opening the stream would
    // then fail without an exception.
    std::filesystem::create_directories(launch.store.snapshotURL()->parent_path());
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before load() reads it.
    std::ofstream(*launch.store.snapshotURL(), std::ios::binary) << undecodable;
    std::string description;
    // Takes the error text from the store itself, so that the status can be compared in full
    // without repeating the decoder's wording here. If load() did not throw, the text stays empty
    // and the ASSERT below stops the test.
    try {
        launch.store.load();
    } catch (const std::exception& error) {
        description = error.what();
    }
    ASSERT_FALSE(description.empty());

    const auto model = launch.start();
    EXPECT_EQ(launch.bytes(), undecodable);
    EXPECT_EQ(model->ruleSyncStatus().value(), "Failed to export shared ask rules: " + description);
    EXPECT_TRUE(model->ruleEditorDrafts().value().empty());
    launch.harness.settle();
    EXPECT_EQ(launch.harness.coordinator->pendingRuleSyncs(), 0u);
}

// Clearing removes the file and then syncs an empty list, so that the filter drops its rules too.
// The outcome shows in the status either way, but an event is added just for a failure.
TEST(SeedRules, ClearingAtStartRecordsOnlyAFailedSync) {
    for (const bool syncFails : {false, true}) {
        SeededLaunch launch(std::map<std::string, std::string>{{"CORVAGATE_AUTOMATION_CLEAR_RULES", "1"}});
        // Puts a rule on disk first; without it the checks for a removed file and an empty list
        // would pass even if clearing did nothing.
        launch.store.save(RuleSnapshotEnvelope{Timestamp{}, {RuleBuilder("old")}});
        const auto model = launch.start();
        // The file is gone, not rewritten with an empty list, and this is so before the sync has
        // ended. A sync that fails later does not bring the old rules back.
        EXPECT_EQ(launch.bytes(), std::nullopt);
        EXPECT_TRUE(model->installedRules().value().empty());
        const auto eventsBefore = eventTitles(*model);
        launch.harness.settle();
        ASSERT_EQ(launch.harness.coordinator->syncedRuleLists.size(), 1u);
        EXPECT_TRUE(launch.harness.coordinator->syncedRuleLists[0].empty());
        launch.harness.coordinator->completeRuleSync(
            syncFails ? std::optional(platform::FilterPreferencesError{"Locked."}) : std::nullopt);
        launch.harness.settle();
        auto events = eventsBefore;
        if (syncFails) events.insert(events.begin(), "Failed to clear the active content-filter rules.");
        EXPECT_EQ(eventTitles(*model), events);
        EXPECT_EQ(model->ruleSyncStatus().value(),
                  syncFails ? "Failed to clear the active content-filter rules: Locked."
                            : "Cleared the shared rule snapshot and synced the active content filter back to the "
                              "default prompt-first policy.");
    }
}

}  // namespace
}  // namespace corvagate
