/*
 * Checks the way from JSON or a document to a Rule: defaults, the mapping of selectors, the error
 * for each kind of bad input, and the JSON form of the document itself. Most cases start from a
 * small document that parses and change just what they need, so a failure comes from that change.
 * Two error types are kept apart: JsonReadError when the text does not decode, and
 * RuleParsingError when a decoded document cannot be mapped. Whole rules, documents and errors are
 * compared by value where possible.
 */
#include "rules/rule-dsl/RuleParser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvagate {
namespace {

// Sets only the two required texts. Subject and destination stay empty lists, which the parser
// accepts, so this document parses without any change.
RuleDocument minimalDocument() {
    RuleDocument document;
    document.name = "Allow curl";
    document.action = "allow";
    return document;
}

// Without a second argument the value stays absent, which is not the same as empty: the parser
// reports an absent value and accepts an empty text for a text kind.
RuleSelectorDocument selector(std::string type, std::optional<std::string> value = std::nullopt) {
    RuleSelectorDocument s;
    s.type = std::move(type);
    if (value) s.value = Text(*value);
    return s;
}

// Runs the parser for its error and returns a copy, so callers can compare case and payload, which
// EXPECT_THROW alone would not show. Other exception types are not caught here and fail the test
// on their own.
RuleParsingError parseError(const RuleDocument& document) {
    try {
        RuleParser::parse(document);
    } catch (const RuleParsingError& error) {
        return error;
    }
    ADD_FAILURE() << "parsed without error";
    // The failure is already recorded at this point. Some error has to be returned because the
    // type has no default constructor.
    return RuleParsingError::invalidAction("<none>");
}

TEST(RuleParser, MinimalDocumentTakesTheDefaults) {
    const Rule rule =
        RuleParser::parse(R"({"name": "Allow curl", "action": "allow", "subject": [], "destination": []})");
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(rule.name, Text("Allow curl"));
    EXPECT_EQ(rule.action, RuleAction::allow);
    EXPECT_EQ(rule.scope, RuleScope::persistent);
    EXPECT_EQ(rule.origin, RuleOrigin::manual);
    EXPECT_EQ(rule.priority, 0);
    EXPECT_FALSE(rule.notes.has_value());
    EXPECT_TRUE(rule.subject.empty());
    EXPECT_TRUE(rule.destination.empty());
    // The id is random, so the test can only say that it is not the default value.
    EXPECT_NE(rule.id, Uuid{});
}

TEST(RuleParser, IdentifierIsKeptOrNewlyGenerated) {
    const RuleDocument without = minimalDocument();
    // Parses one document twice: the id must be made anew for each parse, not once per document.
    EXPECT_NE(RuleParser::parse(without).id, RuleParser::parse(without).id);

    RuleDocument with = minimalDocument();
    // Were this text refused, the id would stay absent, both parses would draw random ids, and the
    // comparison of whole rules below would fail.
    with.id = Uuid::parse("A0C6C3F3-4C15-4D9B-8C80-4E465E3A42A1");
    EXPECT_EQ(RuleParser::parse(with), RuleParser::parse(with));
    EXPECT_EQ(RuleParser::parse(with).id, *with.id);
}

// Sends one document with thirteen subjects and eight destinations through the parser and compares
// the complete rule, so a dropped, swapped or reordered selector shows up. Some selectors carry a
// field their kind does not read, such as a port on hostnameExact, and it must have no effect.
TEST(RuleParser, MapsEverySelectorTypeAndField) {
    // Many values here are odd on purpose: a name with outer spaces, a negative priority, an empty
    // host name. They show that the parser copies values without trimming or checking them.
    const Rule rule = RuleParser::parse(R"({
        "id": "a0c6c3f3-4c15-4d9b-8c80-4e465e3a42a1", "enabled": false, "name": " Name ", "action": "ask",
        "scope": "session", "priority": -7, "notes": "",
        "subject": [
            {"type": "exactExecutable", "value": "/usr/bin/git"},
            {"type": "pathGlob", "value": "/opt/*"},
            {"type": "bundleID", "value": "com.example.app"},
            {"type": "signingID", "value": "com.example.signer"},
            {"type": "teamID", "value": "TEAM123"},
            {"type": "cdHash", "value": "abcdef"},
            {"type": "processTag", "value": "gradleDaemon"},
            {"type": "ancestorBundleID", "value": "com.example.parent"},
            {"type": "ancestorSigningID", "value": "com.example.parentsigner"},
            {"type": "ancestorProcessTag", "value": "terminal"},
            {"type": "cwdPrefix", "value": "/work"},
            {"type": "scriptPathSuffix", "value": ".py"},
            {"type": "ttyPresent", "boolValue": true, "value": "ignored"}
        ],
        "destination": [
            {"type": "hostnameExact", "value": "", "port": 1},
            {"type": "hostnameSuffix", "value": ".corp.test"},
            {"type": "hostnameGlob", "value": "*.corp.test"},
            {"type": "ipCIDR", "value": "10.0.0.0/8"},
            {"type": "portExact", "port": 0, "value": "ignored"},
            {"type": "portRange", "lowerPort": 90, "upperPort": 80},
            {"type": "transportProtocol", "value": "udp"},
            {"type": "direction", "value": "inbound"}
        ]
    })");
    Rule expected;
    // The document writes the same id in lower case, so the comparison also shows that letter case
    // in an id does not matter.
    expected.id = *Uuid::parse("A0C6C3F3-4C15-4D9B-8C80-4E465E3A42A1");
    expected.enabled = false;
    expected.name = " Name ";
    expected.action = RuleAction::ask;
    expected.scope = RuleScope::session;
    expected.origin = RuleOrigin::manual;
    expected.priority = -7;
    // Empty notes stay present and empty; turning them into absent notes would make the rules
    // unequal.
    expected.notes = Text("");
    expected.subject = {
        RuleSubject::exactExecutable("/usr/bin/git"),
        RuleSubject::pathGlob("/opt/*"),
        RuleSubject::bundleID("com.example.app"),
        RuleSubject::signingID("com.example.signer"),
        RuleSubject::teamID("TEAM123"),
        RuleSubject::cdHash("abcdef"),
        RuleSubject::processTag(ProcessTag::gradleDaemon),
        RuleSubject::ancestorBundleID("com.example.parent"),
        RuleSubject::ancestorSigningID("com.example.parentsigner"),
        RuleSubject::ancestorProcessTag(ProcessTag::terminal),
        RuleSubject::cwdPrefix("/work"),
        RuleSubject::scriptPathSuffix(".py"),
        RuleSubject::ttyPresent(true),
    };
    // Zero ports and inverted ranges parse: reporting them is the validator's job.
    expected.destination = {
        RuleDestination::hostnameExact(""),
        RuleDestination::hostnameSuffix(".corp.test"),
        RuleDestination::hostnameGlob("*.corp.test"),
        RuleDestination::ipCIDR("10.0.0.0/8"),
        RuleDestination::portExact(0),
        RuleDestination::portRange(90, 80),
        RuleDestination::transportProtocol(TransportProtocol::udp),
        RuleDestination::direction(FlowDirection::inbound),
    };
    EXPECT_EQ(rule, expected);
}

