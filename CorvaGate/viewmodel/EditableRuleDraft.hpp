#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-models/Rule.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// The reserved example domain the rule editor names wherever it needs one: the domain error's text,
// a new draft without a host, the Rules page's placeholders.
inline constexpr std::string_view ruleEditorExampleDomain = "example.com";

// How a draft's one host field is matched, in the order of its picker.
enum class EditableRuleHostMatchKind {
    any,
    exact,
    suffix,
    glob,
};

template <>
struct RawValueCases<EditableRuleHostMatchKind> {
    static constexpr std::array cases{
        RawValueCase<EditableRuleHostMatchKind>{EditableRuleHostMatchKind::any, "any"},
        RawValueCase<EditableRuleHostMatchKind>{EditableRuleHostMatchKind::exact, "exact"},
        RawValueCase<EditableRuleHostMatchKind>{EditableRuleHostMatchKind::suffix, "suffix"},
        RawValueCase<EditableRuleHostMatchKind>{EditableRuleHostMatchKind::glob, "glob"},
    };
};

// "Any Host", "Exact Host", "Domain", "Host Glob".
std::string_view title(EditableRuleHostMatchKind kind);

// A draft's protocol picker.
enum class EditableRuleTransportKind {
    any,
    tcp,
    udp,
};

template <>
struct RawValueCases<EditableRuleTransportKind> {
    static constexpr std::array cases{
        RawValueCase<EditableRuleTransportKind>{EditableRuleTransportKind::any, "any"},
        RawValueCase<EditableRuleTransportKind>{EditableRuleTransportKind::tcp, "tcp"},
        RawValueCase<EditableRuleTransportKind>{EditableRuleTransportKind::udp, "udp"},
    };
};

// "Any Protocol", "TCP", "UDP".
std::string_view title(EditableRuleTransportKind kind);
// The protocol a rule gets from the picker: nothing for any.
std::optional<TransportProtocol> transportProtocol(EditableRuleTransportKind kind);
// The picker's case for a stored protocol: tcp and udp as themselves, unknown and nothing as any.
EditableRuleTransportKind editableRuleTransportKind(std::optional<TransportProtocol> protocol);

// One rule as the Rules page edits it: text fields and pickers as typed, plus the selectors the form
// cannot show, carried along unchanged. Equal when all fifteen fields are, texts by canonical
// equivalence.
struct EditableRuleDraft {
    Uuid id;
    bool enabled = true;
    Text name;
    RuleAction action = RuleAction::allow;
    RuleScope scope = RuleScope::persistent;
    RuleOrigin origin = RuleOrigin::manual;
    Text priorityText;
    std::vector<RuleSubject> subject;
    Text subjectSummary;
    EditableRuleHostMatchKind hostMatchKind = EditableRuleHostMatchKind::any;
    Text hostPattern;
    Text portText;
    EditableRuleTransportKind protocolKind = EditableRuleTransportKind::any;
    // Besides networks, port ranges and directions, the host, exact-port and protocol selectors the
    // form does not show (all but the last of each kind, and an unknown protocol): a save writes
    // each of these ahead of the form's selector of its kind, so an edit keeps what it cannot show.
    std::vector<RuleDestination> extraDestinations;
    Text notes;

    // The draft carries selectors the form cannot show.
    bool hasAdvancedMatchers() const { return !subject.empty() || !extraDestinations.empty(); }
    // White space and line breaks removed at both ends.
    std::string trimmedName() const { return trimWhitespaceAndNewlines(name.view()); }
    std::string trimmedHostPattern() const { return trimWhitespaceAndNewlines(hostPattern.view()); }
    std::string trimmedNotes() const { return trimWhitespaceAndNewlines(notes.view()); }

    friend bool operator==(const EditableRuleDraft&, const EditableRuleDraft&) = default;
};

}  // namespace corvagate
