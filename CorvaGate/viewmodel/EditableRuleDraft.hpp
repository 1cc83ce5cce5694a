#pragma once

#include <array>
#include <string>
#include <vector>

#include "core-models/Rule.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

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

// One rule as the Rules page edits it: text fields and pickers, plus the selectors the form cannot
// show, carried along unchanged.
struct EditableRuleDraft {
    Uuid id;
    bool enabled = true;
    std::string name;
    RuleAction action = RuleAction::drop;
    RuleScope scope = RuleScope::persistent;
    RuleOrigin origin = RuleOrigin::manual;
    std::string priorityText;
    std::vector<RuleSubject> subject;
    std::string subjectSummary;
    EditableRuleHostMatchKind hostMatchKind = EditableRuleHostMatchKind::any;
    std::string hostPattern;
    std::string portText;
    EditableRuleTransportKind protocolKind = EditableRuleTransportKind::any;
    std::vector<RuleDestination> extraDestinations;
    std::string notes;

    friend bool operator==(const EditableRuleDraft&, const EditableRuleDraft&) = default;
};

}  // namespace corvagate
