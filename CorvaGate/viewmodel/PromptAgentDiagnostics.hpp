#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Dates.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"

namespace corvagate {

// What one probe of the prompt agent found: its embedded bundle, its running processes, its status
// document and its listener manifest.
struct PromptAgentDiagnostics {
    std::string helperBundlePath;
    bool helperBundleExists = false;
    std::vector<int> runningHelperPIDs;
    std::vector<std::string> runningHelperBundlePaths;
    bool runningHelperMatchesCurrentBundle = false;
    std::string statusFilePath;
    bool statusFileExists = false;
    std::optional<Timestamp> statusFileModifiedAt;
    std::optional<PromptAgentStatusSnapshot> statusSnapshot;
    std::optional<std::string> statusSnapshotError;
    std::string endpointPath;
    bool endpointFileExists = false;
    std::optional<Timestamp> endpointFileModifiedAt;
    std::optional<CorvaGatePromptListenerRecord> endpointRecord;
    std::optional<std::string> endpointError;

    // Before the first probe: every path "<unavailable>", nothing found.
    static PromptAgentDiagnostics placeholder();

    // The first of eleven rules that holds, from a missing bundle to "look healthy".
    std::string summary(Timestamp now) const;
    // The status document is more than 10 s old (one dated later than now is not).
    bool isStatusSnapshotStale(Timestamp now) const;
    // "Just now", "<n>s ago", "Unreadable" or "Missing".
    std::string statusSnapshotAgeSummary(Timestamp now) const;
    // While no agent holds this home's lock, the status document is what a gone agent last wrote, however
    // ready it says its bridge and listener are: what is said of them then, "Stale, written 42s ago" (or
    // "just now"). Nothing while an agent holds the lock or there is no document.
    std::optional<std::string> staleStatusText(Timestamp now) const;
    // "None", or "PID 812, 907" with " from a different app bundle" when none is this bundle's agent.
    std::string runningHelperSummary() const;
    // "File bridge", "Mach service" (as its Linux counterpart), "Unreadable" or "Missing".
    std::string endpointTransportSummary() const;

    friend bool operator==(const PromptAgentDiagnostics&, const PromptAgentDiagnostics&) = default;
};

}  // namespace corvagate
