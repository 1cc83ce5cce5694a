// The network filter's per-flow context and attribution against an unchanged process graph of
// 2,000 nodes in the observer's root-only copy: the record's conversion, the file's identity check
// (the decoded, indexed graph is reused) and the correlation of a token that the graph holds, with
// its ancestor chain. And the same without a graph file, where the flow's process (this one) is
// looked up live in /proc; and the first flow of a new process (a child of this one), read on the
// flow's thread or handed to a reader thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SleepingChildren.hpp"
#include "flow-filter-extension/FlowContextFactory.hpp"
#include "flow-filter-extension/ProcessAttribution.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

constexpr std::uint32_t nodeCount = 2000;

std::string graphDocument() {
    std::vector<ProcessNode> nodes;
    for (std::uint32_t pid = 1; pid <= nodeCount; ++pid) {
        ProcessNode node;
        node.identity.pid = static_cast<std::int32_t>(pid);
        node.identity.auditToken = madeUpAuditToken(pid);
        node.identity.executablePath = Text("/usr/bin/tool" + std::to_string(pid));
        node.identity.cwd = Text("/home/dev/project");
        node.identity.argv = {Text("tool"), Text("--flag"), Text("value")};
        node.identity.launchTime = Timestamp{} + std::chrono::seconds(1'700'000'000 + pid);
        if (pid > 1) node.parentAuditToken = madeUpAuditToken(pid / 2);  // a chain of about 11 ancestors
        nodes.push_back(std::move(node));
    }
    return ProcessGraphSnapshotStore::encode(
        ProcessGraphSnapshotEnvelope{Timestamp{} + std::chrono::seconds(1'800'000'000), {std::move(nodes)}, {}});
}

struct Fixture {
    Fixture() {
        std::filesystem::create_directory(directory.path() / "run");
        written = !platform::LinuxFileSystem::shared().writeAtomically(
            directory.path() / "run" / "ProcessGraphSnapshot.json", graphDocument());
    }
    ProcessAttribution::Options options() const {
        ProcessAttribution::Options result;
        result.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
        result.processTable = &noProcesses;
        return result;
    }

    platform::TemporaryDirectory directory{"flow-context-bench"};
    // The graph's pids are made up: here they run nothing, so checking a node's image costs the one
    // stat it costs for a real process, finds none, and the node stands.
    platform::ProcProcessTable noProcesses{directory.path() / "proc"};
    bool written = false;
    Logger logger{"com.tovrel.CorvaGate", "flowFilter", std::make_shared<platform::CapturingLogSink>()};
};

// The flow's identity, its attribution and its context, once per iteration; each must find a node.
void makeContexts(benchmark::State& state, ProcessAttribution& attribution, const platform::NetworkFilterFlow& flow,
                  const char* missing) {
    for (auto _ : state) {
        FlowIdentity identity = FlowContextFactory::makeFlowIdentity(flow, platform::SystemClock::shared().now());
        ProcessGraphCorrelation correlation =
            attribution.currentProcessCorrelation(identity.sourceProcessAuditToken, identity.sourceAppAuditToken);
        FlowContext context = FlowContextFactory::makeFlowContext(std::move(identity), std::move(correlation));
        if (!context.matchedProcessNode) {
            state.SkipWithError(missing);
            return;
        }
        benchmark::DoNotOptimize(context);
    }
}

// Argument: the pid of the flow's process; 1999 has 10 ancestors, 1 none.
void BM_FlowContextWithGraphCorrelation(benchmark::State& state) {
    Fixture fixture;
    if (!fixture.written) {
        state.SkipWithError("cannot write the graph");
        return;
    }
    ProcessAttribution attribution(
        fixture.options(), [] { return nullptr; }, fixture.logger, platform::SystemClock::shared());

    platform::NetworkFilterFlow flow;
    flow.identifier = Uuid::random();
    flow.sourceProcessAuditToken = madeUpAuditToken(static_cast<std::uint32_t>(state.range(0)));
    flow.sourceAppAuditToken = flow.sourceProcessAuditToken;
    flow.socketFlow = platform::NetworkFilterSocketFlow{platform::NetworkFilterHostEndpoint{"10.0.0.2", "50000"},
                                                        platform::NetworkFilterHostEndpoint{"203.0.113.7", "443"},
                                                        std::string("api.example.com"), 6};
    makeContexts(state, attribution, flow, "the token did not correlate");
}
BENCHMARK(BM_FlowContextWithGraphCorrelation)
    ->Arg(1999)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The part of the above that asks whether the file changed: the verified walk to its directory and
// one fstatat.
void BM_UnchangedGraphFileCheck(benchmark::State& state) {
    Fixture fixture;
    ProcessAttribution attribution(
        fixture.options(), [] { return nullptr; }, fixture.logger, platform::SystemClock::shared());
    for (auto _ : state) benchmark::DoNotOptimize(attribution.currentFileProcessGraphSnapshot());
}
BENCHMARK(BM_UnchangedGraphFileCheck)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// No graph file: the flow of this process gets its live node from /proc, its start time read before
// and after its executable.
void BM_FlowContextWithLiveLookup(benchmark::State& state) {
    platform::TemporaryDirectory directory{"flow-context-bench-live"};
    std::filesystem::create_directory(directory.path() / "run");
    ProcessAttribution::Options options;
    options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
    Logger logger{"com.tovrel.CorvaGate", "flowFilter", std::make_shared<platform::CapturingLogSink>()};
    ProcessAttribution attribution(
        options, [] { return nullptr; }, logger, platform::SystemClock::shared());
    const platform::NetworkFilterFlow flow = outboundFlowOfThisProcess("api.example.com");
    makeContexts(state, attribution, flow, "no live node");
}
BENCHMARK(BM_FlowContextWithLiveLookup)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int newProcessFlows = 500;

// No graph file: the first flow of a process started moments ago, which reads it and finds its
// ancestors (this process and its own) kept. Argument: 1 when reads go to reader threads, 0 when
// the flow's thread reads.
void BM_FirstFlowOfANewProcess(benchmark::State& state) {
    platform::TemporaryDirectory directory{"flow-context-bench-new"};
    std::filesystem::create_directory(directory.path() / "run");
    platform::LocalCpuWorkerThreads readers;
    ProcessAttribution::Options options;
    options.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
    if (state.range(0) != 0) options.liveReads.readers = &readers;
    Logger logger{"com.tovrel.CorvaGate", "flowFilter", std::make_shared<platform::CapturingLogSink>()};
    ProcessAttribution attribution(
        options, [] { return nullptr; }, logger, platform::SystemClock::shared());
    const bench::SleepingChildren children(newProcessFlows);
    std::vector<AuditToken> tokens;
    for (const pid_t pid : children.pids) {
        const auto token = platform::readProcessAuditToken(pid);
        if (!token) continue;
        const auto bytes = token->bytes();
        tokens.emplace_back(bytes.begin(), bytes.end());
    }
    // Their parent's chain is read once, as it is for the processes of a busy program.
    (void)attribution.currentProcessCorrelation(tokens.back(), std::nullopt);
    tokens.pop_back();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == tokens.size()) {
            state.SkipWithError("out of new processes");
            return;
        }
        ProcessGraphCorrelation correlation = attribution.currentProcessCorrelation(tokens[next++], std::nullopt);
        if (!correlation.matchedProcessNode || correlation.ancestorChain.empty()) {
            state.SkipWithError("no live node with ancestors");
            return;
        }
        benchmark::DoNotOptimize(correlation);
    }
}
BENCHMARK(BM_FirstFlowOfANewProcess)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(newProcessFlows - 1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(1);

}  // namespace
}  // namespace corvagate

BENCHMARK_MAIN();
