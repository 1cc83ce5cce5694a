/*
 * These tests drive the flow filter provider through a scripted host and check what comes back:
 * verdicts, log lines, recorded events and written documents. The fixture holds the shared state:
 * the host, a clock, a log sink, feature flags, a temporary directory and a queue for the event
 * store's work. That queue moves when a test calls runReady, so tests that read events feed flows
 * first, then run the queue, then look at the store. Vendor settings go in through configure,
 * either before the start, to shape the start message, or on a running provider, to show that
 * later calls pick them up.
 */
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "flow-filter-extension/tests/FlowFilterProviderTestFixture.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/StaleTemporaries.hpp"

namespace corvagate {
namespace {

using platform::LogLevel;
using platform::NetworkFilterStopReason;
using platform::VendorConfiguration;

// With no snapshot document on disk and no vendor settings, the 18 rules in the message are the
// bootstrap rules alone; the next test builds its total on that number.
TEST_F(FlowFilterProviderTest, StartWithoutConfigurationLogsItsDefaultsAndAppliesFilterData) {
    start();
    EXPECT_EQ(startMessage(),
              "Starting flow filter extension. mode=enforce rules=18 unknownTrafficMode=alerting shadowPromptDrop=true "
              "stubExtensions=false sharedContainer=" +
                  container + " ruleSnapshot=" + container +
                  "/RuleSnapshot.json consoleHomeOverride=<nil> vendorTransport=<unset> processGraphTransport=<unset>");
    const auto notices = messagesAt(LogLevel::defaultLevel);
    // The exact count fails the test if a start gains or loses a notice at this level, even though
    // the text of the second notice is not checked.
    ASSERT_EQ(notices.size(), 4U);
    EXPECT_EQ(notices[0], "Selected rule snapshot is empty. Inspecting shared rule snapshot. path=" + container +
                              "/RuleSnapshot.json exists=false size=0 modified=<none>");
    EXPECT_NE(notices[2].find("drops made by prompts are observed and not enforced"), std::string::npos);
    EXPECT_EQ(notices[3], "Applied flow-filter settings with default filter-data behavior.");
    ASSERT_EQ(host.appliedSettings().size(), 1U);
    EXPECT_EQ(host.appliedSettings()[0].defaultAction, platform::NetworkFilterAction::filterData);
}

// The newest snapshot is selected whole, not merged with the others: 3 rules from the saved
// document plus 18 bootstrap rules give 21. Taking the vendor snapshot would give 19, and merging
// both would give 22.
TEST_F(FlowFilterProviderTest, StartCountsTheNewestSnapshotsRulesPlusTheBootstrapRules) {
    const auto rulesOf = [](std::size_t count) {
        std::vector<Rule> rules(count);
        for (auto& rule : rules) rule.id = Uuid::random();
        return rules;
    };
    // Must be saved before the start, because the rule count is logged while the provider starts.
    RuleSnapshotStore(std::filesystem::path(container) / "RuleSnapshot.json")
        .save(RuleSnapshotEnvelope{clock.now(), rulesOf(3)});
    // One hour older than the saved document, so age decides against it although it arrives
    // through the vendor configuration.
    const auto vendorSnapshot = CorvaGateFilterVendorConfiguration::encodedRuleSnapshot(
        RuleSnapshotEnvelope{clock.now() - std::chrono::hours(1), rulesOf(1)});
    ASSERT_TRUE(vendorSnapshot);
    configure(VendorConfiguration{{"ruleSnapshotJSON", *vendorSnapshot}});
    start();
    // The spaces on both sides make this match the whole number, so 210 or 121 would not pass for
    // 21.
    EXPECT_NE(startMessage().find(" rules=21 "), std::string::npos) << startMessage();
}

// Each row pairs vendor settings with the environment's shadow switch and lists fragments that the
// start message has to contain; the rest of the message is left open.
TEST_F(FlowFilterProviderTest, StartMessageFollowsTheVendorConfiguration) {
    struct Case {
        const char* name;
        VendorConfiguration vendor;
        bool environmentShadow;
        std::vector<std::string> expected;
    };
    const std::string home = (directory.path() / "elsewhere").string();
    // A value of the wrong type counts as unset: the integer 3 gives vendorTransport=<unset>,
    // while the valid string beside it is still used. A vendor shadow switch beats the
    // environment's, which applies when the vendor sets none. Mode names are case-sensitive, so
    // "Blocking" falls back to alerting. An empty home means no override. The trailing slash of a
    // home is dropped, which the space after the expected path proves.
    const std::vector<Case> cases{
        {"transport of another kind",
         {{"ruleTransport", 3}, {"processGraphTransport", "process_graph_snapshot_json_v1"}},
         true,
         {"vendorTransport=<unset>", "processGraphTransport=process_graph_snapshot_json_v1"}},
        {"vendor shadow switch wins",
         {{"shadowPromptDropEnabled", false}, {"unknownTrafficMode", "blocking"}},
         true,
         {"shadowPromptDrop=false", "unknownTrafficMode=blocking"}},
        {"environment shadow switch",
         {{"unknownTrafficMode", "Blocking"}},
         false,
         {"shadowPromptDrop=false", "unknownTrafficMode=alerting"}},
        {"empty home", {{"consoleUserHomeDirectoryPath", ""}}, true, {"consoleHomeOverride=<nil>"}},
        {"home override",
         {{"consoleUserHomeDirectoryPath", home + "/"}},
         true,
         {"consoleHomeOverride=" + home + " ",
          "ruleSnapshot=" + home + "/Library/Group Containers/group.com.tovrel.CorvaGate.shared/RuleSnapshot.json"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Messages of the previous row would otherwise still be in the sink when startMessage
        // looks for this row's line.
        sink->clear();
        featureFlags.shadowPromptDropEnabled = testCase.environmentShadow;
        // A new host for each row keeps settings from one row out of the next.
        platform::ScriptedNetworkFilterHost freshHost;
        freshHost.setFilterConfiguration(platform::NetworkFilterConfiguration{true, testCase.vendor});
        start(freshHost);
        const std::string message = startMessage();
        for (const auto& part : testCase.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

TEST_F(FlowFilterProviderTest, StartRemovesTheStaleTemporariesOfItsDocuments) {
    // Set up before the start, since the clean-up under test happens during it.
    const platform::StaleTemporaries temporaries(container, {"RuleSnapshot.json", "FlowFilterMonitorSnapshot.json"});
    start();
    EXPECT_EQ(temporaries.left(), std::vector<std::filesystem::path>{});
    // The clean-up has to tell abandoned temporaries from one that belongs to a write still in
    // progress; removing the latter would break that write.
    EXPECT_TRUE(temporaries.writeUnderWayKept());
}

TEST_F(FlowFilterProviderTest, ConsoleUserRuleStoreLiesUnderTheConfiguredHome) {
    // A home of the test's own: the start reads the rule documents of the home it is given, and may rewrite them.
    const std::filesystem::path home = directory.path() / "ada";
    // The "/./" suffix checks normalisation: paths compare element by element, so a leftover "."
    // would make the expected store path differ.
    configure(VendorConfiguration{{"consoleUserHomeDirectoryPath", home.string() + "/./"}});
    auto& provider = start();
    ASSERT_TRUE(provider.consoleUserRuleSnapshotStore());
    EXPECT_EQ(provider.consoleUserRuleSnapshotStore()->snapshotURL(),
              home / "Library/Group Containers/group.com.tovrel.CorvaGate.shared/RuleSnapshot.json");

    // The same provider is asked again without a restart, so the home is derived from the current
    // configuration on each call rather than fixed at the start. An empty string yields neither a
    // home nor a store.
    configure(VendorConfiguration{{"consoleUserHomeDirectoryPath", ""}});
    EXPECT_FALSE(provider.consoleUserHomeDirectoryURL());
    EXPECT_FALSE(provider.consoleUserRuleSnapshotStore());
}

// Root writes the monitor document and the console user's rule copy in the desktop user's home:
// a symlink that user plants on the way must redirect none of it.
TEST_F(FlowFilterProviderTest, ALinkPlantedInTheHomeRedirectsNoWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a directory the desktop user cannot write";
    const std::filesystem::path home = consoleHome;
    // Mode 0700 and owned by root, so the desktop user cannot write here but this process can. Any
    // file that turns up inside therefore came through the link.
    const std::filesystem::path rootOnly = directory.path() / "root-only";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(rootOnly.c_str(), (home / "Library").c_str()), 0);
    // lchown changes the owner of the link itself. Plain chown would follow it and hand the
    // root-only directory to the user, which would defeat the setup.
    ASSERT_EQ(::lchown((home / "Library").c_str(), 65534, 65534), 0);
    configure(VendorConfiguration{{"consoleUserHomeDirectoryPath", consoleHome}});

    // Together with the permissive decision below, this flow has a host, a process and a token of
    // the console user, and the provider turns it into a learned allow rule. That gives the test a
    // rule write besides the monitor document.
    FlowContext context;
    context.flow.extensionGeneratedID = Text("flow-1");
    context.flow.hostText = Text("api.vendor.test");
    context.matchedHostname = context.flow.hostText;
    ProcessNode curl;
    curl.identity.executablePath = Text("/usr/bin/curl");
    context.matchedProcessNode = curl;
    context.flow.sourceProcessAuditToken = madeUpAuditToken(4242);  // the console user's process
    const FlowDecision permissive{FlowDecisionAction::allow, Text("default_permissive_allow"), std::nullopt,
                                  std::nullopt, 0};

    // Without a system group container the shared documents lie in the home; with one, only the
    // console user's copy does.
    for (const bool systemContainer : {false, true}) {
        SCOPED_TRACE(systemContainer ? "console user's copy" : "shared documents");
        if (systemContainer)
            groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", directory.path() / "group");
        {
            // Host and provider live in this inner block so that both are destroyed, and their
            // last writes done, before the directory is checked.
            platform::ScriptedNetworkFilterHost target;
            // The home override was put on the fixture's host, so it is handed on to this one.
            target.setFilterConfiguration(*host.filterConfiguration());
            auto& provider = start(target);
            FlowFilterEvent event;
            event.id = Uuid::random();
            event.recordedAt = clock.now();
            event.summary = "Observed outbound tcp flow to example.com:443";
            // Recording leaves the monitor document's write waiting on the queue, and the runReady
            // below carries it out while the link is in place.
            provider.eventStore().record(event, false);
            storeQueue.runReady();
            // The changed reason code proves that the rule was really learned. Without this check,
            // an empty directory could simply mean that nothing was written at all.
            EXPECT_EQ(
                provider.resolvePermissiveAutoAllowDecision(context, {clock.now(), {}}, permissive).reasonCode.str(),
                "permissive_auto_allow_persisted_rule");
        }  // the provider writes its learned rule before it is gone
        EXPECT_TRUE(std::filesystem::is_empty(rootOnly)) << "root wrote through the user's link";
    }
}

TEST_F(FlowFilterProviderTest, AFailedApplyIsLoggedAndHandedToTheStartCompletion) {
    host.setApplyResult(
        platform::NetworkFilterError{platform::NetworkFilterError::Code::installationFailed, "no queue"});
    // Started on the host directly, because the test needs the outcome with its completion flag
    // and error.
    const auto outcome = host.start([this](platform::NetworkFilterProviderServices& services) {
        return std::make_unique<CorvaGateFlowFilterProvider>(services, environment());
    });
    // A failed apply must still complete the start, carrying the error; a completion that never
    // came would leave the host waiting.
    ASSERT_TRUE(outcome.completed);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->localizedDescription, "no queue");
    EXPECT_EQ(messagesAt(LogLevel::error), std::vector<std::string>{"Failed to apply flow-filter settings: no queue"});
    // The success notice must not appear beside the error.
    for (const auto& message : messagesAt(LogLevel::defaultLevel))
        EXPECT_EQ(message.find("Applied"), std::string::npos);
}

TEST_F(FlowFilterProviderTest, StopLogsTheReasonTextAndCompletesAtOnce) {
    // Raw numbers are cast so that a value without a name, here 99, can be tested too; it reads as
    // "unknown".
    const std::vector<std::pair<int, std::string>> cases{
        {0, "none"},        {1, "user-initiated"},  {7, "configuration-failed"},
        {11, "superceded"}, {17, "internal-error"}, {99, "unknown"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(CorvaGateFlowFilterProvider::describeStopReason(static_cast<NetworkFilterStopReason>(value)), text);
    }
    start();
    // Cleared after the start, so that the stop message is the sole notice left to compare.
    sink->clear();
    EXPECT_TRUE(host.stop(NetworkFilterStopReason::superseded));
    EXPECT_EQ(messagesAt(LogLevel::defaultLevel),
              std::vector<std::string>{"Stopping flow filter extension. reason=superceded"});
}

TEST_F(FlowFilterProviderTest, ReportsAreLoggedAtInfoLevel) {
    start();
    sink->clear();
    host.report({platform::NetworkFilterReportEvent::flowClosed, platform::NetworkFilterAction::drop, 0, 0});
    // Event and action fall back separately: an unnamed event still shows its action here, and the
    // next report has a named event with an unnamed action.
    host.report(
        {static_cast<platform::NetworkFilterReportEvent>(9), platform::NetworkFilterAction::filterData, 12, 3400});
    host.report({platform::NetworkFilterReportEvent::statistics, static_cast<platform::NetworkFilterAction>(0), 1, 2});
    EXPECT_EQ(messagesAt(LogLevel::info),
              (std::vector<std::string>{"Flow report: flow-closed action=drop inbound=0 outbound=0",
                                        "Flow report: unknown action=filter-data inbound=12 outbound=3400",
                                        "Flow report: statistics action=unknown inbound=1 outbound=2"}));
    // The queue is not run in this test, so a recorded event would still be waiting on it.
    EXPECT_TRUE(storeQueue.pendingCount() == 0) << "reports are not recorded as events";
}

TEST_F(FlowFilterProviderTest, UnmatchedFlowsFollowTheUnknownTrafficModeAndShadowSwitch) {
    struct Case {
        const char* name;
        VendorConfiguration vendor;
        std::string port;
        platform::NetworkFilterNewFlowVerdict::Kind verdict;
        std::string decidedSummary;
    };
    using Kind = platform::NetworkFilterNewFlowVerdict::Kind;
    // The first row sets nothing, so shadowing is on by default and the flow is allowed while the
    // prompt is pending. The blocking row leaves shadowing on as well and still drops, since that
    // drop comes from the mode and not from a prompt. The permissive row turns shadowing off to
    // show that its allow does not depend on it.
    const std::vector<Case> cases{
        // No agent listens: the shadowed prompt goes out in the background, the enforced one fails at once.
        {"alerting, shadowed",
         {},
         "443",
         Kind::allow,
         "Decision allow for 93.184.216.34:443 with reason prompt_shadow_allow_pending in alerting mode via "
         "prompt_fallback."},
        {"alerting, enforced",
         {{"shadowPromptDropEnabled", false}},
         "443",
         Kind::drop,
         "Decision drop for 93.184.216.34:443 with reason prompt_agent_transport_failure_fallback_drop in alerting "
         "mode "
         "via prompt_fallback."},
        {"blocking is never shadowed",
         {{"unknownTrafficMode", "blocking"}},
         "443",
         Kind::drop,
         "Decision drop for 93.184.216.34:443 with reason default_blocking_drop in blocking mode via "
         "default_blocking_drop."},
        {"permissive",
         {{"unknownTrafficMode", "permissive"}, {"shadowPromptDropEnabled", false}},
         "80",
         Kind::allow,
         "Decision allow for 93.184.216.34:80 with reason default_permissive_allow in permissive mode via "
         "default_permissive_allow."},
    };
    // One provider serves all rows, so each configure call has to take effect on the next flow
    // without a restart.
    auto& provider = start();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        configure(testCase.vendor);
        const auto verdict = host.feed(tcpFlow("93.184.216.34", testCase.port));
        EXPECT_EQ(verdict.kind, testCase.verdict);
        EXPECT_TRUE(verdict.shouldReport);
        EXPECT_EQ(verdict.statisticsReportFrequency, platform::NetworkFilterReportFrequency::none);
        storeQueue.runReady();
        const auto events = provider.eventStore().events();
        // Events pile up over the rows, so the check looks at the last two: the flow as observed,
        // then its decision.
        ASSERT_GE(events.size(), 2U);
        EXPECT_EQ(events[events.size() - 2].kind, FlowFilterEventKind::observed);
        EXPECT_EQ(events.back().summary.str(), testCase.decidedSummary);
    }
}

TEST_F(FlowFilterProviderTest, AnAnsweredPromptDecidesTheNextFlowBeforeAnythingIsStored) {
    // Permissive mode lets the first flow through, so a later drop of the same flow can come only
    // from the new rule.
    configure(VendorConfiguration{{"unknownTrafficMode", "permissive"}, {"shadowPromptDropEnabled", false}});
    auto& provider = start();
    EXPECT_EQ(host.feed(tcpFlow("93.184.216.34", "443")).kind, platform::NetworkFilterNewFlowVerdict::Kind::allow);

    Rule rule;
    rule.id = Uuid::random();
    rule.enabled = true;
    rule.name = "Block example";
    rule.action = RuleAction::drop;
    rule.origin = RuleOrigin::promptResolved;
    rule.destination = {RuleDestination::ipCIDR("93.184.216.0/24")};
    // The extra 700 ms are cut off, not rounded: rounding would move the time to the next second,
    // and the comparison with clock.now() below would fail.
    provider.setPromptResolvedRuleSnapshot(RuleSnapshotEnvelope{clock.now() + std::chrono::milliseconds(700), {rule}});
    // The store queue has not run yet, so this drop shows that the rule acts from memory and does
    // not wait for a write.
    EXPECT_EQ(host.feed(tcpFlow("93.184.216.34", "443")).kind, platform::NetworkFilterNewFlowVerdict::Kind::drop);

    const auto selected = provider.compiledRulesForSelectedSnapshot();
    EXPECT_EQ(selected->snapshot().generatedAt, clock.now()) << "kept in whole seconds";
    EXPECT_EQ(selected->snapshot().rules, std::vector<Rule>{rule});
    storeQueue.runReady();
    const auto events = provider.eventStore().events();
    // Two flows with an observed and a decided event each make four, so index 3 is the decision on
    // the second flow.
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[3].decisionSource, FlowFilterDecisionSource::promptResolution);
    EXPECT_EQ(events[3].decision->matchedRuleID, rule.id);
}

TEST_F(FlowFilterProviderTest, PromptTransportToTheAgentIsAllowedAtOnce) {
    // With shadowing off, an unmatched flow in alerting mode is dropped when no agent answers, so
    // an allow here has to come from the bypass.
    featureFlags.shadowPromptDropEnabled = false;
    featureFlags.verboseLoggingEnabled = true;
    auto& provider = start();
    const auto verdict = host.feed(tcpFlow("127.0.0.1", "27839"));
    EXPECT_EQ(verdict.kind, platform::NetworkFilterNewFlowVerdict::Kind::allow);
    EXPECT_EQ(verdict.statisticsReportFrequency, platform::NetworkFilterReportFrequency::low);
    storeQueue.runReady();
    const auto events = provider.eventStore().events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].decisionSource, FlowFilterDecisionSource::internalBypass);
}

TEST_F(FlowFilterProviderTest, FlowsFromSeveralThreadsShareOneStoreAndItsDocument) {
    auto& provider = start();
    std::vector<platform::NetworkFilterFlow> flows;
    for (int index = 0; index < 8; ++index) flows.push_back(tcpFlow("192.0.2." + std::to_string(index + 1), "443"));
    // Eight flows spread over four threads, which makes their recordings compete for the one
    // store.
    host.feed(flows, 4);
    storeQueue.runReady();

    const auto events = provider.eventStore().events();
    // Eight flows with two events each give 16. Flows may come in any order, but the two events of
    // one flow must stay next to each other, so they have to be recorded as a unit. Recording them
    // separately would let another thread's event slip between them.
    ASSERT_EQ(events.size(), 16U);
    for (std::size_t index = 0; index < events.size(); index += 2) {
        EXPECT_EQ(events[index].kind, FlowFilterEventKind::observed);
        EXPECT_EQ(events[index + 1].kind, FlowFilterEventKind::decided);
        EXPECT_EQ(events[index].context.flow.extensionGeneratedID, events[index + 1].context.flow.extensionGeneratedID);
    }
    EXPECT_EQ(provider.eventStore().snapshotURL(),
              std::filesystem::path(container + "/FlowFilterMonitorSnapshot.json"));
    // The document exists once the queue has run, since writing it is part of the queued work.
    EXPECT_TRUE(std::filesystem::exists(*provider.eventStore().snapshotURL()));
}

TEST_F(FlowFilterProviderTest, FlowContextAttributesTheProcessFromTheNewerGraph) {
    // Builds an encoded graph with a single process. The second argument tells the graphs apart by
    // path, and the first sets their age: second 1 is newer than second 0.
    const auto graph = [](int second, const std::string& path) {
        ProcessNode node;
        node.identity.pid = 300;
        // The flow below carries the same 32 bytes, and this equality is what ties it to the node.
        node.identity.auditToken = std::vector<std::uint8_t>(32, 7);
        node.identity.executablePath = Text(path);
        return ProcessGraphSnapshotStore::encode(
            ProcessGraphSnapshotEnvelope{Timestamp{} + std::chrono::seconds(1'800'000'000 + second), {{node}}, {}});
    };
    std::filesystem::create_directory(directory.path() / "run");
    // The call returns an error or nothing, so a false result means the graph was written.
    ASSERT_FALSE(platform::LinuxFileSystem::shared().writeAtomically(
        directory.path() / "run" / "ProcessGraphSnapshot.json", graph(0, "/file/tool")));
    auto& provider = start();

    platform::NetworkFilterFlow flow = tcpFlow("192.0.2.1", "443");
    flow.sourceProcessAuditToken = std::vector<std::uint8_t>(32, 7);
    auto context = provider.makeFlowContext(flow);
    ASSERT_TRUE(context.matchedProcessNode);
    EXPECT_EQ(context.matchedNode()->identity.executablePath.str(), "/file/tool");
    EXPECT_EQ(context.flow.hostText, std::optional<Text>("192.0.2.1"));
    EXPECT_EQ(context.flow.timestamp, clock.now());

    // The vendor graph is one second newer and replaces the one from the file on the next call, so
    // the choice between graphs is made again after the start.
    configure(VendorConfiguration{{"processGraphSnapshotJSON", graph(1, "/vendor/tool")}});
    context = provider.makeFlowContext(flow);
    ASSERT_TRUE(context.matchedProcessNode);
    EXPECT_EQ(context.matchedNode()->identity.executablePath.str(), "/vendor/tool");
}

}  // namespace
}  // namespace corvagate
