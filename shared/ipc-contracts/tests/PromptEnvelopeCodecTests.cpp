/*
 * Holds the prompt envelope codec to the generic JSON code, which serves as the reference. Tables
 * of requests and responses filled with awkward texts are written both ways and compared byte for
 * byte, then read back through the direct readers. Handwritten documents at the edge of validity
 * go through both decoders, and a value or an error must come out the same. A few extra checks
 * make sure the direct readers really accept ordinary input, since agreement alone would not show
 * that.
 */
#include "ipc-contracts/PromptEnvelopeCodec.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core-models/RuleDestination.hpp"
#include "core-models/RuleSubject.hpp"
#include "foundation/Json.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using Request = CorvaGatePromptBridgeRequestEnvelope;
using Response = CorvaGatePromptBridgeResponseEnvelope;

// A whole number of seconds, so the value survives being written as text without a fraction.
const Timestamp someTime{std::chrono::seconds{1767225600}};

// Texts the writers must escape or repair exactly as the generic writer does.
const std::vector<std::string> oddTexts = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    std::string("controls \b\f\n\r\t \x01 \x1f \x7f and a NUL ") + '\0' + " inside",
    "unicode é ü 中文 \xF0\x9F\x98\x80",
    "invalid \xFF byte",
    "cut short \xC3",
    "overlong \xC0\xAF and a lone surrogate \xED\xA0\x80",
};

// Puts the text into each kind of string slot a node has, including a list element. The audit
// tokens are 5, 2, 1 and 0 bytes long, which varies the padding when they are written as base 64,
// and the empty one sits inside a list where it must not vanish.
ProcessNode nodeWith(const std::string& text, std::int32_t pid) {
    ProcessNode node;
    node.identity.pid = pid;
    node.identity.auditToken = {0, 1, 2, 250, 255};
    node.identity.executablePath = Text(text);
    node.identity.bundleID = Text(text);
    node.identity.userID = 501;
    node.identity.tty = Text("/dev/pts/1");
    node.identity.argv = {Text(text), Text("--flag")};
    node.identity.parentAuditToken = AuditToken{9, 9};
    node.identity.launchTime = someTime;
    node.tags = {ProcessTag::git, ProcessTag::shell};
    node.parentAuditToken = AuditToken{7};
    node.childAuditTokens = {AuditToken{1}, AuditToken{}};
    node.state = ProcessState::exited;
    return node;
}

