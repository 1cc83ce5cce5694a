/*
 * Exercises an in-memory graph of processes whose nodes are found by their whole audit token.
 * Small helpers derive token, pid and path from one number, so expected results can be written as
 * lists of pids. A child names its parent and a parent lists its children, but the second link is
 * made only if the parent is stored when the child arrives, so the order of inserts matters in
 * many cases here. Ancestor walks follow the parent tokens, which may be missing or form a cycle.
 * Reads and exports list nodes in a fixed order that does not depend on insertion.
 */
#include "process-graph/ProcessGraphStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace corvagate {
namespace {

// A 32-byte token whose pid word (word 5) holds the pid and whose last byte tells tokens apart.
AuditToken token(std::uint8_t pid, std::uint8_t variant = 0) {
    AuditToken bytes(32, 0);
    bytes[20] = pid;
    bytes[31] = variant;
    return bytes;
}

// Counts whole seconds from a fixed base; negative values are fine and give a time before it.
Timestamp at(int seconds) { return Timestamp(std::chrono::seconds(1'700'000'000 + seconds)); }

// The parent goes both into the identity and onto the node itself, and the store treats the two
// differently when it merges. The launch argument is in seconds from the base of at, and the pid
// has to fit in one byte of the token.
ProcessNode node(std::uint8_t pid, int launch = 0, std::optional<AuditToken> parent = std::nullopt) {
    ProcessNode value;
    value.identity.pid = pid;
    value.identity.auditToken = token(pid);
    value.identity.executablePath = "/bin/p" + std::to_string(pid);
    value.identity.launchTime = at(launch);
    value.identity.parentAuditToken = parent;
    value.parentAuditToken = parent;
    return value;
}

// The parent given here is the event's own and is not copied into the process, so a test can let
// the two disagree or leave out either one.
ProcessObservationEvent event(ProcessObservationKind kind, ProcessNode process,
                              std::optional<AuditToken> parent = std::nullopt) {
    ProcessObservationEvent value;
    value.kind = kind;
    value.process = std::move(process);
    value.parentAuditToken = parent;
    value.summary = "event";
    return value;
}

// Of plain or shared nodes.
template <class Node>
std::vector<std::int32_t> pids(const std::vector<Node>& nodes) {
    std::vector<std::int32_t> result;
    // The type of the loop variable turns each element into a node reference, so one body serves
    // both kinds of vector.
    for (const ProcessNode& n : nodes) result.push_back(n.identity.pid);
    return result;
}

// An unknown token and no token at all give the same empty correlation rather than an error.
TEST(ProcessGraphStore, EmptyStoreKnowsNothing) {
    const ProcessGraphStore store;
    EXPECT_TRUE(store.nodes().empty());
    EXPECT_TRUE(store.ancestorChain(token(1)).empty());
    EXPECT_EQ(store.correlate(token(1)), ProcessGraphCorrelation{});
    EXPECT_EQ(store.correlate(std::nullopt), ProcessGraphCorrelation{});
}

// The near misses differ from the stored token in one byte or in length. Matching by pid alone or
// by a shared prefix would accept some of them.
TEST(ProcessGraphStore, CorrelatesOnlyTheWholeToken) {
    ProcessGraphStore store;
    store.upsert(node(1));
    store.upsert(node(2, 1, token(1)));

    // The correlation holds the matched node and, apart from it, its ancestors; the node is not
    // part of its own chain.
    EXPECT_EQ(store.correlate(token(2)), (ProcessGraphCorrelation{store.node(token(2)), {*store.node(token(1))}}));
    EXPECT_EQ(store.correlate(std::nullopt), ProcessGraphCorrelation{});

    struct Near {
        const char* label;
        AuditToken token;
    };
    AuditToken firstByte = token(2), pidWord = token(2), shorter = token(2), longer = token(2);
    firstByte[0] = 1;
    pidWord[20] = 3;
    shorter.pop_back();
    longer.push_back(0);
    for (const Near& near : {Near{"first byte", firstByte}, Near{"pid word", pidWord}, Near{"last byte", token(2, 1)},
                             Near{"31 bytes", shorter}, Near{"33 bytes", longer}}) {
        SCOPED_TRACE(near.label);
        EXPECT_EQ(store.correlate(near.token), ProcessGraphCorrelation{});
        EXPECT_EQ(store.node(near.token), std::nullopt);
    }
}

// An upsert replaces identity, tags and state, but a missing parent or an empty child list leaves
// the stored one in place. Here the tags shell and terminal give way to git, while parent 9 and
// child 5 survive.
TEST(ProcessGraphStore, UpsertMergesWithTheStoredNode) {
    ProcessGraphStore store;
    ProcessNode stored = node(1, 0, token(9));
    stored.tags = {ProcessTag::shell, ProcessTag::terminal};
    stored.childAuditTokens = {token(5)};
    store.upsert(stored);

    ProcessNode update = node(1, 3);  // no parent, no children
    update.identity.executablePath = "/usr/bin/git";
    update.tags = {ProcessTag::git};
    update.state = ProcessState::exited;
    store.upsert(update);

    // Only the node's own parent token is carried over. The one inside the identity comes from the
    // update and so ends up unset.
    ProcessNode expected = update;
    expected.parentAuditToken = token(9);
    expected.childAuditTokens = {token(5)};
    EXPECT_EQ(store.node(token(1)), expected);

    // When the update does bring a parent and children, they replace the stored ones; the lists
    // are not joined, so child 5 is gone.
    ProcessNode replacing = node(1, 3, token(8));
    replacing.childAuditTokens = {token(6), token(7)};
    store.upsert(replacing);
    EXPECT_EQ(store.node(token(1)), replacing);
}

// A node keeps the parent token it came with even if that parent is unknown. A parent that arrives
// later does not look for children stored before it, so node 1 starts with an empty list.
TEST(ProcessGraphStore, LinksChildrenOnlyUnderStoredParentsAndOnce) {
    ProcessGraphStore store;
    store.upsert(node(2, 1, token(1)));  // the parent is not stored yet
    store.upsert(node(1));
    EXPECT_EQ(store.node(token(2))->parentAuditToken, token(1));
    EXPECT_TRUE(store.node(token(1))->childAuditTokens.empty());
    EXPECT_EQ(store.nodes().size(), 2u);

    // Two upserts and an explicit link of the same child must leave a single entry.
    store.upsert(node(3, 2, token(1)));
    store.upsert(node(3, 2, token(1)));
    store.linkChild(token(3), token(1));
    // The child itself need not be stored: token 4 is listed under node 1 although no node has it.
    // The parent must be stored, or the call does nothing.
    store.linkChild(token(4), token(1));
    store.linkChild(token(4), token(77));  // no placeholder appears
    EXPECT_EQ(store.node(token(1))->childAuditTokens, (std::vector<AuditToken>{token(3), token(4)}));
    EXPECT_EQ(store.node(token(77)), std::nullopt);
}

// An unknown token is ignored and does not create a node.
TEST(ProcessGraphStore, MarkExitedChangesOnlyStoredNodes) {
    ProcessGraphStore store;
    store.upsert(node(1));
    store.markExited(token(1));
    store.markExited(token(2));
    EXPECT_EQ(store.node(token(1))->state, ProcessState::exited);
    EXPECT_EQ(store.node(token(2)), std::nullopt);
}

// The exiting process differs from the stored one in launch time, path, tags and parent. All of
// that is dropped and only the state is taken over, so an exit cannot rewrite what is known about
// a process.
TEST(ProcessGraphStore, ExitEventOfAStoredProcessOnlyChangesItsState) {
    ProcessGraphStore store;
    store.upsert(node(1));
    ProcessNode child = node(2, 1, token(1));
    child.tags = {ProcessTag::shell};
    store.upsert(child);

    ProcessNode exiting = node(2, 50, token(9));
    exiting.identity.executablePath = "/bin/other";
    exiting.tags = {ProcessTag::git};
    exiting.state = ProcessState::exited;
    store.apply(event(ProcessObservationKind::exit, exiting, token(9)));

    ProcessNode expected = child;
    expected.state = ProcessState::exited;
    EXPECT_EQ(store.node(token(2)), expected);
    EXPECT_EQ(store.node(token(9)), std::nullopt);
}

// With no stored node to change, the event's process is inserted. Its state is forced to exited
// whatever it reports, and it is linked under its stored parent as with an upsert.
TEST(ProcessGraphStore, ExitEventOfAnUnknownProcessInsertsItExited) {
    ProcessGraphStore store;
    store.upsert(node(1));
    ProcessNode exiting = node(2, 4, token(1));  // reported running by its producer
    store.apply(event(ProcessObservationKind::exit, exiting));

    EXPECT_EQ(store.node(token(2))->state, ProcessState::exited);
    EXPECT_EQ(store.node(token(1))->childAuditTokens, std::vector<AuditToken>{token(2)});
}

TEST(ProcessGraphStore, ForkAndExecTakeTheEventsParentWhenTheNodeHasNone) {
    for (const ProcessObservationKind kind : {ProcessObservationKind::fork, ProcessObservationKind::exec}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        // A new store for each kind, so that links made by the fork events cannot satisfy the
        // checks for exec.
        ProcessGraphStore store;
        store.upsert(node(1));
        store.apply(event(kind, node(2, 1), token(1)));
        EXPECT_EQ(store.node(token(2))->parentAuditToken, token(1));
        EXPECT_EQ(store.node(token(1))->childAuditTokens, std::vector<AuditToken>{token(2)});

        // The node's own parent wins over the event's.
        store.upsert(node(3));
        store.apply(event(kind, node(4, 2, token(3)), token(1)));
        EXPECT_EQ(store.node(token(4))->parentAuditToken, token(3));
        EXPECT_EQ(store.node(token(3))->childAuditTokens, std::vector<AuditToken>{token(4)});

        // Neither names a parent.
        store.apply(event(kind, node(5, 3)));
        EXPECT_EQ(store.node(token(5))->parentAuditToken, std::nullopt);
    }
}

// The second token differs only in its last byte, so the same pid now stands for two nodes. The
// earlier one is neither merged, linked nor marked as exited.
TEST(ProcessGraphStore, ExecUnderANewTokenLeavesTheEarlierNode) {
    ProcessGraphStore store;
    store.apply(event(ProcessObservationKind::fork, node(1)));
    ProcessNode execd = node(1, 5);
    execd.identity.auditToken = token(1, 1);
    execd.identity.executablePath = "/usr/bin/git";
    store.apply(event(ProcessObservationKind::exec, execd));

    EXPECT_EQ(store.node(token(1)), node(1));
    EXPECT_EQ(store.node(token(1, 1)), execd);
}

TEST(ProcessGraphStore, SnapshotConstructionTakesNodesAsTheyAre) {
    ProcessNode first = node(1);
    ProcessNode later = node(1, 9);
    later.identity.executablePath = "/usr/bin/later";
    ProcessNode inconsistent = node(2, 1, token(1));
    inconsistent.childAuditTokens = {token(42)};  // a child that names another parent, or none

    // Two nodes share token 1, and the later in the list wins without a merge. Links are not
    // repaired either: node 2 keeps child 42, and node 1 does not gain node 2 as a child.
    const ProcessGraphStore store(ProcessGraphSnapshot{{first, inconsistent, later}});
    EXPECT_EQ(store.nodes(), (std::vector<ProcessNode>{inconsistent, later}));

    // The events of an envelope are not replayed, so the fork of node 3 adds nothing.
    ProcessGraphSnapshotEnvelope envelope{
        at(100), ProcessGraphSnapshot{{first}}, {event(ProcessObservationKind::fork, node(3))}};
    EXPECT_EQ(ProcessGraphStore(envelope).nodes(), std::vector<ProcessNode>{first});
}

// The chain lists the nearest ancestor first, leaves out the start and ends at a token that is not
// stored or is already listed. The start does not count as listed, so a cycle through it names it
// once at the end: from 1 in the two-node cycle the result is 2, 1.
TEST(ProcessGraphStore, AncestorChainsEndAtUnknownParentsAndCycles) {
    struct ChainCase {
        const char* label;
        std::vector<ProcessNode> nodes;
        std::uint8_t start;
        std::vector<std::int32_t> expected;
    };
    std::vector<ChainCase> cases = {
        {"unknown token", {node(1)}, 9, {}},
        {"root", {node(1)}, 1, {}},
        {"parent not stored", {node(2, 0, token(1))}, 2, {}},
        {"three generations", {node(1), node(2, 0, token(1)), node(3, 0, token(2))}, 3, {2, 1}},
        {"stops at a missing grandparent", {node(2, 0, token(1)), node(3, 0, token(2))}, 3, {2}},
        {"two-node cycle", {node(1, 0, token(2)), node(2, 0, token(1))}, 1, {2, 1}},
        {"self-parent", {node(1, 0, token(1))}, 1, {1}},
        {"cycle above the start",
         {node(1, 0, token(2)), node(2, 0, token(3)), node(3, 0, token(4)), node(4, 0, token(2))},
         1,
         {2, 3, 4}},
    };
    // Long enough that the visited tokens no longer fit the short list the walk starts with.
    ChainCase longCycle{"forty-node cycle back to the start", {node(1, 0, token(40))}, 40, {}};
    // Each node's parent is the pid below it and node 1 points to 40, which closes the ring. From
    // 40 the walk gives 39 down to 1 and then 40 itself.
    for (std::uint8_t pid = 2; pid <= 40; ++pid) {
        longCycle.nodes.push_back(node(pid, 0, token(static_cast<std::uint8_t>(pid - 1))));
    }
    for (std::int32_t pid = 39; pid >= 1; --pid) longCycle.expected.push_back(pid);
    longCycle.expected.push_back(40);
    cases.push_back(longCycle);
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessGraphStore store(ProcessGraphSnapshot{c.nodes});
        EXPECT_EQ(pids(store.ancestorChain(token(c.start))), c.expected);
        // correlate must agree with ancestorChain, and it has a matched node exactly when the
        // start token is stored.
        const ProcessGraphCorrelation correlation = store.correlate(token(c.start));
        EXPECT_EQ(pids(correlation.ancestorChain), c.expected);
        EXPECT_EQ(correlation.matchedProcessNode.has_value(), store.node(token(c.start)).has_value());
    }
}

TEST(ProcessGraphStore, KeepsTrackOfWhatRunningNodesDescendFromAndForgetsNodesWholly) {
    ProcessGraphStore store;
    // 1 <- 2 <- 3 (running), 2 <- 4 (exited); 5 and 6 are each other's parent, 6 running;
    // 7 (exited) <- 8 (running) <- 9 (running), 10 (exited, no running child) <- 11 (exited).
    store.upsert(node(1));
    store.upsert(node(2, 0, token(1)));
    store.upsert(node(3, 0, token(2)));
    store.upsert(node(4, 0, token(2)));
    store.markExited(token(1));
    store.markExited(token(2));
    store.markExited(token(4));
    // Node 5 arrives before its parent 6, so 6 does not list it as a child, yet the parent tokens
    // still form the cycle.
    store.upsert(node(5, 0, token(6)));
    store.upsert(node(6, 0, token(5)));
    store.markExited(token(5));
    store.upsert(node(7));
    store.upsert(node(8, 0, token(7)));
    store.upsert(node(9, 0, token(8)));
    store.markExited(token(7));
    store.upsert(node(10));
    store.upsert(node(11, 0, token(10)));
    store.markExited(token(10));
    store.markExited(token(11));

    // Node 3 runs, which brings in 2 and 1; 6 brings in 5, and 8 brings in 7. Node 8 is an
    // ancestor of 9 but still runs, so it is left out, and 10 has only an exited child.
    const auto ancestors = store.exitedAncestorsOfRunningNodes();
    EXPECT_EQ(ancestors, (std::unordered_set<AuditToken, AuditTokenHash>{token(1), token(2), token(5), token(7)}));

    // Removal also takes the token out of the parent's child list: node 2 had children 3 and 4 and
    // keeps only 3.
    store.remove({token(4), token(12), token(7), token(8), token(9), token(10), token(11)});  // 12 is not stored
    EXPECT_EQ(pids(store.nodes()), (std::vector<std::int32_t>{1, 2, 3, 5, 6}));
    EXPECT_EQ(store.node(token(2))->childAuditTokens, std::vector<AuditToken>{token(3)});
}

// Nodes 2 and 4 both launch at 10, so the token decides between them. Inserting in both directions
// shows that the order of arrival has no effect.
TEST(ProcessGraphStore, OrdersNodesByLaunchTimeThenToken) {
    const std::vector<ProcessNode> inserted = {node(5, 30), node(4, 10), node(3, 20), node(2, 10), node(1, -5)};
    std::vector<ProcessNode> reversed(inserted.rbegin(), inserted.rend());

    for (const auto& order : {inserted, reversed}) {
        ProcessGraphStore store;
        for (const ProcessNode& n : order) store.upsert(n);
        EXPECT_EQ(pids(store.nodes()), (std::vector<std::int32_t>{1, 2, 4, 3, 5}));
        EXPECT_EQ(store.snapshot().nodes, store.nodes());
    }
}

// The events are passed on in the order given and the time as it is, next to the same graph that
// snapshot returns.
TEST(ProcessGraphStore, ExportsTheGraphWithTheGivenEventsAndTime) {
    ProcessGraphStore store;
    store.upsert(node(2, 5));
    store.upsert(node(1, 1));
    const std::vector<ProcessObservationEvent> events = {event(ProcessObservationKind::fork, node(1)),
                                                         event(ProcessObservationKind::exit, node(2))};
    const ProcessGraphSnapshotEnvelope exported = store.exportSnapshot(events, at(77));
    EXPECT_EQ(exported, (ProcessGraphSnapshotEnvelope{at(77), store.snapshot(), events}));
}

}  // namespace
}  // namespace corvagate
