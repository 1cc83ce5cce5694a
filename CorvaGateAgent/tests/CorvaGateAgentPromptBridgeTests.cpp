/*
 * Exercises the bridge that passes prompts through files: a request file is picked up, becomes a
 * queued prompt or an immediate answer, and ends as a response file and perhaps a stored rule. The
 * harness makes this stepwise: tick() has the host look at its request and command files, onMain()
 * acts as the user on the main thread, and settle() comes before the results of such an answer are
 * read. Tests judge the outcome by the files on disk, the coordinator's queue, the captured log
 * messages and the number of times a file was read. Each harness has its own host and directories,
 * so a test that needs another environment creates a second one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "CorvaGateAgent/tests/ServiceHostTestSupport.hpp"
#include "ipc-contracts/PromptAgentAutomationCommand.hpp"
#include "testing/FakeFileSystem.hpp"

namespace corvagate {
namespace {

using Host = CorvaGateAgentPromptServiceHost;
using P = AgentPromptDecisionPreset;
using testing::makeRequest;
using testing::ServiceHostHarness;
using testing::uuidNumber;

// A snapshot that yields nothing counts as an empty list here, so an empty result does not show
// whether the file exists. A test that needs that difference checks the path itself.
RuleList storedRules(ServiceHostHarness& harness) {
    const auto snapshot = harness.readJson<RuleSnapshotEnvelope>(harness.containerRuleSnapshotPath());
    return snapshot ? snapshot->rules : RuleList{};
}

TEST(CorvaGateAgentPromptBridge, RequestAnsweredThroughTheCoordinatorPersistsTheRuleThenAnswers) {
    ServiceHostHarness harness;
    auto& host = harness.started();
    const auto request = makeRequest(7);
    const auto requestFile = harness.writeRequest(request);
    harness.tick();
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{request.id});
    EXPECT_EQ(host.currentStatus().lastPromptReceivedAt, harness.clock.now());
    EXPECT_TRUE(std::filesystem::exists(requestFile)) << "waits on disk for the answer";

    // The request file is still in place, so the host has to remember that it already queued it;
    // otherwise the second tick would queue the same prompt twice.
    harness.tick();  // a waiting request is not taken up again
    EXPECT_EQ(harness.queuedIDs().size(), 1u);
    EXPECT_TRUE(harness.responseNames().empty());

    harness.onMain([&] { harness.get().resolvePrompt(request.id, P::allowPermanent); });
    // The answer is written as a consequence of resolvePrompt, so the response file is looked for
    // only after the harness has settled.
    harness.settle();
    const auto answer = harness.response(request.id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->promptID, request.id);
    ASSERT_TRUE(answer->response);
    EXPECT_EQ(answer->response->action, RuleAction::allow);
    EXPECT_FALSE(answer->errorMessage);
    // The response may be read and written by its owner alone.
    EXPECT_EQ(harness.modeOf(harness.responses() / (request.id.string() + ".json")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(requestFile));
    EXPECT_EQ(host.currentStatus().lastPromptResolvedAt, harness.clock.now());

    const auto rules = storedRules(harness);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].origin, RuleOrigin::promptResolved);
    EXPECT_EQ(rules[0].scope, RuleScope::persistent);

    // Answered after shutdown: nothing is written any more.
    const auto late = makeRequest(8);
    harness.writeRequest(late);
    harness.tick();
    // The order matters: the prompt is queued first, then the host stops, and only then does the
    // user answer. The coordinator still knows the prompt, so its reply reaches a host that must
    // no longer write.
    harness.onMain([&] { host.shutdown(); });
    harness.onMain([&] { harness.get().resolvePrompt(late.id, P::allowOnce); });
    harness.settle();
    // Covers the request file as well as a response: neither may be left under the sessions
    // directory.
    EXPECT_TRUE(ServiceHostHarness::filesBelow(harness.sessionsPath()).empty());
}

TEST(CorvaGateAgentPromptBridge, AutomationDirectiveAnswersInTheSameTickUnlessItsFocusMisses) {
    // The first variable names the preset to answer with, the second limits it to prompts for one
    // host. Of the two requests below, the one for api.vendor.test is answered in the tick and the
    // one for elsewhere.test stays queued for the user.
    ServiceHostHarness harness(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "block-session"},
                                                    {"CORVAGATE_AUTOMATION_RULE_HOST", "api.vendor.test"}});
    harness.started();
    const auto matching = makeRequest(1, "api.vendor.test");
    const auto other = makeRequest(2, "elsewhere.test");
    harness.writeRequest(matching);
    harness.writeRequest(other);
    harness.tick();

    const auto answer = harness.response(matching.id);
    ASSERT_TRUE(answer && answer->response);
    EXPECT_EQ(answer->response->action, RuleAction::drop);
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{other.id});
    EXPECT_FALSE(harness.response(other.id));
    const auto rules = storedRules(harness);
    ASSERT_EQ(rules.size(), 1u) << "a session answer persists its rule";
    EXPECT_EQ(rules[0].scope, RuleScope::session);
    // An automatic answer is recorded among the recent responses just as a user's is, and the
    // prompt still waiting adds nothing there.
    const auto recent = harness.onMain([&] { return harness.get().recentResponses().value(); });
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(harness.countMessages("Auto-resolved prompt " + matching.id.string() + " using preset block-session."),
              1u);

    // Without a host to focus on, the directive applies to this prompt whatever its destination.
    ServiceHostHarness once(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"}});
    once.started();
    once.writeRequest(makeRequest(3));
    once.tick();
    EXPECT_TRUE(once.response(uuidNumber(3)));
    EXPECT_TRUE(once.queuedIDs().empty());
    EXPECT_FALSE(std::filesystem::exists(once.containerRuleSnapshotPath())) << "a once answer adds no rule";
}

// A probe from a raw socket (mtr's, a ping) has no process: a rule made of an answer about it could
// name none, and would let every program through to that host and port. However it is answered, by
// automation or by the user, for good or for the session, nothing goes into the rule set, as the
// filter makes nothing of it either; nor does it of a flow whose every process switch the user
// turned off. The user's answer about such a flow is a one-time one.
TEST(CorvaGateAgentPromptBridge, AnAnswerWhoseRuleWouldNameNoProcessStoresNone) {
    FlowPromptRequest probe = testing::makeBareRequest(1);
    probe.context.flow.remoteEndpoint = NetworkEndpoint{Text("10.171.1.1"), 33000};
    probe.context.flow.transportProtocol = TransportProtocol::udp;
    // Builds the whole log line for one request, so that counting it also proves which prompt was
    // refused a rule.
    const auto refusal = [](const FlowPromptRequest& request) {
        return "Prompt " + request.id.string() + " would make a rule that names no process; no rule is made from it.";
    };

    // The automation path first: the program still gets its answer, allow, although the permanent
    // preset leaves no rule behind.
    ServiceHostHarness automated(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}});
    automated.started();
    automated.writeRequest(probe);
    automated.tick();
    const auto automatic = automated.response(probe.id);
    ASSERT_TRUE(automatic && automatic->response);
    EXPECT_EQ(automatic->response->action, RuleAction::allow);
    EXPECT_TRUE(storedRules(automated).empty());
    EXPECT_EQ(automated.countMessages(refusal(probe)), 1u);

    // One harness serves all three cases. Each case resolves its prompt before the next is
    // written, so the queue holds one prompt at a time.
    ServiceHostHarness harness;
    harness.started();
    // This request does have a process; it is the switch turned off in the loop that leaves its
    // rule without one.
    FlowPromptRequest noProcessSelected = makeRequest(4, "10.171.1.1", 33000);
    // `answered` is the scope expected in the response, which can differ from the preset's. For
    // the probe, allowPermanent and blockSession both come back as temporary, while the flow with
    // its process switch off keeps persistent. The action is the preset's own in all three, and
    // none of them stores a rule.
    const struct {
        const char* name;
        FlowPromptRequest request;
        P preset;
        RuleScope answered;
    } cases[] = {
        {"without a process, for good", probe, P::allowPermanent, RuleScope::temporary},
        {"without a process, for the session",
         [&] {
             FlowPromptRequest again = probe;
             // Needs an identifier of its own, since the probe with the first one has already been
             // answered in this harness.
             again.id = uuidNumber(2);
             return again;
         }(),
         P::blockSession, RuleScope::temporary},
        {"every process switch off", noProcessSelected, P::allowPermanent, RuleScope::persistent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.writeRequest(c.request);
        harness.tick();
        harness.onMain([&] {
            auto& coordinator = harness.get();
            // This is a copy, so the changed switch takes effect only through updatePromptSession,
            // and that must come before resolvePrompt reads the selection.
            AgentPromptSession session = coordinator.activePrompts().value().front();
            session.ruleSelection.includeExactProcess = false;
            coordinator.updatePromptSession(session);
            coordinator.resolvePrompt(c.request.id, c.preset);
        });
        harness.settle();
        const auto answer = harness.response(c.request.id);
        ASSERT_TRUE(answer && answer->response);
        EXPECT_EQ(answer->response->action, action(c.preset));
        EXPECT_EQ(answer->response->scope, c.answered);
        EXPECT_TRUE(storedRules(harness).empty());
    }
    EXPECT_EQ(harness.countMessages(refusal(noProcessSelected)), 1u);
}

// Whoever wrote a request waits for a response under the identifier in the file's name, so an
// unusable file still gets one, carrying an error instead of a decision. Each case has its own
// harness, which keeps the counts of messages, reads and responses at those of a single file.
TEST(CorvaGateAgentPromptBridge, UnusableRequestFilesAreAnsweredWithAnErrorUnderTheirFileName) {
    enum class Kind { brokenJson, missingCreatedAt, fifo, symlink, directory, overCap, otherRequestsID };
    struct Case {
        const char* label;
        std::string fileName;
        Kind kind;
        std::optional<Uuid> answeredAs;  // nothing: a fresh identifier
    };
    const Uuid named = uuidNumber(42);
    // The response's name uses the spelling that string() gives, even when the request's file name
    // was in lower case.
    std::string lowerName = named.string();
    // tolower is undefined for negative values, which a plain char may hold, hence the cast.
    for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"broken JSON", named.string() + ".json", Kind::brokenJson, named},
        {"lower-case name", lowerName + ".json", Kind::brokenJson, named},
        {"name not an identifier", "request.json", Kind::brokenJson, std::nullopt},
        {"no createdAt", named.string() + ".json", Kind::missingCreatedAt, named},
        {"FIFO", named.string() + ".json", Kind::fifo, named},
        {"symlink", named.string() + ".json", Kind::symlink, named},
        {"directory", named.string() + ".json", Kind::directory, named},
        {"over the cap", named.string() + ".json", Kind::overCap, named},
        {"another request's id", named.string() + ".json", Kind::otherRequestsID, named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServiceHostHarness harness;
        harness.started();
        const auto path = harness.requests() / c.fileName;
        // A complete envelope, but for request 9, while most file names here carry identifier 42.
        // Written unchanged under such a name, it decodes and still contradicts its name.
        const auto valid = encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{makeRequest(9), harness.clock.now()});
        switch (c.kind) {
            case Kind::brokenJson:
                harness.writeText(path, "{\"request\":");
                break;
            case Kind::missingCreatedAt:
                // The request inside matches the file's name, which leaves the missing createdAt
                // as the reason for refusal.
                harness.writeText(path, "{\"request\":" + encodeJsonCompact(makeRequest(42)) + "}");
                break;
            case Kind::fifo:
                // Opening a FIFO for reading normally blocks until a writer appears. None ever
                // does here, so a host that opened it like an ordinary file would hang in the
                // tick.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case Kind::symlink:
                // The target lies outside the request directory and holds a decodable envelope, so
                // a host that followed the link would read a file that was never placed among the
                // requests.
                harness.writeText(harness.directory.path() / "target.json", valid);
                std::filesystem::create_symlink(harness.directory.path() / "target.json", path);
                break;
            case Kind::directory:
                std::filesystem::create_directory(path);
                break;
            case Kind::overCap:
                // Trailing spaces are legal in JSON, so the text still parses; its length is the
                // cap plus that of the envelope and therefore over the limit.
                harness.writeText(path, valid + std::string(platform::manifestSizeCap, ' '));
                break;
            case Kind::otherRequestsID:
                harness.writeText(path, valid);
                break;
        }
        harness.tick();

        const auto names = harness.responseNames();
        ASSERT_EQ(names.size(), 1u);
        // For request.json the identifier is made up on the spot and cannot be predicted, so only
        // the number of responses is checked.
        if (c.answeredAs) {
            EXPECT_EQ(names[0], c.answeredAs->string() + ".json");
        }
        const auto answer = harness.readJson<CorvaGatePromptBridgeResponseEnvelope>(harness.responses() / names[0]);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->response);
        EXPECT_EQ(answer->errorMessage, Text(Host::invalidRequestMessage));
        EXPECT_TRUE(harness.queuedIDs().empty()) << "never shown";
        // A refused file does not count as a received prompt in the status.
        EXPECT_FALSE(harness.host->currentStatus().lastPromptReceivedAt);
        EXPECT_EQ(harness.countMessages("Failed to decode prompt bridge request: "), 1u);
        // symlink_status looks at the entry itself; a plain exists() would follow the link and
        // report on its target.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), c.kind == Kind::directory)
            << "removed unless it cannot be";
        // Removing the request must take away the link and leave the file it points to.
        if (c.kind == Kind::symlink) {
            EXPECT_TRUE(std::filesystem::exists(harness.directory.path() / "target.json"));
        }

        // Clearing the first answer makes a second one visible. This matters most for the
        // directory, which is still there at the next tick and must be remembered as dealt with.
        std::filesystem::remove(harness.responses() / names[0]);
        harness.tick();
        EXPECT_TRUE(harness.responseNames().empty()) << "not answered again";
        // An upper bound rather than an exact count, which leaves room for an entry turned down
        // without being read.
        EXPECT_LE(harness.hostFileSystem.reads(c.fileName), 1u) << "nor read again";
    }
}

TEST(CorvaGateAgentPromptBridge, OnlyVisibleJsonFilesAreTakenOldestFirst) {
    ServiceHostHarness harness;
    harness.started();
    // Written in reverse name order, so creation order differs from the listing's.
    const auto second = makeRequest(1);
    // The names say the order of arrival: `first` has identifier 2 and is written first. Taking
    // files by name would queue 1 before 2, whereas the expected queue is 2, then 1.
    const auto first = makeRequest(2);
    harness.writeRequest(first);
    harness.writeRequest(second);
    const auto request = encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{makeRequest(3), harness.clock.now()});
    // All three hold a valid request whose identifier matches the name, so nothing but the leading
    // dot, the upper-case extension or the extra suffix keeps them out. A name such as .json.part
    // is typical of a file still being written.
    const std::vector<std::string> ignored = {"." + uuidNumber(3).string() + ".json", uuidNumber(3).string() + ".JSON",
                                              uuidNumber(3).string() + ".json.part"};
    for (const auto& name : ignored) harness.writeText(harness.requests() / name, request);
    harness.tick();

    EXPECT_EQ(harness.queuedIDs(), (std::vector<Uuid>{first.id, second.id}));
    EXPECT_TRUE(harness.responseNames().empty());
    // Ignored means untouched: such files are neither answered nor deleted.
    for (const auto& name : ignored) EXPECT_TRUE(std::filesystem::exists(harness.requests() / name)) << name;
}

TEST(CorvaGateAgentPromptBridge, RequestWhoseRemovalFailsIsNotAnsweredAgain) {
    ServiceHostHarness harness(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"}});
    harness.started();
    const auto path = harness.writeRequest(makeRequest(5));
    // The request stays on disk after its answer, so each later tick finds it again and only the
    // host's memory prevents a repeat.
    harness.fileSystem.injectError(platform::FileOperation::removeFile, path, EACCES);
    harness.tick();
    ASSERT_EQ(harness.responseNames().size(), 1u);
    // With the response gone, the host cannot tell from the directory that it has answered, and a
    // second response would be noticed.
    std::filesystem::remove(harness.responses() / harness.responseNames()[0]);
    harness.tick();
    harness.tick();
    EXPECT_TRUE(harness.responseNames().empty());
    EXPECT_EQ(harness.countMessages("Auto-resolved prompt "), 1u);
}

TEST(CorvaGateAgentPromptBridge, RuleSnapshotThatCannotBeReadIsLeftAloneAndTheAnswerStillLeaves) {
    ServiceHostHarness harness(testing::Environment{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-permanent"}});
    harness.started();
    // Stands for a snapshot whose rules cannot be recovered. If the host took it for an empty one,
    // it would replace the whole file with the single new rule.
    harness.writeText(harness.containerRuleSnapshotPath(), "not json");
    harness.writeRequest(makeRequest(6));
    harness.tick();
    // Storing the rule fails here, but the program waiting on the prompt still gets its response.
    EXPECT_TRUE(harness.response(uuidNumber(6)));
    EXPECT_EQ(harness.readText(harness.containerRuleSnapshotPath()), "not json");
    EXPECT_EQ(harness.countMessages("Failed to persist the prompt-resolved shared rule snapshot in the agent helper: "),
              1u);
}

TEST(CorvaGateAgentPromptBridge, AutomationCommandAnswersAQueuedPromptOnce) {
    ServiceHostHarness harness;
    harness.started();
    harness.writeRequest(makeRequest(1));
    harness.writeRequest(makeRequest(2));
    harness.tick();
    ASSERT_EQ(harness.queuedIDs().size(), 2u);

    // Names the second prompt in the queue, which shows that a command goes by its identifier and
    // not by which prompt is in front.
    harness.writeText(harness.commandPath(), encodeJsonCompact(PromptAgentAutomationCommand{
                                                 uuidNumber(2), FlowPromptAutomationPreset::blockPermanent, {}}));
    harness.tick();
    EXPECT_FALSE(std::filesystem::exists(harness.commandPath()));
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{uuidNumber(1)});
    const auto answer = harness.response(uuidNumber(2));
    ASSERT_TRUE(answer && answer->response);
    EXPECT_EQ(answer->response->action, RuleAction::drop);
    EXPECT_EQ(storedRules(harness).size(), 1u);
    EXPECT_EQ(harness.countMessages("Applying prompt automation command for " + uuidNumber(2).string() +
                                    " using preset block-permanent."),
              1u);

    // The same identifier again, now that its prompt is gone. The command is used up and logged,
    // but must not fall through to prompt 1, which is still waiting.
    harness.writeText(harness.commandPath(), encodeJsonCompact(PromptAgentAutomationCommand{
                                                 uuidNumber(2), FlowPromptAutomationPreset::allowOnce, {}}));
    harness.tick();
    EXPECT_FALSE(std::filesystem::exists(harness.commandPath()));
    EXPECT_EQ(harness.countMessages("Ignoring prompt automation command for " + uuidNumber(2).string() +
                                    " because the prompt is no longer active."),
              1u);
    EXPECT_EQ(harness.queuedIDs(), std::vector<Uuid>{uuidNumber(1)});
}

TEST(CorvaGateAgentPromptBridge, UnusableCommandFileIsReadOnceUntilItChanges) {
    ServiceHostHarness harness;
    harness.started();
    harness.writeRequest(makeRequest(1));
    harness.tick();
    const std::string name = harness.commandPath().filename().string();

    // JSON that breaks off, as a reader might see it while the file is being written. Leaving it
    // in place lets the writer finish it.
    harness.writeText(harness.commandPath(), "{\"promptID\":");
    harness.tick();
    harness.tick();
    harness.tick();
    EXPECT_TRUE(std::filesystem::exists(harness.commandPath())) << "an undecodable command stays";
    // Three ticks but one read: the host remembers the unusable file and does not parse and log it
    // again at every tick.
    EXPECT_EQ(harness.hostFileSystem.reads(name), 1u);

    // A new version counts again.
    harness.writeText(harness.commandPath(), encodeJsonCompact(PromptAgentAutomationCommand{
                                                 uuidNumber(1), FlowPromptAutomationPreset::allowOnce, {}}));
    harness.tick();
    // One read for the broken text and one for its replacement, which then answers the prompt.
    EXPECT_EQ(harness.hostFileSystem.reads(name), 2u);
    EXPECT_TRUE(harness.queuedIDs().empty());
}

// A command can answer a prompt without the user, so the file is honoured only if nobody else
// could have written it. The command itself is valid in each case and names the queued prompt,
// which leaves the mode or the owner as the only reason for refusal.
TEST(CorvaGateAgentPromptBridge, CommandFileOthersCouldWriteIsNotHonoured) {
    struct Case {
        const char* label;
        mode_t mode;
        bool foreignOwner;
    };
    const Case cases[] = {
        {"group-writable", 0620, false}, {"world-writable", 0602, false}, {"another user's", 0600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The skip leaves the whole test, not just this case, so the case that needs root comes
        // last and the two before it have already run.
        if (c.foreignOwner && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
        ServiceHostHarness harness;
        harness.started();
        harness.writeRequest(makeRequest(1));
        harness.tick();
        harness.writeText(harness.commandPath(), encodeJsonCompact(PromptAgentAutomationCommand{
                                                     uuidNumber(1), FlowPromptAutomationPreset::allowOnce, {}}));
        // The mode is set explicitly after writing, so neither the umask nor the mode the harness
        // writes with affects it.
        ASSERT_EQ(::chmod(harness.commandPath().c_str(), c.mode), 0);
        if (c.foreignOwner) {
            // Only reached as root, so user 4242 is certain to differ from the user running the
            // host.
            ASSERT_EQ(::chown(harness.commandPath().c_str(), 4242, 4242), 0);
        }
        // The second tick shows that a refusal is remembered: the file stays, yet it is read once
        // and reported once.
        harness.tick();
        harness.tick();
        EXPECT_EQ(harness.queuedIDs().size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(harness.commandPath()));
        EXPECT_EQ(harness.hostFileSystem.reads(harness.commandPath().filename().string()), 1u);
        EXPECT_EQ(harness.countMessages("Ignoring the prompt automation command file "), 1u);
    }
}

}  // namespace
}  // namespace corvagate
