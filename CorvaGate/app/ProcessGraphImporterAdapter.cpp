#include "CorvaGate/app/ProcessGraphImporterAdapter.hpp"

#include <utility>

namespace corvagate {

ProcessGraphImporterFactory automationProcessGraphSnapshotImporterFactory() {
    return [](const platform::ProcessInformation& processInfo,
              ProcessGraphImporterPort::Callback onImportedSnapshot) -> std::unique_ptr<ProcessGraphImporterPort> {
        auto importer = AutomationProcessGraphSnapshotImporter::make(processInfo, std::move(onImportedSnapshot));
        if (!importer) return nullptr;
        return std::make_unique<ProcessGraphImporterAdapter>(std::move(importer));
    };
}

}  // namespace corvagate
