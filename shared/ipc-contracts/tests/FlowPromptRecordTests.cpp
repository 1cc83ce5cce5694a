/*
 * Checks how the records exchanged around a flow prompt are written to JSON, read back and
 * compared. The tests either encode a record, decode the text and expect an equal value, or change
 * one key of a parsed Json tree and expect the read to fail. The selection tests start from
 * kFullSelection, and responseWithSelection wraps such a text in a response when the nested read
 * matters. The constant text is the one thing they share, so the tests can run in any order.
 */
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "PromptTestSupport.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"
#include "ipc-contracts/FlowPromptSignerChangeCandidate.hpp"

namespace corvagate {
namespace {

using testing::makeCurlRequest;

// Holds each key of a selection, the optional hostPatternOverride included, so a test can erase or
// overwrite one key and know that the others still read.
const char* const kFullSelection =
    R"({"includeExactProcess":true,"includeSigner":false,"includeAncestorApp":true,"includeProcessTag":false,)"
    R"("hostMatchMode":"suffix","hostPatternOverride":"*.a.b","includePortExact":true,"includeProtocol":false})";

// The selection is pasted in without quotes, so it has to be finished JSON text already; the other
// optional key, suggestedRule, stays absent.
std::string responseWithSelection(const std::string& selection) {
    return R"({"promptID":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","action":"allow","scope":"session","persist":false,)"
           R"("ruleSelection":)" +
           selection + "}";
}

TEST(FlowPromptResponse, MinimalResponseReadsWithoutOptionalsAndWritesBackFourKeys) {
    const std::string text =
        R"({"promptID":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","action":"drop","scope":"persistent","persist":true})";
    const auto response = decodeJson<FlowPromptResponse>(text);

    EXPECT_EQ(response.action, RuleAction::drop);
    EXPECT_EQ(response.scope, RuleScope::persistent);
    EXPECT_TRUE(response.persist);
    EXPECT_FALSE(response.ruleSelection);
    EXPECT_FALSE(response.suggestedRule);
    // Comparing the whole text pins the key order, shows the identifier turning from lower to
    // upper case, and proves that empty optionals are left out and not written as null.
    EXPECT_EQ(
        encodeJsonCompact(response),
        R"({"promptID":"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB","action":"drop","scope":"persistent","persist":true})");

    // An explicit null reads like a missing key, and the upper-case identifier equals the
    // lower-case one read above.
    const auto withNulls = decodeJson<FlowPromptResponse>(
        R"({"promptID":"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB","action":"drop","scope":"persistent","persist":true,)"
        R"("ruleSelection":null,"suggestedRule":null})");
    EXPECT_EQ(withNulls, response);
}

TEST(FlowPromptResponse, RoundTripsSelectionAndRule) {
    FlowPromptResponse response;
    response.promptID = testing::makeRequest().id;
    response.action = RuleAction::allow;
    response.scope = RuleScope::session;
    // Going through decodeJson fills all eight members of the selection at once, so the round trip
    // covers the nested record as well as the response's own fields.
    response.ruleSelection = decodeJson<FlowPromptRuleSelection>(kFullSelection);
    Rule rule;
    rule.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    rule.name = "Allow curl -> a.b";
    rule.subject = {RuleSubject::exactExecutable("/usr/bin/curl")};
    response.suggestedRule = rule;

    EXPECT_EQ(decodeJson<FlowPromptResponse>(encodeJsonCompact(response)), response);
}

TEST(FlowPromptRuleSelection, EveryKeyButTheOverrideIsRequired) {
    for (const char* key : {"includeExactProcess", "includeSigner", "includeAncestorApp", "includeProcessTag",
                            "hostMatchMode", "includePortExact", "includeProtocol"}) {
        SCOPED_TRACE(key);
        Json selection = parseJson(kFullSelection);
        selection.erase(key);
        // A plain EXPECT_THROW could not look at the kind and path of the error. Reading the
        // selection inside a response is what puts the parent into the path: erasing includeSigner
        // has to report "ruleSelection.includeSigner".
        try {
            decodeJson<FlowPromptResponse>(responseWithSelection(writeJsonCompact(selection)));
            ADD_FAILURE() << "read without " << key;
        } catch (const JsonReadError& error) {
            EXPECT_EQ(error.kind(), JsonErrorKind::missingKey);
            EXPECT_EQ(error.path(), std::string("ruleSelection.") + key);
        }
    }

    // The override is the one key that may be missing; the selection is then still present, with
    // an empty optional in it.
    Json withoutOverride = parseJson(kFullSelection);
    withoutOverride.erase("hostPatternOverride");
    const auto response = decodeJson<FlowPromptResponse>(responseWithSelection(writeJsonCompact(withoutOverride)));
    ASSERT_TRUE(response.ruleSelection);
    EXPECT_FALSE(response.ruleSelection->hostPatternOverride);
}

