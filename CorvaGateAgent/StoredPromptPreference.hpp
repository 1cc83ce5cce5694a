#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"

namespace corvagate {

// The last answer given in the prompt window, which pre-fills the next prompt. It has no signer
// switch: a new prompt always derives that one.
struct StoredPromptPreference {
    static constexpr std::string_view userDefaultsKey = "CorvaGate.Agent.StoredPromptPreference";

    AgentPromptDecisionPreset preset = AgentPromptDecisionPreset::allowOnce;
    bool includeExactProcess = false;
    bool includeAncestorApp = false;
    bool includeProcessTag = false;
    FlowPromptHostMatchMode hostMatchMode = FlowPromptHostMatchMode::none;
    std::optional<Text> hostPatternOverride{};
    bool includePortExact = false;
    bool includeProtocol = false;

    // The preset with every switch of the selection but the signer.
    static StoredPromptPreference make(AgentPromptDecisionPreset preset, const FlowPromptRuleSelection& selection);

    friend bool operator==(const StoredPromptPreference&, const StoredPromptPreference&) = default;

    // Every key but "hostPatternOverride" is required.
    static constexpr auto fields() {
        return std::tuple{
            field("preset", &StoredPromptPreference::preset),
            field("includeExactProcess", &StoredPromptPreference::includeExactProcess),
            field("includeAncestorApp", &StoredPromptPreference::includeAncestorApp),
            field("includeProcessTag", &StoredPromptPreference::includeProcessTag),
            field("hostMatchMode", &StoredPromptPreference::hostMatchMode),
            field("hostPatternOverride", &StoredPromptPreference::hostPatternOverride),
            field("includePortExact", &StoredPromptPreference::includePortExact),
            field("includeProtocol", &StoredPromptPreference::includeProtocol),
        };
    }
};

}  // namespace corvagate
