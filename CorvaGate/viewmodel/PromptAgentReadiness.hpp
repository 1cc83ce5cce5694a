#pragma once

#include <optional>
#include <string>

namespace corvagate {

// The prompt agent's health as the main application judges it from outside.
struct PromptAgentReadiness {
    bool registrationAttempted = false;
    bool manifestVisible = false;
    bool loopbackListenerHealthy = false;
    bool helperProcessRunning = false;
    bool staleSnapshot = false;
    std::string statusText;
    // Already formatted.
    std::optional<std::string> lastPromptReceivedAt;
    std::optional<std::string> lastPromptResolvedAt;

    friend bool operator==(const PromptAgentReadiness&, const PromptAgentReadiness&) = default;
};

}  // namespace corvagate
