/*
 * Exercises how the view model judges the prompt agent, from plain rule tables up to whole probes.
 * The table tests fill PromptAgentReadiness or PromptAgentDiagnostics by hand and check which rule
 * wins when several hold. The probe tests go through ProbedModel: they write the agent's files
 * into the harness's home, name the process that holds the agent's lock, ask for a refresh and let
 * settleProbes bring the result back. That order matters, since a probe sees files and lock as
 * they stand when it runs. Tests move time by hand, so the ten-second staleness limit and the
 * one-second timer can be checked at their edges.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"

namespace corvagate {
namespace {

using namespace std::chrono_literals;

// Fake agents must be added under the same identifier the launcher port uses, so it is taken from
// there and not spelled out again.
constexpr std::string_view agentIdentifier = PromptAgentLauncherPort::helperBundleIdentifier;

// Ready needs manifest, listener and process together, and then wins even over a stale snapshot. A
// manifest without a process, or a registration that left no process, needs repair. Staleness
// comes next, and only then the choice between Not Running and Starting.
TEST(AgentReadiness, BadgeTakesTheFirstRuleThatHolds) {
    struct Case {
        bool manifest, loopback, running, attempted, stale;
        const char* title;
    };
    // Flags stand in the order manifest, loopback, running, attempted, stale. A running process
    // alone is not enough for Starting: with no manifest and no registration attempt the eighth
    // row still reads Not Running, while a manifest (ninth) or an attempt (tenth) makes it
    // Starting.
    const Case cases[] = {
        {true, true, true, false, true, "Ready"},           {true, false, false, false, true, "Needs Repair"},
        {false, false, false, true, false, "Needs Repair"}, {false, false, true, false, true, "Stale"},
        {true, false, true, true, true, "Stale"},           {false, false, false, false, true, "Stale"},
        {false, false, false, false, false, "Not Running"}, {false, false, true, false, false, "Not Running"},
        {true, false, true, false, false, "Starting"},      {false, true, true, true, false, "Starting"},
    };
    for (const Case& c : cases) {
        PromptAgentReadiness readiness;
        readiness.manifestVisible = c.manifest;
        readiness.loopbackListenerHealthy = c.loopback;
        readiness.helperProcessRunning = c.running;
        readiness.registrationAttempted = c.attempted;
        readiness.staleSnapshot = c.stale;
        // The message strings the five flags together in the order of the struct, so that a
        // failure tells which row of the table it came from.
        EXPECT_EQ(readiness.statusTitle(), c.title) << c.manifest << c.loopback << c.running << c.attempted << c.stale;
    }
}

// Builds what an agent would write about itself. Both listener flags default to ready, so a test
// names only what is wrong, and the manifest counts as published in every case. The age that
// staleness is judged by comes from updatedAt alone.
PromptAgentStatusSnapshot statusAt(Timestamp updatedAt, bool listenerReady = true, bool loopbackReady = true) {
    PromptAgentStatusSnapshot snapshot;
    snapshot.updatedAt = updatedAt;
    snapshot.listenerReady = listenerReady;
    snapshot.loopbackListenerReady = loopbackReady;
    snapshot.manifestPublished = true;
    snapshot.statusText = "Listening.";
    return snapshot;
}

// Every row starts from a diagnosis with no fault and breaks one or two things. Rows that break
// two fix the order of the rules: the text expected is that of the fault which must be reported
// first.
TEST(AgentReadiness, DiagnosticsSummaryTakesTheFirstRuleThatHolds) {
    // A fixed moment 400 days after the zero timestamp: the ages below are exact, and subtracting
    // them stays well above zero.
    const Timestamp now = Timestamp{} + std::chrono::hours(24 * 400);
    // The base that each row changes. Every field a rule looks at is set to its good value, and
    // the status is 2 s old, well inside the ten-second limit, so whatever summary a row gets is
    // caused by its own change.
    const auto healthy = [&] {
        PromptAgentDiagnostics d = PromptAgentDiagnostics::placeholder();
        d.helperBundleExists = true;
        d.runningHelperPIDs = {41};
        d.runningHelperBundlePaths = {"/Applications/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app"};
        d.runningHelperMatchesCurrentBundle = true;
        d.endpointFileExists = true;
        d.statusFileExists = true;
        d.statusSnapshot = statusAt(now - 2s);
        return d;
    };
    struct Case {
        std::function<void(PromptAgentDiagnostics&)> change;
        const char* summary;
    };
    // Two rows sit on either side of the staleness limit with the listener not ready: a status
    // 10.5 s old reads as having stopped updating, one exactly 10 s old still reads as a listener
    // that is not ready yet. The limit itself is therefore not stale.
    const Case cases[] = {
        {[](auto&) {}, "The prompt helper, endpoint file, and status snapshot look healthy."},
        {[](auto& d) {
             // Two faults at once: the missing bundle must be named before the two processes,
             // because without the bundle the number of helpers explains nothing.
             d.helperBundleExists = false;
             d.runningHelperPIDs = {1, 2};
         },
         "The embedded CorvaGateAgent.app bundle is missing from this CorvaGate install."},
        {[](auto& d) {
             // The match with the current bundle stays true from the healthy base, so this row
             // shows that a second process is reported even when one of them is the right one.
             d.runningHelperPIDs = {41, 97};
         },  // one of them ours
         "Multiple CorvaGateAgent helper processes are running. Prompt files may belong to the wrong instance."},
        {[](auto& d) {
             // The endpoint file is missing too, but a foreign process comes first: its files,
             // present or not, say nothing about this bundle's helper.
             d.runningHelperMatchesCurrentBundle = false;
             d.endpointFileExists = false;
         },
         "A CorvaGateAgent process is running, but not from this CorvaGate.app bundle."},
        {[](auto& d) { d.endpointFileExists = false; },
         "The helper is running, but it has not published the prompt endpoint file yet."},
        {[](auto& d) {
             // With both documents unreadable the endpoint's error is the one reported; the next
             // row leaves only the status error and gets its text.
             d.endpointError = "bad";
             d.statusSnapshotError = "bad too";
         },
         "The helper is running, but the prompt endpoint file could not be decoded."},
        {[](auto& d) { d.statusSnapshotError = "bad"; },
         "The helper is running, but the prompt status snapshot could not be decoded."},
        {[&](auto& d) { d.statusSnapshot = statusAt(now, false, false); },
         "The helper is running, but it has not marked the prompt file bridge ready yet."},
        {[&](auto& d) { d.statusSnapshot = statusAt(now - 10500ms, true, false); },
         "The helper published a status snapshot, but it stopped updating before the loopback listener became "
         "ready."},
        {[&](auto& d) { d.statusSnapshot = statusAt(now - 10s, true, false); },
         "The helper published the prompt manifest, but the loopback listener is not ready yet."},
        {[](auto& d) {
             // The process is gone and so is the endpoint file, but statusFileExists is still true
             // from the base. One leftover file is enough for the stale-files text; the next row
             // clears that one as well and falls through to the text for a helper still starting.
             d.runningHelperPIDs.clear();
             d.runningHelperBundlePaths.clear();
             d.runningHelperMatchesCurrentBundle = false;
             d.endpointFileExists = false;
         },
         "No current-session helper process is running, but stale prompt-agent files are still present."},
        {[](auto& d) {
             d.runningHelperPIDs.clear();
             d.runningHelperBundlePaths.clear();
             d.runningHelperMatchesCurrentBundle = false;
             d.endpointFileExists = false;
             d.statusFileExists = false;
         },
         "The prompt helper has not finished starting yet."},
        {[](auto& d) { d.runningHelperBundlePaths.clear(); },  // ours, but its bundle could not be told
         "The prompt helper, endpoint file, and status snapshot look healthy."},
    };
    for (const Case& c : cases) {
        // A new healthy base for each row, so that no change carries over into the next one.
        PromptAgentDiagnostics diagnostics = healthy();
        c.change(diagnostics);
        EXPECT_EQ(diagnostics.summary(now), c.summary);
    }
}

// Checks the age text apart from the stale flag, because the two round differently, and then the
// one-line summaries of the helper and of the endpoint.
TEST(AgentReadiness, AgeStalenessAndSummaryLines) {
    const Timestamp now = Timestamp{} + std::chrono::hours(24 * 400);
    struct Case {
        std::optional<std::chrono::milliseconds> age;  // nothing: no status document
        bool error;
        bool stale;
        const char* ageText;
    };
    // The text drops fractions while the limit does not: 10 s and 10.5 s both read "10s ago", yet
    // only the second is stale. Ages under a second, and a status dated five seconds ahead, read
    // "Just now". Without a snapshot nothing is stale, and only the error tells "Unreadable" from
    // "Missing".
    const Case cases[] = {
        {10s, false, false, "10s ago"},          {10500ms, false, true, "10s ago"},
        {400ms, false, false, "Just now"},       {-5s, false, false, "Just now"},
        {42s, false, true, "42s ago"},           {std::nullopt, true, false, "Unreadable"},
        {std::nullopt, false, false, "Missing"},
    };
    for (const Case& c : cases) {
        PromptAgentDiagnostics d = PromptAgentDiagnostics::placeholder();
        // A negative age moves the update past now: with -5 s the snapshot is dated five seconds
        // in the future, as after a clock was set back.
        if (c.age) d.statusSnapshot = statusAt(now - *c.age);
        if (c.error) d.statusSnapshotError = "unreadable";
        EXPECT_EQ(d.isStatusSnapshotStale(now), c.stale) << c.ageText;
        EXPECT_EQ(d.statusSnapshotAgeSummary(now), c.ageText);
    }

    // From here one object is changed step by step, and each expectation depends on the fields set
    // before it, so these lines cannot be reordered.
    PromptAgentDiagnostics d = PromptAgentDiagnostics::placeholder();
    EXPECT_EQ(d.runningHelperSummary(), "None");
    EXPECT_EQ(d.endpointTransportSummary(), "Missing");
    d.runningHelperPIDs = {812, 907};
    EXPECT_EQ(d.runningHelperSummary(), "PID 812, 907 from a different app bundle");
    d.runningHelperMatchesCurrentBundle = true;
    EXPECT_EQ(d.runningHelperSummary(), "PID 812, 907");
    d.endpointError = "bad";
    EXPECT_EQ(d.endpointTransportSummary(), "Unreadable");
    // The error set above is still there: a record that could be read wins over it, so the summary
    // names the transport and not "Unreadable".
    d.endpointRecord = CorvaGatePromptListenerRecord::fileRequestResponseRecord("/r", "/s");
    EXPECT_EQ(d.endpointTransportSummary(), "File bridge");
    d.endpointRecord = CorvaGatePromptListenerRecord::machServiceRecord("svc");
    EXPECT_EQ(d.endpointTransportSummary(), "Loopback TCP");
}

// A started view model whose start-up load has ended and whose first probe has run.
struct ProbedModel {
    // The bundle directory has to exist before the first probe, or helperBundleExists would be
    // false and every summary would name the missing bundle.
    ProbedModel() { std::filesystem::create_directories(harness.agentBundle()); }
    // Answers the start-up load first and the first refresh second, as the program does, and then
    // runs the probe that start-up asked for. The view model is kept in the member as well as
    // returned, so a test that wants it gone must reset both pointers.
    std::shared_ptr<AppShellViewModel> start() {
        model = harness.make();
        harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
        harness.settle();
        harness.coordinator->completeRefresh();
        harness.settleProbes();
        return model;
    }
    // The manager points into the harness's process, whose environment it works with, so it must
    // not outlive this object. A new one is made for each use.
    SharedContainerFileManager fileManager() {
        SharedContainerFileManager manager;
        manager.processInformation = &harness.process;
        return manager;
    }
    // Saves through the agent's own store, so the probe reads a document in the real format from
    // the place where it looks for it.
    void writeStatus(const PromptAgentStatusSnapshot& snapshot) {
        PromptAgentStatusStore(fileManager(), harness.home.path()).save(snapshot);
    }
    // The two paths are placeholders that nothing opens here. What counts is the kind of record: a
    // file request and response record is what makes the transport read "File bridge".
    void writeManifest() {
        CorvaGatePromptEndpointStore::save(CorvaGatePromptListenerRecord::fileRequestResponseRecord("/r", "/s"),
                                           fileManager(), harness.home.path());
    }
    // Asked of the store itself, so a test that spoils or removes the manifest touches the very
    // file the probe reads.
    std::filesystem::path manifestPath() {
        return *CorvaGatePromptEndpointStore::listenerEndpointURL(fileManager(), harness.home.path());
    }
    // The lock stands for the agent being alive. Tests hand it to a process with
    // runningApplications.holdLock, and whether the files count depends on who holds it.
    std::filesystem::path lockPath() {
        return *CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(fileManager(), harness.home.path()) /
               PromptAgentLauncherPort::agentLockFilename;
    }

    // Declared before the view model, so it is destroyed after it: the view model works with the
    // harness's services until its own end.
    ViewModelHarness harness;
    std::shared_ptr<AppShellViewModel> model;
};

// One view model goes through four states in a row, each built on what the one before left behind:
// nothing there, files without an agent, a foreign agent holding the lock, and the right agent
// holding it. The files are written once, so later changes come from the lock alone.
TEST(AgentReadiness, ProbeOfNothingThenOfLeftoverFilesThenOfAHealthyAgent) {
    ProbedModel probed;
    const auto model = probed.start();
    const auto& harness = probed.harness;
    // These two references are read again after every later probe; they show the new state because
    // each publication replaces the value they refer to.
    const PromptAgentReadiness& readiness = model->promptAgentReadiness().value();
    const PromptAgentDiagnostics& diagnostics = model->promptAgentDiagnostics().value();
    EXPECT_EQ(diagnostics.helperBundlePath, harness.agentBundle().string());
    EXPECT_TRUE(diagnostics.helperBundleExists);
    EXPECT_EQ(readiness.statusTitle(), "Not Running");
    EXPECT_EQ(readiness.statusText, "Prompt agent not ready.");
    EXPECT_EQ(diagnostics.summary(harness.clock.now()), "The prompt helper has not finished starting yet.");
    EXPECT_TRUE(model->promptAgentWarningText().has_value());
    EXPECT_EQ(model->promptAgentDiagnosticsTimestamp(diagnostics.statusFileModifiedAt), "Missing");

    // Files of an earlier run, no agent.
    probed.writeStatus(statusAt(probed.harness.clock.now()));
    // Status and manifest are both complete and fresh, so what makes them count for nothing in the
    // next probe is only that no process holds the lock.
    probed.writeManifest();
    model->refreshPromptAgentReadiness();
    probed.harness.settleProbes();
    EXPECT_FALSE(readiness.manifestVisible) << "no agent holds the lock: its files say nothing";
    EXPECT_FALSE(readiness.loopbackListenerHealthy);
    EXPECT_EQ(readiness.statusTitle(), "Not Running");
    EXPECT_EQ(diagnostics.summary(harness.clock.now()),
              "No current-session helper process is running, but stale prompt-agent files are still present.");
    EXPECT_EQ(diagnostics.staleStatusText(harness.clock.now()), "Stale, written just now");
    // The time comes from the file itself, which the test cannot predict, so the expected text is
    // formatted from the value the probe read.
    EXPECT_TRUE(diagnostics.statusFileModifiedAt.has_value());
    EXPECT_EQ(model->promptAgentDiagnosticsTimestamp(diagnostics.statusFileModifiedAt),
              ViewModelHarness::fixedTime(*diagnostics.statusFileModifiedAt));

    // An agent of another copy of the application holds the agent's lock; ours runs as well but
    // holds nothing, so only the holder is looked at; then ours holds it.
    const auto lock = probed.lockPath();
    auto foreign = probed.harness.runningApplications.add(std::string(agentIdentifier), 907,
                                                          std::filesystem::path("/opt/Other.app/Contents/Library/"
                                                                                "LoginItems/CorvaGateAgent.app"));
    probed.harness.runningApplications.holdLock(lock, foreign);
    // Appending an empty path leaves a trailing separator on the bundle path. The agent must still
    // be recognised as this bundle's own, as the Ready badge further down shows.
    auto ours = probed.harness.runningApplications.add(std::string(agentIdentifier), 812, harness.agentBundle() / "");
    model->refreshPromptAgentReadiness();
    probed.harness.settleProbes();
    EXPECT_FALSE(readiness.helperProcessRunning);
    EXPECT_FALSE(readiness.manifestVisible) << "the holder is not this bundle's agent";
    EXPECT_FALSE(readiness.loopbackListenerHealthy);
    EXPECT_EQ(diagnostics.summary(harness.clock.now()),
              "A CorvaGateAgent process is running, but not from this CorvaGate.app bundle.");
    EXPECT_EQ(diagnostics.runningHelperSummary(), "PID 907 from a different app bundle");
    EXPECT_EQ(diagnostics.staleStatusText(harness.clock.now()), std::nullopt) << "the holder keeps them up";

    // The foreign agent ends and the lock passes to ours. Nothing is written again: the same files
    // that meant nothing a moment ago now make the agent ready, and its own status text is shown.
    foreign->terminated = true;
    probed.harness.runningApplications.holdLock(lock, ours);
    model->refreshPromptAgentReadiness();
    probed.harness.settleProbes();
    EXPECT_EQ(readiness.statusTitle(), "Ready");
    EXPECT_EQ(readiness.statusText, "Listening.");
    EXPECT_EQ(diagnostics.runningHelperSummary(), "PID 812");
    EXPECT_EQ(diagnostics.endpointTransportSummary(), "File bridge");
    EXPECT_EQ(diagnostics.summary(harness.clock.now()),
              "The prompt helper, endpoint file, and status snapshot look healthy.");
    EXPECT_FALSE(model->promptAgentWarningText().has_value());
}

// kill -9 leaves a ready agent's files as they were: once nothing of this bundle holds the lock, the
// manifest and the listener read as missing, so the warning and its Repair show, and what the status
// document says reads as stale, with its age.
TEST(AgentReadiness, AKilledAgentsFilesCountForNothing) {
    ProbedModel probed;
    auto& harness = probed.harness;
    // With this message the start counts as a registration attempt. That decides the badge at the
    // end: no process after an attempt is Needs Repair, whereas leftover files without an attempt
    // read Not Running in the test above.
    harness.launcherRegisterMessage = "Registered the CorvaGateAgent login item helper.";
    const auto model = probed.start();
    const PromptAgentReadiness& readiness = model->promptAgentReadiness().value();
    auto agent = harness.startReadyAgent(812);
    model->refreshPromptAgentReadiness();
    harness.settleProbes();
    ASSERT_EQ(readiness.statusTitle(), "Ready");
    EXPECT_EQ(model->promptAgentDiagnostics().value().staleStatusText(harness.clock.now()), std::nullopt);

    agent->terminated = true;
    // Handing the lock to no one is what the kill changes. The files stay untouched, which the
    // first expectation after the probe confirms.
    harness.runningApplications.holdLock(harness.agentLockPath(), nullptr);
    // The 42 seconds reappear in the stale text, which gives the age of what the agent last wrote.
    harness.clock.advance(std::chrono::seconds(42));
    model->refreshPromptAgentReadiness();
    harness.settleProbes();
    EXPECT_TRUE(model->promptAgentDiagnostics().value().endpointFileExists) << "the files stay";
    EXPECT_EQ(model->promptAgentDiagnostics().value().staleStatusText(harness.clock.now()), "Stale, written 42s ago");
    EXPECT_FALSE(readiness.manifestVisible);
    EXPECT_FALSE(readiness.loopbackListenerHealthy);
    EXPECT_EQ(readiness.statusTitle(), "Needs Repair");
    EXPECT_TRUE(model->promptAgentWarningText().has_value());
}

// What Repair did stays for the page where it was pressed, through the probes that find the agent
// still not ready, and goes once it is.
TEST(AgentReadiness, RepairSaysWhatItDidUntilTheAgentIsReady) {
    ProbedModel probed;
    const auto model = probed.start();
    const std::string failed =
        "Prompt endpoint missing. Failed to register the CorvaGateAgent login item helper: read-only file system";
    // The launcher's answer is set before Repair is pressed, since repairPromptAgent shows it at
    // once, on the page and in the settings status alike.
    probed.harness.launcher->ensureMessage = failed;
    model->repairPromptAgent();
    EXPECT_EQ(model->promptAgentRepairStatus().value(), failed);
    EXPECT_EQ(model->settingsStatus().value(), failed);
    probed.harness.settleProbes();
    // Lets the second look that Repair plans for a second later come due. The message has to
    // outlast both probes, because neither finds the agent ready.
    probed.harness.executor.advance(1s);
    probed.harness.settleProbes();
    EXPECT_EQ(model->promptAgentRepairStatus().value(), failed);

    // Now the agent becomes ready with status, manifest and lock in place; the probe that sees
    // this empties the repair text.
    probed.writeStatus(statusAt(probed.harness.clock.now()));
    probed.writeManifest();
    auto agent =
        probed.harness.runningApplications.add(std::string(agentIdentifier), 812, probed.harness.agentBundle() / "");
    probed.harness.runningApplications.holdLock(probed.lockPath(), agent);
    model->refreshPromptAgentReadiness();
    probed.harness.settleProbes();
    ASSERT_EQ(model->promptAgentReadiness().value().statusTitle(), "Ready");
    EXPECT_EQ(model->promptAgentRepairStatus().value(), "");
}

// An agent whose port another program holds runs on and tries its listener again every few seconds,
// writing its status once: the badge, the summary and Repair say that its listener failed and why,
// from its status, never that it is stale or looks ready. Without a reason in its status, no reason.
TEST(AgentReadiness, AnAgentWhoseListenerFailedSaysSoAndWhy) {
    const std::string why =
        "It cannot listen on 127.0.0.1:27839: Address already in use. It tries again every 5 seconds.";
    // Runs once with a reason and once without. With an empty reason the expected sentence ends
    // after "failed." with no trailing space, which is why the space is added together with the
    // reason.
    for (const std::string& reason : {why, std::string()}) {
        SCOPED_TRACE(reason);
        ProbedModel probed;
        auto& harness = probed.harness;
        const auto model = probed.start();
        // The file bridge is ready and only the loopback listener is not, which on its own would
        // read as still starting. The status text built on the next line is what turns it into a
        // failure.
        PromptAgentStatusSnapshot failed = statusAt(harness.clock.now(), true, false);
        failed.statusText = PromptAgentListenerFailure::statusText(true, reason);
        probed.writeStatus(failed);
        probed.writeManifest();
        auto agent = harness.runningApplications.add(std::string(agentIdentifier), 812, harness.agentBundle());
        harness.runningApplications.holdLock(probed.lockPath(), agent);
        const std::string said = "The CorvaGateAgent helper is running, but its loopback listener failed." +
                                 (reason.empty() ? std::string() : " " + reason);
        const PromptAgentReadiness& readiness = model->promptAgentReadiness().value();
        // The second round comes 30 s later, far past the ten-second limit, with the status not
        // written again. A listener failure must win over staleness, or the badge would change to
        // Stale although the agent is alive and trying.
        for (const auto since : {0s, 30s}) {
            harness.executor.advance(since);
            model->refreshPromptAgentReadiness();
            harness.settleProbes();
            EXPECT_EQ(readiness.statusTitle(), "Listener Failed") << since.count() << " s after the status";
            EXPECT_EQ(model->promptAgentDiagnostics().value().summary(harness.clock.now()), said);
        }
        EXPECT_TRUE(model->promptAgentWarningText().has_value());
        // Repair has nothing to start here, as the agent runs, so it repeats the agent's own
        // explanation and not the launcher's message.
        model->repairPromptAgent();
        EXPECT_EQ(model->promptAgentRepairStatus().value(), said);

        // Once its listener opens, it is ready.
        probed.writeStatus(statusAt(harness.clock.now()));
        // A new status with the listener ready is all that changes. The next probe must also clear
        // the failure it had recorded, not just change the badge.
        model->refreshPromptAgentReadiness();
        harness.settleProbes();
        EXPECT_EQ(readiness.statusTitle(), "Ready");
        EXPECT_EQ(readiness.loopbackListenerFailure, std::nullopt);
    }
}

// After Reset Everything the agent runs on without its files and never publishes its manifest again:
// once it has gone without one for longer than a start takes, it needs repair, not more waiting.
TEST(AgentReadiness, AnAgentRunningWithoutItsManifestNeedsRepair) {
    ProbedModel probed;
    auto& harness = probed.harness;
    harness.launcherRegisterMessage = "Registered the CorvaGateAgent login item helper.";
    const auto model = probed.start();
    const PromptAgentReadiness& readiness = model->promptAgentReadiness().value();
    // Adds an agent of this bundle and hands it the lock in one step. The process number matters:
    // a new one counts as a new start with its own waiting time.
    const auto runs = [&](int pid) {
        auto agent = harness.runningApplications.add(std::string(agentIdentifier), pid, harness.agentBundle());
        harness.runningApplications.holdLock(probed.lockPath(), agent);
        return agent;
    };
    auto agent = runs(812);
    model->refreshPromptAgentReadiness();
    harness.settleProbes();
    EXPECT_EQ(readiness.statusTitle(), "Starting");
    // Stops one second short of the limit, where the badge must still be Starting. The last
    // second, added below, brings the wait to exactly promptAgentManifestWait, and that already
    // counts as overdue.
    harness.executor.advance(AppShellViewModel::promptAgentManifestWait - 1s);  // a probe every second
    harness.settleProbes();
    EXPECT_EQ(readiness.statusTitle(), "Starting");
    harness.executor.advance(1s);
    harness.settleProbes();
    EXPECT_TRUE(readiness.manifestOverdue);
    EXPECT_EQ(readiness.statusTitle(), "Needs Repair");

    // Repair started another: it gets its own time to publish, and then it is ready.
    agent->terminated = true;
    runs(907);
    // If the old agent's wait were carried over, this first probe would find the new one overdue
    // at once and offer Repair again for an agent that has only just started.
    harness.executor.advance(1s);
    harness.settleProbes();
    EXPECT_EQ(readiness.statusTitle(), "Starting");
    probed.writeStatus(statusAt(harness.clock.now()));
    probed.writeManifest();
    // A whole waiting time passes again, this time with the manifest in place, so nothing becomes
    // overdue. The status may have aged meanwhile, but Ready is decided before staleness.
    harness.executor.advance(AppShellViewModel::promptAgentManifestWait);
    harness.settleProbes();
    EXPECT_FALSE(readiness.manifestOverdue);
    EXPECT_EQ(readiness.statusTitle(), "Ready");
}

// Spoils one document after the other. Each error must reach its own field and the readiness text,
// while the probe still fills in the rest.
TEST(AgentReadiness, UnreadableDocumentsFillTheErrorFieldsAndTheProbeGoesOn) {
    ProbedModel probed;
    const auto model = probed.start();
    // Without a holder of the lock the documents would count for nothing, and manifestVisible
    // below could not be true.
    auto agent =
        probed.harness.runningApplications.add(std::string(agentIdentifier), 812, probed.harness.agentBundle());
    probed.harness.runningApplications.holdLock(probed.lockPath(), agent);
    // A file stream does not create missing directories. The stream on the next line is a
    // temporary, so its text is written and the file closed before the probe starts.
    std::filesystem::create_directories(probed.manifestPath().parent_path());
    std::ofstream(probed.manifestPath()) << "{ not json";
    model->refreshPromptAgentReadiness();
    probed.harness.settleProbes();
    const PromptAgentDiagnostics& diagnostics = model->promptAgentDiagnostics().value();
    ASSERT_TRUE(diagnostics.endpointError.has_value());
    EXPECT_EQ(diagnostics.endpointTransportSummary(), "Unreadable");
    EXPECT_EQ(model->promptAgentReadiness().value().statusText, *diagnostics.endpointError);
    EXPECT_TRUE(model->promptAgentReadiness().value().manifestVisible);  // the file is there

    const auto statusPath = *PromptAgentStatusStore(probed.fileManager(), probed.harness.home.path()).snapshotURL();
    // Valid JSON, but a list where the status is expected, so this is the case of a wrong shape
    // and not of a broken syntax.
    std::ofstream(statusPath) << "[]";
    // The manifest goes because its error would still supply the readiness text; with it out of
    // the way the error of the status document is the one shown.
    std::filesystem::remove(probed.manifestPath());
    model->refreshPromptAgentReadiness();
    probed.harness.settleProbes();
    ASSERT_TRUE(model->promptAgentDiagnostics().value().statusSnapshotError.has_value());
    EXPECT_EQ(model->promptAgentDiagnostics().value().statusSnapshotAgeSummary(probed.harness.clock.now()),
              "Unreadable");
    EXPECT_EQ(model->promptAgentReadiness().value().statusText,
              *model->promptAgentDiagnostics().value().statusSnapshotError);
}

TEST(AgentReadiness, ProbesOffTheMainExecutorOneAtATimeAndPublishesReadinessFirst) {
    ProbedModel probed;
    auto& harness = probed.harness;
    // Made directly and not through start(), which would already have run the first probe that
    // this test wants to find waiting.
    const auto model = harness.make();
    // Start-up asked for the first probe; it runs on a worker, not on the main executor.
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);
    // Runs the main executor only. The diagnostics are still the placeholder afterwards, which
    // proves that the probe did not run there.
    harness.settle();
    EXPECT_EQ(model->promptAgentDiagnostics().value(), PromptAgentDiagnostics::placeholder());

    // Both requests arrive while a probe is still queued. They are remembered as one further
    // probe, not two, which starts once the result of the first has been taken in.
    model->refreshPromptAgentReadiness();
    model->refreshPromptAgentReadiness();
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);  // one at a time
    std::vector<std::string> published;
    const auto readinessToken =
        model->promptAgentReadiness().subscribe([&](const auto&) { published.push_back("readiness"); });
    const auto diagnosticsToken =
        model->promptAgentDiagnostics().subscribe([&](const auto&) { published.push_back("diagnostics"); });
    harness.probeWorkers.runPending();
    harness.settle();
    // Readiness is published before diagnostics, so an observer of the diagnostics already finds
    // the matching readiness in place.
    EXPECT_EQ(published, (std::vector<std::string>{"readiness", "diagnostics"}));
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);  // the refreshes asked meanwhile: once more
    harness.settleProbes();
    // Two probes with two publications each: the queued one and the single repeat for both
    // requests.
    EXPECT_EQ(published.size(), 4u);
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 0u);

    // Ends the start-up work that is still open, since a load under way keeps the view model
    // alive.
    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.settle();
    harness.coordinator->completeRefresh();
    harness.settle();
}

TEST(AgentReadiness, TimerTicksEverySecondAndRepairRefreshesNowAndASecondLater) {
    ProbedModel probed;
    auto& harness = probed.harness;
    // Automation events are recorded only with this variable set, and it has to be there before
    // the view model starts.
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    auto model = probed.start();

    // The timer is checked at its edge: nothing after 999 ms, one probe with the last millisecond,
    // and another a full second later.
    harness.executor.advance(999ms);
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 0u);
    harness.executor.advance(1ms);
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);
    harness.settleProbes();
    harness.executor.advance(1s);
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);
    harness.settleProbes();

    // Repair with the endpoint visible: nothing to start, a refresh now and one a second later.
    EXPECT_FALSE(model->promptAgentReadiness().value().registrationAttempted);
    model->repairPromptAgent();
    EXPECT_EQ(model->settingsStatus().value(), "The CorvaGateAgent helper already looks ready.");
    EXPECT_EQ(model->automationEvents().value().front().title, "The CorvaGateAgent helper already looks ready.");
    EXPECT_EQ(harness.launcher->ensureCalls, 1);
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);
    harness.settleProbes();
    // Pressing Repair counts as an attempt even though the launcher had nothing to start. As no
    // process runs, the badge moves from Not Running to Needs Repair.
    EXPECT_TRUE(model->promptAgentReadiness().value().registrationAttempted);
    EXPECT_EQ(model->promptAgentReadiness().value().statusTitle(), "Needs Repair");
    // Counting from the first repair at 0 s, the second comes at 0.5 s and plans its later look
    // for 1.5 s. At 1 s the first repair's look and the timer's tick fall together and share one
    // probe.
    harness.executor.advance(500ms);
    harness.launcher->ensureMessage = "Prompt endpoint missing. Started the agent.";
    model->repairPromptAgent();
    EXPECT_EQ(model->settingsStatus().value(), "Prompt endpoint missing. Started the agent.");
    harness.settleProbes();
    harness.executor.advance(500ms);  // the first repair's second look, and the timer's tick
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);
    harness.settleProbes();

    // Gone: the timer stops with the view model, a repair's later look and a late probe do nothing.
    model->repairPromptAgent();
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 1u);
    // The test and the helper each hold the view model, so it goes only when both pointers are
    // cleared.
    model.reset();
    probed.model.reset();
    // The probe queued by the last repair still runs, but with the view model gone it posts no
    // result. The two entries counted next are the looks due 1.5 s and 2 s after the first repair.
    harness.probeWorkers.runPending();
    EXPECT_EQ(harness.executor.pendingCount(), 2u);  // only the last two repairs' later looks
    // Long enough for both looks to come due. They find no view model, so they ask for no probe
    // and plan nothing new.
    harness.executor.advance(5s);
    EXPECT_EQ(harness.probeWorkers.pendingCount(), 0u);
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvagate
