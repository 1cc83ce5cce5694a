#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ipc-contracts/FlowPromptAutomationFocus.hpp"
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"

namespace corvagate {

// A standing answer for automation runs: a preset, limited to one destination when a focus is set.
// Not written to JSON.
struct FlowPromptAutomationDirective {
    static constexpr std::string_view responseVariable = "CORVAGATE_AGENT_AUTOMATION_RESPONSE";

    FlowPromptAutomationPreset preset = FlowPromptAutomationPreset::allowOnce;
    std::optional<FlowPromptAutomationFocus> focus{};  // absent: every prompt

    // The preset named by CORVAGATE_AGENT_AUTOMATION_RESPONSE (any letter case, surrounding white
    // space ignored) with the focus of the same environment; nothing without a valid preset.
    static std::optional<FlowPromptAutomationDirective> fromEnvironment(
        const std::map<std::string, std::string>& environment);

    // True without a focus, even for a request without host or port.
    bool matches(const FlowPromptRequest& request) const;

    // The preset's answer, or nothing when a focus is set and does not match.
    std::optional<FlowPromptResponse> makeResponseIfMatch(const FlowPromptRequest& request) const;

    friend bool operator==(const FlowPromptAutomationDirective&, const FlowPromptAutomationDirective&) = default;
};

}  // namespace corvagate
