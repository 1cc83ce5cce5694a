#pragma once

#include <string>

#include "foundation/Uuid.hpp"

namespace corvagate {

// One line of the list of recent answers.
struct AgentResolvedPrompt {
    Uuid id{};
    std::string title;
    std::string detail;
    std::string resolvedAt;  // already formatted for display

    friend bool operator==(const AgentResolvedPrompt&, const AgentResolvedPrompt&) = default;
};

}  // namespace corvagate
