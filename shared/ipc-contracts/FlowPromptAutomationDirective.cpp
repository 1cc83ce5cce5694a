/*
 * Reads a standing answer from the environment and applies it to prompts: the focus decides
 * whether a request is answered, the preset decides how.
 */
#include "ipc-contracts/FlowPromptAutomationDirective.hpp"

#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

std::optional<FlowPromptAutomationDirective> FlowPromptAutomationDirective::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    const auto it = environment.find(std::string(responseVariable));
    if (it == environment.end()) return std::nullopt;
    // Trimmed and lower-cased before the look-up, as raw texts match exactly: " Allow-Once" is
    // read as "allow-once".
    const auto preset = fromRawValue<FlowPromptAutomationPreset>(lowercased(trimWhitespaceAndNewlines(it->second)));
    if (!preset) return std::nullopt;
    // An absent focus is no failure here; the directive then answers every prompt.
    return FlowPromptAutomationDirective{*preset, FlowPromptAutomationFocus::fromEnvironment(environment)};
}

bool FlowPromptAutomationDirective::matches(const FlowPromptRequest& request) const {
    return !focus || focus->matches(request);
}

std::optional<FlowPromptResponse> FlowPromptAutomationDirective::makeResponseIfMatch(
    const FlowPromptRequest& request) const {
    if (!matches(request)) return std::nullopt;
    return makeResponse(preset, request);
}

}  // namespace corvagate
