/*
 * Makes the factory that gives the view model's port its importer for automation runs. The factory
 * holds its own copies of the file manager and home, so it can be called after this function has
 * returned, and more than once.
 */
#include "CorvaGate/app/ProcessGraphImporterAdapter.hpp"

#include <utility>

namespace corvagate {

ProcessGraphImporterFactory automationProcessGraphSnapshotImporterFactory(
    SharedContainerFileManager fileManager, std::optional<std::filesystem::path> homeDirectoryURL) {
    return [fileManager, homeDirectoryURL = std::move(homeDirectoryURL)](
               const platform::ProcessInformation& processInfo,
               ProcessGraphImporterPort::Callback onImportedSnapshot) -> std::unique_ptr<ProcessGraphImporterPort> {
        AutomationProcessGraphSnapshotImporter::Collaborators collaborators;
        collaborators.fileManager = fileManager;
        collaborators.homeDirectoryURL = homeDirectoryURL;
        auto importer =
            AutomationProcessGraphSnapshotImporter::make(processInfo, std::move(onImportedSnapshot), collaborators);
        // A refused start stays a null pointer, so callers must test the result; an adapter around
        // nothing would look like a running importer.
        if (!importer) return nullptr;
        return std::make_unique<ProcessGraphImporterAdapter>(std::move(importer));
    };
}

}  // namespace corvagate
