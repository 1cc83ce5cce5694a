// A build without automation support (CORVAGATE_AUTOMATION off) has neither the process-graph
// importer nor the log snapshot exporter: making one gives nothing, and a run that names an import
// source is told once that it is ignored.

#include <mutex>

#include "CorvaGate/automation/AutomationFlowFilterSnapshotExporter.hpp"
#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

std::unique_ptr<AutomationProcessGraphSnapshotImporter> AutomationProcessGraphSnapshotImporter::make(
    const platform::ProcessInformation& processInfo, Callback, Collaborators) {
    if (processInfo.environment().contains(std::string(importPathVariable))) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            CorvaGateLogger::logger(CorvaGateLogCategory::app)
                .notice(
                    "Ignoring CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH: this build of CorvaGate has no "
                    "automation support.");
        });
    }
    return nullptr;
}

AutomationProcessGraphSnapshotImporter::~AutomationProcessGraphSnapshotImporter() = default;

std::unique_ptr<AutomationFlowFilterSnapshotExporter> AutomationFlowFilterSnapshotExporter::make(Collaborators) {
    return nullptr;
}

AutomationFlowFilterSnapshotExporter::~AutomationFlowFilterSnapshotExporter() = default;

}  // namespace corvagate
