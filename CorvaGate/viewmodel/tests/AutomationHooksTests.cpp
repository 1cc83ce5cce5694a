/*
 * Covers what the view model does for automation at start-up and while it runs: the status log,
 * the activation requests taken from the environment, and the imports of process graphs. Making
 * the model records events at once but leaves the coordinator calls to tasks on the main executor,
 * which run when a test calls settle(). An import callback blocks its own thread until that
 * executor has done the work or the model is torn down. Each import test therefore starts the
 * thread first, then settles or destroys the model, and collects the result last.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "testing/CapturingLogSink.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that line ends are compared byte for byte; a file that cannot be opened
// gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Keeps the model's order, newest first: front() is the latest event, and the start event sits at
// the back until newer ones push it out.
std::vector<std::string> titles(const AppShellViewModel& model) {
    std::vector<std::string> result;
    for (const auto& event : model.automationEvents().value()) result.push_back(event.title);
    return result;
}

// Resolves the container from the harness's own process information and home directory, so the
// paths the tests expect follow the same environment that the model was given.
fs::path containerOf(ViewModelHarness& harness) {
    SharedContainerFileManager fileManager;
    fileManager.processInformation = &harness.process;
    return *CorvaGateSharedContainer::containerURL(fileManager, harness.home.path());
}

TEST(AutomationHooksStatusLog, WritesEightLinesBesideTheProcessGraphOnlyWithTheBridgeOn) {
    for (const bool bridge : {false, true}) {
        ViewModelHarness harness;
        harness.clock.setNow(Timestamp(std::chrono::seconds(1769860800)));  // 2026-01-31T12:00:00Z
        // Both values carry blanks on purpose. " 1" must count as off, and the import path must
        // reach the log untrimmed, which is why the expected text has a blank after
        // "importSource=" and an empty line behind it.
        harness.process.setEnvironment({{"CORVAGATE_VERBOSE_LOGGING", " 1"},
                                        {"CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH", " /tmp/graph.json\n"}});
        if (bridge) harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        harness.importerStarts = false;
        const auto model = harness.make();
        const fs::path container = containerOf(harness);
        const fs::path log = container / "AutomationBridgeStatus.log";
        // The log is looked for straight after make(), without settling, so it has to be written
        // during construction and not by a queued task.
        if (!bridge) {
            EXPECT_FALSE(fs::exists(log));
            continue;
        }
        EXPECT_EQ(readText(log),
                  "timestamp=2026-01-31T12:00:00Z\n"
                  "automationBridgeEnabled=true\n"
                  "verboseLoggingEnabled=false\n"
                  "ruleSnapshotURL=" +
                      (container / "RuleSnapshot.json").string() +
                      "\n"
                      "processGraphSnapshotURL=" +
                      (container / "ProcessGraphSnapshot.json").string() +
                      "\n"
                      "importerCreated=false\n"
                      "importSource= /tmp/graph.json\n\n"
                      "importAck=<nil>\n");
    }
}

TEST(AutomationHooksStatusLog, AFailingWriteIsSilent) {
    ViewModelHarness harness;
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    harness.files.injectError(platform::FileOperation::writeAtomically, "", EROFS);
    const auto model = harness.make();
    EXPECT_FALSE(fs::exists(containerOf(harness) / "AutomationBridgeStatus.log"));
    // The refused write must not cut start-up short: the importer is still created.
    EXPECT_TRUE(harness.importer != nullptr);
}

// The start-up activation by the environment: the events in the order activation, enable, mode;
// then the task asks the coordinator in the order activation, mode, enable.
TEST(AutomationHooksActivation, FollowsTheEnvironmentOnlyWithTheBridgeOn) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool bridge = true;
        // Expected titles, newest first, so they read in the reverse of the order in which they
        // were recorded.
        std::vector<std::string> events;
        std::vector<std::string> calls;
        std::optional<std::string> logLine;
    };
    const std::string all = "Submitted automation-driven activation requests for all embedded extensions.";
    const std::string flowOnly =
        "Submitted an automation-driven activation request for the flow-filter extension only.";
    const std::string enable = "Submitted automation-driven content filter enable request.";
    const std::string modeEvent = "Submitted automation-driven unknown traffic mode update to ";
    // The mode and the scope are trimmed and lowercased before they are compared: " BLOCKING\n"
    // becomes "blocking" and " Flow-Filter-Only " selects the narrow scope. The two switches need
    // exactly "1". An unknown mode such as "Strict" yields a log line with the normalised word,
    // but no event and no call.
    const Case cases[] = {
        {"all three",
         {{"CORVAGATE_AUTOMATION_ACTIVATE_EXTENSIONS", "1"},
          {"CORVAGATE_AUTOMATION_ENABLE_CONTENT_FILTER", "1"},
          {"CORVAGATE_AUTOMATION_UNKNOWN_TRAFFIC_MODE", " BLOCKING\n"}},
         true,
         {modeEvent + "blocking.", enable, all},
         {"ensureExtensionsActive(all)", "syncUnknownTrafficMode(blocking)", "enableContentFilter"},
         "Automation requested unknown traffic mode rawValue=blocking parsed=blocking."},
        {"scope in mixed case with blanks",
         {{"CORVAGATE_AUTOMATION_ACTIVATE_EXTENSIONS", "1"},
          {"CORVAGATE_AUTOMATION_ACTIVATE_SCOPE", " Flow-Filter-Only "}},
         true,
         {flowOnly},
         {"ensureExtensionsActive(flowFilterOnly)"},
         std::nullopt},
        {"another scope word means all",
         {{"CORVAGATE_AUTOMATION_ACTIVATE_EXTENSIONS", "1"}, {"CORVAGATE_AUTOMATION_ACTIVATE_SCOPE", "flowfilter"}},
         true,
         {all},
         {"ensureExtensionsActive(all)"},
         std::nullopt},
        {"\"true\" is not \"1\"",
         {{"CORVAGATE_AUTOMATION_ACTIVATE_EXTENSIONS", "true"}, {"CORVAGATE_AUTOMATION_ENABLE_CONTENT_FILTER", "1"}},
         true,
         {enable},
         {"enableContentFilter"},
         std::nullopt},
        {"a word that is no mode",
         {{"CORVAGATE_AUTOMATION_UNKNOWN_TRAFFIC_MODE", "Strict"}},
         true,
         {},
         {},
         "Automation requested unknown traffic mode rawValue=strict parsed=<invalid>."},
        {"empty mode",
         {{"CORVAGATE_AUTOMATION_UNKNOWN_TRAFFIC_MODE", ""}},
         true,
         {},
         {},
         "Automation requested unknown traffic mode rawValue= parsed=<invalid>."},
        {"bridge off",
         {{"CORVAGATE_AUTOMATION_ACTIVATE_EXTENSIONS", "1"},
          {"CORVAGATE_AUTOMATION_ENABLE_CONTENT_FILTER", "1"},
          {"CORVAGATE_AUTOMATION_UNKNOWN_TRAFFIC_MODE", "permissive"}},
         false,
         {},
         {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        harness.process.setEnvironment(c.environment);
        if (c.bridge) harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
        auto sink = std::make_shared<platform::CapturingLogSink>();
        auto services = harness.services();
        services.logSink = sink;
        const auto model = AppShellViewModel::make(std::move(services));
        // Taken before anything settles: the events are recorded inside make(), ahead of the
        // coordinator calls they announce.
        std::vector<std::string> events = titles(*model);
        if (c.bridge) {
            ASSERT_FALSE(events.empty()) << c.name;
            events.pop_back();  // the start event
        }
        EXPECT_EQ(events, c.events) << c.name;

        // Drops the calls logged during make(), so that the comparison below sees just those made
        // while settling.
        harness.coordinator->calls.clear();
        harness.settle();
        // The coordinator holds a mode sync until it is completed here, and the task waits for it.
        // With all three requests, the first settle brings the activation and the sync, and the
        // second brings the enable call. Cases without a mode have nothing to complete and skip
        // the second settle.
        if (harness.coordinator->completeModeSync()) harness.settle();
        EXPECT_EQ(harness.coordinator->calls, c.calls) << c.name;
        // Nothing else changes: the selection stays as the start-up made it.
        EXPECT_EQ(model->selectedUnknownTrafficMode().value(), UnknownTrafficMode::alerting) << c.name;
        bool logged = false;
        for (const auto& record : sink->records()) logged = logged || record.message == c.logLine;
        EXPECT_EQ(logged, c.logLine.has_value()) << c.name;
    }
}

TEST(AutomationHooksActivation, AFailingModeSyncIsAnEventAndEnablingStillFollows) {
    ViewModelHarness harness;
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    harness.process.setVariable("CORVAGATE_AUTOMATION_ENABLE_CONTENT_FILTER", "1");
    harness.process.setVariable("CORVAGATE_AUTOMATION_UNKNOWN_TRAFFIC_MODE", "permissive");
    const auto model = harness.make();
    harness.coordinator->calls.clear();
    harness.settle();
    // Ends the held sync with an error; its text must reappear behind the prefix of the newest
    // event, while the enable call is still made afterwards.
    ASSERT_TRUE(harness.coordinator->completeModeSync(platform::FilterPreferencesError{"Saving was refused."}));
    harness.settle();
    EXPECT_EQ(harness.coordinator->calls,
              (std::vector<std::string>{"syncUnknownTrafficMode(permissive)", "enableContentFilter"}));
    EXPECT_EQ(titles(*model).front(), "Failed to sync the automation-driven unknown traffic mode: Saving was refused.");
}

// The importer's side: a thread of its own that calls the callback and waits for it.
struct ImportRun {
    std::future<bool> result;
    std::thread thread;

    ImportRun(ViewModelHarness& harness, ImportedProcessGraphSnapshot snapshot) {
        // Read before the thread starts; taken later, the count could already include the new work
        // and the loop below would never see it change.
        const std::size_t before = harness.executor.pendingCount();
        std::packaged_task<bool()> task(
            [callback = harness.importer->callback, snapshot = std::move(snapshot)] { return callback(snapshot); });
        // The future must be taken before the task is moved into the thread.
        result = task.get_future();
        thread = std::thread(std::move(task));
        // The callback has handed its work to the main executor.
        while (harness.executor.pendingCount() == before) std::this_thread::yield();
    }
    // Blocks until the callback returns. The main executor runs on the calling thread, so the work
    // must have been settled, or the model destroyed, beforehand; otherwise the join would wait
    // for ever.
    bool finish() {
        thread.join();
        return result.get();
    }
};

// Hands back the same harness so that make() can be chained after the bridge is switched on.
ViewModelHarness& importingHarness(ViewModelHarness& harness) {
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    return harness;
}

TEST(AutomationHooksImport, SyncsThenAcknowledgesInADirectoryItMakes) {
    ViewModelHarness harness;
    const auto model = importingHarness(harness).make();
    // Neither "acks" nor "new" exists yet, so the acknowledgement succeeds only if the directories
    // are created along the way.
    const fs::path ack = harness.home.path() / "acks" / "new" / "ack.txt";

    ImportRun withAck(harness, {"{\"nodes\":[]}", "1769860800.5-42", ack});
    EXPECT_FALSE(fs::exists(ack)) << "nothing before the main executor runs";
    harness.settle();
    EXPECT_TRUE(withAck.finish());
    EXPECT_EQ(readText(ack), "1769860800.5-42");
    EXPECT_EQ(harness.coordinator->syncedProcessGraphs, std::vector<std::string>{"{\"nodes\":[]}"});

    // Without an acknowledgement path the import still syncs and returns true, and the file keeps
    // the token of the first run.
    ImportRun withoutAck(harness, {"{}", "2-1", std::nullopt});
    harness.settle();
    EXPECT_TRUE(withoutAck.finish());
    EXPECT_EQ(readText(ack), "1769860800.5-42");
    const std::string synced =
        "Synced an imported process-graph snapshot into the active content-filter configuration.";
    const std::vector<std::string> events = titles(*model);
    EXPECT_EQ(events,
              (std::vector<std::string>{synced, synced, std::string(AppShellViewModel::automationBridgeReadyTitle)}));
}

// The two cases fail on either side of the sync: in one the filter refuses it, in the other it
// succeeds and the acknowledgement fails. Both must report false to the importer, since a graph
// that was not acknowledged does not count as imported.
TEST(AutomationHooksImport, AFailureIsOneEventAndFalseAndNothingIsAcknowledged) {
    struct Case {
        const char* name;
        bool filterFails;
        bool unwritable;
        std::string eventStart;
    };
    const std::string prefix = "Failed to sync the imported process-graph snapshot: ";
    const Case cases[] = {
        {"the filter refuses", true, false, prefix + "The configuration could not be saved."},
        {"the acknowledgement cannot be written", false, true, prefix + "Failed to write: "},
    };
    for (const Case& c : cases) {
        ViewModelHarness harness;
        const auto model = importingHarness(harness).make();
        const fs::path ack = harness.home.path() / "acks" / "ack.txt";
        if (c.filterFails) {
            harness.coordinator->processGraphSyncError =
                platform::FilterPreferencesError{"The configuration could not be saved."};
        }
        if (c.unwritable) harness.files.injectError(platform::FileOperation::writeAtomically, ack, EACCES);
        const std::size_t eventsBefore = model->automationEvents().value().size();

        ImportRun run(harness, {"{}", "3-3", ack});
        harness.settle();
        EXPECT_FALSE(run.finish()) << c.name;
        EXPECT_FALSE(fs::exists(ack)) << c.name;
        ASSERT_EQ(model->automationEvents().value().size(), eventsBefore + 1) << c.name;
        // rfind with position 0 tests for a prefix; the write error goes on with details that the
        // test leaves open.
        EXPECT_EQ(titles(*model).front().rfind(c.eventStart, 0), 0u) << c.name << ": " << titles(*model).front();
    }
}

// Teardown releases every waiting import with false before the importer goes: whether the main
// task has not run yet or waits on the content filter, the importer's thread is let go.
TEST(AutomationHooksImport, AViewModelThatGoesReleasesTheImportsWaitingForIt) {
    for (const bool taskStarted : {false, true}) {
        ViewModelHarness harness;
        auto model = importingHarness(harness).make();
        // The start-up load ends first, so that releasing the last reference ends the view model.
        while (harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting) ||
               harness.coordinator->completeRefresh()) {
            harness.settle();
        }
        // Keeps the sync open, so that in the second round the task is suspended inside the
        // coordinator when the model goes.
        harness.coordinator->holdProcessGraphSyncs = true;
        ImportRun run(harness, {"{}", "4-4", harness.home.path() / "ack"});
        if (taskStarted) {
            harness.settle();
            ASSERT_EQ(harness.coordinator->pendingProcessGraphSyncs(), 1u);
        }
        // A copy that outlives the importer, for the late call at the end.
        const auto callback = harness.importer->callback;
        model.reset();
        // Nothing is settled between the reset and this join, so the release must come from the
        // teardown itself, even when the queued task has never run.
        EXPECT_FALSE(run.finish()) << "task started: " << taskStarted;
        // Runs whatever is still queued; with the model gone it must not write the
        // acknowledgement.
        harness.settle();
        EXPECT_FALSE(fs::exists(harness.home.path() / "ack"));
        // Later calls return at once.
        EXPECT_FALSE(callback(ImportedProcessGraphSnapshot{}));
    }
}

// An importer that, like a serial queue released at teardown, waits for the work under way on its
// thread: here one import, started at once.
class JoiningImporter final : public ProcessGraphImporterPort {
public:
    JoiningImporter(Callback callback, std::shared_ptr<std::promise<bool>> outcome)
        : thread_([callback = std::move(callback), outcome = std::move(outcome)] {
              outcome->set_value(callback(ImportedProcessGraphSnapshot{"{}", "5-5", std::nullopt}));
          }) {}
    ~JoiningImporter() override { thread_.join(); }

private:
    std::thread thread_;
};

// The view model goes on the main thread while the import waits on the content filter: teardown lets
// the import go before it releases the importer, so the importer's join ends instead of waiting for
// ever on a main thread that waits on it.
TEST(AutomationHooksImport, TeardownReleasesTheImportBeforeTheImporterJoinsItsThread) {
    ViewModelHarness harness;
    harness.process.setVariable("CORVAGATE_AUTOMATION_BRIDGE", "1");
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> imported = outcome->get_future();
    auto services = harness.services();
    services.makeAutomationProcessGraphSnapshotImporter =
        [outcome](const platform::ProcessInformation&,
                  ProcessGraphImporterPort::Callback callback) -> std::unique_ptr<ProcessGraphImporterPort> {
        return std::make_unique<JoiningImporter>(std::move(callback), outcome);
    };
    auto model = AppShellViewModel::make(std::move(services));
    // Setting this after make() is early enough: the sync is reached through the main executor,
    // which does not run before the settle below.
    harness.coordinator->holdProcessGraphSyncs = true;
    // The import thread queues its work at a moment the test cannot know, so this settles and
    // yields repeatedly until the sync is waiting in the coordinator.
    while (harness.coordinator->pendingProcessGraphSyncs() == 0) {
        harness.settle();
        std::this_thread::yield();
    }
    while (harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting) ||
           harness.coordinator->completeRefresh()) {
        harness.settle();
    }

    // With the order of teardown reversed, this line would hang in the importer's join instead of
    // failing a check.
    model.reset();
    EXPECT_FALSE(imported.get());
}

}  // namespace
}  // namespace corvagate
