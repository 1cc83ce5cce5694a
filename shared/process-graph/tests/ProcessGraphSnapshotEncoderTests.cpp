#include "process-graph/ProcessGraphSnapshotEncoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "process-graph/ProcessGraphSnapshotStore.hpp"

namespace corvagate {
namespace {

AuditToken encoderToken(std::uint8_t pid) {
    AuditToken bytes(32, 0);
    bytes[20] = pid;
    return bytes;
}

Timestamp encoderTime(int seconds) { return Timestamp(std::chrono::seconds(1'700'000'000 + seconds)); }

ProcessObservationEvent encoderEvent(ProcessObservationKind kind, std::uint8_t pid, std::uint8_t parent, int launch) {
    ProcessObservationEvent event;
    event.id.bytes = {0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, static_cast<std::uint8_t>(kind), parent, pid};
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

// After every change of the graph and of the recent events, the pieced-together document is the
// whole document written afresh, byte for byte.
TEST(ProcessGraphSnapshotEncoder, GivesTheBytesOfTheWholeEncodingAfterEveryChange) {
    ProcessGraphStore graph;
    std::deque<ProcessObservationEvent> recent;
    ProcessGraphSnapshotEncoder encoder;
    int step = 0;
    const auto check = [&] {
        SCOPED_TRACE(step);
        std::vector<const ProcessObservationEvent*> pointers;
        std::vector<ProcessObservationEvent> copies;
        for (const auto& event : recent) {
            pointers.push_back(&event);
            copies.push_back(event);
        }
        const Timestamp now = encoderTime(1000 + step++);
        EXPECT_EQ(encoder.encode(graph, pointers, now),
                  ProcessGraphSnapshotStore::encode(graph.exportSnapshot(copies, now)));
    };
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
