// The JSON foundation against nlohmann-json on the same document: the pretty writer with sorted
// keys against nlohmann::json::dump(2) (the same bytes, from key-sorted maps), and the strict
// reader against nlohmann::json::parse. The document is a process graph snapshot of 1,500 nodes
// and 256 recent events (about 2.5 MB written), the largest document the system rewrites often.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Json.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "testing/ProcessTokens.hpp"

namespace corvagate {
namespace {

// Builds one fixed document in memory and times writing and parsing it with two JSON libraries. A
// helper makes nodes from a pid and a parent pid, and these fill both the graph and the events of
// an envelope that is converted to JSON once. Its written form, also kept for the whole run, is
// the input of both parsers, the reference for the writer check and the byte count behind each
// throughput figure, so the four results share one scale.
ProcessNode nodeOf(std::uint32_t pid, std::uint32_t parent) {
    ProcessNode node;
    auto& identity = node.identity;
    identity.pid = static_cast<std::int32_t>(pid);
    identity.auditToken = madeUpAuditToken(pid);
    identity.executablePath = Text("/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus");
    identity.signingID = Text("");
    identity.teamID = Text("");
    identity.cdHash = Text("0803000000000000a1b2c3d40000000012345678");
    identity.tty = Text("/dev/pts/2");
    identity.cwd = Text("/home/dev/project/build");
    for (const char* argument : {"cc1plus", "-quiet", "-I", "/home/dev/project/include", "-D", "NDEBUG", "-O2",
                                 "src/module/unit.cpp", "-o", "/tmp/ccXyZ.s"})
        identity.argv.emplace_back(argument);
    identity.parentAuditToken = madeUpAuditToken(parent);
    identity.responsibleAuditToken = madeUpAuditToken(parent);
    // Launch times differ by one second per pid. The highest pid, 2499, still launches 1101
    // seconds before the envelope's generatedAt, which lies 3600 seconds after the base used here.
    identity.launchTime = Timestamp{std::chrono::seconds(1767225600 + pid)};
    node.parentAuditToken = identity.parentAuditToken;
    node.tags = {ProcessTag::shell};
    // Every third pid has exited: 1002 has, 1000 and 1001 are running. Over the 1,500 consecutive
    // pids that gives 500 exited nodes.
    node.state = pid % 3 == 0 ? ProcessState::exited : ProcessState::running;
    return node;
}

// The static local is built on the first call, and later calls return a reference to the same
// tree.
const Json& document() {
    static const Json json = [] {
        ProcessGraphSnapshotEnvelope envelope;
        envelope.generatedAt = Timestamp{std::chrono::seconds(1767229200)};
        // Parents cycle through pids 100 to 149, below the range of the nodes, so no node here is
        // the parent of another.
        for (std::uint32_t pid = 1000; pid < 2500; ++pid) envelope.graph.nodes.push_back(nodeOf(pid, 100 + pid % 50));
        for (std::uint32_t index = 0; index < 256; ++index) {
            ProcessObservationEvent event;
            // All events share this id; the sequence numbers and the process tell them apart.
            event.id = *Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
            event.observedAt = envelope.generatedAt;
            event.kind = ProcessObservationKind::exec;
            event.process = nodeOf(2000 + index, 100);
            event.parentAuditToken = event.process.parentAuditToken;
            event.responsibleAuditToken = event.process.parentAuditToken;
            event.messageVersion = 4;
            event.sequenceNumber = index;
            event.globalSequenceNumber = index;
            event.summary = Text("Observed exec for cc1plus (pid " + std::to_string(2000 + index) + ").");
            envelope.recentEvents.push_back(event);
        }
        return toJson(envelope);
    }();
    return json;
}

const std::string& text() {
    static const std::string written = writeJsonPretty(document());
    return written;
}

void BM_WriteJsonPretty(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(writeJsonPretty(document()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_NlohmannDump2(benchmark::State& state) {
    const nlohmann::json sorted = nlohmann::json::parse(text());
    // Compared once, before the timed loop. On a mismatch SkipWithError keeps the loop from
    // running, so no timing is reported for writers whose output differs.
    if (sorted.dump(2) != text()) state.SkipWithError("the writers disagree");
    for (auto _ : state) benchmark::DoNotOptimize(sorted.dump(2));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_ParseJson(benchmark::State& state) {
    // The parsed result is a temporary, so each iteration also pays for destroying it, as in the
    // nlohmann parse below.
    for (auto _ : state) benchmark::DoNotOptimize(parseJson(text()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}

BENCHMARK(BM_WriteJsonPretty)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannDump2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace corvagate

BENCHMARK_MAIN();
