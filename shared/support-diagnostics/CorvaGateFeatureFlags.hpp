#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core-models/UnknownTrafficMode.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "platform/ProcessInformation.hpp"

namespace corvagate {

// The CORVAGATE_ switches a program reads at start-up. The defaults are those of an empty
// environment.
struct CorvaGateFeatureFlags {
    bool automationBridgeEnabled = false;                     // CORVAGATE_AUTOMATION_BRIDGE
    std::optional<Text> automationPromptResponseRawValue{};   // CORVAGATE_AGENT_AUTOMATION_RESPONSE
    bool shadowPromptDropEnabled = true;                      // CORVAGATE_SHADOW_PROMPT_DROP
    bool verboseLoggingEnabled = false;                       // CORVAGATE_VERBOSE_LOGGING
    bool stubExtensionsEnabled = false;                       // CORVAGATE_STUB_EXTENSIONS

    // Reads the environment once. The "1" switches compare exactly, untrimmed; the response is
    // trimmed of white space and line ends; the shadow switch is trimmed and lower-cased, and only
    // "0", "false" and "no" turn it off.
    static CorvaGateFeatureFlags resolve(
        const platform::ProcessInformation& processInfo = platform::SystemProcessInformation::shared());

    friend bool operator==(const CorvaGateFeatureFlags&, const CorvaGateFeatureFlags&) = default;
};

template <>
struct JsonCoder<CorvaGateFeatureFlags> {
    static Json encode(const CorvaGateFeatureFlags& value);
    static CorvaGateFeatureFlags decode(const JsonIn& in);
};

// What the main application can show about the running configuration.
struct CorvaGateRuntimeDiagnostics {
    UnknownTrafficMode unknownTrafficMode = UnknownTrafficMode::alerting;
    bool promptAgentReady = false;
    bool shadowPromptDropEnabled = false;
    bool bootstrapAllowlistEnabled = false;

    friend bool operator==(const CorvaGateRuntimeDiagnostics&, const CorvaGateRuntimeDiagnostics&) = default;
};

template <>
struct JsonCoder<CorvaGateRuntimeDiagnostics> {
    static Json encode(const CorvaGateRuntimeDiagnostics& value);
    static CorvaGateRuntimeDiagnostics decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::CorvaGateFeatureFlags> {
    std::size_t operator()(const corvagate::CorvaGateFeatureFlags& value) const;
};

template <>
struct std::hash<corvagate::CorvaGateRuntimeDiagnostics> {
    std::size_t operator()(const corvagate::CorvaGateRuntimeDiagnostics& value) const;
};
