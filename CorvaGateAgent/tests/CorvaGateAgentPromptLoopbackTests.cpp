/*
 * Plays clients against the prompt host's loopback listener: a client sends one framed JSON
 * request, the host queues it as a prompt, and the decision returns as one frame before the stream
 * ends. LoopbackHarness puts the listener on a fake network, so the tests run the queued work
 * themselves with settle() or runReady() and move time by hand. The tests cover framing errors,
 * who may connect, the connection limit, clients that hang up, duplicate identifiers, shutdown and
 * a port in use. The last test sends a request through real sockets and threads instead.
 */
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "CorvaGateAgent/tests/ServiceHostTestSupport.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "platform/network/SocketOwner.hpp"

namespace corvagate {
namespace {

using Host = CorvaGateAgentPromptServiceHost;
using P = AgentPromptDecisionPreset;
using platform::FakeLoopbackPeer;
using testing::Environment;
using testing::makeRequest;
using testing::uuidNumber;

// connect() uses this user unless told otherwise, so a peer is served by default; the ownership
// test takes 1001 as a user that is neither root nor the agent.
constexpr uid_t agentUid = 1000;

// A host whose listener runs on the fake network of the manual bridge queue, for an agent running
// as `agentUid`; clients are peers the test plays.
class LoopbackHarness : public testing::ServiceHostHarness {
public:
    // The host takes its network and user from these harness fields, so they are set here, before
    // started() builds it.
    explicit LoopbackHarness(Environment environment = {}) : ServiceHostHarness(std::move(environment)) {
        loopbackNetwork = &network;
        agentUser = agentUid;
    }

    // Dereferences an optional that is empty while the listener is not open, so call it only after
    // a successful start; the retry test asks the host directly for that reason.
    platform::InetSocketAddress listenerAddress() const { return *host->loopbackListenerAddress(); }

    // A client whose socket belongs to `owner` (nothing: a socket the kernel cannot name).
    std::shared_ptr<FakeLoopbackPeer> connect(std::optional<uid_t> owner = agentUid) {
        // Null when nothing listens at the address; the ownership entry is then skipped and the
        // caller gets the null back.
        auto peer = network.connectToListener(listenerAddress());
        if (peer && owner) {
            // The owner is filed under the client's end first and the listener's end second, and
            // before the test runs the queues, so the host's lookup already finds it when it
            // handles the connection.
            socketOwner.setSocket(platform::SocketProtocol::tcp, peer->farAddress(), peer->nearAddress(),
                                  platform::SocketIdentity{*owner, 77});
        }
        return peer;
    }

    // Takes the creation time from the harness clock, so two frames of one request are alike as
    // long as that clock stands still.
    std::string frame(const FlowPromptRequest& request) const {
        return encodeLoopbackFrame(encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{request, clock.now()}));
    }

    // As many clients as may be open, each with a prompt (numbered from 1) that waits for the user.
    std::vector<std::shared_ptr<FakeLoopbackPeer>> fillEveryPlace() {
        // Position and prompt number differ by one: waiting[0] holds prompt 1 and waiting[31]
        // holds prompt 32. Tests rely on this when they resolve uuidNumber(1) and then look at the
        // first peer.
        std::vector<std::shared_ptr<FakeLoopbackPeer>> waiting;
        for (int number = 1; number <= static_cast<int>(Host::maximumLoopbackConnections); ++number) {
            waiting.push_back(connect());
            waiting.back()->send(frame(makeRequest(number)));
        }
        settle();
        return waiting;
    }

