#pragma once

#include <cstddef>
#include <functional>

#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"

namespace corvagate {

// An outside driver's answer to one queued prompt: the body of "PromptAgentAutomationCommand.json".
// Every key is required; the preset is its dashed name, matched exactly.
struct PromptAgentAutomationCommand {
    Uuid promptID{};
    FlowPromptAutomationPreset preset = FlowPromptAutomationPreset::allowOnce;
    Timestamp createdAt{};

    friend bool operator==(const PromptAgentAutomationCommand&, const PromptAgentAutomationCommand&) = default;
};

template <>
struct JsonCoder<PromptAgentAutomationCommand> {
    static Json encode(const PromptAgentAutomationCommand& value);
    static PromptAgentAutomationCommand decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::PromptAgentAutomationCommand> {
    std::size_t operator()(const corvagate::PromptAgentAutomationCommand& value) const;
};
