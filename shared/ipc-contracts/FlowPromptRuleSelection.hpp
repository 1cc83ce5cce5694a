#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// How a rule made from a prompt answer selects the destination host.
enum class FlowPromptHostMatchMode {
    none,    // no host selector
    exact,   // the host, exactly
    suffix,  // the host's registrable domain and everything below it
};

template <>
struct RawValueCases<FlowPromptHostMatchMode> {
    static constexpr std::array cases{
        RawValueCase<FlowPromptHostMatchMode>{FlowPromptHostMatchMode::none, "none"},
        RawValueCase<FlowPromptHostMatchMode>{FlowPromptHostMatchMode::exact, "exact"},
        RawValueCase<FlowPromptHostMatchMode>{FlowPromptHostMatchMode::suffix, "suffix"},
    };
};

// The switches that shape the rule built from a prompt answer (see FlowPromptRuleBuilder).
struct FlowPromptRuleSelection {
    bool includeExactProcess = false;
    bool includeSigner = false;
    bool includeAncestorApp = false;
    bool includeProcessTag = false;
    FlowPromptHostMatchMode hostMatchMode = FlowPromptHostMatchMode::none;
    // A host, or a suffix pattern, used instead of the flow's own host. Empty is not absent.
    std::optional<Text> hostPatternOverride{};
    bool includePortExact = false;
    bool includeProtocol = false;

    friend bool operator==(const FlowPromptRuleSelection&, const FlowPromptRuleSelection&) = default;

    // Every key but "hostPatternOverride" is required; nothing is filled in with a default, so a
    // selection written by an older or foreign peer without a switch fails the whole document.
    static constexpr auto fields() {
        return std::tuple{
            field("includeExactProcess", &FlowPromptRuleSelection::includeExactProcess),
            field("includeSigner", &FlowPromptRuleSelection::includeSigner),
            field("includeAncestorApp", &FlowPromptRuleSelection::includeAncestorApp),
            field("includeProcessTag", &FlowPromptRuleSelection::includeProcessTag),
            field("hostMatchMode", &FlowPromptRuleSelection::hostMatchMode),
            field("hostPatternOverride", &FlowPromptRuleSelection::hostPatternOverride),
            field("includePortExact", &FlowPromptRuleSelection::includePortExact),
            field("includeProtocol", &FlowPromptRuleSelection::includeProtocol),
        };
    }
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowPromptRuleSelection> : corvagate::FieldHash<corvagate::FlowPromptRuleSelection> {};