// Each case changes a document that parses and names the one error expected. The first cases hold
// a single problem; the last four hold two or more and fix which is reported first: action, scope,
// subjects, then destinations.
TEST(RuleParser, MappingErrorsCarryTheOffendingTextOrField) {
    struct Case {
        std::string label;
        std::function<void(RuleDocument&)> change;
        RuleParsingError expected;
    };
    // Names match by exact letter case, so "Allow", "Session", "Shell" and "TCP" are all refused.
    // A value in the wrong field does not help either: ttyPresent with the text "true" still lacks
    // its boolValue, and portExact with the text "443" still lacks its port. A bad protocol or
    // direction reports the selector's type, while a bad tag reports the tag text.
    const std::vector<Case> cases{
        {"capitalised action", [](RuleDocument& d) { d.action = "Allow"; }, RuleParsingError::invalidAction("Allow")},
        {"prompt is no rule action", [](RuleDocument& d) { d.action = "prompt"; },
         RuleParsingError::invalidAction("prompt")},
        {"capitalised scope", [](RuleDocument& d) { d.scope = Text("Session"); },
         RuleParsingError::invalidScope("Session")},
        {"empty scope", [](RuleDocument& d) { d.scope = Text(""); }, RuleParsingError::invalidScope("")},
        {"destination kind as subject", [](RuleDocument& d) { d.subject = {selector("hostnameExact", "a.test")}; },
         RuleParsingError::invalidSubjectType("hostnameExact")},
        {"subject kind as destination", [](RuleDocument& d) { d.destination = {selector("bundleID", "x")}; },
         RuleParsingError::invalidDestinationType("bundleID")},
        {"capitalised tag", [](RuleDocument& d) { d.subject = {selector("processTag", "Shell")}; },
         RuleParsingError::invalidProcessTag("Shell")},
        {"unknown ancestor tag", [](RuleDocument& d) { d.subject = {selector("ancestorProcessTag", "zsh")}; },
         RuleParsingError::invalidProcessTag("zsh")},
        {"tag without value", [](RuleDocument& d) { d.subject = {selector("processTag")}; },
         RuleParsingError::missingValue("processTag.value")},
        {"glob without value", [](RuleDocument& d) { d.subject = {selector("pathGlob")}; },
         RuleParsingError::missingValue("pathGlob.value")},
        {"tty without flag", [](RuleDocument& d) { d.subject = {selector("ttyPresent", "true")}; },
         RuleParsingError::missingValue("ttyPresent.boolValue")},
        {"host without value", [](RuleDocument& d) { d.destination = {selector("hostnameSuffix")}; },
         RuleParsingError::missingValue("hostnameSuffix.value")},
        {"protocol without value", [](RuleDocument& d) { d.destination = {selector("transportProtocol")}; },
         RuleParsingError::missingValue("transportProtocol.value")},
        {"capitalised protocol", [](RuleDocument& d) { d.destination = {selector("transportProtocol", "TCP")}; },
         RuleParsingError::invalidDestinationType("transportProtocol")},
        {"unknown direction", [](RuleDocument& d) { d.destination = {selector("direction", "both")}; },
         RuleParsingError::invalidDestinationType("direction")},
        {"exact port without port", [](RuleDocument& d) { d.destination = {selector("portExact", "443")}; },
         RuleParsingError::invalidPort("portExact.port")},
        {"range with lower port only",
         [](RuleDocument& d) {
             // Leaves the upper bound absent, to show that one bound is not enough and does not
             // become a single-port range.
             auto s = selector("portRange");
             s.lowerPort = 80;
             d.destination = {s};
         },
         RuleParsingError::invalidPort("portRange.lowerPort/upperPort")},
        {"action before scope",
         [](RuleDocument& d) {
             d.action = "maybe";
             d.scope = Text("forever");
         },
         RuleParsingError::invalidAction("maybe")},
        {"scope before selectors",
         [](RuleDocument& d) {
             d.scope = Text("forever");
             d.subject = {selector("nope")};
         },
         RuleParsingError::invalidScope("forever")},
        {"first subject problem wins",
         [](RuleDocument& d) {
             // The bundleID selector is valid and gets parsed, then "first" stops the parser.
             // Neither "second" nor the destination "third" is reached, so neither can appear in
             // the error.
             d.subject = {selector("bundleID", "ok"), selector("first"), selector("second")};
             d.destination = {selector("third")};
         },
         RuleParsingError::invalidSubjectType("first")},
        {"subjects before destinations",
         [](RuleDocument& d) {
             d.subject = {selector("pathGlob")};
             d.destination = {selector("nope")};
         },
         RuleParsingError::missingValue("pathGlob.value")},
    };
    for (const auto& c : cases) {
        // A fresh document for every case keeps one change from leaking into the next.
        RuleDocument document = minimalDocument();
        c.change(document);
        const RuleParsingError error = parseError(document);
        EXPECT_EQ(error, c.expected) << c.label << ": " << error.what();
    }
}

