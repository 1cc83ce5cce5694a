/*
 * Runs AppShellViewModel's full reset against real files in a shared container and a coordinator
 * whose requests the tests answer by hand, then checks what remains on disk, in the defaults and
 * in the model's observable values. A test confirms the reset and calls finishReset, which lets
 * the queued work reach its mode change, answers it and runs the steps behind it. The rule sync is
 * still pending after that, so tests that care about its outcome answer it themselves. A request
 * can be answered only once the harness has settled far enough for it to exist.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// The parent directories come first because a stream creates no directories. The temporary stream
// closes at the end of its statement, so the text is on disk before the next step runs.
void write(const fs::path& path, const std::string& text = "{}") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Keeps the order of the events but drops ids and timestamps, so that a test can compare a whole
// list with plain strings.
std::vector<std::string> titles(const std::vector<AutomationBridgeEvent>& events) {
    std::vector<std::string> result;
    for (const auto& event : events) result.push_back(event.title);
    return result;
}

// Lets the reset task run and answers its mode change.
void finishReset(ViewModelHarness& harness, std::optional<platform::FilterPreferencesError> modeError = std::nullopt) {
    // Without this first settle the mode change would not be pending yet and the assertion below
    // would fail. The second settle delivers the answer and runs the remaining steps. A failed
    // assertion leaves only this helper, and the calling test goes on.
    harness.settle();
    ASSERT_TRUE(harness.coordinator->completeModeSync(std::move(modeError)));
    harness.settle();
}

// A view model over a shared container that holds every document the reset removes, a prompt
// bridge with a session, a lock file and two symlinks that lead out of it, and the two files that
// the reset keeps: the bridge's status file and the agent's single-instance lock.
struct ResetFixture {
    // Declared before the model, so it is destroyed after the fixture has let go of the model that
    // was made from it.
    ViewModelHarness harness;
    fs::path container;
    fs::path bridge;
    fs::path outside;
    std::shared_ptr<AppShellViewModel> model;

    explicit ResetFixture(bool automationBridge = false) {
        // Set before the model is made, so that the bridge is on from the model's first moment.
        if (automationBridge) harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        SharedContainerFileManager fileManager;
        fileManager.processInformation = &harness.process;
        // The lookup uses the harness's process and home, so the files written below lie in the
        // container that the model clears.
        container = *CorvaGateSharedContainer::containerURL(fileManager, harness.home.path());
        bridge = container / "CorvaGatePromptBridge";
        outside = harness.home.path() / "outside";

        // One stored rule gives the model something to load and the reset something to remove.
        Rule rule;
        rule.name = "stored";
        harness.ruleSnapshotStore().replaceRules({rule}, harness.clock.now());
        for (const char* name :
             {"PromptAgentStatus.json", "PromptAgentAutomationCommand.json", "CorvaGatePromptAgent.endpoint",
              "FlowFilterMonitorSnapshot.json", "ProcessGraphSnapshot.json", "ProcessGraphImportStatus.log",
              "AutomationBridgeStatus.log"}) {
            write(container / name);
        }
        // Files two levels below the bridge mean that a session can only be removed as a whole
        // tree.
        write(bridge / "session-1" / "Requests" / "request.json");
        write(bridge / "session-1" / "Responses" / "response.json");
        // The two locks have similar names but different fates: this one goes with the sessions,
        // while CorvaGateAgent.lock has to stay.
        write(bridge / ".CorvaGatePromptAgent.lock", "");
        write(bridge / "CorvaGateAgent.lock", "4242\n");
        write(outside / "target.txt", "keep me");
        // One link points to a file from inside a session, the other to a directory from the top
        // of the bridge. Following the second would reach target.txt and delete it.
        fs::create_symlink(outside / "target.txt", bridge / "session-1" / "file-link");
        fs::create_symlink(outside, bridge / "directory-link");

        // The reset removes the first two values and has to leave the update preference alone.
        harness.defaults.setBoolean(AppShellViewModel::onboardingCompletedKey, true);
        harness.defaults.setString(AppShellViewModel::selectedUnknownTrafficModeKey, "blocking");
        harness.defaults.setBoolean(AppShellViewModel::autoCheckUpdatesEnabledKey, false);

        model = harness.make();
        // Answers start-up requests until none is pending. A refresh is tried only when no mode
        // load is waiting, and the settle after each answer lets follow-up requests appear. The
        // loaded mode is permissive, so a later alerting mode comes from the reset.
        while (harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::permissive) ||
               harness.coordinator->completeRefresh()) {
            harness.settle();
        }
        // Start-up calls are dropped, so that a test sees just the calls its own actions cause.
        harness.coordinator->calls.clear();
    }

    std::vector<std::string> containerEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(container)) names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(ResetEverything, AlertOperationsAndASecondConfirmationThatOnlyHidesTheAlert) {
    ResetFixture fixture;
    auto& model = *fixture.model;
    model.promptResetEverything();
    EXPECT_TRUE(model.showResetEverythingConfirmation().value());
    model.cancelResetEverything();
    EXPECT_FALSE(model.showResetEverythingConfirmation().value());
    EXPECT_EQ(model.settingsStatus().value(), "Reset cancelled.");

    model.promptResetEverything();
    model.confirmResetEverything();
    EXPECT_FALSE(model.showResetEverythingConfirmation().value());
    EXPECT_TRUE(model.isResettingEverything().value());
    EXPECT_EQ(model.settingsStatus().value(), "Resetting CorvaGate state...");
    // Asks and confirms again while the first reset is still waiting for its mode change. This may
    // only close the alert. A second run would add another pair of calls to the list checked
    // below.
    model.promptResetEverything();
    model.confirmResetEverything();
    EXPECT_FALSE(model.showResetEverythingConfirmation().value());

    finishReset(fixture.harness);
    EXPECT_EQ(fixture.harness.coordinator->calls,
              (std::vector<std::string>{"syncUnknownTrafficMode(alerting)", "syncFlowFilterRules(0)"}));
    // The reset counts as finished although nobody has answered the rule sync.
    EXPECT_FALSE(model.isResettingEverything().value());
    EXPECT_EQ(model.settingsStatus().value(), "CorvaGate reset complete. Quit and reopen to see onboarding again.");
}

// A mode applied before protection was set up waits for the filter to run; the reset forgets it, so
// that protection turned on afterwards keeps the reset's alerting.
TEST(ResetEverything, ForgetsAModeWaitingForProtection) {
    ResetFixture fixture;
    auto& model = *fixture.model;
    auto& harness = fixture.harness;
    model.selectUnknownTrafficMode(UnknownTrafficMode::permissive);
    model.applySelectedUnknownTrafficMode();
    harness.settle();
    // The change fails, yet the assertion below still finds permissive as the applied mode. That
    // is the waiting state which the reset has to forget.
    ASSERT_TRUE(harness.coordinator->completeModeSync(platform::FilterPreferencesError{"No filter configuration."}));
    harness.settle();
    ASSERT_EQ(model.appliedUnknownTrafficMode().value(), UnknownTrafficMode::permissive);

    model.confirmResetEverything();
    finishReset(harness);
    // A running filter is the moment at which a waiting mode would be sent. No pending mode sync
    // afterwards shows that nothing was left to send.
    harness.coordinator->publish(snapshotWithFlowFilter(CorvaGateActivationState::running));
    harness.settle();
    EXPECT_EQ(harness.coordinator->pendingModeSyncs(), 0u);
    EXPECT_EQ(model.appliedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
    EXPECT_EQ(model.unknownTrafficModeStatus().value(), "Alerting mode restored as the reset default.");
}

TEST(ResetEverything, RemovesEveryDocumentAndTheBridgeButTheAgentsLockWithoutFollowingSymlinks) {
    ResetFixture fixture;
    auto& model = *fixture.model;
    auto& harness = fixture.harness;
    ASSERT_EQ(model.installedRules().value().size(), 1u);
    // Moves the selection, the drafts, the section and the onboarding step away from their reset
    // values, so that the checks at the end can tell a reset value from an untouched one.
    model.selectUnknownTrafficMode(UnknownTrafficMode::blocking);
    model.addRuleDraft();
    model.openRules();
    model.reopenOnboarding();
    model.advanceOnboarding();
    const auto oldPrompts = model.recentPrompts().value();
    // The running agent's lock: it must stay where the probe and a second agent look for it.
    const fs::path agentLock = fixture.bridge / "CorvaGateAgent.lock";
    // Takes the lock through a descriptor of its own, as a running agent would. LOCK_NB makes the
    // test fail at once instead of hanging if the lock is already held.
    const int held = ::open(agentLock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    model.confirmResetEverything();
    finishReset(harness);

    EXPECT_EQ(model.settingsStatus().value(), "CorvaGate reset complete. Quit and reopen to see onboarding again.");
    EXPECT_EQ(fixture.containerEntries(),
              (std::vector<std::string>{"AutomationBridgeStatus.log", "CorvaGatePromptBridge"}));
    // The first entry is the lock and the count below is one, so the session, the dotted lock and
    // the directory link are all gone.
    EXPECT_EQ(fs::directory_iterator(fixture.bridge)->path(), agentLock);
    EXPECT_EQ(std::distance(fs::directory_iterator(fixture.bridge), fs::directory_iterator()), 1);
    struct stat kept {
    }, locked{};
    // One call looks the file up by path, the other through the open descriptor. A lock file
    // deleted and created again would have a different inode, because the descriptor keeps the old
    // one in use, and a second agent could then lock the new file.
    ASSERT_EQ(::stat(agentLock.c_str(), &kept), 0);
    ASSERT_EQ(::fstat(held, &locked), 0);
    EXPECT_EQ(kept.st_ino, locked.st_ino) << "the same file, still locked";
    ::close(held);
    EXPECT_TRUE(fs::is_regular_file(fixture.outside / "target.txt"));

    EXPECT_FALSE(harness.defaults.hasValue(AppShellViewModel::onboardingCompletedKey));
    EXPECT_FALSE(harness.defaults.hasValue(AppShellViewModel::selectedUnknownTrafficModeKey));
    EXPECT_EQ(harness.defaults.boolean(AppShellViewModel::autoCheckUpdatesEnabledKey), false);
    EXPECT_EQ(model.onboardingCompletionSummary(),
              "Not completed yet. CorvaGate will show guided setup on next launch.");

    EXPECT_EQ(model.selectedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
    EXPECT_EQ(model.appliedUnknownTrafficMode().value(), UnknownTrafficMode::alerting);
    EXPECT_EQ(model.unknownTrafficModeStatus().value(), "Alerting mode restored as the reset default.");
    EXPECT_FALSE(model.showOnboarding().value());
    EXPECT_EQ(model.onboardingStep().value(), CorvaGateOnboardingStep::welcome);
    EXPECT_EQ(model.selectedSection().value(), AppSection::settings);
    ASSERT_EQ(model.recentPrompts().value().size(), 2u);
    EXPECT_EQ(model.recentPrompts().value()[0].title, "No prompt decisions yet");
    // The title alone would not tell the fresh placeholder from an old one, so the id has to
    // differ as well.
    EXPECT_NE(model.recentPrompts().value()[0].id, oldPrompts[0].id);
    EXPECT_TRUE(model.installedRules().value().empty());
    EXPECT_TRUE(model.ruleEditorDrafts().value().empty());
    EXPECT_FALSE(model.canSaveRuleEditorChanges());
    EXPECT_EQ(model.ruleEditorStatus().value(),
              "No saved rules yet. Add one to control a host, domain, or exact connection from the Rules screen.");

    // The rule sync was started, not awaited; its outcome is the rule sync status.
    ASSERT_TRUE(harness.coordinator->completeRuleSync(platform::FilterPreferencesError{"The helper is not running."}));
    harness.settle();
    EXPECT_EQ(model.ruleSyncStatus().value(),
              "Failed to reset the active content-filter rules: The helper is not running.");
    EXPECT_EQ(model.settingsStatus().value(), "CorvaGate reset complete. Quit and reopen to see onboarding again.");
}

TEST(ResetEverything, EachFailureBecomesAWarningInStepOrderAndTheNextStepRuns) {
    ResetFixture fixture;
    auto& harness = fixture.harness;
    // Injected in the opposite order to the steps.
    harness.files.injectError(platform::FileOperation::removeFile, fixture.container / "ProcessGraphSnapshot.json",
                              EROFS);
    // The error is set for the bridge directory, while the warning names session-1, the entry
    // below it whose removal failed.
    harness.files.injectError(platform::FileOperation::removeTree, fixture.bridge, EACCES);

    fixture.model->confirmResetEverything();
    finishReset(harness, platform::FilterPreferencesError{"The preferences could not be saved."});

    // Each warning is the step's label followed by its error, joined with " | ". The order is
    // mode, prompt sessions, process graph, whatever the order of injection.
    EXPECT_EQ(fixture.model->settingsStatus().value(),
              "Reset completed with warnings: mode: The preferences could not be saved. | prompt sessions: Failed to "
              "remove: " +
                  (fixture.bridge / "session-1").string() + ": " + std::generic_category().message(EACCES) +
                  " | process graph: Failed to remove: " + (fixture.container / "ProcessGraphSnapshot.json").string() +
                  ": " + std::generic_category().message(EROFS));
    // Only what failed to go is left besides the status file. The other documents are gone, so no
    // failure stopped the steps after it.
    EXPECT_EQ(
        fixture.containerEntries(),
        (std::vector<std::string>{"AutomationBridgeStatus.log", "CorvaGatePromptBridge", "ProcessGraphSnapshot.json"}));
    EXPECT_FALSE(fixture.model->isResettingEverything().value());
    EXPECT_EQ(fixture.model->selectedSection().value(), AppSection::settings);
}

TEST(ResetEverything, NothingStoredIsNoWarning) {
    // Uses the bare harness rather than the fixture, so none of the fixture's documents exist. A
    // missing file counts as already removed.
    ViewModelHarness harness;
    const auto model = harness.make();
    model->confirmResetEverything();
    finishReset(harness);
    EXPECT_EQ(model->settingsStatus().value(), "CorvaGate reset complete. Quit and reopen to see onboarding again.");
}

TEST(ResetEverything, TheSyncEventLandsInFrontOfTheFreshReadyEventWithTheBridgeOn) {
    for (const bool automationBridge : {false, true}) {
        ResetFixture fixture(automationBridge);
        auto& model = *fixture.model;
        // These two actions record events when the bridge is on. The newest stands first, so the
        // support bundle's title leads the list.
        model.incrementSmokeCounter();
        model.exportSupportBundle();
        const std::vector<std::string> before = titles(model.automationEvents().value());
        EXPECT_EQ(before.empty(), !automationBridge);
        if (automationBridge) {
            EXPECT_EQ(before.front(), "Prepared a stub support-bundle manifest.");
        }

        model.confirmResetEverything();
        finishReset(fixture.harness);
        const std::string ready(AppShellViewModel::automationBridgeReadyTitle);
        // The old events are replaced by a single ready event. With the bridge off the list stays
        // empty throughout.
        EXPECT_EQ(titles(model.automationEvents().value()),
                  automationBridge ? std::vector<std::string>{ready} : std::vector<std::string>{});
        ASSERT_TRUE(fixture.harness.coordinator->completeRuleSync());
        fixture.harness.settle();
        EXPECT_EQ(titles(model.automationEvents().value()),
                  automationBridge
                      ? (std::vector<std::string>{"Cleared all exported rules as part of a full app reset.", ready})
                      : std::vector<std::string>{});
        if (automationBridge) {
            // Index 1 is the ready event, pushed back by the sync event. Its time comes from the
            // harness clock, which shows that it was made anew.
            EXPECT_EQ(model.automationEvents().value()[1].timestamp,
                      ViewModelHarness::fixedTime(fixture.harness.clock.now()));
        }
    }
}

}  // namespace
}  // namespace corvagate
