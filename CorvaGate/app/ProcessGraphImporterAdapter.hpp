#pragma once

// The automation runs' process-graph importer behind the view model's port.

#include <memory>

#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"
#include "CorvaGate/viewmodel/ProcessGraphImporterPort.hpp"

namespace corvagate {

class ProcessGraphImporterAdapter final : public ProcessGraphImporterPort {
public:
    explicit ProcessGraphImporterAdapter(std::unique_ptr<AutomationProcessGraphSnapshotImporter> importer)
        : importer_(std::move(importer)) {}

private:
    std::unique_ptr<AutomationProcessGraphSnapshotImporter> importer_;
};

// Makes the importer with every collaborator at its default; nothing when it declines to start.
ProcessGraphImporterFactory automationProcessGraphSnapshotImporterFactory();

}  // namespace corvagate
