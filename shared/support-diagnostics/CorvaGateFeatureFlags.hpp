#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

#include "core-models/UnknownTrafficMode.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate {

// The CORVAGATE_ switches a program reads at start-up. The defaults are those of an empty
// environment.
struct CorvaGateFeatureFlags {
    bool automationBridgeEnabled = false;                    // CORVAGATE_AUTOMATION_BRIDGE
    std::optional<Text> automationPromptResponseRawValue{};  // CORVAGATE_AGENT_AUTOMATION_RESPONSE
    bool shadowPromptDropEnabled = true;                     // CORVAGATE_SHADOW_PROMPT_DROP
    bool verboseLoggingEnabled = false;                      // CORVAGATE_VERBOSE_LOGGING
    bool stubExtensionsEnabled = false;                      // CORVAGATE_STUB_EXTENSIONS

    // Reads the environment once. The "1" switches compare exactly, untrimmed; the response is
    // trimmed of white space and line ends; the shadow switch is trimmed and lower-cased, and only
    // "0", "false" and "no" turn it off.
    static CorvaGateFeatureFlags resolve(
        const platform::ProcessInformation& processInfo = platform::SystemProcessInformation::shared());

    friend bool operator==(const CorvaGateFeatureFlags&, const CorvaGateFeatureFlags&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("automationBridgeEnabled", &CorvaGateFeatureFlags::automationBridgeEnabled),
            field("automationPromptResponseRawValue", &CorvaGateFeatureFlags::automationPromptResponseRawValue),
            field("shadowPromptDropEnabled", &CorvaGateFeatureFlags::shadowPromptDropEnabled),
            field("verboseLoggingEnabled", &CorvaGateFeatureFlags::verboseLoggingEnabled),
            field("stubExtensionsEnabled", &CorvaGateFeatureFlags::stubExtensionsEnabled),
        };
    }
};

// What the main application can show about the running configuration.
struct CorvaGateRuntimeDiagnostics {
    UnknownTrafficMode unknownTrafficMode = UnknownTrafficMode::alerting;
    bool promptAgentReady = false;
    bool shadowPromptDropEnabled = false;
    bool bootstrapAllowlistEnabled = false;

    friend bool operator==(const CorvaGateRuntimeDiagnostics&, const CorvaGateRuntimeDiagnostics&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("unknownTrafficMode", &CorvaGateRuntimeDiagnostics::unknownTrafficMode),
            field("promptAgentReady", &CorvaGateRuntimeDiagnostics::promptAgentReady),
            field("shadowPromptDropEnabled", &CorvaGateRuntimeDiagnostics::shadowPromptDropEnabled),
            field("bootstrapAllowlistEnabled", &CorvaGateRuntimeDiagnostics::bootstrapAllowlistEnabled),
        };
    }
};

}  // namespace corvagate
