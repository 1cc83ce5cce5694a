// The rule path of the network filter, per flow: the stored rules with the bootstrap allowlist
// appended, compiled afresh, the candidate rules picked, and the flow evaluated. Each step is
// measured on its own and the whole path together, for N stored rules (0 to 100,000) of a
// realistic mix, for a flow decided by an exact-host rule and for one that no rule matches.
// Beside the compiled set stand two yardsticks: a plain first-match loop over the same ordered
// rules, and one hash look-up of the flow's host.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"
#include "rules/rule-engine/RuleEngine.hpp"
#include "testing/StoredRuleMix.hpp"

namespace corvagate {
namespace {

using StoredRuleMix::appExecutable;
using StoredRuleMix::appSigner;
using StoredRuleMix::exactHost;

std::vector<Rule> storedRules(int count) { return StoredRuleMix::rules(count); }

ProcessNode processNode(std::string executable, std::string signer) {
    ProcessNode node;
    node.identity.pid = 4242;
    node.identity.executablePath = std::move(executable);
    node.identity.signingID = Text(std::move(signer));
    node.identity.teamID = Text("TEAMID1234");
    node.identity.cwd = Text("/Users/dev/project");
    node.identity.tty = Text("/dev/ttys003");
    node.tags = {ProcessTag::shell};
    return node;
}

FlowContext context(ProcessNode node, std::string host) {
    FlowContext context;
    ProcessNode shell = processNode("/bin/zsh", "com.apple.zsh");
    ProcessNode terminal =
        processNode("/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", "com.apple.Terminal");
    terminal.identity.bundleID = Text("com.apple.Terminal");
    terminal.tags = {ProcessTag::terminal};
    context.matchedProcessNode = std::move(node);
    context.ancestorChain = {shell, terminal};
    context.matchedHostname = Text(std::move(host));
    context.dnsConfidence = DNSConfidence::exact;
    context.flow.extensionGeneratedID = "8A7C2E4B-1D3F-4A5B-9C6D-7E8F9A0B1C2D";
    context.flow.direction = FlowDirection::outbound;
    context.flow.transportProtocol = TransportProtocol::tcp;
    context.flow.remoteEndpoint = NetworkEndpoint{"93.184.216.34", 443};
    context.flow.port = 443;
    return context;
}

// Decided by stored rule 20 (an exact-host rule) or, with fewer stored rules, by none.
FlowContext matchingFlow() { return context(processNode(appExecutable(20), appSigner(20)), exactHost(20)); }

// A process no rule names, to a host no rule names.
FlowContext unmatchedFlow() {
    return context(processNode("/usr/bin/curl", "com.apple.curl"), "downloads.unlisted.example.io");
}

const FlowContext& flowFor(const benchmark::State& state) {
    static const FlowContext matching = matchingFlow();
    static const FlowContext unmatched = unmatchedFlow();
    return state.range(1) == 0 ? matching : unmatched;
}

constexpr std::array<int, 5> storedCounts{0, 100, 1000, 10000, 100000};

const std::vector<Rule>& stored(std::int64_t count) {
    static std::array<std::vector<Rule>, storedCounts.size()> cache;
    std::size_t slot = 0;
    while (slot + 1 < storedCounts.size() && storedCounts[slot] != count) ++slot;
    if (cache[slot].size() != static_cast<std::size_t>(count)) cache[slot] = storedRules(static_cast<int>(count));
    return cache[slot];
}

std::vector<Rule> evaluationRules(const std::vector<Rule>& storedRules) {
    std::vector<Rule> rules = storedRules;
    for (Rule& rule : BootstrapRuleCatalog::developerBootstrapRules()) rules.push_back(std::move(rule));
    return rules;
}

void label(benchmark::State& state) { state.SetLabel(state.range(1) == 0 ? "exact-host match" : "no match"); }

// Compiling a list that is already built (the copy is made outside the timing), including
// dropping the compiled set afterwards.
void BM_Compile(benchmark::State& state) {
    const std::vector<Rule> rules = evaluationRules(stored(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Rule> list = rules;
        state.ResumeTiming();
        benchmark::DoNotOptimize(RuleCompiler::compile(std::move(list)));
    }
}

void BM_CandidateRules(benchmark::State& state) {
    const CompiledRuleSet set = RuleCompiler::compile(evaluationRules(stored(state.range(0))));
    const FlowContext& flow = flowFor(state);
    for (auto _ : state) benchmark::DoNotOptimize(set.candidateRules(flow));
    label(state);
}

void BM_Evaluate(benchmark::State& state) {
    const CompiledRuleSet set = RuleCompiler::compile(evaluationRules(stored(state.range(0))));
    const FlowContext& flow = flowFor(state);
    const RuleEngine engine;
    for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate(flow, set, UnknownTrafficMode::alerting));
    label(state);
}

// The yardstick: every ordered rule tested in turn until one matches, no tables at all.
void BM_PlainLoop(benchmark::State& state) {
    const CompiledRuleSet set = RuleCompiler::compile(evaluationRules(stored(state.range(0))));
    const FlowContext& flow = flowFor(state);
    const RuleEngine engine;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.evaluateOrderedRules(flow, set.orderedRules(), UnknownTrafficMode::alerting));
    }
    label(state);
}

// The floor: one hash look-up of the flow's host among the exact hosts of the stored rules.
void BM_HostHashLookup(benchmark::State& state) {
    std::unordered_map<Text, std::size_t> hosts;
    for (const Rule& rule : stored(state.range(0))) {
        for (const RuleDestination& selector : rule.destination) {
            if (selector.kind() == RuleDestination::Kind::hostnameExact) hosts.emplace(selector.text(), hosts.size());
        }
    }
    const Text& host = *flowFor(state).matchedHostname;
    for (auto _ : state) benchmark::DoNotOptimize(hosts.find(host));
    label(state);
}

// What the filter does for one new flow, start to end: build the list (stored rules, then the
// allowlist), compile it, take the candidates (the filter logs them) and evaluate.
void BM_PerFlowPath(benchmark::State& state) {
    const auto& rules = stored(state.range(0));
    const FlowContext& flow = flowFor(state);
    const RuleEngine engine;
    for (auto _ : state) {
        const CompiledRuleSet set = RuleCompiler::compile(evaluationRules(rules));
        benchmark::DoNotOptimize(set.candidateRules(flow));
        benchmark::DoNotOptimize(engine.evaluate(flow, set, UnknownTrafficMode::alerting));
    }
    label(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : storedCounts) b->Arg(n);
}
void sizesAndFlows(benchmark::internal::Benchmark* b) {
    for (int n : storedCounts) {
        for (int flow : {0, 1}) b->Args({n, flow});
    }
}

BENCHMARK(BM_Compile)->Apply(sizes)->ArgNames({"stored"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CandidateRules)->Apply(sizesAndFlows)->ArgNames({"stored", "flow"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Evaluate)->Apply(sizesAndFlows)->ArgNames({"stored", "flow"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoop)->Apply(sizesAndFlows)->ArgNames({"stored", "flow"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostHashLookup)->Apply(sizesAndFlows)->ArgNames({"stored", "flow"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerFlowPath)->Apply(sizesAndFlows)->ArgNames({"stored", "flow"})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvagate

BENCHMARK_MAIN();
