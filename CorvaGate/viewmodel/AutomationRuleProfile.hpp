#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// The seed rule an automation run asks for at start-up.
enum class AutomationRuleProfile {
    staticDrop,
    staticAsk,
    parentChildShellDrop,
    warpShellGradleJavaDrop,
};

template <>
struct RawValueCases<AutomationRuleProfile> {
    static constexpr std::array cases{
        RawValueCase<AutomationRuleProfile>{AutomationRuleProfile::staticDrop, "static-drop"},
        RawValueCase<AutomationRuleProfile>{AutomationRuleProfile::staticAsk, "static-ask"},
        RawValueCase<AutomationRuleProfile>{AutomationRuleProfile::parentChildShellDrop, "parent-child-shell-drop"},
        RawValueCase<AutomationRuleProfile>{AutomationRuleProfile::warpShellGradleJavaDrop,
                                            "warp-shell-gradle-java-drop"},
    };
};

// CORVAGATE_AUTOMATION_RULE_PROFILE trimmed and lower-cased when it names a profile; otherwise
// static drop when both CORVAGATE_AUTOMATION_RULE_HOST and CORVAGATE_AUTOMATION_RULE_PORT are set,
// whatever their values; else none.
std::optional<AutomationRuleProfile> automationRuleProfile(const std::map<std::string, std::string>& environment);

}  // namespace corvagate
