/*
 * Runs preview-prompt seeding with chosen environment variables, arguments and user defaults, and
 * compares the queued prompts and the built requests with what each combination should give. Table
 * cases describe their inputs as Sources; seededCount and previewRequest each build a fresh
 * harness from them, so no setting or queued prompt carries over between cases. The harness
 * creates its coordinator on first use, which is why arguments and defaults are supplied before
 * any call on it. The last tests check a preview's fixed process details, how answering one
 * affects the queue and stored state, and the argument lookup itself.
 */
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentTestSupport.hpp"
#include "CorvaGateAgent/AgentPromptCoordinator.hpp"

namespace corvagate {
namespace {

using P = AgentPromptDecisionPreset;
using testing::CoordinatorHarness;

// One case's inputs, filled by position in the tables: environment first, then arguments, then
// defaults. Reordering the members would break the cases; for example {{{seed, "1"}}, {}, {}} sets
// only an environment variable.
struct Sources {
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> defaults;
};

// The environment goes to the harness's constructor.
void supplyArgumentsAndDefaults(CoordinatorHarness& harness, const Sources& sources) {
    harness.process.setArguments(sources.arguments);
    for (const auto& [key, value] : sources.defaults) harness.defaults.setString(key, value);
}

// Seeds through a harness of its own and returns the length of the queue, so 0 means that nothing
// asked for a preview.
std::size_t seededCount(const Sources& sources) {
    CoordinatorHarness harness(sources.environment);
    supplyArgumentsAndDefaults(harness, sources);
    // The first get() builds the coordinator, after the arguments and defaults are in place. That
    // build runs its own onMain inside this one, so the executor has to accept nested synchronous
    // work.
    harness.onMain([&] { harness.get().seedPreviewPromptIfRequested(harness.process); });
    return harness.queuedIDs().size();
}

// The three sources are alternatives, not a precedence chain: a variable of "0" does not veto a
// default of "1", and a variable of "true" does not stop the argument from seeding.
TEST(AgentPreviewPrompts, SeedingIsAskedForByTheEnvironmentAnArgumentOrAUserDefault) {
    const std::string variable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROMPT";
    struct Case {
        Sources sources;
        std::size_t expected;
    };
    // The variable must be exactly "1", so " 1" and "true" seed nothing, and a default of "yes"
    // does not count either. The argument is matched with its case, wherever it stands in the
    // list.
    const std::vector<Case> cases = {
        {{}, 0},
        {{{{variable, "1"}}, {}, {}}, 1},
        {{{{variable, "true"}}, {}, {}}, 0},
        {{{{variable, " 1"}}, {}, {}}, 0},
        {{{{variable, "true"}}, {"agent", "--automation-preview-prompt"}, {}}, 1},
        {{{{variable, "0"}}, {}, {{variable, "1"}}}, 1},
        {{{}, {"--Automation-Preview-Prompt"}, {}}, 0},
        {{{}, {}, {{variable, "yes"}}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(seededCount(c.sources), c.expected);

    // With no source asking, the call must also leave the log empty, not just the queue.
    CoordinatorHarness quiet;
    quiet.onMain([&] { quiet.get().seedPreviewPromptIfRequested(quiet.process); });
    EXPECT_TRUE(quiet.log->records().empty());
}

// Unlike the seeding switch, the count has a precedence: the environment wins over the argument,
// and the argument over the default. With "+2" in the environment and "5" in the defaults, two
// prompts are queued.
TEST(AgentPreviewPrompts, CountIsTrimmedDefaultsToOneAndIsCapped) {
    // Each case sets this as well, so the count setting alone decides the result.
    const std::string seed = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROMPT";
    const std::string variable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_QUEUE_COUNT";
    struct Case {
        Sources sources;
        std::size_t expected;
    };
    // " 3\n" is trimmed to 3. Values that are not a positive number ("0", "-2", "three") give one
    // prompt instead of none, and 1000000 is cut to the coordinator's maximum.
    const std::vector<Case> cases = {
        {{{{seed, "1"}}, {}, {{variable, " 3\n"}}}, 3},
        {{{{seed, "1"}, {variable, "+2"}}, {}, {{variable, "5"}}}, 2},
        {{{{seed, "1"}}, {"--automation-preview-queue-count", "4"}, {{variable, "5"}}}, 4},
        {{{{seed, "1"}, {variable, "0"}}, {}, {}}, 1},
        {{{{seed, "1"}, {variable, "-2"}}, {}, {}}, 1},
        {{{{seed, "1"}, {variable, "three"}}, {}, {}}, 1},
        {{{{seed, "1"}, {variable, ""}}, {}, {{variable, "5"}}}, 1},  // present though empty: the default is not read
        {{{{seed, "1"}, {variable, "1000000"}}, {}, {}}, AgentPromptCoordinator::maximumPreviewPrompts},
    };
    for (const Case& c : cases) EXPECT_EQ(seededCount(c.sources), c.expected);

    CoordinatorHarness harness(testing::Environment{{seed, "1"}, {variable, "3"}});
    harness.onMain([&] { harness.get().seedPreviewPromptIfRequested(harness.process); });
    const auto ids = harness.queuedIDs();
    // A set drops duplicates, so a size of 3 proves that the three prompt identifiers differ. The
    // flow identifiers are checked the same way below, since they are separate values.
    EXPECT_EQ(std::set<Uuid>(ids.begin(), ids.end()).size(), 3u);
    std::set<std::string> flowIDs;
    harness.onMain([&] {
        for (const auto& session : harness.get().activePrompts().value())
            flowIDs.insert(session.request.context.flow.extensionGeneratedID.str());
    });
    EXPECT_EQ(flowIDs.size(), 3u);
    // One message per prompt; stopping here on a mismatch keeps the index below in range.
    ASSERT_EQ(harness.logMessages().size(), 3u);
    EXPECT_EQ(harness.logMessages()[0], "Queued preview prompt " + ids[0].string() + " for preview.example.com.");
}

// Builds the request without queuing it. The request is returned by value, so it stays usable
// after the local harness is gone.
FlowPromptRequest previewRequest(const Sources& sources) {
    CoordinatorHarness harness(sources.environment);
    supplyArgumentsAndDefaults(harness, sources);
    return harness.onMain([&] { return harness.get().makePreviewPromptRequest(harness.process); });
}

// The environment comes before the argument, and the argument before the default. The
// CORVAGATE_AUTOMATION_RULE_ variables are used when the preview's own settings give nothing
// usable, and the built-in values are preview.example.com, 443 and TCP.
TEST(AgentPreviewPrompts, DestinationSettingsTakeTheFirstSourceThatHasThem) {
    const std::string host = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_HOST";
    const std::string port = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PORT";
    const std::string protocol = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROTOCOL";
    struct Case {
        Sources sources;
        std::string expectedHost;
        std::uint16_t expectedPort;
        TransportProtocol expectedProtocol;
    };
    // Unusable values are handled differently by setting. A port of "https" is passed over, so the
    // rule port 9000 applies, and 70000 does not fit 16 bits, so 443 remains. An empty host counts
    // as given and hides the rule host. An argument at the end of the list has no value, so the
    // default is read. A protocol is matched without regard to case, and "quic" becomes unknown
    // instead of falling back to TCP.
    const std::vector<Case> cases = {
        {{}, "preview.example.com", 443, TransportProtocol::tcp},
        {{{{"CORVAGATE_AUTOMATION_RULE_HOST", "rule.test"}, {"CORVAGATE_AUTOMATION_RULE_PORT", "8443"}}, {}, {}},
         "rule.test",
         8443,
         TransportProtocol::tcp},
        {{{{host, "env.test"}}, {"--automation-preview-host", "arg.test"}, {{host, "default.test"}}},
         "env.test",
         443,
         TransportProtocol::tcp},
        {{{}, {"--automation-preview-host", "arg.test"}, {{host, "default.test"}}},
         "arg.test",
         443,
         TransportProtocol::tcp},
        {{{}, {"agent", "--automation-preview-host"}, {{host, "default.test"}}},
         "default.test",
         443,
         TransportProtocol::tcp},
        {{{{host, ""}, {"CORVAGATE_AUTOMATION_RULE_HOST", "rule.test"}}, {}, {}}, "", 443, TransportProtocol::tcp},
        {{{{port, "8080"}}, {}, {}}, "preview.example.com", 8080, TransportProtocol::tcp},
        {{{{port, "70000"}}, {}, {}}, "preview.example.com", 443, TransportProtocol::tcp},
        {{{{port, "https"}, {"CORVAGATE_AUTOMATION_RULE_PORT", "9000"}}, {}, {}},
         "preview.example.com",
         9000,
         TransportProtocol::tcp},
        {{{}, {"--automation-preview-port", "+8081"}, {{port, "1"}}},
         "preview.example.com",
         8081,
         TransportProtocol::tcp},
        {{{{protocol, "UDP"}}, {}, {}}, "preview.example.com", 443, TransportProtocol::udp},
        {{{}, {}, {{protocol, "quic"}}}, "preview.example.com", 443, TransportProtocol::unknown},
    };
    for (const Case& c : cases) {
        const FlowPromptRequest request = previewRequest(c.sources);
        // The chosen host is repeated in the matched name, the host text, the endpoint and the
        // command line, and all four must agree.
        EXPECT_EQ(request.context.matchedHostname, std::optional<Text>(c.expectedHost));
        EXPECT_EQ(request.context.flow.hostText, std::optional<Text>(c.expectedHost));
        EXPECT_EQ(request.context.flow.remoteEndpoint, (NetworkEndpoint{Text(c.expectedHost), c.expectedPort}));
        EXPECT_EQ(request.context.flow.port, c.expectedPort);
        EXPECT_EQ(request.context.flow.transportProtocol, c.expectedProtocol);
        // matchedNode() is dereferenced next, so a missing node has to end the test here.
        ASSERT_TRUE(request.context.matchedProcessNode);
        EXPECT_EQ(request.context.matchedNode()->identity.argv,
                  (std::vector<Text>{"preview-client", "--host", Text(c.expectedHost), "--port",
                                     Text(std::to_string(c.expectedPort))}));
    }
}

TEST(AgentPreviewPrompts, RequestComesFromAFictitiousClientStartedFromAShell) {
    CoordinatorHarness harness;
    const FlowPromptRequest request =
        harness.onMain([&] { return harness.get().makePreviewPromptRequest(harness.process); });
    // The manual clock stands still unless moved, so a time read after the request was made can be
    // compared for equality.
    const Timestamp now = harness.clock.now();
    const FlowContext& context = request.context;
    EXPECT_EQ(request.suggestedRule, std::nullopt);
    EXPECT_EQ(context.dnsConfidence, DNSConfidence::exact);
    EXPECT_EQ(context.networkProfile, NetworkProfile::default_);
    EXPECT_EQ(context.flow.direction, FlowDirection::outbound);
    EXPECT_EQ(context.flow.sourceAppAuditToken, std::nullopt);
    // The same token as the client node's below, which ties the flow to the matched process.
    EXPECT_EQ(context.flow.sourceProcessAuditToken, (AuditToken{0xa1, 0xb2, 0xc3, 0xd4}));
    EXPECT_EQ(context.flow.localEndpoint, std::nullopt);
    EXPECT_TRUE(Uuid::parse(context.flow.extensionGeneratedID.str()));
    EXPECT_EQ(context.flow.timestamp, now);

    ASSERT_TRUE(context.matchedProcessNode);
    ASSERT_EQ(context.ancestorChain.size(), 1u);
    const ProcessIdentity& client = context.matchedNode()->identity;
    const ProcessIdentity& shell = context.ancestorChain[0]->identity;
    EXPECT_EQ(client.pid, 5402);
    EXPECT_EQ(shell.pid, 5401);
    EXPECT_EQ(client.auditToken, (AuditToken{0xa1, 0xb2, 0xc3, 0xd4}));
    EXPECT_EQ(shell.auditToken, (AuditToken{0xa0, 0xb0, 0xc0, 0xd0}));
    EXPECT_EQ(client.executablePath, Text("/Applications/CorvaGate.app/Contents/MacOS/CorvaGatePreviewClient"));
    EXPECT_EQ(shell.executablePath, Text("/bin/zsh"));
    EXPECT_EQ(client.bundleID, std::optional<Text>("com.tovrel.CorvaGate.PreviewClient"));
    EXPECT_EQ(shell.bundleID, std::nullopt);
    EXPECT_EQ(client.signingID, std::optional<Text>("com.tovrel.CorvaGate.PreviewClient"));
    EXPECT_EQ(shell.signingID, std::optional<Text>("com.apple.zsh"));
    EXPECT_EQ(shell.teamID, std::optional<Text>("APPLE"));
    // Only the presence and the ten-character length of the client's team identifier are checked.
    ASSERT_TRUE(client.teamID);
    EXPECT_EQ(client.teamID->str().size(), 10u);
    EXPECT_TRUE(shell.argv.empty());
    // The first half rules out a pass in which both directories are merely absent.
    EXPECT_TRUE(client.cwd && client.cwd == shell.cwd);
    // Both nodes carry the shell tag, the client too. Neither names a parent or child token, so
    // the ancestor chain alone expresses that the shell started the client.
    for (const ProcessNode* node : {context.matchedNode(), &context.ancestorChain[0].get()}) {
        EXPECT_EQ(node->tags, std::set<ProcessTag>{ProcessTag::shell});
        EXPECT_EQ(node->parentAuditToken, std::nullopt);
        EXPECT_TRUE(node->childAuditTokens.empty());
        EXPECT_EQ(node->state, ProcessState::running);
        EXPECT_EQ(node->identity.launchTime, now);
        EXPECT_EQ(node->identity.parentAuditToken, std::nullopt);
        EXPECT_EQ(node->identity.userID, std::nullopt);
    }
}

TEST(AgentPreviewPrompts, PreviewIsAnsweredLikeAnyPromptButItsReplyGoesNowhere) {
    // The automatic response is aimed at the preview's own host. Had it been applied, the seeded
    // prompt would have left the queue and the size below would be 1, not 2.
    CoordinatorHarness harness(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROMPT", "1"},
                                                    {"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-once"},
                                                    {"CORVAGATE_AUTOMATION_RULE_HOST", "preview.example.com"}});
    auto& coordinator = harness.get();
    std::vector<testing::ReplyRecord> replies;
    harness.receive(testing::makeRequest(1, "other.test"), replies);
    harness.onMain([&] { coordinator.seedPreviewPromptIfRequested(harness.process); });
    // Not answered by the directive; the focus puts it first.
    const auto ids = harness.queuedIDs();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], testing::uuidNumber(1));

    harness.onMain([&] {
        coordinator.enqueuePreviewPrompt(coordinator.activePrompts().value()[0].request);  // already pending: ignored
        coordinator.resolvePrompt(ids[0], P::allowPermanent);
    });
    // One check covers both calls: a queued duplicate or an unresolved preview would leave a
    // second entry.
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{testing::uuidNumber(1)});
    // The answer is remembered as the preferred preset even though the prompt was a preview.
    const auto stored = harness.defaults.data(StoredPromptPreference::userDefaultsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(decodeJson<StoredPromptPreference>(std::string(stored->begin(), stored->end())).preset,
              P::allowPermanent);
    // A permanent answer to a preview must not write a rule to the snapshot.
    EXPECT_FALSE(std::filesystem::exists(harness.ruleSnapshotPath()));
}

// The following element is taken as it stands, even if it looks like an option: "--y" yields
// "--x". A name in last place has no value and gives the same result as an absent one.
TEST(AgentPreviewPrompts, ArgumentValueIsTheOneAfterTheFirstMatch) {
    const std::vector<std::string> arguments = {"--x", "a", "--y", "--x", "b", "--last"};
    EXPECT_EQ(AgentPromptCoordinator::automationArgumentValue("--x", arguments), "a");
    EXPECT_EQ(AgentPromptCoordinator::automationArgumentValue("--y", arguments), "--x");
    EXPECT_EQ(AgentPromptCoordinator::automationArgumentValue("--last", arguments), std::nullopt);
    EXPECT_EQ(AgentPromptCoordinator::automationArgumentValue("--z", arguments), std::nullopt);
}

}  // namespace
}  // namespace corvagate
