#include "process-graph/ExitedAncestorIndex.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvagate {
namespace {

AuditToken indexToken(int pid) {
    AuditToken bytes(32, 0);
    bytes[20] = static_cast<std::uint8_t>(pid);
    return bytes;
}

// Random forks, execs (which may name another parent) and exits of a few processes, among them
// processes exited before they were seen, forks of tokens seen exited, unknown parents and cycles;
// now and then the exited processes no running one descends from are forgotten, as the observer
// does. After every step the index gives what a walk over the whole graph gives.
TEST(ExitedAncestorIndex, GivesWhatAWalkOverTheWholeGraphGives) {
    std::mt19937 random(39);
    ProcessGraphStore graph;
    ExitedAncestorIndex index;
    const std::vector<ProcessObservationKind> kinds = {ProcessObservationKind::fork, ProcessObservationKind::exec,
                                                       ProcessObservationKind::exit};
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        ProcessObservationEvent event;
        event.kind = kinds[random() % kinds.size()];
        const int pid = 1 + static_cast<int>(random() % 40);
        event.process.identity.pid = pid;
        event.process.identity.auditToken = indexToken(pid);
        if (random() % 8 != 0) event.parentAuditToken = indexToken(1 + static_cast<int>(random() % 48));
        if (event.kind == ProcessObservationKind::exec && random() % 2 == 0)
            event.process.parentAuditToken = event.parentAuditToken;
        if (event.kind == ProcessObservationKind::exit) event.process.state = ProcessState::exited;
        index.apply(graph, event);

        if (step % 25 == 24) {
            const auto kept = graph.exitedAncestorsOfRunningNodes();
            std::vector<AuditToken> forgotten;
            for (const auto& [token, node] : graph.nodesByAuditToken())
                if (node.state == ProcessState::exited && !kept.contains(token)) forgotten.push_back(token);
            graph.remove(forgotten);
        }
        ASSERT_EQ(index.exitedAncestors(graph), graph.exitedAncestorsOfRunningNodes());
    }
}

}  // namespace
}  // namespace corvagate
