/*
 * Tests the way from log text to snapshot file: parsing one summary or line, splitting a whole
 * output, writing the snapshot, and the loop that repeats this. The log, clock, worker threads and
 * container are fakes owned by the fixture, so time moves only as the fakes let it and files land
 * in a temporary directory. Some tests call the summary parser directly, others go through the
 * exporter's worker, which also reads the line header. The zone is fixed to Berlin, one hour ahead
 * of UTC on the dates used, so the expected times do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "CorvaGate/automation/AutomationFlowFilterSnapshotExporter.hpp"
#include "CorvaGate/automation/FlowFilterLogSummaryParser.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowFilterEventSnapshot.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;
using Exporter = AutomationFlowFilterSnapshotExporter;

// The log as a test scripts it: the output each query gets, and the queries asked.
class ScriptedLogShow final : public platform::LogShow {
public:
    std::optional<std::string> show(const platform::LogShowRequest& request) override {
        // Recorded before the hook runs, and the output is read after it, so a hook can inspect
        // the request and still change what this call returns.
        requests.push_back(request);
        if (onShow) onShow();
        return output;
    }
    // An empty optional stands for a log that could not be had, as opposed to an empty text.
    std::optional<std::string> output;
    std::vector<platform::LogShowRequest> requests;
    std::function<void()> onShow;
};

// Puts a time and a constant number before the body, which is the header the worker expects on
// each line.
std::string line(const std::string& time, const std::string& body) { return time + " 812 " + body; }

// 2026-01-01T00:00:00Z is 2026-01-01 01:00:00 in Berlin.
constexpr const char* kTime = "2026-01-01 01:00:05.250";
// Counts from the clock's start, so kTime, 01:00:05.250 in Berlin, is at(5250 ms).
Timestamp at(std::chrono::milliseconds sinceStart) { return platform::ManualClock::defaultStart + sinceStart; }

// The directory comes first because the file system and the process information are built from its
// path. The collaborators point into this object, so an exporter or worker must not outlive it.
class FlowFilterLogTest : public ::testing::Test {
protected:
    platform::TemporaryDirectory directory{"flow-filter-log"};
    platform::FakeFileSystem fileSystem{directory.path()};
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    platform::ManualClock clock;
    platform::ManualWorkerThreads workers;
    ScriptedLogShow log;

    // Builds a fresh set of pointers to the same fakes, so what a test changes in a fake is seen
    // by workers made earlier.
    Exporter::Collaborators collaborators() {
        return {
            {&fileSystem, &processInformation, &groupContainer, &consoleUser}, &clock, &workers, &log, "Europe/Berlin"};
    }
    // The location expected under the fake home, spelled out here so that the tests also check
    // where the snapshot lands.
    fs::path container() const {
        return directory.path() / "home/Library/Group Containers/group.com.tovrel.CorvaGate.shared";
    }
    fs::path snapshotFile() const { return container() / "FlowFilterMonitorSnapshot.json"; }
    // Dereferences the location unchecked: it needs the home directory that the fixture sets.
    Exporter::SnapshotWorker worker() {
        return Exporter::SnapshotWorker(*CorvaGateSharedContainer::containerLocation(collaborators().fileManager),
                                        collaborators());
    }
    FlowFilterEventSnapshot writtenSnapshot() const {
        return decodeJson<FlowFilterEventSnapshot>(platform::readWholeFile(snapshotFile()));
    }
};

TEST_F(FlowFilterLogTest, ReadsObservedSummariesWithAndWithoutTheModeClause) {
    const auto worker = this->worker();
    const auto event = worker.parseEvent(
        line(kTime,
             "default com.tovrel.CorvaGate flowFilter: [enforce] observed: Observed inbound udp flow to "
             "[fe80::1%en0]:5353 in enforce mode with global mode permissive."));
    // An ASSERT, because the checks below dereference the event.
    ASSERT_TRUE(event);
    // 01:00:05.250 local time less the one-hour offset is 5250 ms after the clock's start; the
    // milliseconds must survive.
    EXPECT_EQ(event->recordedAt, at(std::chrono::milliseconds(5250)));
    EXPECT_EQ(event->mode, FlowFilterMode::enforce);
    EXPECT_EQ(event->kind, FlowFilterEventKind::observed);
    EXPECT_EQ(event->unknownTrafficMode, UnknownTrafficMode::permissive);
    // The summary is kept from "Observed" on, without the line's header.
    EXPECT_EQ(event->summary.str(),
              "Observed inbound udp flow to [fe80::1%en0]:5353 in enforce mode with global mode permissive.");
    EXPECT_EQ(event->decision, std::nullopt);
    EXPECT_EQ(event->decisionSource, std::nullopt);
    const FlowIdentity& flow = event->context.flow;
    EXPECT_EQ(flow.direction, FlowDirection::inbound);
    EXPECT_EQ(flow.transportProtocol, TransportProtocol::udp);
    EXPECT_EQ(flow.remoteEndpoint, (NetworkEndpoint{"[fe80::1%en0]", 5353})) << "the host runs to the last colon";
    EXPECT_EQ(flow.hostText, Text("[fe80::1%en0]"));
    EXPECT_EQ(flow.port, 5353);
    EXPECT_EQ(flow.timestamp, event->recordedAt);
    EXPECT_FALSE(flow.localEndpoint);
    // The identifier is random, so only its form can be checked.
    EXPECT_EQ(Uuid::parse(flow.extensionGeneratedID.str()).has_value(), true);
    EXPECT_EQ(event->context.matchedHostname, Text("[fe80::1%en0]"));
    EXPECT_EQ(event->context.dnsConfidence, DNSConfidence::exact);
    EXPECT_EQ(event->context.networkProfile, NetworkProfile::default_);
    EXPECT_TRUE(event->context.ancestorChain.empty());

    const FlowFilterLogSummaryParser parser;
    struct Case {
        const char* summary;
        std::optional<UnknownTrafficMode> mode;
    };
    // The clause may be missing, hold a word that is no known mode, or hold a known one.
    // "cautious" fits the pattern's [a-z]+ but not the enum, so the event is kept without a mode.
    const Case cases[] = {
        {"Observed outbound tcp flow to a.example:443 in monitor mode.", std::nullopt},
        {"Observed outbound tcp flow to a.example:443 in monitor mode with global mode cautious.", std::nullopt},
        {"Observed outbound tcp flow to a.example:443 in monitor mode with global mode blocking.",
         UnknownTrafficMode::blocking},
    };
    for (const auto& testCase : cases) {
        // at({}) is an offset of zero, the clock's start.
        const auto parsed = parser.parseObserved(testCase.summary, at({}), FlowFilterMode::monitor);
        ASSERT_TRUE(parsed) << testCase.summary;
        EXPECT_EQ(parsed->unknownTrafficMode, testCase.mode) << testCase.summary;
    }
}

TEST_F(FlowFilterLogTest, ReadsDecisionsAndTheShadowForm) {
    const FlowFilterLogSummaryParser parser;
    struct Case {
        const char* summary;
        FlowDecisionAction action;
        const char* host;
        std::uint16_t port;
        const char* reason;
        std::optional<UnknownTrafficMode> mode;
        std::optional<FlowFilterDecisionSource> source;
    };
    // Beside the plain form, these cover a host with colons, where only the last one starts the
    // port (8080), a decision without the mode and source clause, port 0, and a source word
    // outside the enum, which leaves just the source empty.
    const Case cases[] = {
        {"Decision drop for api.example:443 with reason explicit_rule_drop in blocking mode via explicit_rule.",
         FlowDecisionAction::drop, "api.example", 443, "explicit_rule_drop", UnknownTrafficMode::blocking,
         FlowFilterDecisionSource::explicitRule},
        {"Shadow block for 2001:db8::1:8080 with reason prompt_agent_timeout in alerting mode via prompt_fallback. "
         "Traffic was allowed because prompt-drop shadow mode is enabled.",
         FlowDecisionAction::allow, "2001:db8::1", 8080, "prompt_agent_timeout", UnknownTrafficMode::alerting,
         FlowFilterDecisionSource::promptFallback},
        {"Decision prompt for h:1 with reason default_alerting_prompt.", FlowDecisionAction::prompt, "h", 1,
         "default_alerting_prompt", std::nullopt, std::nullopt},
        {"Decision allow for h:0 with reason r in permissive mode via some_other_source.", FlowDecisionAction::allow,
         "h", 0, "r", UnknownTrafficMode::permissive, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.summary);
        const auto event = parser.parseDecided(testCase.summary, at({}), FlowFilterMode::enforce);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, FlowFilterEventKind::decided);
        ASSERT_TRUE(event->decision);
        // The shadow case expects allow although its sentence says "block": the flow was let
        // through.
        EXPECT_EQ(event->decision->action, testCase.action);
        EXPECT_EQ(event->decision->reasonCode, Text(testCase.reason));
        // The summary has no latency and no rule, so both keep their defaults.
        EXPECT_EQ(event->decision->latencyMs, 0);
        EXPECT_FALSE(event->decision->matchedRuleID);
        EXPECT_EQ(event->context.flow.remoteEndpoint, (NetworkEndpoint{testCase.host, testCase.port}));
        // Fixed values of the parser, the same for every case, as the sentence names neither.
        EXPECT_EQ(event->context.flow.direction, FlowDirection::outbound);
        EXPECT_EQ(event->context.flow.transportProtocol, TransportProtocol::unknown);
        EXPECT_EQ(event->unknownTrafficMode, testCase.mode);
        EXPECT_EQ(event->decisionSource, testCase.source);
    }
}

TEST_F(FlowFilterLogTest, DropsLinesThatDoNotReadAsEvents) {
    const auto worker = this->worker();
    // Nearly every line is a good one with a single thing wrong: a port above 65535, an unknown
    // kind or mode in the header, month 13, hour 25, missing milliseconds, an unknown direction or
    // action, or no final full stop. The last has no header at all.
    const char* const dropped[] = {
        "2026-01-01 01:00:05.250 812 [monitor] observed: Observed outbound tcp flow to h:70000 in monitor mode.",
        "2026-01-01 01:00:05.250 812 [monitor] decided: Decision drop for h:70000 with reason r.",
        "2026-01-01 01:00:05.250 812 [monitor] report: Observed outbound tcp flow to h:1 in monitor mode.",
        "2026-01-01 01:00:05.250 812 [shadow] observed: Observed outbound tcp flow to h:1 in monitor mode.",
        "2026-13-01 01:00:05.250 812 [monitor] observed: Observed outbound tcp flow to h:1 in monitor mode.",
        "2026-01-01 25:00:05.250 812 [monitor] observed: Observed outbound tcp flow to h:1 in monitor mode.",
        "2026-01-01 01:00:05 812 [monitor] observed: Observed outbound tcp flow to h:1 in monitor mode.",
        "2026-01-01 01:00:05.250 812 [monitor] observed: Observed sideways tcp flow to h:1 in monitor mode.",
        "2026-01-01 01:00:05.250 812 [monitor] decided: Decision maybe for h:1 with reason r.",
        "2026-01-01 01:00:05.250 812 [monitor] observed: Observed outbound tcp flow to h:1 in monitor mode",
        "--- no header ---",
    };
    for (const char* text : dropped) EXPECT_FALSE(worker.parseEvent(text)) << text;
}

TEST_F(FlowFilterLogTest, WritesTheLast256EventsOldestFirstAndNothingWithoutEvents) {
    auto worker = this->worker();
    // Every kind of line end, with empty lines between.
    std::string output;
    // The last three are the UTF-8 forms of U+0085, U+2028 and U+2029. "\r\n" must count as one
    // line end, though a split in two would only add an empty line.
    const char* const terminators[] = {"\n", "\r\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (int index = 0; index < 300; ++index) {
        output += line(kTime, "[monitor] observed: Observed outbound tcp flow to h" + std::to_string(index) +
                                  ":443 in monitor mode.");
        // The index modulo 8 goes through all the line ends in turn, so each is used at least 37
        // times in 300 lines.
        output += terminators[index % 8];
        if (index % 50 == 0) output += "\n\n";
    }
    // Exactly 300: the extra empty lines after every fiftieth event add none, and no line end
    // joins two events.
    EXPECT_EQ(worker.parseEvents(output).size(), 300u);

    log.output = output;
    // Moves the clock off its start, so that generatedAt is seen to be the time of the export.
    clock.advance(std::chrono::seconds(3));
    worker.exportSnapshotIfNeeded();
    const auto first = writtenSnapshot();
    EXPECT_EQ(first.generatedAt, clock.now());
    ASSERT_EQ(first.events.size(), 256u);
    // Of 300 events the first 300 - 256 = 44 are dropped, h0 to h43, so the file runs from h44 to
    // h299.
    EXPECT_EQ(first.events.front().context.flow.hostText, Text("h44"));
    EXPECT_EQ(first.events.back().context.flow.hostText, Text("h299"));

    // The same lines again: the same events with new identifiers, later.
    clock.advance(std::chrono::seconds(1));
    worker.exportSnapshotIfNeeded();
    const auto second = writtenSnapshot();
    EXPECT_GT(second.generatedAt, first.generatedAt);
    EXPECT_EQ(second.events.front().summary, first.events.front().summary);
    // Each pass parses the output again, so identifiers cannot be used to match events between two
    // snapshots.
    EXPECT_NE(second.events.front().id, first.events.front().id);
    EXPECT_NE(second.events.front().context.flow.extensionGeneratedID,
              first.events.front().context.flow.extensionGeneratedID);

    // No usable line, or no log at all: the file stays as it is.
    const std::string before = platform::readWholeFile(snapshotFile());
    // Text without an event, no output and empty output must all leave the last good snapshot in
    // place.
    for (const std::optional<std::string>& nothing :
         {std::optional<std::string>("garbage\n\n"), std::optional<std::string>(), std::optional<std::string>("")}) {
        log.output = nothing;
        worker.exportSnapshotIfNeeded();
        // The whole text is compared, so even an empty snapshot written over the old one would be
        // noticed.
        EXPECT_EQ(platform::readWholeFile(snapshotFile()), before);
    }
}

TEST_F(FlowFilterLogTest, AsksForTheFiltersLinesSinceTenSecondsBeforeItsStart) {
    // Sets the start to 01:30:00 UTC, which is 02:30:00 in Berlin; ten seconds earlier is the
    // 02:29:50 expected below.
    clock.advance(std::chrono::minutes(90));
    auto worker = this->worker();
    EXPECT_EQ(worker.queryStartDate(), clock.now() - std::chrono::seconds(10));
    // The query comes five minutes after the worker was made, yet must still ask from the worker's
    // own start.
    clock.advance(std::chrono::minutes(5));
    (void)worker.recentFlowFilterLogOutput();
    ASSERT_EQ(log.requests.size(), 1u);
    EXPECT_EQ(log.requests[0].startText, "2026-01-01 02:29:50") << "local time, to the second, never moved";
    EXPECT_EQ(log.requests[0].subsystem, "com.tovrel.CorvaGate");
    EXPECT_EQ(log.requests[0].category, "flowFilter");
}

TEST_F(FlowFilterLogTest, RunsAPassEverySecondUntilReleased) {
    // Declared before the hook that captures it by reference, so the hook can release the exporter
    // from inside a pass.
    std::unique_ptr<Exporter> exporter;
    std::vector<platform::MonotonicTime> passes;
    log.onShow = [&] {
        passes.push_back(clock.monotonicNow());
        // The release happens on the loop's own call stack, so a destructor that waited for the
        // loop to end would never return.
        if (passes.size() == 3) exporter.reset();  // released during its third pass
    };
    exporter = Exporter::make(collaborators());
    ASSERT_NE(exporter, nullptr);
    EXPECT_TRUE(passes.empty()) << "the loop runs on its worker";
    // Runs the loop here on the test's thread. A loop that went on after the release would record
    // a fourth pass and break the count below.
    workers.runPending();
    ASSERT_EQ(passes.size(), 3u);
    // The gaps are exact, as the times come from the manual clock and not from real waiting.
    EXPECT_EQ(passes[1] - passes[0], std::chrono::seconds(1));
    EXPECT_EQ(passes[2] - passes[1], std::chrono::seconds(1));
    EXPECT_EQ(workers.pendingCount(), 0u);

    // Without a home directory the container cannot be located, so make() gives nothing and must
    // not leave a loop queued either.
    processInformation.setHomeDirectory(std::nullopt);
    EXPECT_EQ(Exporter::make(collaborators()), nullptr) << "no container, no exporter";
    EXPECT_EQ(workers.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvagate
