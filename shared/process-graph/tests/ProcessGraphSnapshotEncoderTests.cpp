#include "process-graph/ProcessGraphSnapshotEncoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "process-graph/ProcessGraphSnapshotStore.hpp"

namespace corvagate {
namespace {

AuditToken encoderToken(std::uint16_t pid) {
    AuditToken bytes(32, 0);
    bytes[20] = static_cast<std::uint8_t>(pid & 0xff);
    bytes[21] = static_cast<std::uint8_t>(pid >> 8);
    return bytes;
}

Timestamp encoderTime(int seconds) { return Timestamp(std::chrono::seconds(1'700'000'000 + seconds)); }

ProcessObservationEvent encoderEvent(ProcessObservationKind kind, std::uint16_t pid, std::uint16_t parent, int launch) {
    ProcessObservationEvent event;
    event.id.bytes = {0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0x40,
                      0,
                      0x80,
                      0,
                      0,
                      0,
                      static_cast<std::uint8_t>(kind),
                      static_cast<std::uint8_t>(parent),
                      static_cast<std::uint8_t>(pid >> 8),
                      static_cast<std::uint8_t>(pid & 0xff)};
    event.observedAt = encoderTime(launch);
    event.kind = kind;
    event.process.identity.pid = pid;
    event.process.identity.auditToken = encoderToken(pid);
    event.process.identity.executablePath = kind == ProcessObservationKind::exec ? "/usr/bin/caf\xc3\xa9" : "/bin/sh";
    if (kind == ProcessObservationKind::exec) {
        // Every field a node can carry, with texts the writer must escape or repair.
        auto& identity = event.process.identity;
        identity.argv = {"caf\xc3\xa9", "bad\xff", "x y", "quote\" tab\t\x01", ""};
        identity.signingID = "com.example.tool";
        identity.teamID = "";
        identity.cdHash = "00ff";
        identity.userID = 1000;
        identity.tty = "/dev/pts/3";
        identity.cwd = "/home/u\\dir";
        identity.scriptPath = "/home/u/run.sh";
        identity.responsibleAuditToken = encoderToken(parent);
        event.process.tags = {ProcessTag::shell, ProcessTag::git};
        event.responsibleAuditToken = encoderToken(parent);
        event.sequenceNumber = 7;
        event.globalSequenceNumber = 18'446'744'073'709'551'615ull;
    }
    event.process.identity.launchTime = encoderTime(launch);
    event.process.identity.parentAuditToken = encoderToken(parent);
    event.process.parentAuditToken = encoderToken(parent);
    if (kind == ProcessObservationKind::exit) {
        event.process.state = ProcessState::exited;
        event.exitStatus = 256;
    }
    event.parentAuditToken = encoderToken(parent);
    event.messageVersion = 4;
    event.summary = "event " + std::to_string(pid);
    return event;
}

// The pieced-together document against the whole document written afresh.
void expectWholeEncoding(ProcessGraphSnapshotEncoder& encoder, ProcessGraphStore& graph,
                         const std::deque<ProcessObservationEvent>& recent, int step) {
    std::vector<const ProcessObservationEvent*> pointers;
    std::vector<ProcessObservationEvent> copies;
    for (const auto& event : recent) {
        pointers.push_back(&event);
        copies.push_back(event);
    }
    const Timestamp now = encoderTime(1000 + step);
    ASSERT_EQ(encoder.encode(graph, pointers, now),
              ProcessGraphSnapshotStore::encode(graph.exportSnapshot(copies, now)))
        << "step " << step;
}

// After every change of the graph and of the recent events, the pieced-together document is the
// whole document written afresh, byte for byte: with the texts kept in runs of one node or event
// each, of a few, and of all.
class ProcessGraphSnapshotEncoderRuns : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(ProcessGraphSnapshotEncoder, ProcessGraphSnapshotEncoderRuns,
                         ::testing::Values(1, 1500, ProcessGraphSnapshotEncoder::defaultRunBytes));

TEST_P(ProcessGraphSnapshotEncoderRuns, GivesTheBytesOfTheWholeEncodingAfterEveryChange) {
    ProcessGraphStore graph;
    std::deque<ProcessObservationEvent> recent;
    ProcessGraphSnapshotEncoder encoder(GetParam());
    int step = 0;
    const auto check = [&] { expectWholeEncoding(encoder, graph, recent, step++); };
    const auto apply = [&](ProcessObservationKind kind, std::uint8_t pid, std::uint8_t parent, int launch) {
        auto event = encoderEvent(kind, pid, parent, launch);
        graph.apply(event);
        recent.push_back(std::move(event));
        if (recent.size() > 3) recent.pop_front();  // a small ring, so that events leave it
    };

    check();  // empty graph, no events
    apply(ProcessObservationKind::fork, 1, 0, 1);
    check();
    apply(ProcessObservationKind::fork, 2, 1, 2);  // changes the parent's children too
    apply(ProcessObservationKind::fork, 3, 1, 2);  // the same launch time: ordered by token
    check();
    apply(ProcessObservationKind::exec, 2, 1, 2);
    check();
    apply(ProcessObservationKind::exec, 1, 0, 3);  // a later launch time moves the node after its children
    check();
    apply(ProcessObservationKind::exit, 3, 1, 2);
    apply(ProcessObservationKind::exit, 9, 1, 0);  // unknown before its exit
    check();
    graph.remove({encoderToken(3), encoderToken(9)});  // and out of the parent's children
    check();
    recent.erase(recent.begin() + 1);  // not the way a ring changes: the events after it are written afresh
    check();
    check();  // nothing changed
}

// Many changes between writes, all over the document: runs of a few nodes are split, joined with the
// next and dropped, and the recent events change by a few or by all between two writes.
// Runs of one node each, and of about two.
class ProcessGraphSnapshotEncoderShortRuns : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(ProcessGraphSnapshotEncoder, ProcessGraphSnapshotEncoderShortRuns, ::testing::Values(1, 1500));

TEST_P(ProcessGraphSnapshotEncoderShortRuns, KeepsTheBytesThroughManyRandomChanges) {
    std::mt19937 random(7);
    const auto below = [&random](std::size_t bound) {
        return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, bound - 1)(random));
    };
    ProcessGraphStore graph;
    std::deque<ProcessObservationEvent> recent;
    ProcessGraphSnapshotEncoder encoder(GetParam());
    std::vector<std::pair<std::uint16_t, int>> known;  // pid and launch time
    std::uint16_t nextPid = 1;
    int clock = 0;
    std::uint64_t eventCount = 0;
    for (int step = 0; step < 100; ++step) {
        const std::size_t changes = below(10) == 0 ? 20 : 1 + below(3);
        for (std::size_t change = 0; change < changes; ++change) {
            const std::size_t choice = below(10);
            std::optional<ProcessObservationEvent> event;
            if (known.empty() || choice < 4) {
                // Mostly the last launched; now and then one launched as early as an earlier one.
                const int launch = below(5) == 0 && !known.empty() ? known[below(known.size())].second : ++clock;
                const std::uint16_t parent = known.empty() ? 0 : known[below(known.size())].first;
                known.emplace_back(nextPid, launch);
                event = encoderEvent(ProcessObservationKind::fork, nextPid++, parent, launch);
            } else if (choice < 6) {
                auto& [pid, launch] = known[below(known.size())];
                if (below(4) == 0) launch = ++clock;  // moves to the end
                event = encoderEvent(ProcessObservationKind::exec, pid, 0, launch);
                event->process.parentAuditToken.reset();
            } else if (choice < 8) {
                const auto& [pid, launch] = known[below(known.size())];
                event = encoderEvent(ProcessObservationKind::exit, pid, 0, launch);
                event->process.parentAuditToken.reset();
            } else {
                std::vector<AuditToken> forgotten;
                std::erase_if(known, [&](const auto& entry) {
                    const auto node = graph.node(encoderToken(entry.first));
                    if (!node || node->state != ProcessState::exited || below(4) == 0) return false;
                    forgotten.push_back(node->identity.auditToken);
                    return true;
                });
                graph.remove(forgotten);
            }
            if (!event) continue;
            ++eventCount;
            for (int byte = 0; byte < 8; ++byte)
                event->id.bytes[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(eventCount >> (8 * byte));
            graph.apply(*event);
            recent.push_back(std::move(*event));
            if (recent.size() > 20) recent.pop_front();
        }
        expectWholeEncoding(encoder, graph, recent, step);
        if (HasFatalFailure()) return;
    }
}

// A graph made from a loaded snapshot holds nodes it never reported as changed: they are written too,
// with a change made before the first write and one after it.
TEST(ProcessGraphSnapshotEncoder, WritesTheNodesAGraphHeldBeforeItsFirstWrite) {
    ProcessGraphStore earlier;
    earlier.apply(encoderEvent(ProcessObservationKind::fork, 1, 0, 1));
    earlier.apply(encoderEvent(ProcessObservationKind::fork, 2, 1, 2));
    ProcessGraphStore graph(earlier.snapshot());
    graph.apply(encoderEvent(ProcessObservationKind::fork, 3, 1, 3));
    ProcessGraphSnapshotEncoder encoder;
    const Timestamp now = encoderTime(1000);
    EXPECT_EQ(encoder.encode(graph, {}, now), ProcessGraphSnapshotStore::encode(graph.exportSnapshot({}, now)));
    graph.apply(encoderEvent(ProcessObservationKind::exit, 2, 1, 2));
    EXPECT_EQ(encoder.encode(graph, {}, now), ProcessGraphSnapshotStore::encode(graph.exportSnapshot({}, now)));
}

}  // namespace
}  // namespace corvagate
