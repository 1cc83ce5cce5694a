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
    // This bundle's agent runs, but its status says its loopback listener failed: why, as the
    // status gives it (empty when it gives no reason).
    std::optional<std::string> loopbackListenerFailure;
    std::string statusText;
    // Already formatted.
    std::optional<std::string> lastPromptReceivedAt;
    std::optional<std::string> lastPromptResolvedAt;

    // The badge: "Ready", "Needs Repair", "Listener Failed", "Stale", "Not Running" or "Starting",
    // the first rule that holds.
    std::string_view statusTitle() const {
        if (manifestVisible && loopbackListenerHealthy && helperProcessRunning) return "Ready";
        if (!helperProcessRunning && (manifestVisible || registrationAttempted)) return "Needs Repair";
        if (manifestOverdue) return "Needs Repair";
        if (helperProcessRunning && loopbackListenerFailure) return "Listener Failed";
        if (staleSnapshot) return "Stale";
        if (!manifestVisible && !registrationAttempted) return "Not Running";
        return "Starting";
    }

    friend bool operator==(const PromptAgentReadiness&, const PromptAgentReadiness&) = default;
};

// What is said of an agent that runs while its loopback listener failed, with the reason its status
// gives.
inline std::string promptAgentListenerFailedText(std::string_view reason) {
    std::string text = "The CorvaGateAgent helper is running, but its loopback listener failed.";
    if (!reason.empty()) text.append(" ").append(reason);
    return text;
}

}  // namespace corvagate
