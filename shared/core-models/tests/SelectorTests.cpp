/*
 * Checks the two selector types of a rule, subjects and destinations, as values that pair a case
 * with one payload. In JSON a selector is an object whose key is the case name and whose value
 * holds the payload under _0; the tests follow that form both ways and pin the errors for input
 * that breaks it. Lists with one selector per case supply the samples and are matched by position
 * against the enumerations. The rest covers equality, hashing and building from a case known only
 * at run time.
 */
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "core-models/Rule.hpp"

namespace corvagate {
namespace {

using testing::everySubject;
using testing::readFailure;
using testing::roundTripped;

const std::string precomposed = "caf\xC3\xA9";  // café, é as one code point
const std::string decomposed = "cafe\xCC\x81";  // café, e + combining acute

// The order must follow the declaration order of the Kind enumeration, because the round-trip test
// matches entry i with case i. The entries must also differ from one another, since the set test
// expects as many members as there are entries.
std::vector<RuleDestination> everyDestination() {
    return {
        RuleDestination::hostnameExact("api.github.com"),
        RuleDestination::hostnameSuffix(".github.com"),
        RuleDestination::hostnameGlob("*.githubusercontent.com"),
        RuleDestination::ipCIDR("10.0.0.0/8"),
        RuleDestination::portExact(443),
        RuleDestination::portRange(8000, 8999),
        RuleDestination::transportProtocol(TransportProtocol::udp),
        RuleDestination::direction(FlowDirection::inbound),
    };
}

TEST(RuleSubject, EveryCaseRoundTripsUnderItsCaseName) {
    const auto subjects = everySubject();
    // Stops here if a case has been added without a sample, and keeps the index below within both
    // lists.
    ASSERT_EQ(subjects.size(), allCases<RuleSubject::Kind>().size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        const RuleSubject& subject = subjects[i];
        EXPECT_EQ(subject.kind(), allCases<RuleSubject::Kind>()[i]);
        const Json json = toJson(subject);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(json.begin().key(), rawValue(subject.kind()));
        EXPECT_EQ(json.begin().value().size(), 1u);
        EXPECT_TRUE(json.begin().value().contains("_0"));
        EXPECT_EQ(roundTripped(subject), subject) << writeJsonCompact(json);
    }
}

TEST(RuleDestination, EveryCaseRoundTripsUnderItsCaseName) {
    const auto destinations = everyDestination();
    ASSERT_EQ(destinations.size(), allCases<RuleDestination::Kind>().size());
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const RuleDestination& destination = destinations[i];
        EXPECT_EQ(destination.kind(), allCases<RuleDestination::Kind>()[i]);
        const Json json = toJson(destination);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(json.begin().key(), rawValue(destination.kind()));
        EXPECT_EQ(roundTripped(destination), destination) << writeJsonCompact(json);
    }
}

TEST(RuleDestination, PayloadsHaveTheirJsonTypes) {
    EXPECT_EQ(encodeJsonCompact(RuleDestination::portRange(8000, 8999)),
              R"({"portRange":{"_0":{"lowerBound":8000,"upperBound":8999}}})");
    EXPECT_EQ(encodeJsonCompact(RuleDestination::portExact(443)), R"({"portExact":{"_0":443}})");
    EXPECT_EQ(encodeJsonCompact(RuleDestination::transportProtocol(TransportProtocol::tcp)),
              R"({"transportProtocol":{"_0":"tcp"}})");
    EXPECT_EQ(encodeJsonCompact(RuleSubject::ttyPresent(false)), R"({"ttyPresent":{"_0":false}})");
    EXPECT_EQ(encodeJsonCompact(RuleSubject::ancestorProcessTag(ProcessTag::javaGradle)),
              R"({"ancestorProcessTag":{"_0":"javaGradle"}})");
}

TEST(RuleSubject, SelectorWithoutExactlyOneCaseKeyFails) {
    // Just the keys that name a case are counted. The empty object and the unknown name both count
    // zero, the third document counts two, and the three share one message.
    const char* documents[] = {
        R"({})",
        R"({"nonsense":{"_0":"x"}})",
        R"({"exactExecutable":{"_0":"/a"},"pathGlob":{"_0":"/b"}})",
    };
    for (const char* document : documents) {
        const JsonReadError error = readFailure<RuleSubject>(document);
        EXPECT_EQ(error.kind(), JsonErrorKind::typeMismatch) << document;
        EXPECT_EQ(error.message(), "Invalid number of keys found, expected one.") << document;
    }
}

TEST(RuleDestination, SelectorWithoutExactlyOneCaseKeyFails) {
    for (const char* document : {R"({})", R"({"hostnameExact":{"_0":"a"},"portExact":{"_0":1}})"}) {
        const JsonReadError error = readFailure<RuleDestination>(document);
        EXPECT_EQ(error.kind(), JsonErrorKind::typeMismatch) << document;
        EXPECT_EQ(error.message(), "Invalid number of keys found, expected one.") << document;
    }
}

TEST(RuleDestination, KeysNamingNoCaseAreIgnored) {
    // Extra keys are passed over at both levels, _1 beside the payload and extra beside the case,
    // which leaves one case key.
    EXPECT_EQ(decodeJson<RuleDestination>(R"({"hostnameExact":{"_0":"example.com","_1":2},"extra":{"_0":5}})"),
              RuleDestination::hostnameExact("example.com"));
    // A subject case name is no destination case.
    EXPECT_EQ(decodeJson<RuleDestination>(R"({"portExact":{"_0":22},"bundleID":{"_0":"x"}})"),
              RuleDestination::portExact(22));
}

TEST(RuleDestination, BadPayloadsFail) {
    struct Case {
        const char* document;
        JsonErrorKind kind;
    };
    // 65536 and -1 lie just outside 16 bits. A failure may come from the payload, as with a range
    // lacking its upper bound, from a payload object without _0, or from the outer shape, where a
    // bare string or an array stands in place of an object.
    const Case cases[] = {
        {R"({"portExact":{"_0":65536}})", JsonErrorKind::outOfRange},
        {R"({"portExact":{"_0":-1}})", JsonErrorKind::outOfRange},
        {R"({"portExact":{"_0":80.5}})", JsonErrorKind::notInteger},
        {R"({"portExact":{"_0":"80"}})", JsonErrorKind::typeMismatch},
        {R"({"portRange":{"_0":{"lowerBound":1}}})", JsonErrorKind::missingKey},
        {R"({"transportProtocol":{"_0":"TCP"}})", JsonErrorKind::invalidValue},
        {R"({"direction":{"_0":"sideways"}})", JsonErrorKind::invalidValue},
        {R"({"hostnameExact":{}})", JsonErrorKind::missingKey},
        {R"({"hostnameExact":{"_0":null}})", JsonErrorKind::nullValue},
        {R"({"hostnameExact":{"_0":7}})", JsonErrorKind::typeMismatch},
        {R"({"hostnameExact":"example.com"})", JsonErrorKind::typeMismatch},
        {R"(["hostnameExact"])", JsonErrorKind::typeMismatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readFailure<RuleDestination>(c.document).kind(), c.kind) << c.document;
    }
}

TEST(RuleSubject, BadPayloadsFail) {
    // Tag names are matched by exact case, and the text "true" is not taken for a boolean.
    EXPECT_EQ(readFailure<RuleSubject>(R"({"processTag":{"_0":"compiler"}})").kind(), JsonErrorKind::invalidValue);
    EXPECT_EQ(readFailure<RuleSubject>(R"({"processTag":{"_0":"Shell"}})").kind(), JsonErrorKind::invalidValue);
    EXPECT_EQ(readFailure<RuleSubject>(R"({"ttyPresent":{"_0":"true"}})").kind(), JsonErrorKind::typeMismatch);
    EXPECT_EQ(readFailure<RuleSubject>(R"({"bundleID":{"_0":false}})").kind(), JsonErrorKind::typeMismatch);
}

TEST(RuleSubject, ErrorsNameThePathOfTheSelector) {
    // The first element is valid; the empty object at index 1 fails, and as it names no case the
    // path ends at the element.
    const JsonReadError error = readFailure<std::vector<RuleSubject>>(R"([{"teamID":{"_0":"T"}},{}])");
    EXPECT_EQ(error.path(), "[1]");
    EXPECT_EQ(error.message(), "Invalid number of keys found, expected one.");
    // Here the case is known, so the path goes on through its name to the payload key.
    const JsonReadError payload = readFailure<std::vector<RuleSubject>>(R"([{"processTag":{"_0":"x"}}])");
    EXPECT_EQ(payload.path(), "[0].processTag._0");
}

TEST(RuleSubject, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(RuleSubject::bundleID("a"), RuleSubject::bundleID("a"));
    EXPECT_NE(RuleSubject::bundleID("a"), RuleSubject::bundleID("A"));
    // The payloads are the same, so the case alone tells the selectors apart; comparing payloads
    // without it would merge them.
    EXPECT_NE(RuleSubject::bundleID("a"), RuleSubject::signingID("a"));
    EXPECT_NE(RuleSubject::processTag(ProcessTag::git), RuleSubject::ancestorProcessTag(ProcessTag::git));
    // Different bytes, yet equal, because the two texts are canonically equivalent; the hashes
    // must then agree.
    EXPECT_EQ(RuleSubject::cwdPrefix(precomposed), RuleSubject::cwdPrefix(decomposed));
    EXPECT_EQ(std::hash<RuleSubject>{}(RuleSubject::cwdPrefix(precomposed)),
              std::hash<RuleSubject>{}(RuleSubject::cwdPrefix(decomposed)));
    // Both cover port 80 alone, but equality goes by case and payload, not by the ports a selector
    // describes.
    EXPECT_NE(RuleDestination::portExact(80), RuleDestination::portRange(80, 80));
}

TEST(RuleSubject, SelectorsWorkAsSetMembers) {
    std::unordered_set<RuleSubject> subjects;
    for (const auto& s : everySubject()) subjects.insert(s);
    for (const auto& s : everySubject()) subjects.insert(s);
    subjects.insert(RuleSubject::exactExecutable(precomposed));
    subjects.insert(RuleSubject::exactExecutable(decomposed));
    // The second pass adds nothing, and the two spellings of the same text count as one, hence one
    // more than the samples.
    EXPECT_EQ(subjects.size(), everySubject().size() + 1);

    std::unordered_set<RuleDestination> destinations;
    for (const auto& d : everyDestination()) destinations.insert(d);
    destinations.insert(RuleDestination::portRange(8000, 8999));
    EXPECT_EQ(destinations.size(), everyDestination().size());
}

TEST(RuleSubject, PayloadMustFitTheCase) {
    // A case and a payload of another case's type cannot be put together at all...
    static_assert(!std::is_constructible_v<RuleSubject, RuleSubject::Kind, Text>);
    static_assert(!std::is_constructible_v<RuleSubject, destination_cases::PortRangeCase>);
    // ...and where the case is data, the mismatch is refused.
    EXPECT_FALSE(RuleSubject::make(RuleSubject::Kind::ttyPresent, Text("yes")));
    // The payload is a valid value of its own but belongs to another case, so make gives back an
    // empty result instead of a selector.
    EXPECT_FALSE(RuleSubject::make(RuleSubject::Kind::bundleID, ProcessTag::git));
    EXPECT_FALSE(RuleDestination::make(RuleDestination::Kind::portExact, PortRange{1, 2}));
    // Reading the payload as text throws when the case holds something else, so a caller must know
    // the kind first.
    EXPECT_THROW((void)RuleSubject::ttyPresent(true).text(), std::bad_variant_access);
    EXPECT_EQ(RuleSubject::make(RuleSubject::Kind::signingID, Text("x")), RuleSubject::signingID("x"));
    EXPECT_EQ(RuleSubject::make(RuleSubject::Kind::ancestorProcessTag, ProcessTag::git),
              RuleSubject::ancestorProcessTag(ProcessTag::git));
    EXPECT_EQ(RuleDestination::portRange(1, 2).range(), (PortRange{1, 2}));
}

TEST(RuleSubject, EmptyAndBlankTextsRoundTripUnchanged) {
    for (const char* text : {"", " ", "\t\n"}) {
        // Comparing the strings rather than the selectors matters, because selector equality would
        // also accept another spelling of the same text.
        EXPECT_EQ(roundTripped(RuleSubject::exactExecutable(text)).text().str(), text);
        EXPECT_EQ(roundTripped(RuleDestination::hostnameSuffix(text)).text().str(), text);
    }
    // Nothing is normalised: the bytes read are the bytes written.
    EXPECT_EQ(roundTripped(RuleSubject::cwdPrefix(decomposed)).text().str(), decomposed);
}

}  // namespace
}  // namespace corvagate
