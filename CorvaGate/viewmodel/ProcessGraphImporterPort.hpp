#pragma once

// The automation runs' process-graph importer as the view model holds it: made at start-up when
// the automation bridge is on, it copies each new version of a source file named in the
// environment into the shared container and hands it to the callback; it stops when released.

#include <functional>
#include <memory>

#include "CorvaGate/automation/ImportedProcessGraphSnapshot.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate {

class ProcessGraphImporterPort {
public:
    // Called on the importer's own queue, which waits for the answer: true when the snapshot was
    // applied.
    using Callback = std::function<bool(const ImportedProcessGraphSnapshot& snapshot)>;

    virtual ~ProcessGraphImporterPort() = default;
};

// Nothing when the importer declines to start (no source configured, no shared container).
using ProcessGraphImporterFactory = std::function<std::unique_ptr<ProcessGraphImporterPort>(
    const platform::ProcessInformation& processInfo, ProcessGraphImporterPort::Callback onImportedSnapshot)>;

}  // namespace corvagate
