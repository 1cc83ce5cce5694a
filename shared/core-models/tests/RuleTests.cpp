/*
 * Checks the Rule type with its enumerations and port range, chiefly how rules are read from and
 * written to JSON. The failure tests for a rule turn one valid sample into JSON, replace or remove
 * a single member and read the result, so the reported error can come from that member alone.
 * Others round-trip altered samples and compare them by value. The rules that emerge are that
 * members are required except origin and notes, that one bad value fails the whole rule, and that
 * blank texts are kept as given.
 */
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "core-models/Rule.hpp"

namespace corvagate {
namespace {

using testing::fixture;
using testing::readFailure;
using testing::roundTripped;

const Uuid ruleID = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");

// The origin is not manual, which is what a missing origin reads as; a lost origin would therefore
// fail the round trip.
Rule sampleRule() {
    return Rule{
        .id = ruleID,
        .enabled = true,
        .name = "Allow git to GitHub",
        .action = RuleAction::allow,
        .subject = {RuleSubject::signingID("com.apple.git"), RuleSubject::ttyPresent(true)},
        .destination = {RuleDestination::hostnameSuffix(".github.com"), RuleDestination::portExact(443)},
        .scope = RuleScope::persistent,
        .origin = RuleOrigin::promptResolved,
        .priority = 100,
        .notes = std::nullopt,
    };
}

// The minimal rule document, with `member` replaced (or removed when `value` is empty).
std::string ruleDocument(const std::string& member = {}, const std::string& value = {}) {
    Json object = toJson(sampleRule());
    if (!member.empty()) {
        // An empty value stands for removal, so an empty JSON string would have to be passed as a
        // pair of quotes.
        if (value.empty()) {
            object.erase(member);
        } else {
            object[member] = Json::parse(value);
        }
    }
    return writeJsonCompact(object);
}

TEST(RuleEnumerations, CasesAndRawTextsInDeclarationOrder) {
    EXPECT_EQ(allCases<RuleAction>(), (std::array{RuleAction::allow, RuleAction::drop, RuleAction::ask}));
    EXPECT_EQ(allCases<RuleOrigin>(), (std::array{RuleOrigin::manual, RuleOrigin::promptResolved,
                                                  RuleOrigin::permissiveLearned, RuleOrigin::bootstrap}));
    EXPECT_EQ(allCases<RuleScope>(), (std::array{RuleScope::session, RuleScope::temporary, RuleScope::persistent}));
    EXPECT_EQ(allCases<UnknownTrafficMode>(),
              (std::array{UnknownTrafficMode::alerting, UnknownTrafficMode::permissive, UnknownTrafficMode::blocking}));
    EXPECT_EQ(rawValue(RuleOrigin::permissiveLearned), "permissiveLearned");
    EXPECT_EQ(fromRawValue<RuleOrigin>("promptResolved"), RuleOrigin::promptResolved);
    EXPECT_EQ(fromRawValue<UnknownTrafficMode>("blocking"), UnknownTrafficMode::blocking);
    // Neither case nor surrounding blanks are forgiven, and an empty text names no case.
    for (const char* text : {"Allow", "ALLOW", " allow", "allow ", ""}) {
        EXPECT_EQ(fromRawValue<RuleAction>(text), std::nullopt) << text;
    }
    EXPECT_EQ(fromRawValue<UnknownTrafficMode>("Alerting"), std::nullopt);
}

// Both bounds belong to the range: 8000 to 8999 holds 8000 and 8999 but not 7999 or 9000. With the
// bounds inverted, as in 10 to 5, nothing is inside, not even 10, 5 or the 7 between them. The
// range ending at 65535 holds the largest port, where stepping one past the upper bound would
// overflow 16 bits.
TEST(PortRange, ContainsIsClosedAndEmptyWhenInverted) {
    struct Case {
        PortRange range;
        std::uint16_t port;
        bool contained;
    };
    const Case cases[] = {
        {{80, 80}, 80, true},       {{80, 80}, 81, false},       {{8000, 8999}, 8000, true},
        {{8000, 8999}, 8999, true}, {{8000, 8999}, 9000, false}, {{8000, 8999}, 7999, false},
        {{10, 5}, 7, false},        {{10, 5}, 10, false},        {{10, 5}, 5, false},
        {{0, 65535}, 65535, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.range.contains(c.port), c.contained)
            << c.range.lowerBound << "-" << c.range.upperBound << " " << c.port;
    }
}

TEST(PortRange, BothBoundsAreRequired) {
    // Reading accepts an inverted range and keeps the bounds as they came; it does not swap them
    // or fail.
    EXPECT_EQ(decodeJson<PortRange>(R"({"lowerBound":5,"upperBound":1})"), (PortRange{5, 1}));
    EXPECT_EQ(readFailure<PortRange>(R"({"upperBound":1})").kind(), JsonErrorKind::missingKey);
    EXPECT_EQ(readFailure<PortRange>(R"({"lowerBound":1})").kind(), JsonErrorKind::missingKey);
}

// Covers values that are easily confused with absence: empty notes, empty selector lists, a name
// of blanks and an empty executable path.
TEST(Rule, RoundTripsWithAndWithoutNotesAndSelectors) {
    Rule withNotes = sampleRule();
    withNotes.notes = "kept for the build";
    Rule emptyNotes = sampleRule();
    emptyNotes.notes = "";
    Rule noSelectors = sampleRule();
    noSelectors.subject.clear();
    noSelectors.destination.clear();
    Rule blankName = sampleRule();
    blankName.name = "   ";
    blankName.subject = {RuleSubject::exactExecutable("")};
    for (const Rule& rule : {sampleRule(), withNotes, emptyNotes, noSelectors, blankName}) {
        EXPECT_EQ(roundTripped(rule), rule) << encodeJsonCompact(rule);
    }
    EXPECT_EQ(roundTripped(emptyNotes).notes, std::optional<Text>(""));
    EXPECT_EQ(roundTripped(blankName).name.str(), "   ");
}

TEST(Rule, WritesMembersInFieldOrderWithOriginAlwaysAndNotesOnlyWhenPresent) {
    Rule rule = sampleRule();
    rule.origin = RuleOrigin::manual;
    rule.subject.clear();
    rule.destination.clear();
    // The text is compared whole, so member order counts. Empty selector lists are still written
    // as [], while the absent notes leave no key.
    EXPECT_EQ(encodeJsonCompact(rule),
              R"({"id":"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8","enabled":true,"name":"Allow git to GitHub",)"
              R"("action":"allow","subject":[],"destination":[],"scope":"persistent","origin":"manual",)"
              R"("priority":100})");
    rule.notes = "n";
    EXPECT_EQ(toJson(rule).back(), Json("n"));
}

TEST(Rule, MissingOrNullOriginReadsAsManual) {
    // The empty string makes ruleDocument remove the member, and null writes it as a JSON null.
    for (const char* value : {"", "null"}) {
        const Rule rule = decodeJson<Rule>(ruleDocument("origin", value));
        EXPECT_EQ(rule.origin, RuleOrigin::manual) << value;
        // The default is written out again, so reading and writing such a rule adds an explicit
        // origin.
        EXPECT_EQ(toJson(rule)["origin"], "manual");
    }
}

TEST(Rule, MissingOrNullNotesReadAsAbsentAndAreNotWritten) {
    // The sample has no notes, so removing them changes nothing and the first pass reads the plain
    // sample document.
    for (const char* value : {"", "null"}) {
        const Rule rule = decodeJson<Rule>(ruleDocument("notes", value));
        EXPECT_EQ(rule.notes, std::nullopt);
        EXPECT_FALSE(toJson(rule).contains("notes"));
    }
}

TEST(Rule, EachRequiredMemberIsRequired) {
    // origin and notes are not listed because they may be absent. Called without a value,
    // ruleDocument removes the member; given null it keeps the key, and the two failures have
    // different kinds.
    for (const char* member : {"id", "enabled", "name", "action", "subject", "destination", "scope", "priority"}) {
        const JsonReadError missing = readFailure<Rule>(ruleDocument(member));
        EXPECT_EQ(missing.kind(), JsonErrorKind::missingKey) << member;
        EXPECT_EQ(missing.path(), member);
        EXPECT_EQ(readFailure<Rule>(ruleDocument(member, "null")).kind(), JsonErrorKind::nullValue) << member;
    }
}

TEST(Rule, BadValuesFailTheWholeRule) {
    struct Case {
        const char* member;
        const char* value;
        JsonErrorKind kind;
    };
    // The enumeration texts differ by a capital letter or name no case, and the second id lacks
    // only its hyphens. 9223372036854775808 is one above the largest signed 64-bit integer, so it
    // is a whole number out of range, whereas 1.5 is no integer at all. The number 1 does not pass
    // for true.
    const Case cases[] = {
        {"action", R"("Allow")", JsonErrorKind::invalidValue},
        {"scope", R"("forever")", JsonErrorKind::invalidValue},
        {"origin", R"("Manual")", JsonErrorKind::invalidValue},
        {"id", R"("not-a-uuid")", JsonErrorKind::invalidValue},
        {"id", R"("6F1C2A3B4D5E4F60817293A4B5C6D7E8")", JsonErrorKind::invalidValue},
        {"enabled", R"(1)", JsonErrorKind::typeMismatch},
        {"name", R"(["x"])", JsonErrorKind::typeMismatch},
        {"subject", R"({})", JsonErrorKind::typeMismatch},
        {"priority", R"(1.5)", JsonErrorKind::notInteger},
        {"priority", R"(9223372036854775808)", JsonErrorKind::outOfRange},
        {"priority", R"("1")", JsonErrorKind::typeMismatch},
        {"notes", R"(3)", JsonErrorKind::typeMismatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readFailure<Rule>(ruleDocument(c.member, c.value)).kind(), c.kind) << c.member << " " << c.value;
    }
}

TEST(Rule, OneBadSelectorFailsTheRuleWithItsPath) {
    // The first selector is valid and the second names two cases, so the path stops at
    // destination[1], the selector itself, and not at a key inside it.
    const JsonReadError error = readFailure<Rule>(
        ruleDocument("destination", R"([{"portExact":{"_0":1}},{"hostnameExact":{"_0":"a"},"portExact":{"_0":2}}])"));
    EXPECT_EQ(error.kind(), JsonErrorKind::typeMismatch);
    EXPECT_EQ(error.path(), "destination[1]");
    EXPECT_EQ(error.message(), "Invalid number of keys found, expected one.");
}

TEST(Rule, ReadsLowerCaseIdentifierAndExtremePrioritiesAndIgnoresUnknownKeys) {
    Json object = toJson(sampleRule());
    // Identifiers are read in lower case too, but they compare by value and are written in upper
    // case, so this one comes back changed in spelling.
    object["id"] = "6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8";
    object["priority"] = std::numeric_limits<std::int64_t>::min();
    object["colour"] = "red";
    const Rule rule = decodeJson<Rule>(writeJsonCompact(object));
    EXPECT_EQ(rule.id, ruleID);
    EXPECT_EQ(rule.priority, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(toJson(rule)["id"], "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
    EXPECT_FALSE(toJson(rule).contains("colour"));
}

TEST(Rule, EqualityIsFieldByFieldWithCanonicalTexts) {
    Rule a = sampleRule();
    Rule b = sampleRule();
    a.name = "caf\xC3\xA9";
    b.name = "cafe\xCC\x81";
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Rule>{}(a), std::hash<Rule>{}(b));

    Rule other = a;
    other.priority = 101;
    EXPECT_NE(a, other);
    other = a;
    other.subject = {a.subject[1], a.subject[0]};  // order of selectors counts
    EXPECT_NE(a, other);
    other = a;
    other.notes = "";
    EXPECT_NE(a, other);  // absent is not empty

    // a and b count as one, and other stays apart because its notes are empty rather than absent.
    std::unordered_set<Rule> rules{a, b, other};
    EXPECT_EQ(rules.size(), 2u);
    std::unordered_map<Rule, int> byRule{{a, 1}};
    EXPECT_EQ(byRule.at(b), 1);
}

TEST(Rule, GoldenFormWithEverySelectorCase) {
    const Rule rule{
        .id = ruleID,
        .enabled = false,
        .name = "Every selector",
        .action = RuleAction::ask,
        .subject = testing::everySubject(),
        .destination =
            {
                RuleDestination::hostnameExact("api.github.com"),
                RuleDestination::hostnameSuffix(".github.com"),
                RuleDestination::hostnameGlob("*.githubusercontent.com"),
                RuleDestination::ipCIDR("10.0.0.0/8"),
                RuleDestination::portExact(443),
                RuleDestination::portRange(8000, 8999),
                RuleDestination::transportProtocol(TransportProtocol::tcp),
                RuleDestination::direction(FlowDirection::outbound),
            },
        .scope = RuleScope::session,
        .origin = RuleOrigin::bootstrap,
        .priority = -42,
        .notes = "golden",
    };
    const std::string golden = fixture("rule-every-selector.json");
    // The stored text is matched exactly when writing and by value when reading, so a change in
    // layout or member order fails here even if rules still round-trip.
    EXPECT_EQ(encodeJsonPretty(rule), golden);
    EXPECT_EQ(decodeJson<Rule>(golden), rule);
}

}  // namespace
}  // namespace corvagate