    // A missing or unreadable snapshot counts as no rules, so a test that expects one fails on the
    // size and does not dereference an empty optional.
    RuleList storedRules() {
        const auto snapshot = readJson<RuleSnapshotEnvelope>(containerRuleSnapshotPath());
        return snapshot ? snapshot->rules : RuleList{};
    }
};

// The one frame the agent sent, when it sent exactly one whole frame and nothing else.
std::optional<CorvaGatePromptBridgeResponseEnvelope> answerOf(const FakeLoopbackPeer& peer) {
    LoopbackFrameDecoder decoder;
    // feed() reports how many bytes it used. Half a frame leaves the decoder incomplete, and a
    // second frame or stray bytes leave `taken` below the received size; both give nothing, as
    // does a peer that received no bytes.
    const std::size_t taken = decoder.feed(peer.received());
    if (decoder.state() != LoopbackFrameDecoder::State::complete || taken != peer.received().size()) {
        return std::nullopt;
    }
    return decodeJson<CorvaGatePromptBridgeResponseEnvelope>(decoder.takePayload());
}

// The header of a frame with `length` body bytes, cut from a real encoding so that the tests do
// not repeat the layout. header(10) + "01234" thus announces ten bytes and delivers five.
std::string header(std::uint32_t length) {
    return encodeLoopbackFrame(std::string(length, 'x')).substr(0, loopbackFrameHeaderLength);
}

TEST(CorvaGateAgentPromptLoopback, UserAnswerComesBackAsOneFrameAfterTheRuleIsPersisted) {
    LoopbackHarness harness;
    auto& host = harness.started();
    EXPECT_EQ(harness.countMessages("Listening for loopback prompt requests on 127.0.0.1:" +
                                    std::to_string(harness.listenerAddress().port) + "."),
              1u);

    const auto request = makeRequest(7);
    auto peer = harness.connect();
    // One byte per segment, then bytes that belong to no frame.
    for (const char byte : harness.frame(request)) {
        peer->send(std::string(1, byte));
        // Settling after each byte makes the host read it alone, so the partial header and then
        // the partial body have to survive from one read to the next.
        harness.settle();
    }
    peer->send("trailing");
    harness.settle();
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{request.id});
    EXPECT_EQ(host.currentStatus().lastPromptReceivedAt, harness.clock.now());
    // "trailing" has eight bytes, and all eight still lie in the socket because reading ends with
    // the frame.
    EXPECT_EQ(peer->unreadByteCount(), 8u) << "bytes after the frame are never read";

    // The request deadline covers receiving the frame. Three times that span passes here with the
    // prompt still open, which would close the peer if the deadline were not dropped once the
    // frame is whole.
    harness.bridge.advance(Host::loopbackRequestTimeout * 3);
    harness.settle();
    EXPECT_FALSE(peer->isClosed()) << "the user's decision has no time limit";
    EXPECT_TRUE(peer->received().empty());

    // The coordinator belongs to the main executor, so the decision is made there; settle() then
    // carries the answer back to the bridge queue and out to the peer.
    harness.onMain([&] { harness.get().resolvePrompt(request.id, P::allowPermanent); });
    harness.settle();
    const auto answer = answerOf(*peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->promptID, request.id);
    ASSERT_TRUE(answer->response);
    EXPECT_EQ(answer->response->action, RuleAction::allow);
    EXPECT_FALSE(answer->errorMessage);
    EXPECT_EQ(answer->createdAt, harness.clock.now());
    EXPECT_TRUE(peer->isClosed()) << "the stream ends after the answer";
    EXPECT_EQ(host.currentStatus().lastPromptResolvedAt, harness.clock.now());
    const auto rules = harness.storedRules();
    // allowPermanent becomes one rule with persistent scope, and its origin marks it as made from
    // a prompt and not by hand.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].origin, RuleOrigin::promptResolved);
    EXPECT_EQ(rules[0].scope, RuleScope::persistent);
}

TEST(CorvaGateAgentPromptLoopback, AutomationAnswerLeavesOnTheBridgeQueueWithoutTheCoordinator) {
    LoopbackHarness harness(Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-permanent"}});
    harness.started();
    const auto request = makeRequest(3);
    auto peer = harness.connect(0);  // root, as the filter runs
    peer->send(harness.frame(request));
    // Running the bridge queue alone is the point: whatever the peer has received afterwards
    // cannot have waited for the coordinator, which lives on the main executor.
    EXPECT_GT(harness.bridge.runReady(), 0u);  // the main executor does not run

    const auto answer = answerOf(*peer);
    ASSERT_TRUE(answer && answer->response);
    EXPECT_EQ(answer->promptID, request.id);
    EXPECT_EQ(answer->response->action, RuleAction::drop);
    EXPECT_TRUE(peer->isClosed());
    // Read before the main executor has run, so the drop rule must have been stored from the
    // bridge queue as well.
    const auto rules = harness.storedRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].action, RuleAction::drop);
    // Now the main executor gets its turn too; a prompt handed to the coordinator in spite of the
    // automation answer would show up in its queue.
    harness.settle();
    EXPECT_TRUE(harness.queuedIDs().empty());
}

