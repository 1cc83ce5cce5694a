#pragma once

#include <cstddef>
#include <functional>
#include <tuple>

#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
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

    static constexpr auto fields() {
        return std::tuple{
            field("promptID", &PromptAgentAutomationCommand::promptID),
            field("preset", &PromptAgentAutomationCommand::preset),
            field("createdAt", &PromptAgentAutomationCommand::createdAt),
        };
    }
};

}  // namespace corvagate