TEST(FlowPromptRuleSelection, ValuesMustHaveTheirExactTypeAndText) {
    struct Case {
        const char* key;
        Json value;
        bool reads;
    };
    // Enumeration text must match to the letter, so "Exact" and "exact " both fail. Booleans are
    // not converted from 1 or "true", and null does not stand for false in a required key.
    const Case cases[] = {
        {"hostMatchMode", "none", true},   {"hostMatchMode", "exact", true},   {"hostMatchMode", "suffix", true},
        {"hostMatchMode", "Exact", false}, {"hostMatchMode", "exact ", false}, {"hostMatchMode", "", false},
        {"hostMatchMode", 1, false},       {"includeSigner", "true", false},   {"includeSigner", 1, false},
        {"includeSigner", nullptr, false}, {"hostPatternOverride", 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        Json selection = parseJson(kFullSelection);
        // The key already exists in kFullSelection, so this replaces its value and leaves the
        // selection otherwise valid; a failure can then come from this value alone.
        selection[c.key] = c.value;
        const std::string text = responseWithSelection(writeJsonCompact(selection));
        if (c.reads) {
            EXPECT_NO_THROW(decodeJson<FlowPromptResponse>(text));
        } else {
            EXPECT_THROW(decodeJson<FlowPromptResponse>(text), JsonReadError);
        }
    }
}

// An empty override and no override are two different choices, so the difference has to survive
// both the round trip and operator==.
TEST(FlowPromptRuleSelection, EmptyOverrideIsKeptAndDiffersFromAbsent) {
    FlowPromptRuleSelection empty;
    empty.hostMatchMode = FlowPromptHostMatchMode::exact;
    empty.hostPatternOverride = Text("");
    FlowPromptRuleSelection absent = empty;
    absent.hostPatternOverride.reset();

    const auto read = decodeJson<FlowPromptRuleSelection>(encodeJsonCompact(empty));
    ASSERT_TRUE(read.hostPatternOverride);
    EXPECT_EQ(read.hostPatternOverride->str(), "");
    EXPECT_NE(empty, absent);
    EXPECT_EQ(encodeJsonCompact(absent).find("hostPatternOverride"), std::string::npos);
}

// Text compares the two spellings of the same accented letter as equal, though their bytes differ.
// Equal values must also hash equally, or an unordered set could store both; a hash over the raw
// bytes would break that.
TEST(FlowPromptRuleSelection, HashAgreesWithCanonicalEquality) {
    FlowPromptRuleSelection composed;
    composed.hostPatternOverride = Text("caf\xC3\xA9.test");  // é as one code point
    FlowPromptRuleSelection decomposed = composed;
    decomposed.hostPatternOverride = Text("cafe\xCC\x81.test");  // e + combining acute
    ASSERT_EQ(composed, decomposed);

    const std::unordered_set<FlowPromptRuleSelection> set{composed, decomposed};
    EXPECT_EQ(set.size(), 1u);
}

TEST(FlowPromptRequest, RoundTripsAndComparesTheSuggestedRule) {
    FlowPromptRequest request = makeCurlRequest();
    request.context.ancestorChain = {testing::makeAncestor({ProcessTag::terminal}, "com.example.app")};
    const std::string text = encodeJsonCompact(request);
    // Without a suggested rule the key is not written at all.
    EXPECT_EQ(text.find("suggestedRule"), std::string::npos);
    EXPECT_EQ(decodeJson<FlowPromptRequest>(text), request);

    FlowPromptRequest withRule = request;
    // Even a default Rule makes the requests differ, because presence counts and not just the
    // rule's content.
    withRule.suggestedRule = Rule{};
    EXPECT_NE(withRule, request);
    EXPECT_EQ(decodeJson<FlowPromptRequest>(encodeJsonCompact(withRule)), withRule);
}

TEST(FlowPromptRequest, LowerCaseIdReadsAndIsWrittenInUpperCase) {
    Json document = toJson(makeCurlRequest());
    document["id"] = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
    const auto request = JsonIn(document).as<FlowPromptRequest>();
    EXPECT_EQ(toJson(request)["id"], "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");

    // The same 32 digits without hyphens are refused: reading is lenient about letter case but not
    // about the grouping.
    document["id"] = "6f1c2d3e4a5b4c6d8e7f0123456789ab";
    EXPECT_THROW(JsonIn(document).as<FlowPromptRequest>(), JsonReadError);
}

TEST(FlowPromptSignerChangeCandidate, JsonFormAndRequiredKeys) {
    const FlowPromptSignerChangeCandidate candidate{*Uuid::parse("00000000-0000-4000-8000-0000000000aa"), "Allow tool",
                                                    "old.signer"};
    const std::string text = encodeJsonCompact(candidate);
    EXPECT_EQ(text, R"({"existingRuleID":"00000000-0000-4000-8000-0000000000AA","existingRuleName":"Allow tool",)"
                    R"("previousSigner":"old.signer"})");
    EXPECT_EQ(decodeJson<FlowPromptSignerChangeCandidate>(text), candidate);
    // The hash is taken from a decoded copy, so it has to depend on the values and not on the
    // particular object.
    EXPECT_EQ(std::hash<FlowPromptSignerChangeCandidate>{}(decodeJson<FlowPromptSignerChangeCandidate>(text)),
              std::hash<FlowPromptSignerChangeCandidate>{}(candidate));

    // Unlike the override of a selection, none of the candidate's three keys may be missing.
    for (const char* key : {"existingRuleID", "existingRuleName", "previousSigner"}) {
        Json document = parseJson(text);
        document.erase(key);
        EXPECT_THROW(JsonIn(document).as<FlowPromptSignerChangeCandidate>(), JsonReadError) << key;
    }
}

}  // namespace
}  // namespace corvagate
