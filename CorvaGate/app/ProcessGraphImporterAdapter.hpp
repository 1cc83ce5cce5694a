#pragma once

// The automation runs' process-graph importer behind the view model's port.

#include <filesystem>
#include <memory>
#include <optional>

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

// Makes the importer with the container's file manager and home that the view model's own stores
// use (so its snapshot and status log lie beside theirs) and every other collaborator at its
// default; nothing when it declines to start.
ProcessGraphImporterFactory automationProcessGraphSnapshotImporterFactory(
    SharedContainerFileManager fileManager, std::optional<std::filesystem::path> homeDirectoryURL);

}  // namespace corvagate