// Equal payloads under different cases must still differ: "x" as a scope is not the same error as
// "x" as an action. The what() text is compared in full because it is put together from both
// parts.
TEST(RuleParser, ErrorsCompareByCaseAndPayload) {
    EXPECT_EQ(RuleParsingError::invalidScope("x"), RuleParsingError::invalidScope("x"));
    EXPECT_NE(RuleParsingError::invalidScope("x"), RuleParsingError::invalidScope("y"));
    EXPECT_NE(RuleParsingError::invalidScope("x"), RuleParsingError::invalidAction("x"));
    EXPECT_STREQ(RuleParsingError::missingValue("pathGlob.value").what(), "missingValue(\"pathGlob.value\")");
}

TEST(RuleParser, DecodingFailuresAreTheReadersErrors) {
    // Each text breaks the reader before any mapping starts: a missing required key, a selector
    // without a type, a port outside the 16-bit range (70000 is above 65535, and -1 is below 0), a
    // bad id, a number where a text belongs, a fraction for an integer priority, and text that is
    // not JSON.
    const std::string cases[] = {
        R"({"name": "n", "action": "allow", "destination": []})",    // no subject
        R"({"action": "allow", "subject": [], "destination": []})",  // no name
        R"({"name": "n", "action": "allow", "subject": [{"value": "x"}], "destination": []})",
        R"({"name": "n", "action": "allow", "subject": [], "destination": [{"type": "portExact", "port": 70000}]})",
        R"({"name": "n", "action": "allow", "subject": [], "destination": [{"type": "portExact", "port": -1}]})",
        R"({"id": "not-a-uuid", "name": "n", "action": "allow", "subject": [], "destination": []})",
        R"({"name": "n", "action": 1, "subject": [], "destination": []})",
        R"({"name": "n", "action": "allow", "subject": [], "destination": [], "priority": 1.5})",
        R"(not json)",
    };
    for (const auto& json : cases) {
        EXPECT_THROW(RuleParser::parse(json), JsonReadError) << json;
    }
    // Decoding comes first: a bad action in a document that does not decode is never looked at.
    EXPECT_THROW(RuleParser::parse(R"({"name": "n", "action": "Allow", "subject": []})"), JsonReadError);
    // This document has all its required keys and so decodes; only the capital letter in the
    // action is wrong. The error type therefore changes to RuleParsingError, and the call also
    // exercises the overload that takes bytes.
    const std::string json = R"({"name": "n", "action": "Allow", "subject": [], "destination": []})";
    EXPECT_THROW(RuleParser::parse(Bytes(json.begin(), json.end())), RuleParsingError);
}