// Carries the text into the name, notes, subject and destination. The numbers sit at their limits:
// ports 0, 1 and 65535, and the lowest 64-bit priority, written as a subtraction because its
// positive counterpart does not fit the signed type.
Rule ruleWith(const std::string& text) {
    return RuleBuilder(Text(text))
        .id(Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").value())
        .subject({RuleSubject::exactExecutable(Text(text)), RuleSubject::processTag(ProcessTag::node),
                  RuleSubject::ttyPresent(false)})
        .destination({RuleDestination::hostnameSuffix(Text(text)), RuleDestination::portRange(1, 65535),
                      RuleDestination::portExact(0), RuleDestination::transportProtocol(TransportProtocol::udp)})
        .priority(-9223372036854775807 - 1)
        .notes(Text(text));
}

// Gives nine entries, the default request followed by one for each of the eight texts in order.
// The caller's count of exact round trips depends on that order.
std::vector<Request> requests() {
    std::vector<Request> result{Request{}};  // every field at its default, every optional absent
    for (const std::string& text : oddTexts) {
        Request request;
        request.request.id = Uuid::parse("00000000-0000-0000-0000-0000000000FF").value();
        FlowContext& context = request.request.context;
        context.flow.extensionGeneratedID = Text(text);
        context.flow.sourceProcessAuditToken = AuditToken(32, 0xAB);
        context.flow.direction = FlowDirection::inbound;
        context.flow.transportProtocol = TransportProtocol::tcp;
        context.flow.localEndpoint = NetworkEndpoint{Text("::1"), 0};
        context.flow.remoteEndpoint = NetworkEndpoint{Text(text), 65535};
        context.flow.hostText = Text(text);
        context.flow.port = 65535;
        context.flow.timestamp = someTime;
        context.matchedProcessNode = nodeWith(text, -1);
        // A filled node next to a default one covers present and absent optionals within one
        // array.
        context.ancestorChain = {nodeWith(text, 1), ProcessNode{}};
        context.matchedHostname = Text(text);
        context.dnsConfidence = DNSConfidence::correlated;
        context.networkProfile = NetworkProfile::untrusted;
        request.request.suggestedRule = ruleWith(text);
        request.createdAt = someTime;
        result.push_back(request);
    }
    return result;
}

// Gives seventeen entries: the default, then two for each text, one carrying an answer and one an
// error message. Keeping the pairs in text order lets the caller count the exact round trips from
// the front.
std::vector<Response> responses() {
    std::vector<Response> result{Response{}};
    for (const std::string& text : oddTexts) {
        FlowPromptResponse answer;
        answer.promptID = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
        answer.action = RuleAction::drop;
        answer.scope = RuleScope::persistent;
        answer.persist = true;
        // The selection is created with its defaults first, because the override can only be set
        // on an optional that holds a value.
        answer.ruleSelection = FlowPromptRuleSelection{};
        answer.ruleSelection->hostPatternOverride = Text(text);
        answer.suggestedRule = ruleWith(text);
        result.push_back(Response{answer.promptID, answer, std::nullopt, someTime});
        result.push_back(Response{answer.promptID, std::nullopt, Text(text), someTime});
    }
    return result;
}

// What a reading came to: the value written compactly, or the error's kind and text (with its key
// path).
template <class T>
std::string outcomeOf(std::string_view text, T (*decode)(std::string_view)) {
    // Turning both outcomes into text lets a value and an error be compared with one equality and
    // shows the difference when they disagree. An exception of another type is not caught and
    // fails the test.
    try {
        return "value " + writeJsonCompact(toJson(decode(text)));
    } catch (const JsonReadError& error) {
        return "error " + std::string(describe(error.kind())) + " " + error.what();
    }
}

// Both decoders have to accept the text with the same value or refuse it with the same error.
// Which of the two it should be is not stated, so a change made to both alike goes unnoticed here.
template <class T>
void expectReadersAgree(std::string_view text) {
    EXPECT_EQ(outcomeOf<T>(text, decodeJson<T>), outcomeOf<T>(text, decodeJsonDocument<T>)) << text;
}

// The first texts are valid UTF-8 and read back as the very value written; the others are
// repaired on writing, as the generic writer repairs them.
constexpr std::size_t validTextCount = 5;

// Each envelope is written as the generic writer writes it, and the direct reading takes the text
// back: the first `sameValueCount` as the very value, every one as the generic reading reads it.
template <class T>
void expectWrittenAndReadBack(const std::vector<T>& table, std::optional<T> (*readDirectly)(std::string_view),
                              std::size_t sameValueCount) {
    for (std::size_t index = 0; index < table.size(); ++index) {
        const std::string written = encodeJsonCompact(table[index]);
        // Stops at the first difference, since the reading checks that follow are meaningless on
        // text the two writers do not agree on.
        ASSERT_EQ(written, writeJsonCompact(toJson(table[index])));
        // An empty result means that the direct reader declined the text, which must not happen
        // for text produced by the writers.
        const auto read = readDirectly(written);
        ASSERT_TRUE(read) << written;  // the fast path takes what the writers write
        if (index < sameValueCount) {
            EXPECT_EQ(*read, table[index]);
        }
        // This also holds for repaired texts: the value read back differs from the table entry,
        // but writing it again must not alter the bytes.
        EXPECT_EQ(writeJsonCompact(toJson(*read)), written);
        expectReadersAgree<T>(written);
    }
}

TEST(PromptEnvelopeCodec, WritesTheGenericWritersBytesAndReadsThemBackDirectly) {
    // The limit is 1 + 5 = 6 of the nine requests, the default one and the five valid texts.
    expectWrittenAndReadBack(requests(), PromptEnvelopeCodec::readRequestDirectly, 1 + validTextCount);
    // Responses come in pairs, so the limit is 1 + 2 * 5 = 11 of the seventeen.
    expectWrittenAndReadBack(responses(), PromptEnvelopeCodec::readResponseDirectly, 1 + 2 * validTextCount);
}

// Documents at the edge of what the generic reading takes: each must read to the same value or
// fail with the same kind, key path and text, whether or not the direct reading takes it.
TEST(PromptEnvelopeCodec, OddDocumentsReadAsTheGenericReadingReadsThem) {
    const std::string id = "\"id\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\"";
    const std::string flow =
        "\"flow\":{\"extensionGeneratedID\":\"x\",\"direction\":\"outbound\",\"transportProtocol\":"
        "\"tcp\",\"timestamp\":\"2026-01-01T00:00:00Z\"}";
    const std::string context =
        "\"context\":{" + flow + ",\"ancestorChain\":[],\"dnsConfidence\":\"unknown\",\"networkProfile\":\"default\"}";
    // `inside` fills the request object, while `outside` lands between that object and
    // `createdAt`. A non-empty `outside` must therefore end with a comma, as in `"unknown":3,`.
    const auto request = [&](const std::string& inside, const std::string& outside = "") {
        return "{\"request\":{" + inside + "}," + outside + "\"createdAt\":\"2026-01-01T00:00:00Z\"}";
    };
    // Varies only the flow members and keeps the rest of the context valid, so a difference can be
    // traced to the flow.
    const auto withFlow = [&](const std::string& flowMembers) {
        return request(id + ",\"context\":{\"flow\":{" + flowMembers +
                       "},\"ancestorChain\":[],\"dnsConfidence\":\"unknown\",\"networkProfile\":\"default\"}");
    };
    // The same members as in `flow` but without the braces, so a case can append one more field
    // after a comma.
    const std::string flowBase =
        "\"extensionGeneratedID\":\"x\",\"direction\":\"outbound\",\"transportProtocol\":\"tcp\","
        "\"timestamp\":\"2026-01-01T00:00:00Z\"";
    // Deliberately left open after the priority: each case adds the subject and destination lists
    // and the closing brace.
    const std::string rule =
        "\"suggestedRule\":{\"id\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\",\"enabled\":true,"
        "\"name\":\"n\",\"action\":\"allow\",\"scope\":\"persistent\",\"priority\":0,";
    // The entries at positions 0 and 4 are looked up by index further down, so new cases belong
    // after the repeated key or those checks will test something else.
    const std::vector<std::string> documents = {
        request(id + "," + context),
        "\xEF\xBB\xBF" + request(id + "," + context),  // a byte order mark
        request(id + "," + context, "\"unknown\":{\"a\":[1,2,{\"b\":null}]},\"unknown\":3,"),
        request(id + "," + context + ",\"suggestedRule\":null"),
        request(id + "," + id + "," + context),  // a repeated key
        request(id + "," + context, "\"createdAt\":\"2026-01-01T00:00:00Z\","),
        request(context),                                                       // missing
        request("\"id\":null," + context),                                      // null where a value is required
        request("\"id\":7," + context),                                         // wrong type
        request("\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"," + context),  // lower case
        request("\"id\":\"not a uuid\"," + context),
        withFlow(flowBase + ",\"port\":443.0"),  // a whole number with a fraction
        withFlow(flowBase + ",\"port\":443.5"),
        withFlow(flowBase + ",\"port\":65536"),
        withFlow(flowBase + ",\"port\":-1"),
        withFlow(flowBase + ",\"port\":-0"),
        withFlow(flowBase + ",\"port\":1e2"),
        withFlow(flowBase + ",\"port\":null"),
        withFlow(flowBase + ",\"hostText\":\"\\u00e9\\ud83d\\ude00\\\\\""),
        withFlow(flowBase + ",\"hostText\":\"\\ud800\""),  // a lone surrogate escape
        withFlow(flowBase + ",\"sourceAppAuditToken\":\"AAE=\""),
        withFlow(flowBase + ",\"sourceAppAuditToken\":\"AAE\""),  // no padding
        withFlow(flowBase + ",\"direction\":\"sideways\""),
        withFlow("\"extensionGeneratedID\":\"x\",\"direction\":\"outbound\",\"transportProtocol\":\"tcp\","
                 "\"timestamp\":\"2026-01-01T00:00:00.5Z\""),
        withFlow("\"extensionGeneratedID\":\"x\",\"direction\":\"outbound\",\"transportProtocol\":\"tcp\","
                 "\"timestamp\":\"2026-01-01 00:00:00\""),
        request(id + "," + context + "," + rule + "\"subject\":[],\"destination\":[]}"),
        request(id + "," + context + "," + rule + "\"origin\":null,\"subject\":[],\"destination\":[]}"),
        request(id + "," + context + "," + rule +
                "\"subject\":[{\"processTag\":{\"_0\":\"git\"},\"other\":1}],\"destination\":[{\"portRange\":{"
                "\"_0\":{\"lowerBound\":1,\"upperBound\":2}}}]}"),
        request(id + "," + context + "," + rule +
                "\"subject\":[{\"processTag\":{\"_0\":\"git\"},\"ttyPresent\":{\"_0\":true}}],\"destination\":[]}"),
        request(id + "," + context + "," + rule + "\"subject\":[{\"other\":1}],\"destination\":[]}"),
        request(id + "," + context + "," + rule + "\"subject\":[{\"ttyPresent\":null}],\"destination\":[]}"),
        request(id + "," + context + "," + rule + "\"subject\":[{\"ttyPresent\":{\"_0\":1}}],\"destination\":[]}"),
        request(id + "," + context, "\"deep\":" + std::string(70, '[') + std::string(70, ']') + ","),
        request(id + "," + context) + " x",  // trailing text
        "",
        "[]",
        "null",
    };
    for (const std::string& document : documents) expectReadersAgree<Request>(document);
    // Without this, a direct reader that declined everything would still pass, because the
    // fallback would agree with itself.
    EXPECT_TRUE(PromptEnvelopeCodec::readRequestDirectly(documents[0]));
    // A repeated key is a case the direct reader hands over instead of deciding for itself which
    // occurrence counts.
    EXPECT_FALSE(PromptEnvelopeCodec::readRequestDirectly(documents[4]));  // left to the generic reading

    const std::string promptID = "\"promptID\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\"";
    // Left open after the scope, so each case supplies `persist`, an optional rule selection and
    // the closing brace.
    const std::string answer = "\"response\":{" + promptID + ",\"action\":\"allow\",\"scope\":\"temporary\",";
    // Covers a response and an error message that are both missing or both null, a number where a
    // boolean belongs, partial and empty rule selections, and a missing prompt identifier.
    // Position 3, the plain complete answer, is used by index below.
    const std::vector<std::string> answers = {
        "{" + promptID + ",\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + ",\"errorMessage\":null,\"response\":null,\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + ",\"errorMessage\":\"no\",\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + "," + answer + "\"persist\":false},\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + "," + answer + "\"persist\":0},\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + "," + answer + "\"persist\":true,\"ruleSelection\":{\"hostMatchMode\":\"exact\"}}," +
            "\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + "," + answer +
            "\"persist\":true,\"ruleSelection\":{}},\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{" + promptID + ",\"errorMessage\":[],\"createdAt\":\"2026-01-01T00:00:00Z\"}",
        "{\"createdAt\":\"2026-01-01T00:00:00Z\"}",
    };
    for (const std::string& document : answers) expectReadersAgree<Response>(document);
    // As with requests, this proves that the direct path takes an ordinary answer and that the
    // agreement above is not all fallback.
    EXPECT_TRUE(PromptEnvelopeCodec::readResponseDirectly(answers[3]));
}

}  // namespace
}  // namespace corvagate