TEST(CorvaGateAgentPromptLoopback, BadFramesAreRefusedAndUndecodableBodiesAnsweredWithAFreshIdentifier) {
    const std::string closedEarly =
        "Failed to receive the loopback prompt request: The loopback prompt connection closed before the full "
        "payload arrived.";
    const std::string timedOut =
        "Failed to receive the loopback prompt request: " + std::make_error_code(std::errc::timed_out).message();
    struct Case {
        const char* label;
        std::string bytes;
        bool closeSending;
        bool waitForDeadline;
        std::string logged;
        // True where the frame arrived whole but its body could not be decoded: the client then
        // gets an error envelope. In the other cases the stream closes without a byte.
        bool answered;
    };
    // An empty body is a complete frame of length zero, so it fails in decoding, not in receiving.
    // The oversized case announces 4194305 bytes, one above the cap, and sends two: it is refused
    // on the header, without waiting for the rest.
    const Case cases[] = {
        {"empty body", encodeLoopbackFrame(""), false, false, "Failed to decode the loopback prompt request: ", true},
        {"JSON that is no envelope", encodeLoopbackFrame(R"({"request":42})"), false, false,
         "Failed to decode the loopback prompt request: ", true},
        {"three bytes, then closed", std::string(3, '\0'), true, false, closedEarly, false},
        {"half the body, then closed", header(10) + "01234", true, false, closedEarly, false},
        {"over 4 MiB", header(static_cast<std::uint32_t>(loopbackFrameLengthCap + 1)) + "{}", false, false,
         "Failed to receive the loopback prompt request: The loopback prompt frame is longer than 4194304 bytes.",
         false},
        {"nothing within the deadline", "", false, true, timedOut, false},
        {"body still missing at the deadline", header(10) + "01", false, true, timedOut, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackHarness harness;
        auto& host = harness.started();
        auto peer = harness.connect();
        peer->send(c.bytes);
        if (c.closeSending) peer->closeSending();
        harness.settle();
        if (c.waitForDeadline) {
            // Checks the deadline from both sides: one millisecond before it the peer is still
            // open, and the last millisecond closes it.
            harness.bridge.advance(Host::loopbackRequestTimeout - std::chrono::milliseconds(1));
            EXPECT_FALSE(peer->isClosed());
            harness.bridge.advance(std::chrono::milliseconds(1));
            harness.settle();
        }
        EXPECT_TRUE(peer->isClosed());
        // `logged` may be just the start of the message: for the two decoding cases the decoder's
        // own reason follows and is not compared.
        EXPECT_EQ(harness.countMessages(c.logged), 1u);
        EXPECT_TRUE(harness.queuedIDs().empty());
        // A request that never decoded must not count as a received prompt in the status.
        EXPECT_FALSE(host.currentStatus().lastPromptReceivedAt);
        if (!c.answered) {
            EXPECT_TRUE(peer->received().empty());
            continue;
        }
        const auto answer = answerOf(*peer);
        ASSERT_TRUE(answer);
        // The body yielded no prompt identifier to repeat, so the host has to supply one, and it
        // must not be the session's.
        EXPECT_NE(answer->promptID.string(), host.sessionIdentifier());
        EXPECT_EQ(answer->errorMessage->str(), Host::invalidRequestMessage);
        EXPECT_FALSE(answer->response);
    }
}

TEST(CorvaGateAgentPromptLoopback, OnlyRootAndTheAgentsUserAreServedAndOthersAreClosedUnread) {
    struct Case {
        const char* label;
        std::optional<uid_t> owner;
        bool served;
        // The part of the log line between "because " and the final full stop; empty for the
        // served cases, which do not look at it.
        std::string reason;
    };
    const Case cases[] = {
        {"root", 0, true, ""},
        {"the agent's user", agentUid, true, ""},
        {"another user", 1001, false, "its socket belongs to user 1001"},
        {"no known owner", std::nullopt, false, "the owner of its socket could not be found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackHarness harness;
        harness.started();
        const auto request = makeRequest(5);
        auto peer = harness.connect(c.owner);
        const std::string frame = harness.frame(request);
        peer->send(frame);
        harness.settle();
        EXPECT_EQ(harness.queuedIDs().size(), c.served ? 1u : 0u);
        EXPECT_EQ(peer->isClosed(), !c.served);
        // A served client is done here: its prompt is queued and its connection stays open for the
        // decision. The checks below are for refused ones.
        if (c.served) continue;
        // The whole frame is still unread, which shows that the owner is checked before the first
        // read and not after decoding.
        EXPECT_EQ(peer->unreadByteCount(), frame.size());
        EXPECT_TRUE(peer->received().empty());
        EXPECT_EQ(harness.countMessages("Closed the loopback prompt connection from 127.0.0.1:" +
                                        std::to_string(peer->farAddress().port) + " without reading it because " +
                                        c.reason + "."),
                  1u);
    }
}

TEST(CorvaGateAgentPromptLoopback, AtMostThirtyTwoConnectionsAreOpenAndAnAnswerMakesRoomAgain) {
    LoopbackHarness harness;
    harness.started();
    const auto waiting = harness.fillEveryPlace();
    EXPECT_EQ(harness.queuedIDs().size(), Host::maximumLoopbackConnections);

    // The 33rd client. Its frame stays unread too, so the limit is applied on accepting, before
    // any request is looked at.
    auto refused = harness.connect();
    refused->send(harness.frame(makeRequest(99)));
    harness.settle();
    EXPECT_TRUE(refused->isClosed());
    EXPECT_EQ(refused->unreadByteCount(), harness.frame(makeRequest(99)).size());
    // The text has the number 32 written out, while the rest of the test follows
    // maximumLoopbackConnections; a new limit needs a change here as well.
    EXPECT_EQ(harness.countMessages(
                  "Closed a loopback prompt connection from 127.0.0.1:" + std::to_string(refused->farAddress().port) +
                  " at once because 32 loopback prompt connections are already open."),
              1u);

    // Prompt 1 came from the first peer, so its answer ends that connection and frees one place.
    harness.onMain([&] { harness.get().resolvePrompt(uuidNumber(1), P::allowOnce); });
    harness.settle();
    EXPECT_TRUE(answerOf(*waiting.front()));
    auto admitted = harness.connect();
    admitted->send(harness.frame(makeRequest(100)));
    harness.settle();
    EXPECT_FALSE(admitted->isClosed());
    // One prompt was resolved and one admitted: 32 - 1 + 1 is 32 again.
    EXPECT_EQ(harness.queuedIDs().size(), Host::maximumLoopbackConnections);
}

TEST(CorvaGateAgentPromptLoopback, AClientThatHangsUpWhileItsPromptWaitsGivesItsPlaceBack) {
    LoopbackHarness harness;
    harness.started();
    const auto waiting = harness.fillEveryPlace();
    const auto& gone = waiting[0];
    // Bytes after the frame are never read, so a client that sent some cannot be told from one
    // that still waits: it keeps its place.
    const auto& chatty = waiting[1];
    // The order matters: the extra byte lies in front of the end of the stream, and since the host
    // does not read it, the end behind it stays hidden.
    chatty->send("x");
    chatty->closeSending();
    gone->closeSending();
    harness.settle();
    EXPECT_TRUE(gone->isClosed());
    EXPECT_FALSE(chatty->isClosed());
    EXPECT_EQ(harness.countMessages(
                  "Closed the loopback prompt connection from 127.0.0.1:" + std::to_string(gone->farAddress().port) +
                  " because its client hung up while its prompt waits for the user."),
              1u);

    auto admitted = harness.connect();
    admitted->send(harness.frame(makeRequest(100)));
    harness.settle();
    EXPECT_FALSE(admitted->isClosed());
    // Places and prompts are counted apart. Hanging up freed a connection but resolved nothing, so
    // 32 waiting prompts and the new one make 33.
    EXPECT_EQ(harness.queuedIDs().size(), Host::maximumLoopbackConnections + 1) << "the abandoned prompt stays";

    // Its answer is still persisted; there is no one to send it to.
    harness.onMain([&] { harness.get().resolvePrompt(uuidNumber(1), P::allowPermanent); });
    harness.settle();
    EXPECT_TRUE(gone->received().empty());
    EXPECT_EQ(harness.storedRules().size(), 1u);
    EXPECT_EQ(harness.countMessages("Did not send the answer to prompt " + uuidNumber(1).string() +
                                    " over loopback because its client hung up."),
              1u);
}

TEST(CorvaGateAgentPromptLoopback, ASecondRequestUnderAPendingIdentifierIsToldSoAndTheFirstStays) {
    LoopbackHarness harness;
    harness.started();
    const auto request = makeRequest(11);
    auto first = harness.connect();
    first->send(harness.frame(request));
    // Settling before the second client connects fixes which request is the pending one.
    harness.settle();
    auto second = harness.connect();
    second->send(harness.frame(request));
    harness.settle();

    const auto refusal = answerOf(*second);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->promptID, request.id);
    EXPECT_FALSE(refusal->response);
    EXPECT_EQ(refusal->errorMessage->str(), AgentPromptCoordinator::duplicatePromptError);
    EXPECT_FALSE(first->isClosed());
    // One entry: the duplicate neither joined the queue nor replaced the first request.
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{request.id});

    // The decision must still reach the first connection, so refusing the duplicate may not have
    // disturbed the reply kept for that identifier.
    harness.onMain([&] { harness.get().resolvePrompt(request.id, P::blockOnce); });
    harness.settle();
    const auto answer = answerOf(*first);
    ASSERT_TRUE(answer && answer->response);
    EXPECT_EQ(answer->response->action, RuleAction::drop);
}

