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

    friend bool operator==(const PromptAgentDiagnostics&, const PromptAgentDiagnostics&) = default;
};

}  // namespace corvagate
