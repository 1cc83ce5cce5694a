/*
 * Drives the coordinator's content-filter operations against fake filter preferences and checks
 * what each one saves, logs, tells its caller and does with the mutation lock. Work is started
 * inside onMain and carried on by main.runReady(), so a test decides when the main executor moves.
 * Completions of loads and saves can be held and released one at a time, which lets a test stop an
 * operation halfway and look at its pending reads, saves and lock. A table covers success and
 * scripted failure of each operation; the later tests cover composition, ordering, worker use and
 * shared reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ActivationTestSupport.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using Access = CorvaGateActivationCoordinatorTesting;
using Vendor = CorvaGateFilterVendorConfiguration;
using platform::FilterPreferences;
using platform::FilterPreferencesError;
using platform::FilterProviderConfiguration;

constexpr const char* flowFilterIdentifier = "com.tovrel.CorvaGate.FlowFilterExtension";
const RuleList threeRules{RuleBuilder("one"), RuleBuilder("two"), RuleBuilder("three")};

// A coordinator whose operations are started as main-executor work and run to their end; what
// they leave behind is collected for the checks.
struct ContentFilterFixture : testing::ActivationHarness {
    // Counts snapshot publications. The table only asks whether there were any, as the sign that
    // an operation ended with a refresh.
    int published = 0;
    bool lockHeldAtPublication = false;

    // Filled in by a completion that holds it by reference, so it must outlive the operation it
    // was handed to. The lock state is sampled inside the completion, because a check made
    // afterwards could not tell whether the lock was freed before or after the call.
    struct Finished {
        bool called = false;
        std::optional<std::string> error;
        bool lockHeld = false;
    };

    // The callback captures this, so the fixture must stay where it was built. The last event is
    // set to a marker first; an operation that leaves it alone can then be told from one that
    // writes a new text.
    ContentFilterFixture() {
        onMain([&] {
            get().setOnSnapshotChange([this](CorvaGateActivationSnapshot) {
                ++published;
                // Or-ed rather than assigned, so that one publication under the lock is remembered
                // even if later ones happen with it free.
                lockHeldAtPublication |= lock().isLocked();
            });
            Access::lastEvent(get()) = "before";
        });
    }

    FilterPreferencesMutationLock& lock() { return Access::filterPreferencesMutationLock(get()); }
    std::optional<std::string> lastEvent() {
        return onMain([&] { return Access::lastEvent(get()); });
    }

    // A completion that records how the operation ended.
    std::function<void(std::optional<FilterPreferencesError>)> recordInto(Finished& finished) {
        return [this, &finished](std::optional<FilterPreferencesError> error) {
            finished.called = true;
            finished.lockHeld = lock().isLocked();
            if (error) finished.error = error->localizedDescription;
        };
    }
    // Enabling and disabling hand their completion no error, so finished.error stays empty even
    // when the save fails. For these two the failure shows in the last event and the log instead,
    // which is why their failing table rows still expect ok.
    std::function<void()> recordNeverFailingInto(Finished& finished) {
        return [this, &finished] {
            finished.called = true;
            finished.lockHeld = lock().isLocked();
        };
    }

    // Stored, configured the way enabling composes it, with the switch given.
    void storeConfigured(bool enabled) {
        // The configuration comes from a real enable, so the tests start from what the coordinator
        // itself writes. The switch is then set directly in the store. That enable also published,
        // logged and changed the last event, so all three are reset afterwards; the save count is
        // not, and callers must measure from a baseline.
        onMain([&] { get().enableContentFilter(); });
        main.runReady();
        FilterPreferences preferences = filterPreferences.stored();
        preferences.isEnabled = enabled;
        filterPreferences.setStored(preferences);
        onMain([&] { Access::lastEvent(get()) = "before"; });
        published = 0;
        log->clear();
    }

    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        for (const auto& record : log->records()) {
            // Only error records get a prefix. Records of the other levels read alike here, so the
            // expected logs pin their text and order but not their level.
            lines.push_back(std::string(record.level == platform::LogLevel::error ? "error " : "") + record.message);
        }
        return lines;
    }

    const VendorConfiguration& storedVendor() {
        // Both optionals are dereferenced unchecked: call this only once a provider configuration
        // with a vendor part has been stored.
        return *filterPreferences.stored().providerConfiguration->vendorConfiguration;
    }
};

enum class Operation { enable, disable, syncNoRules, syncThreeRules, syncBlockingMode, syncProcessGraph };

// Must be called on the main executor, as the table does through onMain. It returns once the
// operation is started; the outcome arrives in finished while the executor is run.
void start(ContentFilterFixture& fixture, Operation operation, ContentFilterFixture::Finished& finished) {
    auto& coordinator = fixture.get();
    switch (operation) {
        case Operation::enable:
            return coordinator.enableContentFilter(fixture.recordNeverFailingInto(finished));
        case Operation::disable:
            return coordinator.disableContentFilter(fixture.recordNeverFailingInto(finished));
        case Operation::syncNoRules:
            return coordinator.syncFlowFilterRules({}, fixture.recordInto(finished));
        case Operation::syncThreeRules:
            return coordinator.syncFlowFilterRules(threeRules, fixture.recordInto(finished));
        case Operation::syncBlockingMode:
            return coordinator.syncUnknownTrafficMode(UnknownTrafficMode::blocking, fixture.recordInto(finished));
        case Operation::syncProcessGraph:
            return coordinator.syncFlowFilterProcessGraphSnapshotJSON(R"({"nodes":[]})", fixture.recordInto(finished));
    }
}

TEST(ContentFilterConfiguration, EachOperationSavesReportsAndFreesTheLockAsItShould) {
    const std::string enabled = "Enabled the CorvaGate content filter preference.";
    const std::string enabledLog = "Enabled the CorvaGate content filter preference successfully.";
    const std::string attempting = "Attempting to enable the CorvaGate content filter preference.";
    const std::string enableFailed = "Failed to enable the content filter: denied";
    const std::string disabled = "Disabled the CorvaGate content filter preference.";
    const std::string disableFailed = "Failed to disable the content filter: denied";
    const std::string disableFailedLog = "error Failed to disable content filter: denied";
    const std::string cleared = "Cleared the synced CorvaGate content-filter rules.";
    const std::string synced = "Synced 3 rule(s) into the CorvaGate content-filter configuration.";
    const std::string updated = "Updated the unknown traffic mode to blocking.";
    const std::string paused =
        "Temporarily disabled the CorvaGate content filter so the updated unknown traffic mode can be applied live.";
    const std::string notReenabled =
        "Failed to re-enable the content filter after changing the unknown traffic mode: denied";
    // The second save's failure is logged even though a third save mended it.
    const std::vector<std::string> mendedLogs{
        paused,
        "error Re-enabled the content filter at the second attempt after changing the unknown traffic mode; the "
        "first attempt failed: denied"};
    // The logged text says "content filter" where the last event says "the content filter", so the
    // two need separate constants. Enabling logs its attempt before the load, hence both lines are
    // expected even when the load fails.
    const std::vector<std::string> enableFailedLogs{attempting, "error Failed to enable content filter: denied"};
    const std::vector<std::string> notReenabledLogs{paused, "error " + notReenabled};
    const std::string graph =
        "Synced the imported process graph snapshot into the CorvaGate content-filter configuration.";
    // The marker the fixture puts into the last event. Rows expecting it check that a failed sync
    // leaves the event as it was.
    const std::string unchanged = "before";
    const std::optional<std::string> ok;
    const std::optional<std::string> denied = "denied";

    // With never, nothing is stored before the operation. The other two run storeConfigured with
    // the switch off or on.
    enum class Start { never, off, on };
    using Op = Operation;
    struct Row {
        const char* name;
        Start start;
        Operation operation;
        // Scripted outcomes of the calls in order: L a failing load, S a failing save, - a save that succeeds.
        std::string script;
        // Counts attempts, failed ones included: a lone S gives 1, while a failing load gives 0
        // because nothing is sent after it.
        std::size_t saveAttempts;
        bool endsEnabled;
        // True for enabling and disabling, whether they succeed or fail, and for the mode change
        // that leaves the filter switched off. The remaining syncs do not publish.
        bool refreshed;
        std::string lastEvent;
        std::vector<std::string> log;
        std::optional<std::string> error;
    };
    // Take the mode change scripted "-SS" on an enabled filter. Save 1 stores the new mode with
    // the filter off and succeeds, save 2 should turn it back on and fails, and save 3 repeats
    // that and fails too. That makes 3 attempts, a filter left disabled, a refresh and the error
    // "denied". With "-S" the third save succeeds, so the filter ends enabled and the caller gets
    // no error. A disabled filter needs no pause, so the same change takes 1 save.
    const Row rows[] = {
        {"first enable", Start::never, Op::enable, "", 1, true, true, enabled, {attempting, enabledLog}, ok},
        {"enable, load fails", Start::off, Op::enable, "L", 0, false, true, enableFailed, enableFailedLogs, ok},
        {"enable, save fails", Start::never, Op::enable, "S", 1, false, true, enableFailed, enableFailedLogs, ok},
        {"disable", Start::on, Op::disable, "", 1, false, true, disabled, {}, ok},
        {"disable, save fails", Start::on, Op::disable, "S", 1, true, true, disableFailed, {disableFailedLog}, ok},
        {"no rules, disabled", Start::off, Op::syncNoRules, "", 1, false, false, cleared, {}, ok},
        {"three rules, enabled", Start::on, Op::syncThreeRules, "", 1, true, false, synced, {}, ok},
        {"rules, never configured", Start::never, Op::syncThreeRules, "", 1, false, false, synced, {}, ok},
        {"rules, load fails", Start::on, Op::syncThreeRules, "L", 0, true, false, unchanged, {}, denied},
        {"rules, save fails", Start::on, Op::syncThreeRules, "S", 1, true, false, unchanged, {}, denied},
        {"mode, enabled", Start::on, Op::syncBlockingMode, "", 2, true, false, updated, {paused}, ok},
        {"mode, disabled", Start::off, Op::syncBlockingMode, "", 1, false, false, updated, {}, ok},
        {"mode, load fails", Start::on, Op::syncBlockingMode, "L", 0, true, false, unchanged, {}, denied},
        {"mode, first save fails", Start::on, Op::syncBlockingMode, "S", 1, true, false, unchanged, {}, denied},
        {"mode, off, save fails", Start::off, Op::syncBlockingMode, "S", 1, false, false, unchanged, {}, denied},
        // Turned back on by a third save: the new mode is in force, so the change succeeded.
        {"mode, second save fails", Start::on, Op::syncBlockingMode, "-S", 3, true, false, updated, mendedLogs, ok},
        {"mode, second and third fail", Start::on, Op::syncBlockingMode, "-SS", 3, false, true, notReenabled,
         notReenabledLogs, denied},
        {"process graph, enabled", Start::on, Op::syncProcessGraph, "", 1, true, false, graph, {}, ok},
        {"process graph, save fails", Start::off, Op::syncProcessGraph, "S", 1, false, false, unchanged, {}, denied},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ContentFilterFixture fixture;
        if (row.start != Start::never) fixture.storeConfigured(row.start == Start::on);
        // storeConfigured has already saved once through its enable, so only the difference counts
        // for the row.
        const std::size_t savesBefore = fixture.filterPreferences.saveAttemptCount();
        const auto queueSaveFailures = [&] {
            // Queues one failure for each S and passes over the other letters, so "-SS" queues
            // two.
            for (const char step : row.script) {
                if (step == 'S') fixture.filterPreferences.failNextSave({"denied"});
            }
        };
        if (row.script.starts_with('L')) fixture.filterPreferences.failNextLoad({"denied"});
        // A save that succeeds first: its failures are scripted once it has been let through.
        const bool passesFirst = row.script.starts_with('-');
        // Holding is needed only for scripts starting with "-". A failure queued up front would
        // hit the next save, which is the first one, so the test has to step in between the first
        // and second saves.
        fixture.filterPreferences.holdCompletions(passesFirst);
        if (!passesFirst) queueSaveFailures();

        ContentFilterFixture::Finished finished;
        fixture.onMain([&] { start(fixture, row.operation, finished); });
        fixture.main.runReady();
        if (passesFirst) {
            fixture.filterPreferences.release();  // the load
            fixture.main.runReady();
            // The first save was sent while no failure was queued, so it succeeds. The second is
            // sent when the main executor next runs; the failures must therefore be queued before
            // the runReady below, and holding must end so that the remaining calls finish without
            // further releases.
            fixture.filterPreferences.release();  // the first save
            fixture.filterPreferences.holdCompletions(false);
            queueSaveFailures();
        }
        fixture.main.runReady();

        // An assertion that leaves the test at once, so later rows are not run if an operation
        // never completes. The checks after it merely record a failure and go on.
        ASSERT_TRUE(finished.called);
        EXPECT_FALSE(finished.lockHeld) << "the lock is freed before the caller hears of the outcome";
        // Checked again after everything has run, since the sample in the completion says nothing
        // about work that follows it, such as a refresh.
        EXPECT_FALSE(fixture.onMain([&] { return fixture.lock().isLocked(); }));
        EXPECT_EQ(finished.error, row.error);
        EXPECT_EQ(fixture.filterPreferences.saveAttemptCount() - savesBefore, row.saveAttempts);
        EXPECT_EQ(fixture.filterPreferences.stored().isEnabled, row.endsEnabled);
        EXPECT_EQ(fixture.lastEvent(), row.lastEvent);
        EXPECT_EQ(fixture.logLines(), row.log);
        EXPECT_EQ(fixture.published > 0, row.refreshed);
        EXPECT_FALSE(fixture.lockHeldAtPublication);
    }
}

TEST(ContentFilterConfiguration, EnablingComposesTheConfigurationAndDisablingKeepsIt) {
    ContentFilterFixture fixture;
    fixture.onMain([&] { fixture.get().enableContentFilter(); });
    fixture.main.runReady();

    // A copy, so the later operations on the store cannot change what is compared here.
    const FilterPreferences first = fixture.filterPreferences.stored();
    EXPECT_TRUE(first.isEnabled);
    EXPECT_EQ(first.localizedDescription, "CorvaGate Flow Filter");
    EXPECT_EQ(first.grade, platform::FilterGrade::firewall);
    ASSERT_TRUE(first.providerConfiguration);
    EXPECT_TRUE(first.providerConfiguration->filterSockets);
    EXPECT_FALSE(first.providerConfiguration->filterPackets);
    EXPECT_EQ(first.providerConfiguration->filterDataProviderBundleIdentifier, flowFilterIdentifier);
    // The snapshot must be present and empty: a first enable writes an empty rule list rather than
    // leaving the key out, and alerting as the mode.
    EXPECT_EQ(Vendor::decodedRuleSnapshot(fixture.storedVendor())->rules, RuleList{});
    EXPECT_EQ(Vendor::decodedUnknownTrafficMode(fixture.storedVendor()), UnknownTrafficMode::alerting);

    // Rules and a mode, then off and on again: the configuration stays as it was.
    fixture.onMain([&] {
        // Both are started in one turn. Each loads the whole configuration, changes its own part
        // and saves it all, so if they overlapped, the later save would put back the old value of
        // the other part. Finding both the rules and the mode below shows that they did not.
        fixture.get().syncFlowFilterRules(threeRules, {});
        fixture.get().syncUnknownTrafficMode(UnknownTrafficMode::permissive, {});
    });
    fixture.main.runReady();
    const FilterPreferences configured = fixture.filterPreferences.stored();
    // The mode change switches the enabled filter off and on again on its way, so ending enabled
    // is worth checking.
    EXPECT_TRUE(configured.isEnabled);
    EXPECT_EQ(Vendor::decodedRuleSnapshot(fixture.storedVendor())->rules, threeRules);
    EXPECT_EQ(Vendor::decodedUnknownTrafficMode(fixture.storedVendor()), UnknownTrafficMode::permissive);

    fixture.onMain([&] { fixture.get().disableContentFilter(); });
    fixture.main.runReady();
    EXPECT_FALSE(fixture.filterPreferences.stored().isEnabled);
    // Compares the whole provider configuration, so a field dropped or rewritten by disabling
    // would show, not just the rules and the mode.
    EXPECT_EQ(fixture.filterPreferences.stored().providerConfiguration, configured.providerConfiguration);

    fixture.onMain([&] { fixture.get().enableContentFilter(); });
    fixture.main.runReady();
    EXPECT_TRUE(fixture.filterPreferences.stored().isEnabled);
    // Enabling a filter that already has a configuration must not put back the empty rules and
    // alerting mode of a first enable.
    EXPECT_EQ(fixture.filterPreferences.stored().providerConfiguration, configured.providerConfiguration);
}

TEST(ContentFilterConfiguration, AModeChangeOnAnEnabledFilterPassesThroughDisabledWithTheNewMode) {
    ContentFilterFixture fixture;
    fixture.storeConfigured(true);
    fixture.onMain([&] { fixture.get().syncFlowFilterRules(threeRules, {}); });
    fixture.main.runReady();
    // The history also holds the saves of the setup, so the ones under test are found from this
    // index on: saves[before] and saves[before + 1].
    const std::size_t before = fixture.filterPreferences.saveHistory().size();

    fixture.onMain([&] { fixture.get().syncUnknownTrafficMode(UnknownTrafficMode::blocking, {}); });
    fixture.main.runReady();
    const auto& saves = fixture.filterPreferences.saveHistory();
    // Must stop the test on a mismatch, since the lines below index both entries.
    ASSERT_EQ(saves.size(), before + 2);
    EXPECT_FALSE(saves[before].isEnabled);
    EXPECT_TRUE(saves[before + 1].isEnabled);
    // The new mode has to be in the disabled save already, not just in the one that turns the
    // filter back on, and the rules have to survive both.
    for (const FilterPreferences& saved : {saves[before], saves[before + 1]}) {
        const auto& vendor = *saved.providerConfiguration->vendorConfiguration;
        EXPECT_EQ(Vendor::decodedUnknownTrafficMode(vendor), UnknownTrafficMode::blocking);
        EXPECT_EQ(Vendor::decodedRuleSnapshot(vendor)->rules, threeRules);
    }
    EXPECT_EQ(saves[before].providerConfiguration, saves[before + 1].providerConfiguration);
}

TEST(ContentFilterConfiguration, AProcessGraphIsStoredBesideTheStoredRules) {
    ContentFilterFixture fixture;
    // Starts with nothing stored, so the sync itself creates the configuration. It must not switch
    // the filter on, which the last check confirms.
    fixture.onMain([&] { fixture.get().syncFlowFilterRules(threeRules, {}); });
    fixture.main.runReady();
    fixture.onMain([&] { fixture.get().syncFlowFilterProcessGraphSnapshotJSON(R"({"nodes":[1]})", {}); });
    fixture.main.runReady();
    // The JSON text must come back exactly as given, and adding it must leave the rules from the
    // earlier change in place.
    EXPECT_EQ(Vendor::decodedProcessGraphSnapshotJSON(fixture.storedVendor()), R"({"nodes":[1]})");
    EXPECT_EQ(Vendor::decodedRuleSnapshot(fixture.storedVendor())->rules, threeRules);
    EXPECT_FALSE(fixture.filterPreferences.stored().isEnabled);
}

TEST(ContentFilterConfiguration, OperationsStartedTogetherRunOneAfterTheOtherInLockOrder) {
    ContentFilterFixture fixture;
    // With completions held, the number of held calls shows how far each operation has got.
    // Without it both would run to their end in a single runReady.
    fixture.filterPreferences.holdCompletions(true);
    std::vector<std::string> done;
    fixture.onMain([&] {
        fixture.get().enableContentFilter([&] { done.push_back("enable"); });
        fixture.get().syncFlowFilterRules(threeRules, [&](auto) { done.push_back("rules"); });
    });
    fixture.main.runReady();
    // Only the first operation has loaded; the second waits for the lock.
    EXPECT_EQ(fixture.filterPreferences.heldCount(), 1u);
    fixture.filterPreferences.release();  // enable's load
    fixture.main.runReady();
    fixture.filterPreferences.release();  // enable's save
    fixture.main.runReady();
    // The rules' load, after enable saved, beside the state read of enable's refresh.
    EXPECT_EQ(fixture.filterPreferences.heldCount(), 2u);
    // Lets both reads through. The rules then send their save, which is held in turn, so only
    // enable may be done at this point.
    fixture.filterPreferences.release();
    fixture.filterPreferences.release();
    fixture.main.runReady();
    EXPECT_EQ(done, std::vector<std::string>{"enable"});
    // Turned off before the last release so that whatever follows the save needs no release of its
    // own. Calls already held still wait for theirs.
    fixture.filterPreferences.holdCompletions(false);
    fixture.filterPreferences.release();  // the rules' save
    fixture.main.runReady();

    EXPECT_EQ(done, (std::vector<std::string>{"enable", "rules"}));
    // Nothing was stored at the start, so had the rules loaded before enable saved, their save
    // would have written the filter back as disabled. Enabled together with three rules shows that
    // they read what enable had stored.
    EXPECT_TRUE(fixture.filterPreferences.stored().isEnabled);
    EXPECT_EQ(Vendor::decodedRuleSnapshot(fixture.storedVendor())->rules, threeRules);
}

// A configuration holds rule snapshots of tens of megabytes, seconds of decoding and encoding: a
// change composes it on a worker, and the main executor only loads and saves. A coordinator that
// goes while a composition runs saves nothing and calls nobody.
TEST(ContentFilterConfiguration, AChangeIsComposedOnAWorkerBetweenTheLoadAndTheSave) {
    for (const bool goesMeanwhile : {false, true}) {
        SCOPED_TRACE(goesMeanwhile ? "the coordinator goes meanwhile" : "to the end");
        // The plain harness is used because the fixture's constructor already calls get(), and the
        // manual workers are to be in place before the first such call.
        testing::ActivationHarness harness;
        platform::ManualWorkerThreads workers;
        harness.compositionWorkers = &workers;
        bool finished = false;
        harness.onMain([&] {
            harness.get().syncFlowFilterRules(threeRules, [&](std::optional<FilterPreferencesError> error) {
                EXPECT_FALSE(error);
                finished = true;
            });
        });
        harness.main.runReady();
        EXPECT_EQ(workers.pendingCount(), 1u) << "composed on the main executor";
        // The lock stays held while the composition waits. Another change let in now would load a
        // configuration that this one is about to replace.
        EXPECT_TRUE(harness.onMain([&] { return Access::filterPreferencesMutationLock(harness.get()).isLocked(); }));
        // Destroyed on the main executor with the composition still pending, so the task runs
        // after its coordinator is gone. From here on harness.get() must not be used in this pass,
        // hence the continue further down.
        if (goesMeanwhile) harness.onMain([&] { harness.coordinator.reset(); });
        workers.runPending();
        // The worker's result has to travel back to the main executor before anything is saved, so
        // no attempt may show until runReady below.
        EXPECT_EQ(harness.filterPreferences.saveAttemptCount(), 0u) << "saved off the main executor";
        harness.main.runReady();
        EXPECT_EQ(finished, !goesMeanwhile);
        EXPECT_EQ(harness.filterPreferences.saveAttemptCount(), goesMeanwhile ? 0u : 1u);
        if (goesMeanwhile) continue;
        EXPECT_EQ(
            Vendor::decodedRuleSnapshot(*harness.filterPreferences.stored().providerConfiguration->vendorConfiguration)
                ->rules,
            threeRules);
        EXPECT_FALSE(harness.onMain([&] { return Access::filterPreferencesMutationLock(harness.get()).isLocked(); }));
    }
}

TEST(ContentFilterConfiguration, LoadingTheModeTakesNoLockAndNeverPassesAFailureOffAsAMode) {
    struct Row {
        const char* name;
        std::optional<VendorConfiguration> stored;  // absent: never configured
        bool loadFails;
        // Holds either a mode or the error, so a caller can tell a failed load from a filter that
        // is really in alerting mode.
        UnknownTrafficModeLoadResult expected;
        std::vector<std::string> log;
    };
    // The stored text is matched exactly: "blocking" is the mode, while "Blocking" falls back to
    // alerting, as a missing key or a missing configuration does. The failing row stores a valid
    // mode, yet expects the error rather than that mode or the fallback.
    const Row rows[] = {
        {"never configured", std::nullopt, false, UnknownTrafficMode::alerting, {}},
        {"stored", VendorConfiguration{{"unknownTrafficMode", "blocking"}}, false, UnknownTrafficMode::blocking, {}},
        {"unknown text",
         VendorConfiguration{{"unknownTrafficMode", "Blocking"}},
         false,
         UnknownTrafficMode::alerting,
         {}},
        {"an empty dictionary", VendorConfiguration{}, false, UnknownTrafficMode::alerting, {}},
        {"load fails",
         VendorConfiguration{{"unknownTrafficMode", "blocking"}},
         true,
         platform::FilterPreferencesError{"no helper"},
         {"error Failed to load the current unknown traffic mode: no helper"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ContentFilterFixture fixture;
        if (row.stored) {
            fixture.filterPreferences.setStored(
                FilterPreferences{true, FilterProviderConfiguration{true, false, flowFilterIdentifier, row.stored},
                                  std::nullopt, platform::FilterGrade::firewall});
        }
        if (row.loadFails) fixture.filterPreferences.failNextLoad({"no helper"});
        std::optional<UnknownTrafficModeLoadResult> mode;
        fixture.onMain([&] {
            // Unlocked only after the checks, so a reading that waited for the lock would leave
            // mode empty and fail the comparison.
            fixture.lock().lock({});  // a change in progress does not hold the reading up
            fixture.get().loadUnknownTrafficMode([&](UnknownTrafficModeLoadResult loaded) { mode = loaded; });
        });
        fixture.main.runReady();
        EXPECT_EQ(mode, row.expected);
        EXPECT_EQ(fixture.logLines(), row.log);
        // Reading the mode does not touch the last event, even when the load fails; that failure
        // goes to the log and the caller.
        EXPECT_EQ(fixture.lastEvent(), "before");
        fixture.onMain([&] { fixture.lock().unlock(); });
    }
}

// The readers (the mode, a refresh) share the read under way, so that one the helper never answers is
// waited for once; a read after a save was sent never shares one sent before it, and a change under
// the lock always reads for itself.
TEST(ContentFilterConfiguration, ReadersShareTheReadUnderWayUnlessASaveWasSentSinceItWas) {
    ContentFilterFixture fixture;
    fixture.embedBothExtensionsWithTheirEntitlements();
    fixture.filterPreferences.holdCompletions(true);
    std::vector<UnknownTrafficModeLoadResult> modes;
    int refreshed = 0;
    fixture.onMain([&] {
        // Two readers started in one turn while no read is under way: the first sends one and the
        // second joins it, giving a single held call.
        fixture.get().loadUnknownTrafficMode([&](UnknownTrafficModeLoadResult loaded) { modes.push_back(loaded); });
        fixture.get().refresh([&] { ++refreshed; });
    });
    fixture.main.runReady();
    EXPECT_EQ(fixture.filterPreferences.heldCount(), 1u);

    ContentFilterFixture::Finished synced;
    fixture.onMain([&] { fixture.get().syncFlowFilterRules(threeRules, fixture.recordInto(synced)); });
    fixture.main.runReady();
    ASSERT_EQ(fixture.filterPreferences.heldCount(), 2u) << "the change's own read";
    // The index picks among the held calls in order. Number 1 is the change's read, so the change
    // can go on to its save while the older read at 0 stays unanswered.
    fixture.filterPreferences.release(1);
    fixture.main.runReady();
    ASSERT_EQ(fixture.filterPreferences.heldCount(), 2u) << "the first read and the change's save";
    fixture.onMain([&] {
        // The read still under way was sent before the save and may answer with the old state, so
        // this reader has to send a third call instead of joining it.
        fixture.get().loadUnknownTrafficMode([&](UnknownTrafficModeLoadResult loaded) { modes.push_back(loaded); });
    });
    fixture.main.runReady();
    EXPECT_EQ(fixture.filterPreferences.heldCount(), 3u) << "a read of its own after the save";

    fixture.filterPreferences.holdCompletions(false);
    fixture.filterPreferences.release(0);
    fixture.main.runReady();
    // The second mode reader must still be waiting: answering it from the first read would make
    // this 2.
    EXPECT_EQ(modes.size(), 1u);
    EXPECT_EQ(refreshed, 1) << "the first read answered both of its readers";
    // Each release moves the rest down, so index 0 is first the change's save and then the second
    // reader's read.
    fixture.filterPreferences.release(0);
    fixture.filterPreferences.release(0);
    fixture.main.runReady();
    EXPECT_TRUE(synced.called);
    EXPECT_EQ(modes.size(), 2u);
}

}  // namespace
}  // namespace corvagate
