// The network filter's whole path for one new flow, through the provider's handleNewFlow: the flow
// context with the flow's process looked up in a 2,000-node process graph, the rule snapshot chosen
// from the vendor configuration, the shared file, the console user's file and the in-memory
// snapshot, and the evaluation against 10,000 stored rules plus the bootstrap rules, with both flow
// events handed to the event store. Two situations:
//
// - an unchanged configuration: the same documents for every flow (the steady state);
// - the first flow after one input changed: "RuleSnapshot.json" replaced by a new version (one rule
//   more), so that flow reads, decodes and compiles again.
//
// Each flow is timed on its own; medians and 99th percentiles in microseconds, with the machine's
// load average before and after. The event store's queue is drained between timed stretches. The
// number of timed flows may be given as the first argument.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.hpp"
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "storage/DocumentFile.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/StoredRuleMix.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using bench::elapsed;
using bench::Figures;
using bench::figuresOf;
using bench::loadAverage;

constexpr int storedRuleCount = 10000;
constexpr int graphNodeCount = 2000;
constexpr int warmUpFlows = 2000;
constexpr int defaultTimedFlows = 20000;
constexpr int drainEvery = 500;
constexpr int changeRounds = 40;

class NullLogSink final : public platform::LogSink {
public:
    void write(platform::LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

using StoredRuleMix::appCount;
using StoredRuleMix::appExecutable;
using StoredRuleMix::appSigner;
using StoredRuleMix::exactHost;

// 32 bytes, the pid in word 5 and its version in word 7, as the observer writes them.
// A tree: every process's parent is pid / 2, so chains are about eleven deep.
ProcessGraphSnapshotEnvelope processGraph(Timestamp generatedAt) {
    ProcessGraphSnapshotEnvelope envelope;
    envelope.generatedAt = generatedAt;
    for (std::uint32_t pid = 1; pid <= graphNodeCount; ++pid) {
        const int app = static_cast<int>(pid % appCount);
        ProcessNode node;
        auto& identity = node.identity;
        identity.pid = static_cast<std::int32_t>(pid);
        identity.auditToken = madeUpAuditToken(pid);
        identity.executablePath = Text(appExecutable(app));
        identity.signingID = Text(appSigner(app));
        identity.cwd = Text("/home/dev/project");
        identity.launchTime = generatedAt - std::chrono::seconds(graphNodeCount - pid);
        if (pid > 1) identity.parentAuditToken = madeUpAuditToken(pid / 2);
        node.parentAuditToken = identity.parentAuditToken;
        node.tags = {ProcessTag::shell};
        node.state = ProcessState::running;
        envelope.graph.nodes.push_back(std::move(node));
    }
    return envelope;
}

platform::NetworkFilterFlow flowOf(std::uint32_t pid, const std::string& host, const std::string& address) {
    platform::NetworkFilterFlow flow;
    flow.identifier = Uuid::random();
    flow.sourceAppAuditToken = madeUpAuditToken(pid);
    flow.sourceProcessAuditToken = madeUpAuditToken(pid);
    flow.socketFlow = platform::NetworkFilterSocketFlow{platform::NetworkFilterHostEndpoint{"10.0.0.2", "50000"},
                                                        platform::NetworkFilterHostEndpoint{address, "443"}, host,
                                                        platform::networkFilterProtocolTCP};
    return flow;
}

void row(const char* name, const Figures& figures) {
    std::printf("| %s | %.1f | %.1f | %.1f | %zu |\n", name, figures.median, figures.p99, figures.max, figures.count);
}

int run(const int timedFlows) {
    const std::string loadBefore = loadAverage();
    platform::TemporaryDirectory directory{"flow-path-bench"};
    const std::filesystem::path home = directory.path() / "home";
    const std::filesystem::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    std::filesystem::create_directories(container);

    platform::FakeProcessInformation processInformation{{}, {}, 0, (directory.path() / "root").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{1000, home.string()};
    platform::ManualClock queueClock;
    platform::ManualExecutor storeQueue{queueClock};
    const auto sink = std::make_shared<NullLogSink>();

    const Timestamp start = truncatedToSeconds(std::chrono::system_clock::now()) - std::chrono::minutes(1);
    std::vector<Rule> rules = StoredRuleMix::rules(storedRuleCount);
    RuleSnapshotStore store(container / "RuleSnapshot.json");
    store.save(RuleSnapshotEnvelope{start, rules});
    // The observer's root-only copy, here in a directory of the run's own.
    std::filesystem::create_directory(directory.path() / "run");
    DocumentFile::atPath(directory.path() / "run" / "ProcessGraphSnapshot.json", platform::LinuxFileSystem::shared(),
                         platform::SystemClock::shared())
        .replace(writeJsonPretty(toJson(processGraph(start))));

    // The graph's pids are made up: here they run nothing, so checking a node's image costs the one
    // readlink it costs for a real process, finds none, and the node stands.
    const platform::ProcProcessTable noProcesses{directory.path() / "proc"};

    platform::ScriptedNetworkFilterHost host;
    host.setFilterConfiguration(platform::NetworkFilterConfiguration{
        true, platform::VendorConfiguration{{"unknownTrafficMode", "blocking"},
                                            {"shadowPromptDropEnabled", false},
                                            {"consoleUserHomeDirectoryPath", home.string()}}});
    const auto outcome = host.start([&](platform::NetworkFilterProviderServices& services) {
        CorvaGateFlowFilterProvider::Environment environment;
        environment.fileManager.processInformation = &processInformation;
        environment.fileManager.groupContainer = &groupContainer;
        environment.fileManager.consoleUser = &consoleUser;
        environment.logSink = sink;
        environment.featureFlags = CorvaGateFeatureFlags{};
        environment.eventStoreOptions.queue = &storeQueue;
        environment.processAttribution.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
        environment.processAttribution.processTable = &noProcesses;
        return std::make_unique<CorvaGateFlowFilterProvider>(services, environment);
    });
    if (!outcome.completed || outcome.error) {
        std::fprintf(stderr, "The provider did not start.\n");
        return 1;
    }
    auto& provider = *static_cast<CorvaGateFlowFilterProvider*>(host.provider());

    // A process of the graph reaching a host that one of its prompt-made rules names, and one that
    // no rule names (decided by the blocking mode).
    const int ruleIndex = 20 * 41 + 3;  // an exact-host rule (i % 20 < 12), enabled
    const auto matched =
        flowOf(static_cast<std::uint32_t>(1000 + ruleIndex % appCount), exactHost(ruleIndex), "93.184.216.34");
    const auto unmatched = flowOf(1777, "unknown.example.org", "198.51.100.7");

    std::vector<double> matchedSamples, unmatchedSamples, selectionSamples, contextSamples;
    for (int i = 0; i < warmUpFlows; ++i) provider.handleNewFlow(i % 2 == 0 ? matched : unmatched);
    storeQueue.runReady();
    std::vector<std::string> decisions;  // what the two flows came to, as a check of the set-up
    for (const auto& event : provider.eventStore().events()) {
        if (event.kind != FlowFilterEventKind::decided || decisions.size() == 2) continue;
        const ProcessNode* node = event.context.matchedNode();
        decisions.push_back(event.summary.str() +
                            " process=" + (node ? node->identity.executablePath.str() : "<none>") +
                            " ancestors=" + std::to_string(event.context.ancestorChain.size()));
    }
    for (int i = 0; i < timedFlows; ++i) {
        const bool isMatched = i % 2 == 0;
        const double us = elapsed<std::micro>([&] { provider.handleNewFlow(isMatched ? matched : unmatched); });
        (isMatched ? matchedSamples : unmatchedSamples).push_back(us);
        if (i % drainEvery == drainEvery - 1) storeQueue.runReady();
    }
    for (int i = 0; i < timedFlows / 4; ++i) {
        selectionSamples.push_back(elapsed<std::micro>([&] { (void)provider.compiledRulesForSelectedSnapshot(); }));
        contextSamples.push_back(
            elapsed<std::micro>([&] { (void)provider.makeFlowContext(i % 2 == 0 ? matched : unmatched); }));
    }
    storeQueue.runReady();

    // One input changes, then one flow.
    std::vector<double> firstFlowSamples, firstSelectionSamples, secondFlowSamples;
    for (int round = 0; round < changeRounds; ++round) {
        rules.push_back(StoredRuleMix::rules(1).front());
        store.save(RuleSnapshotEnvelope{start + std::chrono::seconds(round + 1), rules});
        const bool selectionOnly = round % 2 == 1;
        if (selectionOnly) {
            firstSelectionSamples.push_back(
                elapsed<std::micro>([&] { (void)provider.compiledRulesForSelectedSnapshot(); }));
        } else {
            firstFlowSamples.push_back(elapsed<std::micro>([&] { provider.handleNewFlow(matched); }));
        }
        secondFlowSamples.push_back(elapsed<std::micro>([&] { provider.handleNewFlow(unmatched); }));
        storeQueue.runReady();
    }

    // What the first flow after a replace spends its time on.
    std::vector<double> decodeSamples, compileSamples;
    const std::string text = writeJsonPretty(toJson(RuleSnapshotEnvelope{start, rules}));
    RuleList evaluationRules = BootstrapRuleCatalog::developerBootstrapRules();
    evaluationRules.insert(evaluationRules.end(), rules.begin(), rules.end());
    for (int round = 0; round < 10; ++round) {
        decodeSamples.push_back(elapsed<std::micro>([&] { (void)decodeJson<RuleSnapshotEnvelope>(text); }));
        compileSamples.push_back(elapsed<std::micro>([&] { (void)RuleCompiler::compile(evaluationRules); }));
    }

    std::printf("Flow path of the network filter: %d stored rules (+ bootstrap), %d-node process graph file\n",
                storedRuleCount, graphNodeCount);
    for (const auto& decision : decisions) std::printf("- %s\n", decision.c_str());
    std::printf("\n| per flow (us) | median | p99 | max | flows |\n|---|---|---|---|---|\n");
    row("unchanged configuration, flow decided by a stored rule", figuresOf(matchedSamples));
    row("unchanged configuration, flow no rule names", figuresOf(unmatchedSamples));
    row("unchanged configuration, selection and compiled set only", figuresOf(selectionSamples));
    row("unchanged configuration, context and correlation only", figuresOf(contextSamples));
    row("first flow after RuleSnapshot.json was replaced", figuresOf(firstFlowSamples));
    row("first selection and compilation after the replace", figuresOf(firstSelectionSamples));
    row("the flow after that", figuresOf(secondFlowSamples));
    row("of which: decoding the document", figuresOf(decodeSamples));
    row("of which: compiling the rules", figuresOf(compileSamples));
    std::printf("\nload average before: %s, after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace corvagate

int main(int argc, char** argv) {
    const int timedFlows = argc > 1 ? std::atoi(argv[1]) : corvagate::defaultTimedFlows;
    if (timedFlows < 4) {
        std::fprintf(stderr, "usage: %s [timed flows, at least 4]\n", argv[0]);
        return 2;
    }
    return corvagate::run(timedFlows);
}