TEST(CorvaGateAgentPromptLoopback, ShutdownClosesTheListenerAndWaitingConnectionsAndLaterAnswersSendNothing) {
    LoopbackHarness harness;
    auto& host = harness.started();
    // Kept from before the shutdown, since the host may have no address to give afterwards.
    const auto address = harness.listenerAddress();
    const auto request = makeRequest(21);
    auto waiting = harness.connect();
    waiting->send(harness.frame(request));
    // Sends nothing, so shutdown meets a connection still waiting for its request as well as one
    // waiting for the user.
    auto silent = harness.connect();
    harness.settle();

    harness.onMain([&] { host.shutdown(); });
    harness.settle();
    EXPECT_TRUE(waiting->isClosed());
    EXPECT_TRUE(silent->isClosed());
    EXPECT_FALSE(harness.network.connectToListener(address)) << "the port is closed";

    // The prompt can still be resolved after shutdown; the reply then finds its connection closed
    // and must not write to it.
    harness.onMain([&] { harness.get().resolvePrompt(request.id, P::allowOnce); });
    harness.settle();
    EXPECT_TRUE(waiting->received().empty());
}

TEST(CorvaGateAgentPromptLoopback, AListenerThatCannotOpenIsTriedAgainUntilThePortIsFree) {
    LoopbackHarness harness;
    // The port is held, as by an agent that is still quitting.
    std::error_code error;
    // Port 0 lets the fake network pick a number; the host is then told to use that same one, so
    // its first attempt must fail.
    auto holder = harness.network.listen(platform::InetSocketAddress::ipv4({127, 0, 0, 1}, 0), error);
    ASSERT_TRUE(holder);
    harness.loopbackPort = holder->localAddress().port;
    auto& host = harness.started();
    const std::string failed =
        "Failed to start the loopback prompt listener: " + std::make_error_code(std::errc::address_in_use).message() +
        ". Trying again every 5 seconds.";
    EXPECT_EQ(harness.countMessages(failed), 1u);
    EXPECT_EQ(host.currentStatus().statusText.str(),
              std::string(Host::manifestListenerFailedStatus) +
                  " It cannot listen on 127.0.0.1:" + std::to_string(harness.loopbackPort) + ": " +
                  std::make_error_code(std::errc::address_in_use).message() + ". It tries again every 5 seconds.");
    EXPECT_FALSE(host.loopbackListenerAddress());

    // The first retry falls exactly at the end of the interval. The port is still held then, so
    // this attempt fails as well, and the log must not grow.
    harness.clock.advance(Host::loopbackListenRetryInterval - std::chrono::milliseconds(1));
    harness.settle();
    harness.clock.advance(std::chrono::milliseconds(1));
    harness.settle();
    EXPECT_EQ(harness.countMessages("Failed to start the loopback prompt listener"), 1u) << "logged once, not per try";
    EXPECT_FALSE(host.loopbackListenerAddress());

    // Once the port is free, one more interval is enough: the pending retry opens the listener and
    // the status text changes to ready.
    holder->close();
    harness.clock.advance(Host::loopbackListenRetryInterval);
    harness.settle();
    EXPECT_EQ(host.currentStatus().statusText.str(), Host::readyStatus);
    EXPECT_TRUE(host.currentStatus().loopbackListenerReady);
    ASSERT_TRUE(host.loopbackListenerAddress());
    EXPECT_EQ(host.loopbackListenerAddress()->port, harness.loopbackPort);
    // A full exchange shows that the reopened listener also serves requests and does not merely
    // report an address.
    const auto request = makeRequest(41);
    auto client = harness.connect();
    ASSERT_TRUE(client);
    client->send(harness.frame(request));
    harness.settle();
    harness.onMain([&] { harness.get().resolvePrompt(request.id, P::allowOnce); });
    harness.settle();
    ASSERT_TRUE(answerOf(*client));
    EXPECT_EQ(answerOf(*client)->promptID, request.id);
}