// The writer leaves out what is absent and the reader takes null and a missing key alike, so both
// spellings give equal documents. No defaults are filled in at this level; that happens only when
// the document is parsed into a rule.
TEST(RuleDocument, JsonOmitsAbsentFieldsAndReadsNullAsAbsent) {
    RuleDocument document = minimalDocument();
    auto port = selector("portRange");
    port.lowerPort = 8000;
    port.upperPort = 8999;
    document.destination = {port};
    // Comparing the exact text fixes the key order and shows that empty lists are still written,
    // because both lists are required when reading.
    EXPECT_EQ(
        encodeJsonCompact(document),
        R"({"name":"Allow curl","action":"allow","subject":[],"destination":[{"type":"portRange","lowerPort":8000,"upperPort":8999}]})");

    // Gives null for optional fields and adds an unknown key at both levels, yet must equal the
    // document built by hand above.
    const RuleDocument read = decodeJson<RuleDocument>(
        R"({"id": null, "enabled": null, "name": "Allow curl", "action": "allow", "scope": null, "priority": null,
            "notes": null, "subject": [], "destination": [{"type": "portRange", "value": null, "lowerPort": 8000,
            "upperPort": 8999, "extra": 1}], "unknown": true})");
    EXPECT_EQ(read, document);

    // Fills every optional field of the document itself, so a field that is written but not read
    // back, or the reverse, makes the round trip unequal.
    RuleDocument full = document;
    full.id = Uuid::random();
    full.enabled = false;
    full.scope = Text("temporary");
    full.priority = -3;
    full.notes = Text("n");
    full.subject = {selector("ttyPresent")};
    // False and port 0 are present values and must survive the round trip; a writer that skipped
    // them as empty would lose them. The port stays although ttyPresent does not read it, since
    // the document does not tie fields to kinds.
    full.subject[0].boolValue = false;
    full.subject[0].port = 0;
    EXPECT_EQ(decodeJson<RuleDocument>(encodeJsonCompact(full)), full);
    // The decoded copy is a separate object, so this shows that the hash depends on the field
    // values, as equal documents need in order to work as keys in hashed containers.
    EXPECT_EQ(std::hash<RuleDocument>{}(decodeJson<RuleDocument>(encodeJsonCompact(full))),
              std::hash<RuleDocument>{}(full));
}

}  // namespace
}  // namespace corvagate
