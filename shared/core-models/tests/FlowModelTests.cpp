/*
 * Pins down how flows, their process context and the decisions on them behave as values and as
 * JSON. The helpers build one minimal flow and one fully linked context; most tests encode one of
 * these, change a single member of the JSON and check the kind or path of the resulting read
 * error. Others compare a round trip, the exact text or a stored fixture, so a change in key
 * order, spelling or number form shows up here. The shadowing test stands apart and works on
 * decisions alone.
 */
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_set>
#include <utility>

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "core-models/FlowContext.hpp"
#include "core-models/FlowDecision.hpp"

namespace corvagate {
namespace {

using testing::fixture;
using testing::readFailure;
using testing::roundTripped;

// Fills 32 bytes counting up from `first`: 0 gives 0 to 31 and 32 gives 32 to 63. Starts that lie
// 32 apart thus share no byte, which makes a mixed-up token easy to spot in a failure.
AuditToken countingToken(std::uint8_t first) {
    AuditToken bytes(32);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The result is dereferenced without a check, so pass only texts that parse.
Timestamp timeAt(const char* text) { return *parseIso8601(text); }

// Sets four members and leaves the optional ones empty; WritesOnlyWhatIsPresent relies on that
// when it lists the keys.
FlowIdentity bareFlow() {
    return FlowIdentity{
        .extensionGeneratedID = "8A1E7C52-0C3D-4F5B-9E0A-1B2C3D4E5F60",
        .direction = FlowDirection::outbound,
        .transportProtocol = TransportProtocol::tcp,
        .timestamp = timeAt("2026-03-01T08:30:06Z"),
    };
}

// The token start identifies the node: it determines the audit token and also the pid, so 64 gives
// pid 164. Parent and child links are made by passing the same start to countingToken.
ProcessNode node(std::uint8_t tokenStart, const char* path, std::set<ProcessTag> tags) {
    return ProcessNode{
        .identity = {.pid = 100 + tokenStart,
                     .auditToken = countingToken(tokenStart),
                     .executablePath = path,
                     .argv = {path},
                     .launchTime = timeAt("2026-03-01T08:30:00Z")},
        .tags = std::move(tags),
        .state = ProcessState::running,
    };
}

// The links agree with each other: git has token 0 and names 64 as its parent, the shell has token
// 64 and lists 0 as its child, and the flow names 0 as its source process. The app token, 32,
// belongs to neither node. GoldenForm compares this value with a fixture, so changing a member
// here means changing that file too.
FlowContext fullContext() {
    FlowIdentity flow = bareFlow();
    flow.sourceAppAuditToken = countingToken(32);
    flow.sourceProcessAuditToken = countingToken(0);
    flow.localEndpoint = NetworkEndpoint{"192.168.1.20", 53122};
    flow.remoteEndpoint = NetworkEndpoint{"140.82.112.3", 443};
    flow.hostText = "github.com";
    flow.port = 443;
    ProcessNode git = node(0, "/usr/bin/git", {ProcessTag::git});
    git.parentAuditToken = countingToken(64);
    ProcessNode shell = node(64, "/bin/zsh", {ProcessTag::shell});
    shell.childAuditTokens = {countingToken(0)};
    return FlowContext{
        .flow = flow,
        .matchedProcessNode = git,
        .ancestorChain = {shell},
        .matchedHostname = "github.com",
        .dnsConfidence = DNSConfidence::correlated,
        .networkProfile = NetworkProfile::default_,
    };
}

// The arrays fix the declaration order as well as the members. The enumerator default_ carries an
// underscore because default is a C++ keyword, while its raw text has none. "Drop" finds nothing
// because matching is case-sensitive.
TEST(FlowEnumerations, CasesAndRawTexts) {
    EXPECT_EQ(allCases<FlowDirection>(), (std::array{FlowDirection::inbound, FlowDirection::outbound}));
    EXPECT_EQ(allCases<TransportProtocol>(),
              (std::array{TransportProtocol::tcp, TransportProtocol::udp, TransportProtocol::unknown}));
    EXPECT_EQ(allCases<DNSConfidence>(), (std::array{DNSConfidence::exact, DNSConfidence::correlated,
                                                     DNSConfidence::guessed, DNSConfidence::unknown}));
    EXPECT_EQ(rawValue(NetworkProfile::default_), "default");
    EXPECT_EQ(fromRawValue<NetworkProfile>("default"), NetworkProfile::default_);
    EXPECT_EQ(allCases<FlowDecisionAction>().size(), 5u);
    EXPECT_EQ(fromRawValue<FlowDecisionAction>("pause"), FlowDecisionAction::pause);
    EXPECT_EQ(fromRawValue<FlowDecisionAction>("Drop"), std::nullopt);
}

// A decision is shadowed when its action is drop and its reason starts with
// "prompt_resolved_drop_" or "prompt_agent_". The bare prefix is enough, but without its last
// underscore it fails, as do other capitals, a leading space or the prefix further inside the
// text. The last four rows have a matching reason and fail on the action alone.
TEST(FlowDecisionShadowing, ShadowsOnlyPromptDrops) {
    struct Case {
        FlowDecisionAction action;
        const char* reason;
        bool shadowed;
    };
    const Case cases[] = {
        {FlowDecisionAction::drop, "prompt_resolved_drop_session", true},
        {FlowDecisionAction::drop, "prompt_resolved_drop_", true},
        {FlowDecisionAction::drop, "prompt_agent_missing_fallback_drop", true},
        {FlowDecisionAction::drop, "prompt_agent_", true},
        {FlowDecisionAction::drop, "default_blocking_drop", false},
        {FlowDecisionAction::drop, "", false},
        {FlowDecisionAction::drop, "prompt_resolved_drop", false},
        {FlowDecisionAction::drop, "Prompt_agent_timeout", false},
        {FlowDecisionAction::drop, "PROMPT_RESOLVED_DROP_persistent", false},
        {FlowDecisionAction::drop, " prompt_agent_timeout", false},
        {FlowDecisionAction::drop, "explicit_prompt_agent_", false},
        {FlowDecisionAction::allow, "prompt_agent_transport_failure_fallback_drop", false},
        {FlowDecisionAction::prompt, "prompt_agent_transport_failure_fallback_drop", false},
        {FlowDecisionAction::pause, "prompt_resolved_drop_session", false},
        {FlowDecisionAction::error, "prompt_agent_transport_failure_fallback_drop", false},
    };
    for (const Case& c : cases) {
        const FlowDecision decision{.action = c.action, .reasonCode = c.reason, .latencyMs = 3};
        EXPECT_EQ(FlowDecisionShadowing::shouldShadowPromptDrop(decision), c.shadowed)
            << rawValue(c.action) << " " << c.reason;
    }
}

// Comparing vectors checks the order of the keys too: the tokens come between the identifier and
// the direction, not at the end. An empty optional leaves out its key instead of writing null.
TEST(FlowIdentity, WritesOnlyWhatIsPresent) {
    auto keysOf = [](const Json& object) {
        std::vector<std::string> keys;
        for (const auto& item : object.items()) keys.push_back(item.key());
        return keys;
    };
    EXPECT_EQ(keysOf(toJson(bareFlow())),
              (std::vector<std::string>{"extensionGeneratedID", "direction", "transportProtocol", "timestamp"}));

    FlowIdentity withTokens = bareFlow();
    withTokens.sourceAppAuditToken = countingToken(1);
    withTokens.sourceProcessAuditToken = countingToken(2);
    EXPECT_EQ(keysOf(toJson(withTokens)),
              (std::vector<std::string>{"extensionGeneratedID", "sourceAppAuditToken", "sourceProcessAuditToken",
                                        "direction", "transportProtocol", "timestamp"}));
    EXPECT_EQ(roundTripped(bareFlow()), bareFlow());
    EXPECT_EQ(roundTripped(withTokens), withTokens);
}

// The two values lie just outside the range 0 to 65535, one on each side. Each is tried as the
// flow's own port and inside the endpoint, where the error path must lead to the nested member.
TEST(FlowIdentity, PortsOutsideSixteenBitsFail) {
    for (const char* port : {"65536", "-1"}) {
        Json flow = toJson(bareFlow());
        flow["port"] = Json::parse(port);
        EXPECT_EQ(readFailure<FlowIdentity>(writeJsonCompact(flow)).kind(), JsonErrorKind::outOfRange) << port;
        // Starts again from a good flow; otherwise the bad port set above could cause the failure.
        flow = toJson(bareFlow());
        flow["remoteEndpoint"] = Json{{"host", "example.com"}, {"port", Json::parse(port)}};
        const JsonReadError error = readFailure<FlowIdentity>(writeJsonCompact(flow));
        EXPECT_EQ(error.kind(), JsonErrorKind::outOfRange) << port;
        EXPECT_EQ(error.path(), "remoteEndpoint.port");
    }
    EXPECT_EQ(readFailure<NetworkEndpoint>(R"({"host":"a"})").kind(), JsonErrorKind::missingKey);
    // The highest port is still accepted, which places the limit exactly between 65535 and 65536.
    EXPECT_EQ(decodeJson<NetworkEndpoint>(R"({"host":"a","port":65535})").port, 65535);
}

TEST(FlowIdentity, BadEnumerationTextsFail) {
    Json flow = toJson(bareFlow());
    flow["direction"] = "Outbound";
    EXPECT_EQ(readFailure<FlowIdentity>(writeJsonCompact(flow)).kind(), JsonErrorKind::invalidValue);
    flow = toJson(bareFlow());
    flow["transportProtocol"] = "icmp";
    EXPECT_EQ(readFailure<FlowIdentity>(writeJsonCompact(flow)).kind(), JsonErrorKind::invalidValue);
}

// The chain does not depend on the matched node: with the node gone, its single ancestor is still
// written and read back.
TEST(FlowContext, RoundTripsAndKeepsAChainWithoutMatchedNode) {
    EXPECT_EQ(roundTripped(fullContext()), fullContext());
    FlowContext orphan = fullContext();
    orphan.matchedProcessNode.reset();
    orphan.matchedHostname.reset();
    EXPECT_EQ(roundTripped(orphan), orphan);
    EXPECT_FALSE(toJson(orphan).contains("matchedProcessNode"));
    EXPECT_EQ(toJson(orphan)["ancestorChain"].size(), 1u);
}

// A chain cut short says why; a whole one writes nothing, so documents of whole chains read and
// write as they did.
TEST(FlowContext, OnlyACutChainSaysWhy) {
    EXPECT_FALSE(toJson(fullContext()).contains("ancestorChainCut"));
    const std::pair<AncestorChainCut, const char*> cuts[] = {{AncestorChainCut::depthLimit, "depthLimit"},
                                                             {AncestorChainCut::parentGone, "parentGone"},
                                                             {AncestorChainCut::lateRead, "lateRead"}};
    for (const auto& [cut, text] : cuts) {
        FlowContext context = fullContext();
        context.ancestorChainCut = cut;
        EXPECT_EQ(toJson(context)["ancestorChainCut"], text);
        EXPECT_EQ(roundTripped(context), context);
        // Shows that equality takes the cut into account; without this, the round trip above would
        // pass even if the cut were lost.
        EXPECT_NE(context, fullContext());
    }
    Json context = toJson(fullContext());
    context["ancestorChainCut"] = "cut";
    EXPECT_EQ(readFailure<FlowContext>(writeJsonCompact(context)).path(), "ancestorChainCut");
}

// Each step rebuilds the context before damaging one member, so a failure has a single cause.
// Trailing spaces and capitals count as wrong texts, a missing chain is an error and not an empty
// chain, and the path gives the position within the array.
TEST(FlowContext, ReadingFailures) {
    Json context = toJson(fullContext());
    context["dnsConfidence"] = "exact ";
    EXPECT_EQ(readFailure<FlowContext>(writeJsonCompact(context)).kind(), JsonErrorKind::invalidValue);
    context = toJson(fullContext());
    context["networkProfile"] = "Default";
    EXPECT_EQ(readFailure<FlowContext>(writeJsonCompact(context)).kind(), JsonErrorKind::invalidValue);
    context = toJson(fullContext());
    context.erase("ancestorChain");
    EXPECT_EQ(readFailure<FlowContext>(writeJsonCompact(context)).kind(), JsonErrorKind::missingKey);
    context = toJson(fullContext());
    context["ancestorChain"][0]["state"] = "zombie";
    EXPECT_EQ(readFailure<FlowContext>(writeJsonCompact(context)).path(), "ancestorChain[0].state");
    context = toJson(fullContext());
    context["flow"]["sourceProcessAuditToken"] = "%%%";
    EXPECT_EQ(readFailure<FlowContext>(writeJsonCompact(context)).kind(), JsonErrorKind::invalidValue);
}

// The two host names spell the same word in different bytes: é as one code point (C3 A9), and as e
// followed by a combining accent (CC 81). They must be equal and so must hash alike, or unordered
// containers would hold both.
TEST(FlowContext, EqualContextsHashAlike) {
    FlowContext a = fullContext();
    FlowContext b = fullContext();
    a.matchedHostname = "caf\xC3\xA9.example";
    b.matchedHostname = "cafe\xCC\x81.example";
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FlowContext>{}(a), std::hash<FlowContext>{}(b));
    b.ancestorChain.clear();
    EXPECT_NE(a, b);
    // Three distinct values remain: a with its chain, b without one, and the untouched context
    // with another host name.
    std::unordered_set<FlowContext> contexts{a, b, fullContext()};
    EXPECT_EQ(contexts.size(), 3u);
}

// Compares the written text with the fixture byte for byte, then reads the fixture back, so
// neither direction can drift without the other.
TEST(FlowContext, GoldenForm) {
    const std::string golden = fixture("flow-context.json");
    EXPECT_EQ(encodeJsonPretty(fullContext()), golden);
    EXPECT_EQ(decodeJson<FlowContext>(golden), fullContext());
}

TEST(FlowDecision, IdentifiersAndLatency) {
    const FlowDecision decision{
        .action = FlowDecisionAction::drop,
        .reasonCode = "rule_match",
        .matchedRuleID = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8"),
        .latencyMs = 1.25,
    };
    EXPECT_EQ(encodeJsonCompact(decision),
              R"({"action":"drop","reasonCode":"rule_match","matchedRuleID":"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",)"
              R"("latencyMs":1.25})");
    EXPECT_EQ(roundTripped(decision), decision);

    // A null identifier reads as an absent one, and a lowercase identifier is accepted but written
    // back in capitals.
    const FlowDecision read = decodeJson<FlowDecision>(
        R"({"action":"allow","reasonCode":"","matchedRuleID":null,"promptID":"6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8","latencyMs":0})");
    EXPECT_EQ(read.matchedRuleID, std::nullopt);
    EXPECT_EQ(toJson(read)["promptID"], "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");

    EXPECT_EQ(readFailure<FlowDecision>(R"({"action":"Allow","reasonCode":"","latencyMs":0})").kind(),
              JsonErrorKind::invalidValue);
    EXPECT_EQ(readFailure<FlowDecision>(R"({"action":"allow","reasonCode":"","promptID":"x","latencyMs":0})").kind(),
              JsonErrorKind::invalidValue);
    EXPECT_EQ(readFailure<FlowDecision>(R"({"action":"allow","reasonCode":""})").kind(), JsonErrorKind::missingKey);
}

// JSON has no form for NaN or the infinities, so writing must throw instead of producing a
// document that no reader accepts.
TEST(FlowDecision, NonFiniteLatencyRefusesToBeWritten) {
    for (double latency :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        const FlowDecision decision{.action = FlowDecisionAction::allow, .reasonCode = "x", .latencyMs = latency};
        EXPECT_THROW((void)encodeJsonPretty(decision), JsonWriteError);
    }
}

}  // namespace
}  // namespace corvagate
