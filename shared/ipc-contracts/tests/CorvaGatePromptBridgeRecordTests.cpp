/*
 * Pins the JSON text and the comparison rules of the values that pass between a prompt client and
 * its agent: the client error, the request and response envelopes, and the listener record. The
 * tests build a value, encode it to compact JSON, decode it and compare with the original, or feed
 * hand-written JSON to the decoder. Expected strings are compared byte for byte, so a renamed key
 * or a new key order fails here. Rejected input has to surface as JsonReadError.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClientError.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"

namespace corvagate {
namespace {

using Error = CorvaGatePromptAgentClientError;
using Kind = CorvaGatePromptBridgeTransportKind;

// Falls on a whole second because the envelopes refuse fractional dates; a finer time could not
// come back equal from a round trip.
const Timestamp kCreated = *parseIso8601("2026-03-01T08:30:05Z");
// Has to spell the ID of testing::makeRequest() in upper case, which is how the encoder writes it.
const char* const kPromptID = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB";

// Carries the same prompt ID as the envelopes built below and leaves the remaining fields at their
// defaults, so two calls compare equal.
FlowPromptResponse allowOnce() {
    FlowPromptResponse response;
    response.promptID = testing::makeRequest().id;
    response.action = RuleAction::allow;
    response.scope = RuleScope::temporary;
    return response;
}

TEST(CorvaGatePromptAgentClientError, DescriptionsAreTheCarriedTextOrTheFixedSentence) {
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error::remoteFailure("agent says no"), "agent says no"},
        {Error::transportFailure("abc"), "abc"},
        {Error::missingEndpoint(), "No CorvaGate prompt endpoint is currently published."},
        {Error::invalidEndpointData(), "The published CorvaGate prompt endpoint is invalid."},
        {Error::invalidRequestEncoding(), "Failed to encode the CorvaGate prompt request."},
        {Error::invalidResponseDecoding(), "Failed to decode the CorvaGate prompt response."},
        {Error::missingResponse(), "The CorvaGate prompt agent did not return a response."},
    };
    for (const auto& [error, text] : cases) {
        // Both ways of reading the text are checked, since a caller that catches a plain
        // std::exception sees what() alone.
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(CorvaGatePromptAgentClientError, EqualityComparesCaseAndText) {
    EXPECT_EQ(Error::remoteFailure("x"), Error::remoteFailure("x"));
    // The same text under another case is a different error, so a report from the agent is not
    // mistaken for a broken transport.
    EXPECT_NE(Error::remoteFailure("x"), Error::transportFailure("x"));
    EXPECT_NE(Error::remoteFailure("x"), Error::remoteFailure("y"));
    EXPECT_EQ(Error::missingEndpoint(), Error::missingEndpoint());
    // Neither of these carries a text of its own, so the case alone has to tell them apart.
    EXPECT_NE(Error::missingEndpoint(), Error::missingResponse());
    // Texts compare by canonical equivalence, like every text of the value model.
    EXPECT_EQ(Error::transportFailure("caf\u00e9"), Error::transportFailure("cafe\u0301"));
}

// Strips one envelope step by step: with both fields set the message wins, without the message the
// response is returned, and with neither the result is missingResponse.
TEST(CorvaGatePromptBridgeResponseEnvelope, ResultPrefersTheErrorMessageThenTheResponse) {
    CorvaGatePromptBridgeResponseEnvelope envelope{testing::makeRequest().id, allowOnce(), Text("denied"), kCreated};
    EXPECT_EQ(std::get<Error>(envelope.result()), Error::remoteFailure("denied"));

    envelope.errorMessage.reset();
    EXPECT_EQ(std::get<FlowPromptResponse>(envelope.result()), allowOnce());

    envelope.response.reset();
    EXPECT_EQ(std::get<Error>(envelope.result()), Error::missingResponse());
}

TEST(CorvaGatePromptBridgeResponseEnvelope, WritesOnlyPresentFieldsAndReadsNullAsAbsent) {
    const CorvaGatePromptBridgeResponseEnvelope bare{testing::makeRequest().id, std::nullopt, std::nullopt, kCreated};
    // Absent optionals leave no key at all rather than a null, and the ID comes before the date.
    EXPECT_EQ(encodeJsonCompact(bare),
              std::string(R"({"promptID":")") + kPromptID + R"(","createdAt":"2026-03-01T08:30:05Z"})");

    // Three tolerances in one text: a lower-case ID equals the upper-case one, explicit nulls read
    // as absent, and the unknown key "extra" is skipped.
    const auto withNulls = decodeJson<CorvaGatePromptBridgeResponseEnvelope>(
        R"({"promptID":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","response":null,"errorMessage":null,)"
        R"("createdAt":"2026-03-01T08:30:05Z","extra":1})");
    EXPECT_EQ(withNulls, bare);

    const CorvaGatePromptBridgeResponseEnvelope full{testing::makeRequest().id, allowOnce(), Text("x"), kCreated};
    EXPECT_EQ(decodeJson<CorvaGatePromptBridgeResponseEnvelope>(encodeJsonCompact(full)), full);
}

TEST(CorvaGatePromptBridgeEnvelopes, DatesMustBeWholeSecondIso8601AndKeysAreRequired) {
    // A real encoded request is embedded, so each rejection below comes from the date or from a
    // missing key and not from a malformed request.
    const std::string request = encodeJsonCompact(testing::makeCurlRequest());
    // In order: a date with a 250 ms fraction, the same second as a bare Unix number, no
    // createdAt, and no request.
    const std::vector<std::string> bad = {
        R"({"request":)" + request + R"(,"createdAt":"2026-03-01T08:30:05.250Z"})",
        R"({"request":)" + request + R"(,"createdAt":1772353805})",
        R"({"request":)" + request + "}",
        R"({"createdAt":"2026-03-01T08:30:05Z"})",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJson<CorvaGatePromptBridgeRequestEnvelope>(text), JsonReadError);
    }

    const CorvaGatePromptBridgeRequestEnvelope envelope{testing::makeCurlRequest(), kCreated};
    const std::string written = encodeJsonCompact(envelope);
    // The compact form has to stay on one line.
    EXPECT_EQ(written.find('\n'), std::string::npos);
    EXPECT_EQ(decodeJson<CorvaGatePromptBridgeRequestEnvelope>(written), envelope);
    // The response envelope needs its promptID just as the request envelope needs its request.
    EXPECT_THROW(decodeJson<CorvaGatePromptBridgeResponseEnvelope>(R"({"createdAt":"2026-03-01T08:30:05Z"})"),
                 JsonReadError);
}

// Without a transport key the kind is inferred: a requests or responses path means
// fileRequestResponse, anything else machServiceXPC. The file kind then fills a missing path with
// the empty text, and the service kind fills a missing name with the default service.
TEST(CorvaGatePromptListenerRecord, ReadsEveryFormWithTheDefaultsOfItsTransport) {
    const Text defaultService("group.com.tovrel.CorvaGate.shared.CorvaGatePromptAgent");
    struct DecodeCase {
        const char* json;
        CorvaGatePromptListenerRecord expected;
    };
    // An argument of {} means the field is absent, while "" means present but empty; the two do
    // not compare equal, and the cases below depend on that.
    const auto record = [](Kind kind, std::optional<Text> service, std::optional<Text> requests,
                           std::optional<Text> responses, std::optional<Text> session) {
        return CorvaGatePromptListenerRecord{kind, std::move(service), std::move(requests), std::move(responses),
                                             std::move(session)};
    };
    // A bare string is a service name. A stated transport beats the inference, so machServiceXPC
    // with "/r" keeps the path and still gets the default service. Null paths count as absent and
    // do not switch to the file kind, and the unknown "port" is skipped.
    const std::vector<DecodeCase> cases = {
        {R"("com.example.agent")", record(Kind::machServiceXPC, "com.example.agent", {}, {}, {})},
        {R"({})", record(Kind::machServiceXPC, defaultService, {}, {}, {})},
        {R"({"requestsDirectoryPath":"/r"})", record(Kind::fileRequestResponse, {}, "/r", "", {})},
        {R"({"responsesDirectoryPath":"/s","sessionIdentifier":"S1"})",
         record(Kind::fileRequestResponse, {}, "", "/s", "S1")},
        {R"({"transport":"fileRequestResponse"})", record(Kind::fileRequestResponse, {}, "", "", {})},
        {R"({"transport":"machServiceXPC","requestsDirectoryPath":"/r"})",
         record(Kind::machServiceXPC, defaultService, "/r", {}, {})},
        {R"({"transport":"fileRequestResponse","machServiceName":"m","requestsDirectoryPath":"/r",)"
         R"("responsesDirectoryPath":"/s","sessionIdentifier":"S","port":27839})",
         record(Kind::fileRequestResponse, "m", "/r", "/s", "S")},
        {R"({"machServiceName":null,"requestsDirectoryPath":null})",
         record(Kind::machServiceXPC, defaultService, {}, {}, {})},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeJson<CorvaGatePromptListenerRecord>(c.json), c.expected);
    }
}

// One bad field rejects everything, even a session identifier that the inferred transport could do
// without. Transport names are case-sensitive, and the top level has to be a string or an object.
TEST(CorvaGatePromptListenerRecord, WrongTypesAndUnknownTransportsFailTheWholeRecord) {
    for (const char* json : {R"({"transport":"tcp"})", R"({"transport":"MachServiceXPC"})",
                             R"({"requestsDirectoryPath":7})", R"({"transport":"machServiceXPC","machServiceName":[]})",
                             R"({"sessionIdentifier":false})", "42", "[]", "null", R"({"transport":)"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(decodeJson<CorvaGatePromptListenerRecord>(json), JsonReadError);
    }
}

TEST(CorvaGatePromptListenerRecord, WritesTransportAlwaysAndOtherKeysWhenPresent) {
    // A service record writes no path or session keys, so the text shows just what its transport
    // uses.
    EXPECT_EQ(encodeJsonCompact(CorvaGatePromptListenerRecord::machServiceRecord("svc")),
              R"({"transport":"machServiceXPC","machServiceName":"svc"})");
    const auto file =
        CorvaGatePromptListenerRecord::fileRequestResponseRecord("/c/Requests", "/c/Responses", Text("S"));
    EXPECT_EQ(encodeJsonCompact(file), R"({"transport":"fileRequestResponse","requestsDirectoryPath":"/c/Requests",)"
                                       R"("responsesDirectoryPath":"/c/Responses","sessionIdentifier":"S"})");
    EXPECT_EQ(decodeJson<CorvaGatePromptListenerRecord>(encodeJsonCompact(file)), file);
}

// A service record has no directories. For a file record the leading space in " /a/Requests"
// survives, and an empty text gives a present, empty path rather than no path.
TEST(CorvaGatePromptListenerRecord, DirectoryURLsAreThePathsUnchanged) {
    const auto service = CorvaGatePromptListenerRecord::machServiceRecord("svc");
    EXPECT_FALSE(service.requestsDirectoryURL());
    EXPECT_FALSE(service.responsesDirectoryURL());

    const auto file = CorvaGatePromptListenerRecord::fileRequestResponseRecord(" /a/Requests", "");
    EXPECT_EQ(file.requestsDirectoryURL(), std::filesystem::path(" /a/Requests"));
    EXPECT_EQ(file.responsesDirectoryURL(), std::filesystem::path(""));
}

}  // namespace
}  // namespace corvagate