// ---- Real sockets on an ephemeral port ---------------------------------------------------------

TEST(CorvaGateAgentPromptLoopback, TheFiltersClientGetsAnAutomationAnswerOverRealSockets) {
    // Declared ahead of the harness and the network that refer to it, so that it is destroyed
    // after them.
    platform::AsioSerialQueue bridge{"agent bridge under test"};
    platform::AsioLoopbackNetwork network{bridge};
    platform::AsioSerialQueue exchanges{"prompt exchanges under test"};
    platform::OnDemandWorkerThreads workers;
    CorvaGatePromptExchangeRunner runner{exchanges, platform::SystemClock::shared(), workers,
                                         platform::PosixLoopbackClientSockets::shared()};

    testing::ServiceHostHarness harness(Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-session"}});
    // These replace the harness's manual parts and must be in place before makeHost() hands them
    // to the host.
    harness.bridgeQueue = &bridge;
    harness.hostClock = &platform::SystemClock::shared();
    harness.loopbackNetwork = &network;
    harness.hostSocketOwner = &platform::SockDiagSocketOwner::shared();
    auto& host = harness.makeHost();
    harness.onMain([&] { host.start(); });
    // An empty task on the serial queue is a barrier: when sync() returns, what start() queued
    // there has run and the address can be read.
    bridge.sync([] {});
    ASSERT_TRUE(host.loopbackListenerAddress());
    const std::uint16_t port = host.loopbackListenerAddress()->port;
    EXPECT_NE(port, CorvaGatePromptEndpointStore::defaultLoopbackPort);

    CorvaGatePromptAgentClientServices services;
    services.runner = &runner;
    services.socketOwner = &platform::SockDiagSocketOwner::shared();
    const CorvaGatePromptAgentClient client({}, std::nullopt, std::nullopt, std::nullopt, services);
    const auto request = makeRequest(31);
    // Carries the result from the client's callback to the test thread, which blocks on the
    // future. A promise takes one value and throws on a second, so the client has to report once.
    std::promise<CorvaGatePromptResult> outcome;
    client.submitUsingLoopbackTCP(request, "127.0.0.1", port, 15,
                                  [&outcome](CorvaGatePromptResult result) { outcome.set_value(std::move(result)); });
    const CorvaGatePromptResult result = outcome.get_future().get();
    const auto* response = std::get_if<FlowPromptResponse>(&result);
    ASSERT_TRUE(response) << "no answer over loopback";
    EXPECT_EQ(response->promptID, request.id);
    EXPECT_EQ(response->action, RuleAction::allow);

    // A second agent on the same port fails to listen, and says so in its status.
    testing::ServiceHostHarness second;
    // Shares the first host's queue and network and asks for its port, which the running listener
    // still holds.
    second.bridgeQueue = &bridge;
    second.hostClock = &platform::SystemClock::shared();
    second.loopbackNetwork = &network;
    second.loopbackPort = port;
    auto& secondHost = second.makeHost();
    second.onMain([&] { secondHost.start(); });
    bridge.sync([] {});
    // reason() picks the listener's explanation out of the longer status text, so this also ties
    // the sentence the host writes to the one that function looks for.
    EXPECT_EQ(PromptAgentListenerFailure::reason(secondHost.currentStatus().statusText.view()),
              "It cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                  std::make_error_code(std::errc::address_in_use).message() + ". It tries again every 5 seconds.");
    EXPECT_EQ(second.countMessages("Failed to start the loopback prompt listener: " +
                                   std::make_error_code(std::errc::address_in_use).message()),
              1u);
    // Both hosts are shut down and both queues drained while everything they refer to still
    // exists, so no queued task outlives its host.
    second.onMain([&] { secondHost.shutdown(); });
    harness.onMain([&] { host.shutdown(); });
    bridge.sync([] {});
    exchanges.sync([] {});
}

}  // namespace
}  // namespace corvagate
