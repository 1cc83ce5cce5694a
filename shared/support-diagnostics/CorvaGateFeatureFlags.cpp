/*
 * Turns the process environment into a set of switches, one variable after another, on top of the
 * struct's defaults. An unset variable leaves its field at the default, and an unrecognised value
 * raises no error: the "1" switches stay off and the shadow switch stays on.
 */
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"

#include <map>
#include <string>

namespace corvagate {

namespace {

using Environment = std::map<std::string, std::string>;

// The pointer refers into the map, so it must not outlive the environment. Null means unset, which
// differs from a variable set to an empty string.
const std::string* lookup(const Environment& environment, const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
}

bool isExactlyOne(const Environment& environment, const char* name) {
    const std::string* value = lookup(environment, name);
    return value != nullptr && canonicallyEqual(*value, "1");
}

}  // namespace

CorvaGateFeatureFlags CorvaGateFeatureFlags::resolve(const platform::ProcessInformation& processInfo) {
    const Environment& environment = processInfo.environment();
    CorvaGateFeatureFlags flags;

    flags.automationBridgeEnabled = isExactlyOne(environment, "CORVAGATE_AUTOMATION_BRIDGE");

    if (const std::string* response = lookup(environment, "CORVAGATE_AGENT_AUTOMATION_RESPONSE")) {
        // The value travels on into the filter's configuration, so it must be valid text.
        std::string trimmed = trimWhitespaceAndNewlines(repairUtf8(*response));
        // A blank value such as "   " counts as unset and leaves nullopt, not an empty text.
        if (!trimmed.empty()) flags.automationPromptResponseRawValue = Text(std::move(trimmed));
    }

    flags.shadowPromptDropEnabled = true;
    if (const std::string* shadow = lookup(environment, "CORVAGATE_SHADOW_PROMPT_DROP")) {
        const std::string normalized = lowercased(trimWhitespaceAndNewlines(*shadow));
        if (normalized == "0" || normalized == "false" || normalized == "no") flags.shadowPromptDropEnabled = false;
    }

    flags.verboseLoggingEnabled = isExactlyOne(environment, "CORVAGATE_VERBOSE_LOGGING");
    flags.stubExtensionsEnabled = isExactlyOne(environment, "CORVAGATE_STUB_EXTENSIONS");
    return flags;
}

}  // namespace corvagate
