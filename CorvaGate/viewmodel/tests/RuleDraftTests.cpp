/*
 * Checks the conversions between a stored Rule and the draft that the rule editor's form edits,
 * along with the summaries shown for rules. makeRuleDraft splits a rule's destinations into form
 * fields and leftovers, and makeRule checks the fields, normalises them and puts the destinations
 * together again, or throws a RuleEditorError. Tests of makeRule mostly start from validDraft and
 * change just the fields in question, so the outcome can be traced to that change. The number
 * passed to makeRule beside the draft is the priority used when the priority text is blank.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/EditableRuleDraft.hpp"
#include "CorvaGate/viewmodel/RuleEditorError.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

using D = RuleDestination;
using S = RuleSubject;

// A draft that saves: a name, an exact host, a port and TCP.
EditableRuleDraft validDraft() {
    EditableRuleDraft draft;
    // Every call draws a new id, so a test that needs two equal drafts copies one instead of
    // calling this twice.
    draft.id = Uuid::random();
    draft.name = "Block example";
    draft.action = RuleAction::drop;
    draft.priorityText = "500";
    draft.subjectSummary = "Matches any process.";
    draft.hostMatchKind = EditableRuleHostMatchKind::exact;
    draft.hostPattern = "api.example.com";
    draft.portText = "443";
    draft.protocolKind = EditableRuleTransportKind::tcp;
    return draft;
}

// Returns no value when the draft saves and the error's code when it is refused. An exception of
// another type is not caught here and fails the test.
std::optional<int> failureCode(const EditableRuleDraft& draft) {
    try {
        AppShellViewModel::makeRule(draft, 1000);
        return std::nullopt;
    } catch (const RuleEditorError& error) {
        return error.code();
    }
}

TEST(RuleDraftPickers, ListTheirCasesInPickerOrderWithTitles) {
    const auto hostKinds = allCases<EditableRuleHostMatchKind>();
    // The size is asserted before the loop because the loop indexes the expected array, which has
    // four entries. A new case stops the test here instead of reading past the end.
    ASSERT_EQ(hostKinds.size(), 4u);
    const std::pair<const char*, const char*> hostExpected[] = {
        {"any", "Any Host"}, {"exact", "Exact Host"}, {"suffix", "Domain"}, {"glob", "Host Glob"}};
    for (std::size_t i = 0; i < hostKinds.size(); ++i) {
        EXPECT_EQ(rawValue(hostKinds[i]), hostExpected[i].first);
        EXPECT_EQ(title(hostKinds[i]), hostExpected[i].second);
    }

    const auto transportKinds = allCases<EditableRuleTransportKind>();
    ASSERT_EQ(transportKinds.size(), 3u);
    // The third value is the protocol that a choice stands for. "Any Protocol" has none, so it
    // adds no transport destination to a rule.
    const std::tuple<const char*, const char*, std::optional<TransportProtocol>> transportExpected[] = {
        {"any", "Any Protocol", std::nullopt},
        {"tcp", "TCP", TransportProtocol::tcp},
        {"udp", "UDP", TransportProtocol::udp}};
    for (std::size_t i = 0; i < transportKinds.size(); ++i) {
        EXPECT_EQ(rawValue(transportKinds[i]), std::get<0>(transportExpected[i]));
        EXPECT_EQ(title(transportKinds[i]), std::get<1>(transportExpected[i]));
        EXPECT_EQ(transportProtocol(transportKinds[i]), std::get<2>(transportExpected[i]));
    }

    EXPECT_EQ(editableRuleTransportKind(TransportProtocol::tcp), EditableRuleTransportKind::tcp);
    EXPECT_EQ(editableRuleTransportKind(TransportProtocol::udp), EditableRuleTransportKind::udp);
    // The way back is not one to one: an unknown protocol and a missing one both show as "any".
    // The form cannot hold the difference, so makeRuleDraft has to keep an unknown protocol among
    // the extra destinations.
    EXPECT_EQ(editableRuleTransportKind(TransportProtocol::unknown), EditableRuleTransportKind::any);
    EXPECT_EQ(editableRuleTransportKind(std::nullopt), EditableRuleTransportKind::any);
}

TEST(RuleDraft, ComparesAllFieldsWithTextsByCanonicalEquivalence) {
    EditableRuleDraft a = validDraft();
    EditableRuleDraft b = a;
    // The first name has one code point for the accented letter, the second a plain "e" followed
    // by a combining accent. Their bytes differ, so a bytewise comparison would call an unchanged
    // draft edited.
    a.name = "Caf\u00e9";
    b.name = "Cafe\u0301";
    EXPECT_EQ(a, b);
    // The summary is only a description of the subject, but it takes part in the comparison too.
    b.subjectSummary = "other";
    EXPECT_NE(a, b);

    EditableRuleDraft plain = validDraft();
    EXPECT_FALSE(plain.hasAdvancedMatchers());
    plain.extraDestinations = {D::direction(FlowDirection::inbound)};
    EXPECT_TRUE(plain.hasAdvancedMatchers());
    // The extra destinations are cleared first, so that the subject alone has to make the draft
    // count as advanced.
    plain.extraDestinations.clear();
    plain.subject = {S::processTag(ProcessTag::git)};
    EXPECT_TRUE(plain.hasAdvancedMatchers());

    // The no-break space and the em space are outside ASCII, so trimming has to know Unicode white
    // space and not just blanks, tabs and line breaks.
    plain.name = " \n\tName\u00a0 ";
    plain.hostPattern = "\u2003host ";
    plain.notes = "  ";
    EXPECT_EQ(plain.trimmedName(), "Name");
    EXPECT_EQ(plain.trimmedHostPattern(), "host");
    EXPECT_EQ(plain.trimmedNotes(), "");
}

TEST(RuleDraftFromRule, DescribesEveryProcessSelectorInOrder) {
    struct Case {
        S selector;
        const char* fragment;
    };
    // Most selectors read as a label, " = " and the value. The terminal selector has no value to
    // print and has a wording for each of its two states.
    const Case cases[] = {
        {S::exactExecutable("/usr/bin/git"), "executable = /usr/bin/git"},
        {S::pathGlob("/opt/*"), "path glob = /opt/*"},
        {S::bundleID("com.a"), "bundle = com.a"},
        {S::signingID("com.b"), "signer = com.b"},
        {S::teamID("T1"), "team = T1"},
        {S::cdHash("ab12"), "cdhash = ab12"},
        {S::processTag(ProcessTag::gradleDaemon), "tag = gradleDaemon"},
        {S::ancestorBundleID("com.c"), "ancestor bundle = com.c"},
        {S::ancestorSigningID("com.d"), "ancestor signer = com.d"},
        {S::ancestorProcessTag(ProcessTag::warp), "ancestor tag = warp"},
        {S::cwdPrefix("/home/u"), "cwd prefix = /home/u"},
        {S::scriptPathSuffix("run.py"), "script suffix = run.py"},
        {S::ttyPresent(true), "tty present"},
        {S::ttyPresent(false), "tty absent"},
    };
    for (const Case& c : cases) {
        const auto draft = AppShellViewModel::makeRuleDraft(RuleBuilder().subject({c.selector}));
        EXPECT_EQ(draft.subjectSummary.str(), c.fragment);
        // The draft carries the selector itself beside its description. Saving uses this list and
        // never has to parse the summary text.
        EXPECT_EQ(draft.subject, std::vector<S>{c.selector});
    }
    // Several selectors are joined with a comma in the order in which the rule holds them.
    const auto lineage = AppShellViewModel::makeRuleDraft(
        RuleBuilder().subject({S::ancestorProcessTag(ProcessTag::shell), S::processTag(ProcessTag::javaGradle)}));
    EXPECT_EQ(lineage.subjectSummary.str(), "ancestor tag = shell, tag = javaGradle");
}

TEST(RuleDraftFromRule, CopiesTheRuleAndFillsTheFormFromItsDestinations) {
    // A rule with no subject, destination or notes shows what the form holds for missing parts:
    // "any" for the two pickers, empty texts for the rest, and a sentence in place of an empty
    // subject.
    const Rule bare = RuleBuilder("Bare")
                          .priority(-12)
                          .notes(std::nullopt)
                          .enabled(false)
                          .scope(RuleScope::session)
                          .origin(RuleOrigin::promptResolved)
                          .action(RuleAction::ask);
    const auto draft = AppShellViewModel::makeRuleDraft(bare);
    EXPECT_EQ(draft.id, bare.id);
    EXPECT_FALSE(draft.enabled);
    EXPECT_EQ(draft.name.str(), "Bare");
    EXPECT_EQ(draft.action, RuleAction::ask);
    EXPECT_EQ(draft.scope, RuleScope::session);
    EXPECT_EQ(draft.origin, RuleOrigin::promptResolved);
    EXPECT_EQ(draft.priorityText.str(), "-12");
    EXPECT_EQ(draft.subjectSummary.str(), "Matches any process.");
    EXPECT_EQ(draft.hostMatchKind, EditableRuleHostMatchKind::any);
    EXPECT_EQ(draft.hostPattern.str(), "");
    EXPECT_EQ(draft.portText.str(), "");
    EXPECT_EQ(draft.protocolKind, EditableRuleTransportKind::any);
    EXPECT_TRUE(draft.extraDestinations.empty());
    EXPECT_EQ(draft.notes.str(), "");
    // An empty list puts no limit on the destination, so the summary says so instead of being
    // blank.
    EXPECT_EQ(AppShellViewModel::summarizeDestinations(bare.destination), "Matches all destinations.");

    struct Case {
        std::vector<D> destination;
        EditableRuleHostMatchKind kind;
        const char* host;
        const char* port;
        EditableRuleTransportKind protocol;
    };
    // A suffix loses its decoration on the way into the form. For " *.example.org." the space, the
    // "*." and the final dot go, which leaves "example.org", the same text that ".example.org" and
    // "example.org" give.
    const Case cases[] = {
        {{D::hostnameExact("h.example"), D::portExact(443), D::transportProtocol(TransportProtocol::udp)},
         EditableRuleHostMatchKind::exact,
         "h.example",
         "443",
         EditableRuleTransportKind::udp},
        {{D::hostnameSuffix(".example.org")},
         EditableRuleHostMatchKind::suffix,
         "example.org",
         "",
         EditableRuleTransportKind::any},
        {{D::hostnameSuffix(" *.example.org.")},
         EditableRuleHostMatchKind::suffix,
         "example.org",
         "",
         EditableRuleTransportKind::any},
        {{D::hostnameSuffix("example.org")},
         EditableRuleHostMatchKind::suffix,
         "example.org",
         "",
         EditableRuleTransportKind::any},
        {{D::hostnameGlob("*.cdn.*")}, EditableRuleHostMatchKind::glob, "*.cdn.*", "", EditableRuleTransportKind::any},
        {{D::transportProtocol(TransportProtocol::tcp)},
         EditableRuleHostMatchKind::any,
         "",
         "",
         EditableRuleTransportKind::tcp},
    };
    for (const Case& c : cases) {
        const auto loaded = AppShellViewModel::makeRuleDraft(RuleBuilder().destination(c.destination).notes("n"));
        EXPECT_EQ(loaded.hostMatchKind, c.kind);
        EXPECT_EQ(loaded.hostPattern.str(), c.host);
        EXPECT_EQ(loaded.portText.str(), c.port);
        EXPECT_EQ(loaded.protocolKind, c.protocol);
        // Each destination here has a form field to go to, so nothing may be left over. A leftover
        // would be written a second time when the draft is saved.
        EXPECT_TRUE(loaded.extraDestinations.empty());
        EXPECT_EQ(loaded.notes.str(), "n");
    }
}

TEST(RuleDraftToRule, ChecksNameThenPriorityThenHostThenPortWithTheEditorsCodes) {
    struct Case {
        const char* name;
        // Edits a draft that would save as it is, so the fields a case leaves alone cannot be the
        // reason for its code.
        std::function<void(EditableRuleDraft&)> change;
        std::optional<int> code;
    };
    // The codes are written as plain numbers, so renumbering the enum makes this table fail. Ports
    // have to lie between 1 and 65535, which puts 0 and 65536 just outside. The priority
    // 9223372036854775808 is 2 to the power of 63, one more than a signed 64-bit number can hold.
    const Case cases[] = {
        {"valid", [](auto&) {}, std::nullopt},
        {"blank name wins over a bad host and port",
         [](auto& d) {
             // Name, host and port are all wrong. Code 1 shows that the name is checked first and
             // that the first failure ends the checking.
             d.name = " \t ";
             d.hostPattern = "";
             d.portText = "x";
         },
         1},
        // The field would show one number and the rule be ordered by another.
        {"priority of letters", [](auto& d) { d.priorityText = "high"; }, 6},
        {"priority followed by a letter", [](auto& d) { d.priorityText = "12x"; }, 6},
        {"lone plus priority", [](auto& d) { d.priorityText = "+"; }, 6},
        {"lone minus priority", [](auto& d) { d.priorityText = "-"; }, 6},
        {"priority past 64 bits", [](auto& d) { d.priorityText = "9223372036854775808"; }, 6},
        {"priority checked before host",
         [](auto& d) {
             // Both the priority and the host are wrong, and code 6 instead of 2 puts the priority
             // check first.
             d.priorityText = "abc";
             d.hostPattern = "";
         },
         6},
        {"blank exact host", [](auto& d) { d.hostPattern = "  "; }, 2},
        // No flow's host or address holds a "/".
        {"network as exact host", [](auto& d) { d.hostPattern = "10.0.0.0/8"; }, 7},
        {"IPv6 network as exact host", [](auto& d) { d.hostPattern = " 2001:db8::/32 "; }, 7},
        {"address as exact host", [](auto& d) { d.hostPattern = "10.1.2.3"; }, std::nullopt},
        {"a network is only refused as an exact host",
         [](auto& d) {
             // A glob is a pattern and not one host, so the check that refuses a "/" in an exact
             // host does not apply to it.
             d.hostMatchKind = EditableRuleHostMatchKind::glob;
             d.hostPattern = "10.0.0.0/8";
         },
         std::nullopt},
        {"blank domain",
         [](auto& d) {
             d.hostMatchKind = EditableRuleHostMatchKind::suffix;
             d.hostPattern = "";
         },
         3},
        {"domain of only a wildcard",
         [](auto& d) {
             // Taking "*." away leaves nothing, so this counts as a blank domain. The check
             // therefore has to look at the normalised text and not at what was typed. A single
             // dot ends up the same way.
             d.hostMatchKind = EditableRuleHostMatchKind::suffix;
             d.hostPattern = "*.";
         },
         3},
        {"domain of only a dot",
         [](auto& d) {
             d.hostMatchKind = EditableRuleHostMatchKind::suffix;
             d.hostPattern = ".";
         },
         3},
        {"blank glob",
         [](auto& d) {
             d.hostMatchKind = EditableRuleHostMatchKind::glob;
             d.hostPattern = "\n";
         },
         4},
        {"any host ignores the pattern",
         [](auto& d) {
             // With "any" the pattern is not read at all, so text left over from another choice
             // cannot block saving.
             d.hostMatchKind = EditableRuleHostMatchKind::any;
             d.hostPattern = "";
         },
         std::nullopt},
        {"host checked before port",
         [](auto& d) {
             // An empty host and port 0 are both errors. Code 2 instead of 5 shows that the host
             // is checked first.
             d.hostPattern = "";
             d.portText = "0";
         },
         2},
        {"port 0", [](auto& d) { d.portText = "0"; }, 5},
        {"port 65536", [](auto& d) { d.portText = "65536"; }, 5},
        {"negative port", [](auto& d) { d.portText = "-1"; }, 5},
        {"minus zero", [](auto& d) { d.portText = "-0"; }, 5},
        {"port with a space inside", [](auto& d) { d.portText = "44 3"; }, 5},
        {"port followed by a letter", [](auto& d) { d.portText = "443a"; }, 5},
        {"lone plus", [](auto& d) { d.portText = "+"; }, 5},
        {"port 65535", [](auto& d) { d.portText = "65535"; }, std::nullopt},
    };
    for (const Case& c : cases) {
        EditableRuleDraft draft = validDraft();
        c.change(draft);
        EXPECT_EQ(failureCode(draft), c.code) << c.name;
    }

    const std::pair<RuleEditorError::Code, const char*> texts[] = {
        {RuleEditorError::missingName, "Every saved rule needs a name."},
        {RuleEditorError::missingExactHost, "Exact-host rules need a host name."},
        {RuleEditorError::missingDomainSuffix, "Domain rules need a domain suffix such as example.com."},
        {RuleEditorError::missingHostGlob, "Host-glob rules need a host pattern."},
        {RuleEditorError::invalidPort, "Ports must be blank or a number between 1 and 65535."},
        {RuleEditorError::invalidPriority, "Priorities must be blank or a whole number such as 1000."},
        {RuleEditorError::exactHostIsNotAHost,
         "Exact-host rules need one host name or address, not a network such as 10.0.0.0/8."},
    };
    // The message is compared in full because it is the text that explains the refusal to the
    // user.
    for (const auto& [code, text] : texts) {
        const RuleEditorError error(code);
        EXPECT_STREQ(error.what(), text);
        EXPECT_EQ(error.code(), code);
    }
    EXPECT_EQ(RuleEditorError::domain, "CorvaGate.RuleEditor");
}

TEST(RuleDraftToRule, ReadsPriorityAndPortTextsWithTheirFallbacks) {
    // A blank priority takes the 1002 passed to makeRule below, while a text with a sign is read
    // as it stands. The smallest 64-bit value has to be read together with its sign, since its
    // digits alone are one more than the largest positive value.
    const std::pair<const char*, std::int64_t> priorities[] = {
        {"", 1002}, {"   ", 1002}, {" -7 ", -7}, {"+25", 25}, {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, expected] : priorities) {
        EditableRuleDraft draft = validDraft();
        draft.priorityText = text;
        EXPECT_EQ(AppShellViewModel::makeRule(draft, 1002).priority, expected) << "priority '" << text << "'";
    }

    // A blank port is not an error. It means that the rule has no port destination, which is why
    // the expected value can be missing.
    const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
        {"443", 443}, {"+443", 443}, {" 8080\n", 8080}, {"1", 1}, {"   ", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, expected] : ports) {
        EditableRuleDraft draft = validDraft();
        draft.portText = text;
        // Takes the protocol out of the draft, so that the expected list holds the host and at
        // most a port.
        draft.protocolKind = EditableRuleTransportKind::any;
        const Rule rule = AppShellViewModel::makeRule(draft, 0);
        std::vector<D> destination{D::hostnameExact("api.example.com")};
        if (expected) destination.push_back(D::portExact(*expected));
        EXPECT_EQ(rule.destination, destination) << "port '" << text << "'";
    }
}

// A host is stored in the form flows' hosts are compared in: names in lower case, international ones
// in their "xn--" form as names are learned, addresses as the filter writes them. A host no flow's can
// ever equal is refused with what is wrong with it.
TEST(RuleDraftToRule, StoresAHostAsHostsAreMatchedAndRefusesOneThatCanNeverMatch) {
    struct Case {
        EditableRuleHostMatchKind kind;
        const char* typed;
        // When both this and the refusal are null, the host has to be refused but its message is
        // not checked, as for "example.com:443".
        const char* stored;  // else refused with `refusal`
        const char* refusal;
    };
    const auto exact = EditableRuleHostMatchKind::exact;
    const auto domain = EditableRuleHostMatchKind::suffix;
    // Capitals are folded before encoding, so both spellings of the German name give the same
    // "xn--" text. The address 2001:DB8:0:0::1 becomes 2001:db8::1, in lower case with its zeros
    // shortened. Hyphens in the third and fourth place, as in "r3---sn", do not make a name
    // invalid. "-bad-.example..com" has two errors, and the hyphens are reported before the empty
    // part.
    const Case cases[] = {
        {exact, "Example.ORG", "example.org", nullptr},
        {exact, "b\u00fccher.example", "xn--bcher-kva.example", nullptr},
        {exact, "B\u00dcCHER.example", "xn--bcher-kva.example", nullptr},
        {exact, "xn--bcher-kva.example", "xn--bcher-kva.example", nullptr},
        {exact, "example.com.", "example.com", nullptr},
        {exact, "r3---sn-a5m7lnl6.googlevideo.com", "r3---sn-a5m7lnl6.googlevideo.com", nullptr},
        {exact, "_sip._tcp.example.com", "_sip._tcp.example.com", nullptr},
        {exact, "10.1.2.3", "10.1.2.3", nullptr},
        {exact, "2001:DB8:0:0::1", "2001:db8::1", nullptr},
        {domain, "*.B\u00fccher.example", ".xn--bcher-kva.example", nullptr},
        {exact, "exa mple.com", nullptr,
         "The host \"exa mple.com\" can never match a connection: a host name holds "
         "only letters, digits and hyphens between its dots."},
        {exact, "example.com:443", nullptr, nullptr},
        {exact, "-bad-.example..com", nullptr,
         "The host \"-bad-.example..com\" can never match a connection: a part between its dots begins or ends with "
         "a hyphen."},
        {exact, "example..com", nullptr,
         "The host \"example..com\" can never match a connection: it has an empty part between two dots."},
        {exact, "a\u200db.example", nullptr,
         "The host \"a\u200db.example\" can never match a connection: it is not a valid international name."},
        {exact, "http://example.com/path", nullptr,
         "Exact-host rules need a host name alone, not a web address: example.com, not http://example.com/path."},
        {exact, "example.com/path", nullptr,
         "Exact-host rules need a host name alone, not a web address: example.com, not http://example.com/path."},
        {exact, "10.0.0.0/8", nullptr,
         "Exact-host rules need one host name or address, not a network such as 10.0.0.0/8."},
        {domain, "exa mple.com", nullptr,
         "The domain \"exa mple.com\" can never match a connection: a host name "
         "holds only letters, digits and hyphens between its dots."},
    };
    for (const Case& c : cases) {
        // Names the typed host in any failure below, since the checks themselves do not mention
        // it.
        SCOPED_TRACE(c.typed);
        EditableRuleDraft draft = validDraft();
        draft.hostMatchKind = c.kind;
        draft.hostPattern = c.typed;
        if (c.stored) {
            const Rule rule = AppShellViewModel::makeRule(draft, 0);
            // The host is written in front of the other destinations, so it is found at index 0. A
            // domain is stored with a leading dot, an exact host without one.
            EXPECT_EQ(rule.destination.at(0),
                      c.kind == exact ? D::hostnameExact(c.stored) : D::hostnameSuffix(c.stored));
            // The code below expects makeRule to throw, so a case that saves must not reach it.
            continue;
        }
        try {
            AppShellViewModel::makeRule(draft, 0);
            // Reached only when makeRule returns, which means that a host which can never match
            // was accepted.
            ADD_FAILURE() << "saved";
        } catch (const RuleEditorError& error) {
            if (c.refusal) {
                EXPECT_STREQ(error.what(), c.refusal);
            }
        }
    }
    // A name too long for DNS, as a whole or in one part.
    for (const std::string& typed :
         {std::string(64, 'a') + ".example", std::string(127, 'a') + "." + std::string(127, 'b')}) {
        // DNS allows 63 bytes in one part, so 64 letters are one too many. The second name has 127
        // + 1 + 127 = 255 characters, more than the 253 allowed for a whole name, and its two
        // parts are too long as well.
        EditableRuleDraft draft = validDraft();
        draft.hostPattern = typed;
        EXPECT_EQ(failureCode(draft), RuleEditorError::hostNeverMatches) << typed;
    }
}

TEST(RuleDraftToRule, NormalisesDomainsAndTrimsTextsAndWritesDestinationsInFormOrder) {
    // All five spellings mean the same domain. For " *.example.net. " the blanks, the wildcard and
    // the final dot go and one leading dot is added, which gives ".example.net". A repeated "*."
    // is taken away as often as it occurs.
    for (const char* typed : {"example.net", "*.example.net", ".example.net", " *.example.net. ", "*.*.example.net"}) {
        EditableRuleDraft draft = validDraft();
        draft.hostMatchKind = EditableRuleHostMatchKind::suffix;
        draft.hostPattern = typed;
        // Without a port and a protocol the domain is the only destination left, so the whole list
        // can be compared.
        draft.portText = "";
        draft.protocolKind = EditableRuleTransportKind::any;
        const Rule rule = AppShellViewModel::makeRule(draft, 0);
        EXPECT_EQ(rule.destination, std::vector<D>{D::hostnameSuffix(".example.net")}) << typed;
        // Loading the rule again drops the stored leading dot, so the form shows the bare domain
        // and saving it once more changes nothing.
        EXPECT_EQ(AppShellViewModel::makeRuleDraft(rule).hostPattern.str(), "example.net") << typed;
    }

    EditableRuleDraft draft = validDraft();
    draft.name = "  Spaced name ";
    draft.hostPattern = " api.example.com\n";
    draft.notes = " \n ";
    draft.subject = {S::processTag(ProcessTag::node)};
    // These two have no field in the form. They follow the host, the port and the protocol, and
    // keep their own order.
    draft.extraDestinations = {D::portRange(1000, 2000), D::direction(FlowDirection::outbound)};
    const Rule rule = AppShellViewModel::makeRule(draft, 0);
    EXPECT_EQ(rule.id, draft.id);
    EXPECT_EQ(rule.name.str(), "Spaced name");
    // Notes of nothing but white space are stored as no notes, not as an empty text.
    EXPECT_EQ(rule.notes, std::nullopt);
    EXPECT_EQ(rule.priority, 500);
    EXPECT_EQ(rule.subject, draft.subject);
    EXPECT_EQ(rule.action, RuleAction::drop);
    EXPECT_EQ(rule.destination, (std::vector<D>{D::hostnameExact("api.example.com"), D::portExact(443),
                                                D::transportProtocol(TransportProtocol::tcp), D::portRange(1000, 2000),
                                                D::direction(FlowDirection::outbound)}));
    // A single port is labelled "port" and a range "ports", so both can stand in one summary
    // without being confused.
    EXPECT_EQ(AppShellViewModel::summarizeDestinations(rule.destination),
              "host = api.example.com, port = 443, transport = tcp, ports = 1000-2000, direction = outbound");

    draft.notes = " kept ";
    EXPECT_EQ(AppShellViewModel::makeRule(draft, 0).notes, std::optional<Text>("kept"));
}

// Learned host names are lower case and hosts and globs compare exactly: a name typed with capitals
// is saved as it would be learned, or the rule would decide nothing. Letters beyond ASCII stay as
// typed, and a glob keeps its wildcards.
TEST(RuleDraftToRule, LowerCasesTheASCIILettersOfAnExactHostADomainAndAGlob) {
    struct Case {
        EditableRuleHostMatchKind kind;
        const char* typed;
        D saved;
    };
    // In the glob "BÜCHER-*.Example" only the ASCII letters change, which gives
    // "bÜcher-*.example". A glob is not put into "xn--" form, unlike the exact host with the same
    // letters. Outer blanks go in every kind, and a domain also loses its "*." or final dot.
    const Case cases[] = {
        {EditableRuleHostMatchKind::exact, "GitHub.COM", D::hostnameExact("github.com")},
        {EditableRuleHostMatchKind::exact, " API.Example.com ", D::hostnameExact("api.example.com")},
        // An international name goes further: it is stored in its "xn--" form, as names are learned.
        {EditableRuleHostMatchKind::exact, "B\u00dcCHER.Example", D::hostnameExact("xn--bcher-kva.example")},
        {EditableRuleHostMatchKind::suffix, "*.GitHub.COM", D::hostnameSuffix(".github.com")},
        {EditableRuleHostMatchKind::suffix, "Example.NET.", D::hostnameSuffix(".example.net")},
        {EditableRuleHostMatchKind::glob, "*.GitHub.COM", D::hostnameGlob("*.github.com")},
        {EditableRuleHostMatchKind::glob, " API-?.Example.net ", D::hostnameGlob("api-?.example.net")},
        {EditableRuleHostMatchKind::glob, "B\u00dcCHER-*.Example", D::hostnameGlob("b\u00dccher-*.example")},
    };
    for (const Case& c : cases) {
        EditableRuleDraft draft = validDraft();
        draft.hostMatchKind = c.kind;
        draft.hostPattern = c.typed;
        draft.portText = "";
        draft.protocolKind = EditableRuleTransportKind::any;
        // Compares the whole list and not just the host, so a stray port or protocol would fail
        // the case too.
        EXPECT_EQ(AppShellViewModel::makeRule(draft, 0).destination, std::vector<D>{c.saved}) << c.typed;
    }
}

TEST(RuleDraftRoundTrip, GivesTheSameDraftBackAndKeepsSelectorsTheFormCannotShow) {
    EditableRuleDraft normal = validDraft();
    normal.subject = {S::ancestorProcessTag(ProcessTag::shell)};
    // Has to be the text that makeRuleDraft writes for this subject. The summary is built anew on
    // loading and is part of the comparison, so other words would break the round trip.
    normal.subjectSummary = "ancestor tag = shell";
    normal.extraDestinations = {D::ipCIDR("10.0.0.0/8")};
    normal.notes = "note";
    // Saves and loads a draft that is already in normal form: trimmed, in lower case and with its
    // priority as plain digits. Only such a draft can be expected to come back unchanged.
    EXPECT_EQ(AppShellViewModel::makeRuleDraft(AppShellViewModel::makeRule(normal, 0)), normal);

    struct Case {
        const char* name;
        std::vector<D> stored;
        EditableRuleHostMatchKind kind;
        const char* host;
        const char* port;
        EditableRuleTransportKind protocol;
        // What the form cannot show, in the order of the stored list.
        std::vector<D> extras;
        // What saving the untouched draft writes. It holds the same destinations as the stored
        // list but may have them in another order.
        std::vector<D> saved;
    };
    // The last host, port and protocol fill the form, and earlier ones become extras. With ports 1
    // and 2 the field shows 2 and port 1 is kept aside. On saving, an extra goes in front of the
    // form's value of the same kind, so 2 is again the last port and loads into the field. When an
    // unknown protocol comes last, the picker shows "any" and both protocols stay in the extras,
    // so neither is lost.
    const Case cases[] = {
        {"several of each kind",
         {D::hostnameExact("a.test"), D::portExact(1), D::hostnameSuffix(".b.test"),
          D::transportProtocol(TransportProtocol::unknown), D::portExact(2),
          D::transportProtocol(TransportProtocol::tcp), D::ipCIDR("10.1.0.0/16"), D::direction(FlowDirection::inbound)},
         EditableRuleHostMatchKind::suffix,
         "b.test",
         "2",
         EditableRuleTransportKind::tcp,
         {D::hostnameExact("a.test"), D::portExact(1), D::transportProtocol(TransportProtocol::unknown),
          D::ipCIDR("10.1.0.0/16"), D::direction(FlowDirection::inbound)},
         {D::hostnameExact("a.test"), D::hostnameSuffix(".b.test"), D::portExact(1), D::portExact(2),
          D::transportProtocol(TransportProtocol::unknown), D::transportProtocol(TransportProtocol::tcp),
          D::ipCIDR("10.1.0.0/16"), D::direction(FlowDirection::inbound)}},
        {"unknown protocol last",
         {D::transportProtocol(TransportProtocol::tcp), D::transportProtocol(TransportProtocol::unknown)},
         EditableRuleHostMatchKind::any,
         "",
         "",
         EditableRuleTransportKind::any,
         {D::transportProtocol(TransportProtocol::tcp), D::transportProtocol(TransportProtocol::unknown)},
         {D::transportProtocol(TransportProtocol::tcp), D::transportProtocol(TransportProtocol::unknown)}},
        {"two globs",
         {D::hostnameGlob("*.x"), D::hostnameGlob("y.*")},
         EditableRuleHostMatchKind::glob,
         "y.*",
         "",
         EditableRuleTransportKind::any,
         {D::hostnameGlob("*.x")},
         {D::hostnameGlob("*.x"), D::hostnameGlob("y.*")}},
    };
    for (const Case& c : cases) {
        const Rule stored = RuleBuilder(c.name).destination(c.stored);
        const auto draft = AppShellViewModel::makeRuleDraft(stored);
        EXPECT_EQ(draft.hostMatchKind, c.kind) << c.name;
        EXPECT_EQ(draft.hostPattern.str(), c.host) << c.name;
        EXPECT_EQ(draft.portText.str(), c.port) << c.name;
        EXPECT_EQ(draft.protocolKind, c.protocol) << c.name;
        EXPECT_EQ(draft.extraDestinations, c.extras) << c.name;
        // Tells the form that the rule has more to it than the fields show.
        EXPECT_TRUE(draft.hasAdvancedMatchers()) << c.name;
        const Rule saved = AppShellViewModel::makeRule(draft, 0);
        EXPECT_EQ(saved.destination, c.saved) << c.name;
        // Saving may have regrouped the destinations, but loading the result gives an equal draft.
        // Opening and saving a rule again and again therefore does not change it further.
        EXPECT_EQ(AppShellViewModel::makeRuleDraft(saved), draft) << c.name;
    }
}

TEST(RuleDraftSummary, DescribesEveryDestinationAndTitlesTheAction) {
    // Holds every kind of destination once, and the transport twice, because an unknown protocol
    // has to be named in the summary instead of left out. The domain is printed with its stored
    // leading dot, unlike in the form.
    const std::vector<D> all{D::hostnameExact("h"),
                             D::hostnameSuffix(".d"),
                             D::hostnameGlob("*.g"),
                             D::ipCIDR("192.168.0.0/16"),
                             D::portExact(22),
                             D::portRange(10, 20),
                             D::transportProtocol(TransportProtocol::udp),
                             D::transportProtocol(TransportProtocol::unknown),
                             D::direction(FlowDirection::inbound)};
    EXPECT_EQ(AppShellViewModel::summarizeDestinations(all),
              "host = h, root domain = .d, host glob = *.g, CIDR = 192.168.0.0/16, port = 22, ports = 10-20, "
              "transport = udp, transport = unknown, direction = inbound");

    // The titles are the display texts of the actions. The summary carries both the action and its
    // title, so a list can show one without having to work it out from the other.
    const std::pair<RuleAction, const char*> titles[] = {
        {RuleAction::allow, "Allow"}, {RuleAction::drop, "Drop"}, {RuleAction::ask, "Ask"}};
    for (const auto& [action, expected] : titles) {
        const Rule rule = RuleBuilder("R")
                              .action(action)
                              .origin(RuleOrigin::permissiveLearned)
                              .notes("why")
                              .destination({D::hostnameExact("h"), D::portExact(443)});
        const InstalledRuleSummary summary = AppShellViewModel::makeInstalledRuleSummary(rule);
        // Compares the summary as a whole, so the id, the origin and the notes have to come
        // through from the rule along with the two derived texts.
        EXPECT_EQ(summary, (InstalledRuleSummary{rule.id, "R", action, expected, RuleOrigin::permissiveLearned,
                                                 "host = h, port = 443", Text("why")}));
    }
}

}  // namespace
}  // namespace corvagate
