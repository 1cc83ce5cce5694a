// The automation runs' hooks: activation at start-up, the bridge's status file and the imported
// process graphs.

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

void AppShellViewModel::configureAutomationActivationFlags(const platform::ProcessInformation& /*processInfo*/) {}

void AppShellViewModel::recordAutomationBootstrapStatus(
    const platform::ProcessInformation& /*processInfo*/,
    const std::optional<std::filesystem::path>& /*ruleSnapshotURL*/,
    const std::optional<std::filesystem::path>& /*processGraphSnapshotURL*/, bool /*importerCreated*/) {}

bool AppShellViewModel::syncImportedProcessGraphSnapshot(const ImportedProcessGraphSnapshot& /*snapshot*/) {
    return false;
}

}  // namespace corvagate
