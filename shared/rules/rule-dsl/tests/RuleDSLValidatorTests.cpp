/*
 * Fixes which issues the validator reports for a rule, with their exact paths, sentences and
 * order. Each test builds a rule that is sound except for the part under test, then compares the
 * whole issue list, so an extra issue fails as surely as a missing one. Selector issues carry the
 * index of the selector in its own list. The last test covers the JSON form of an issue rather
 * than the validator.
 */
#include "rules/rule-dsl/RuleDSLValidator.hpp"
#include "testing/RuleBuilder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvagate {
namespace {

using Issues = std::vector<RuleValidationIssue>;

TEST(RuleDSLValidator, NameMustHoldMoreThanWhiteSpace) {
    struct Case {
        std::string name;
        bool issue;
    };
    // The blank rows mix ASCII and Unicode spaces, so a check limited to ASCII would miss the
    // fourth. Surrounding spaces are fine as long as something else remains.
    const Case cases[] = {
        {"", true},
        {"   \n", true},
        {"\t\r\n\v\f", true},
        {"\u00A0\u2028\u2029\u3000\u0085", true},  // category Z and the line ends count as white space
        {"  Allow curl  ", false},
        {"\u200B", false},  // a zero-width space is a format character, not white space
    };
    for (const auto& c : cases) {
        // The name is replaced after building, so the builder's other fields stay the same from
        // case to case and the name alone decides the result.
        Rule rule = RuleBuilder().build();
        rule.name = c.name;
        const Issues expected = c.issue ? Issues{{"name", "Rule name must not be empty."}} : Issues{};
        EXPECT_EQ(RuleDSLValidator::validate(rule), expected) << c.name;
    }
}

TEST(RuleDSLValidator, OnlyPersistentAskRulesNeedADestination) {
    const RuleValidationIssue issue{"destination",
                                    "Persistent ask rules should include at least one destination selector."};
    struct Case {
        RuleAction action;
        RuleScope scope;
        bool withDestination;
        bool issue;
    };
    // The first row is the only one meeting all three conditions: ask, persistent and no
    // destination. Each later row breaks at least one of them and expects silence.
    const Case cases[] = {
        {RuleAction::ask, RuleScope::persistent, false, true},
        {RuleAction::ask, RuleScope::persistent, true, false},
        {RuleAction::ask, RuleScope::temporary, false, false},
        {RuleAction::ask, RuleScope::session, false, false},
        {RuleAction::allow, RuleScope::persistent, false, false},
        {RuleAction::drop, RuleScope::persistent, false, false},
    };
    for (const auto& c : cases) {
        // The destination used here is a valid port and the name is not blank, so no other check
        // can add an issue to the list.
        Rule rule =
            makeRule("Rule", {},
                     c.withDestination ? std::vector{RuleDestination::portExact(443)} : std::vector<RuleDestination>{});
        rule.action = c.action;
        rule.scope = c.scope;
        EXPECT_EQ(RuleDSLValidator::validate(rule), c.issue ? Issues{issue} : Issues{})
            << rawValue(c.action) << " " << rawValue(c.scope) << " " << c.withDestination;
    }
}

// Puts several faults in one rule to show that checking goes on after the first, and that the list
// runs name, subjects, destinations. Valid selectors give no issue but still count for the index:
// the team ID takes subject[0] and port 443 takes destination[1], so the faults around them are
// reported at 1, 2, 0 and 2.
TEST(RuleDSLValidator, ReportsIssuesInRuleOrderWithSelectorPaths) {
    Rule rule =
        makeRule("Rule", {RuleSubject::teamID("TEAM"), RuleSubject::bundleID("  "), RuleSubject::cdHash("")},
                 {RuleDestination::ipCIDR("10.0.0.0"), RuleDestination::portExact(443), RuleDestination::portExact(0)});
    rule.name = " ";
    rule.action = RuleAction::ask;  // has destinations, so no persistent-ask issue
    const Issues expected{
        {"name", "Rule name must not be empty."},
        {"subject[1]", "Selector value must not be empty."},
        {"subject[2]", "Selector value must not be empty."},
        {"destination[0]", "IP CIDR selector must be a valid IPv4 CIDR string."},
        {"destination[2]", "Port selectors must be greater than 0."},
    };
    EXPECT_EQ(RuleDSLValidator::validate(rule), expected);
}

TEST(RuleDSLValidator, TextSubjectsMustNotBeBlankAndOthersAreNotChecked) {
    // Runs over all subject kinds, so a newly added one is treated as a text kind here until it is
    // listed in tagOrFlag.
    for (auto kind : allCases<RuleSubject::Kind>()) {
        const bool tagOrFlag = kind == RuleSubject::Kind::processTag || kind == RuleSubject::Kind::ancestorProcessTag ||
                               kind == RuleSubject::Kind::ttyPresent;
        // Each kind needs its own payload: a flag for ttyPresent, a tag for the two tag kinds,
        // blank text for the others. The flag is false on purpose, since false is a real value and
        // must not be reported as empty.
        RuleSubject selector = kind == RuleSubject::Kind::ttyPresent ? RuleSubject::ttyPresent(false)
                               : tagOrFlag                           ? *RuleSubject::make(kind, ProcessTag::shell)
                                                                     : *RuleSubject::make(kind, Text(" \t"));
        const Issues expected = tagOrFlag ? Issues{} : Issues{{"subject[0]", "Selector value must not be empty."}};
        EXPECT_EQ(RuleDSLValidator::validate(makeRule("Rule", {selector})), expected) << rawValue(kind);
        if (!tagOrFlag) {
            // The form of a subject value is never checked, only that something is there.
            EXPECT_TRUE(RuleDSLValidator::validate(makeRule("Rule", {*RuleSubject::make(kind, Text("not a path * ?"))}))
                            .empty());
        }
    }
}

// Covers the three host messages and their order: blank first, then characters, then empty labels.
// Exact and suffix selectors share one character set, and the glob kind also takes * and ?.
TEST(RuleDSLValidator, HostCheck) {
    using Kind = RuleDestination::Kind;
    const std::string empty = "Hostname selector must not be empty.";
    const std::string characters = "Hostname selector contains unsupported characters.";
    const std::string labels = "Hostname selector must not contain empty labels.";
    struct Case {
        Kind kind;
        std::string value;
        std::string message;  // empty: no issue
    };
    // The order shows where a value has two faults: "_.." has a bad character and empty labels,
    // and only the character message is expected. "*..corp.test" passes the character check as a
    // glob and so reaches the label check. One dot at the end of an exact name or at the start of
    // a suffix is accepted, while two dots in a row inside a name are not.
    const Case cases[] = {
        {Kind::hostnameExact, "api.corp-1.test", ""},
        {Kind::hostnameExact, "API.Corp.Test", ""},
        {Kind::hostnameExact, "  api.corp.test \n", ""},  // trimmed for the check only
        {Kind::hostnameExact, "api.corp.test.", ""},      // a trailing dot passes
        {Kind::hostnameSuffix, ".corp.test", ""},         // a leading dot passes
        {Kind::hostnameExact, "", empty},
        {Kind::hostnameSuffix, "   ", empty},  // blank is empty, not bad characters
        {Kind::hostnameExact, "api..corp.test", labels},
        {Kind::hostnameExact, "*.corp.test", characters},
        {Kind::hostnameSuffix, "corp?.test", characters},
        {Kind::hostnameGlob, "*.corp.test", ""},
        {Kind::hostnameGlob, "api?.corp.test", ""},
        {Kind::hostnameGlob, "*..corp.test", labels},
        {Kind::hostnameGlob, "api_1.corp.test", characters},
        {Kind::hostnameExact, "api_1.corp.test", characters},
        {Kind::hostnameExact, "api.corp.test:443", characters},
        {Kind::hostnameExact, "corp.test/path", characters},
        {Kind::hostnameExact, "api corp.test", characters},  // an inner space is not trimmed away
        {Kind::hostnameExact, "b\u00FCcher.test", characters},
        {Kind::hostnameExact, "_..", characters},  // characters are checked before labels
    };
    for (const auto& c : cases) {
        // The selector is built straight from the raw text, so the validator sees the spaces and
        // capitals as authored.
        const Rule rule = makeRule("Rule", {}, {*RuleDestination::make(c.kind, Text(c.value))});
        const Issues expected = c.message.empty() ? Issues{} : Issues{{"destination[0]", c.message}};
        EXPECT_EQ(RuleDSLValidator::validate(rule), expected) << rawValue(c.kind) << " '" << c.value << "'";
    }
}

TEST(RuleDSLValidator, CIDRCheck) {
    struct Case {
        std::string value;
        bool valid;
    };
    // The address half is as lenient as the address reader: "10..0.0.1" still has four pieces once
    // the empty one is dropped. The prefix must be a number from 0 to 32, where "+8" and "-0"
    // count as 8 and 0. Unlike host names, nothing is trimmed, so a space before the address or
    // the prefix makes the text invalid.
    const Case cases[] = {
        {"10.0.0.0/8", true},    {"0.0.0.0/0", true},    {"10.1.2.3/32", true}, {"10.0.0.0//8", true},
        {"10..0.0.1/8", true},   {"010.0.0.1/+8", true}, {"10.0.0.0/-0", true}, {"10.0.0.0", false},
        {"10.0.0.0/33", false},  {"10.0.0.0/-1", false}, {"10.0.0/8", false},   {"10.0.0.256/8", false},
        {"fd00::/8", false},     {" 10.0.0.0/8", false},  // not trimmed
        {"10.0.0.0/8/8", false}, {"10.0.0.0/ 8", false}, {"", false},
    };
    for (const auto& c : cases) {
        const Rule rule = makeRule("Rule", {}, {RuleDestination::ipCIDR(c.value)});
        const Issues expected =
            c.valid ? Issues{} : Issues{{"destination[0]", "IP CIDR selector must be a valid IPv4 CIDR string."}};
        EXPECT_EQ(RuleDSLValidator::validate(rule), expected) << c.value;
    }
}

// Ports are unsigned 16-bit values, so 0 is the only single port that can be wrong. For a range
// the zero check comes before the order check and hides it: 90 to 0 fails both and gives one
// issue.
TEST(RuleDSLValidator, PortChecksGiveOneIssuePerSelector) {
    const std::string zeroBounds = "Port range bounds must be greater than 0.";
    const std::string order = "Port range lower bound must be less than or equal to upper bound.";
    struct Case {
        RuleDestination selector;
        std::string message;
    };
    // Equal bounds such as 80 to 80 are a valid range of one port. Protocol and direction
    // selectors have nothing to check, so even the unknown protocol gives no issue.
    const Case cases[] = {
        {RuleDestination::portExact(0), "Port selectors must be greater than 0."},
        {RuleDestination::portExact(1), ""},
        {RuleDestination::portRange(0, 80), zeroBounds},
        {RuleDestination::portRange(90, 0), zeroBounds},  // only the bounds message, whatever the order
        {RuleDestination::portRange(90, 80), order},
        {RuleDestination::portRange(80, 80), ""},
        {RuleDestination::portRange(1, 65535), ""},
        {RuleDestination::transportProtocol(TransportProtocol::unknown), ""},
        {RuleDestination::direction(FlowDirection::inbound), ""},
    };
    for (const auto& c : cases) {
        const Issues expected = c.message.empty() ? Issues{} : Issues{{"destination[0]", c.message}};
        EXPECT_EQ(RuleDSLValidator::validate(makeRule("Rule", {}, {c.selector})), expected) << c.message;
    }
}

TEST(RuleDSLValidator, IssueJsonHasPathAndMessage) {
    const RuleValidationIssue issue{"destination[3]", "Port selectors must be greater than 0."};
    // Compares the exact text, which fixes the key order as well: path comes before message.
    EXPECT_EQ(encodeJsonCompact(issue),
              R"({"path":"destination[3]","message":"Port selectors must be greater than 0."})");
    EXPECT_EQ(decodeJson<RuleValidationIssue>(encodeJsonCompact(issue)), issue);
    // Each of these leaves out one key, since a half-filled issue must be refused rather than read
    // with an empty field.
    EXPECT_THROW(decodeJson<RuleValidationIssue>(R"({"path":"name"})"), JsonReadError);
    EXPECT_THROW(decodeJson<RuleValidationIssue>(R"({"message":"x"})"), JsonReadError);
}

}  // namespace
}  // namespace corvagate
