/*
 * Turns the facts one probe gathered into the short texts shown for the prompt agent. The methods
 * read the struct's fields and the `now` they are given and touch no file or process, so the same
 * values give the same words. They build on each other: staleStatusText() rewords the age text,
 * and summary() uses the staleness test to choose between two messages.
 */
#include "CorvaGate/viewmodel/PromptAgentDiagnostics.hpp"

#include <chrono>

#include "CorvaGate/viewmodel/PromptAgentReadiness.hpp"
#include "foundation/LinuxCounterparts.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

// The comparison is strict: a document exactly 10,000 ms old still counts as fresh, one of 10,001
// ms is stale.
constexpr auto staleAfter = std::chrono::milliseconds(10000);

}  // namespace

PromptAgentDiagnostics PromptAgentDiagnostics::placeholder() {
    PromptAgentDiagnostics diagnostics;
    diagnostics.helperBundlePath = "<unavailable>";
    diagnostics.statusFilePath = "<unavailable>";
    diagnostics.endpointPath = "<unavailable>";
    return diagnostics;
}

bool PromptAgentDiagnostics::isStatusSnapshotStale(Timestamp now) const {
    return statusSnapshot && now - statusSnapshot->updatedAt > staleAfter;
}

std::string PromptAgentDiagnostics::statusSnapshotAgeSummary(Timestamp now) const {
    if (!statusSnapshot) return statusSnapshotError ? "Unreadable" : "Missing";
    // Rounds down, so 1.9 s gives "1s ago" and 0.9 s "Just now". A document dated after `now`
    // gives a negative count and reads "Just now" too.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now - statusSnapshot->updatedAt).count();
    if (seconds < 1) return "Just now";
    return std::to_string(seconds) + "s ago";
}

std::optional<std::string> PromptAgentDiagnostics::staleStatusText(Timestamp now) const {
    // Past this line a snapshot exists, so the age text is "Just now" or "<n>s ago", never
    // "Missing" or "Unreadable".
    if (!runningHelperPIDs.empty() || !statusSnapshot) return std::nullopt;
    return "Stale, written " + lowercasedASCII(statusSnapshotAgeSummary(now));
}

std::string PromptAgentDiagnostics::runningHelperSummary() const {
    if (runningHelperPIDs.empty()) return "None";
    std::string summary = "PID ";
    for (std::size_t i = 0; i < runningHelperPIDs.size(); ++i) {
        if (i > 0) summary += ", ";
        summary += std::to_string(runningHelperPIDs[i]);
    }
    if (!runningHelperMatchesCurrentBundle) summary += " from a different app bundle";
    return summary;
}

std::string PromptAgentDiagnostics::endpointTransportSummary() const {
    if (endpointRecord) {
        if (endpointRecord->transport == CorvaGatePromptBridgeTransportKind::fileRequestResponse) return "File bridge";
        return withLinuxCounterparts("Mach service");
    }
    return endpointError ? "Unreadable" : "Missing";
}

std::string PromptAgentDiagnostics::summary(Timestamp now) const {
    const bool agentRunning = !runningHelperPIDs.empty();
    if (!helperBundleExists) return "The embedded CorvaGateAgent.app bundle is missing from this CorvaGate install.";
    if (runningHelperPIDs.size() > 1)
        return "Multiple CorvaGateAgent helper processes are running. Prompt files may belong to the wrong instance.";
    // Needs a known bundle path: an agent whose path could not be read has a PID but no entry
    // here, and is judged by its files below.
    if (!runningHelperBundlePaths.empty() && !runningHelperMatchesCurrentBundle)
        return "A CorvaGateAgent process is running, but not from this CorvaGate.app bundle.";
    if (agentRunning) {
        if (!endpointFileExists) return "The helper is running, but it has not published the prompt endpoint file yet.";
        if (endpointError) return "The helper is running, but the prompt endpoint file could not be decoded.";
        if (statusSnapshotError) return "The helper is running, but the prompt status snapshot could not be decoded.";
        if (statusSnapshot && !statusSnapshot->listenerReady)
            return "The helper is running, but it has not marked the prompt file bridge ready yet.";
        if (statusSnapshot && !statusSnapshot->loopbackListenerReady) {
            // A failure reason found in the status text wins over the snapshot's age, as it tells
            // the user more than that the listener is not ready.
            if (const auto failure = PromptAgentListenerFailure::reason(statusSnapshot->statusText.view()))
                return promptAgentListenerFailedText(*failure);
            // The age separates an agent that hangs from one still starting: a 12 s old snapshot
            // "stopped updating", a 3 s old one is "not ready yet".
            return isStatusSnapshotStale(now)
                       ? "The helper published a status snapshot, but it stopped updating before the loopback listener "
                         "became ready."
                       : "The helper published the prompt manifest, but the loopback listener is not ready yet.";
        }
    } else if (endpointFileExists || statusFileExists) {
        return "No current-session helper process is running, but stale prompt-agent files are still present.";
    }
    if (runningHelperMatchesCurrentBundle && endpointFileExists)
        return "The prompt helper, endpoint file, and status snapshot look healthy.";
    // Also reached when nothing runs and neither file exists, or when the agent's bundle path is
    // unknown and so matches nothing.
    return "The prompt helper has not finished starting yet.";
}

}  // namespace corvagate
