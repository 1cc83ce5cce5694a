#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvagate {

// The prompt agent's health as the main application judges it from outside.
struct PromptAgentReadiness {
    bool registrationAttempted = false;
    bool manifestVisible = false;
    bool loopbackListenerHealthy = false;
    bool helperProcessRunning = false;
    bool staleSnapshot = false;
    // This bundle's agent has run longer than a start takes without its manifest: it never publishes
    // one by itself (a reset removed its files while it ran, or it could not write them).
    bool manifestOverdue = false;
    std::string statusText;
    // Already formatted.
    std::optional<std::string> lastPromptReceivedAt;
    std::optional<std::string> lastPromptResolvedAt;

    // The badge: "Ready", "Needs Repair", "Stale", "Not Running" or "Starting", the first rule that holds.
    std::string_view statusTitle() const {
        if (manifestVisible && loopbackListenerHealthy && helperProcessRunning) return "Ready";
        if (!helperProcessRunning && (manifestVisible || registrationAttempted)) return "Needs Repair";
        if (manifestOverdue) return "Needs Repair";
        if (staleSnapshot) return "Stale";
        if (!manifestVisible && !registrationAttempted) return "Not Running";
        return "Starting";
    }

    friend bool operator==(const PromptAgentReadiness&, const PromptAgentReadiness&) = default;
};

}  // namespace corvagate
