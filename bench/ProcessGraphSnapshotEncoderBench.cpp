// The snapshot document's encoding in the churn the observer meets on a busy machine: 2,000
// sleeping processes under one parent, and between two writes 13 short-lived programs started
// under that parent (fork, exec and exit each, 39 recent events), the exited ones beyond the last
// 256 forgotten. Measured: one write's encoding (the pieces handed to writev), without the files.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "process-graph/ProcessGraphSnapshotEncoder.hpp"
#include "process-graph/ProcessGraphStore.hpp"
#include "testing/ProcessTokens.hpp"

namespace corvagate {
namespace {

// Made-up events pass through one lambda that feeds both the process graph and a window of the
// latest 256 events, and the encoder then reads the two together. The graph, the encoder, the pid
// counter and the sequence counter live through the whole benchmark function, so each timed write
// follows on from the one before it. The loop changes the graph with the timer paused and resumes
// it just for the write.
constexpr std::uint32_t parentPid = 100;

ProcessObservationEvent eventOf(ProcessObservationKind kind, std::uint32_t pid, const char* program,
                                std::uint64_t sequence) {
    ProcessObservationEvent event;
    // The sequence number goes in low byte first, so 258 gives 2, 1 and then six zeros, and no two
    // events of one run share an id.
    for (int byte = 0; byte < 8; ++byte)
        event.id.bytes[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(sequence >> (8 * byte));
    // Integer division puts 40 events in a second: sequences 0 to 39 share one time, and 40 starts
    // the next.
    event.observedAt = Timestamp{std::chrono::seconds(1767225600 + sequence / 40)};
    event.kind = kind;
    auto& identity = event.process.identity;
    identity.pid = static_cast<std::int32_t>(pid);
    identity.auditToken = madeUpAuditToken(pid);
    identity.executablePath = Text(program);
    identity.signingID = Text("");
    identity.teamID = Text("");
    identity.cdHash = Text("0803000000000000a1b2c3d40000000012345678");
    identity.cwd = Text("/home/dev/project");
    if (kind == ProcessObservationKind::exec) identity.argv = {Text(program), Text("600")};
    identity.parentAuditToken = madeUpAuditToken(parentPid);
    identity.responsibleAuditToken = madeUpAuditToken(parentPid);
    // Depends on the pid alone, so the fork, exec and exit of one process agree on its launch
    // time.
    identity.launchTime = Timestamp{std::chrono::seconds(1767225600) + std::chrono::microseconds(pid)};
    event.process.parentAuditToken = identity.parentAuditToken;
    if (kind == ProcessObservationKind::exit) {
        event.process.state = ProcessState::exited;
        event.exitStatus = 0;
    }
    event.parentAuditToken = identity.parentAuditToken;
    event.responsibleAuditToken = identity.parentAuditToken;
    event.messageVersion = 4;
    event.summary = Text("Observed event for " + std::string(program) + " (pid " + std::to_string(pid) + ").");
    return event;
}

void BM_ChurnWrite(benchmark::State& state) {
    ProcessGraphStore graph;
    std::deque<ProcessObservationEvent> recent;
    std::deque<AuditToken> exited;
    std::uint64_t sequence = 0;
    std::uint32_t nextPid = 1000;
    const auto apply = [&](ProcessObservationEvent event) {
        // The graph must read the event before the next line moves it into the window.
        graph.apply(event);
        recent.push_back(std::move(event));
        if (recent.size() > 256) recent.pop_front();
    };
    apply(eventOf(ProcessObservationKind::fork, parentPid, "/usr/bin/make", sequence++));
    for (int sleeper = 0; sleeper < 2000; ++sleeper) {
        apply(eventOf(ProcessObservationKind::fork, nextPid, "/bin/sh", sequence++));
        // The pid advances here and not at the fork, so both events belong to one process; the
        // sleepers get pids 1000 to 2999.
        apply(eventOf(ProcessObservationKind::exec, nextPid++, "/bin/sleep", sequence++));
    }
    ProcessGraphSnapshotEncoder encoder;
    std::vector<const ProcessObservationEvent*> events;
    const auto write = [&] {
        // The pointers lead into the window, which drops events between writes, so the list is
        // rebuilt each time. That rebuilding is part of the measured time.
        events.clear();
        for (const auto& event : recent) events.push_back(&event);
        const auto pieces = encoder.encodePieces(graph, events, Timestamp{std::chrono::seconds(1767229200)});
        benchmark::DoNotOptimize(pieces.data());
    };
    // This write meets all the sleepers at once and stays untimed.
    write();

    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int start = 0; start < 13; ++start) {
            const std::uint32_t pid = nextPid++;
            apply(eventOf(ProcessObservationKind::fork, pid, "/bin/sh", sequence++));
            apply(eventOf(ProcessObservationKind::exec, pid, "/bin/true", sequence++));
            apply(eventOf(ProcessObservationKind::exit, pid, "/bin/true", sequence++));
            exited.push_back(madeUpAuditToken(pid));
        }
        std::vector<AuditToken> forgotten;
        // Nothing is forgotten in the first 19 rounds (247 exits). The 20th reaches 260 and
        // forgets 4, and each later round forgets 13.
        while (exited.size() > 256) {
            forgotten.push_back(std::move(exited.front()));
            exited.pop_front();
        }
        graph.remove(forgotten);
        state.ResumeTiming();
        write();
    }
    for (const auto& event : recent) bytes += event.summary.view().size();
    state.counters["nodes"] = static_cast<double>(graph.nodesByAuditToken().size());
    benchmark::DoNotOptimize(bytes);
}

// The fixed count gives 381 of the 400 writes a removal to deal with; each repetition builds its
// graph anew.
BENCHMARK(BM_ChurnWrite)->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace corvagate

BENCHMARK_MAIN();
