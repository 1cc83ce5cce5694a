#pragma once

// An aid for end-to-end runs of the main application: a run names a process-graph document of its
// own in CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH, and every 200 ms the importer looks at that
// file. When its modification time or size differ from those of the last complete import, the
// document is checked to be a process-graph envelope, copied over the shared
// "ProcessGraphSnapshot.json" (atomically: readers never find the file missing) and handed to the
// callback; without a callback the importer writes the acknowledgment file itself. Every step goes
// to "ProcessGraphImportStatus.log" beside the snapshot; a failure is written once per source
// version and outcome, and tried again at every tick.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaGate/automation/ImportedProcessGraphSnapshot.hpp"
#include "foundation/Dates.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate {

// Everything a test replaces; the defaults are the real services.
struct AutomationProcessGraphSnapshotImporterCollaborators {
    // Where the shared container is, and the file system the importer reads and writes through.
    SharedContainerFileManager fileManager{};
    const platform::Clock* clock = &platform::SystemClock::shared();
    // The serial queue the ticks run on; nothing: the process's importer queue
    // ("com.tovrel.CorvaGate.process-graph-importer"), which outlives every importer so that releasing
    // one never waits for a tick.
    platform::Executor* queue = nullptr;
    // The home the container lies in, as the program's other stores are given it; nothing: the
    // console user's.
    std::optional<std::filesystem::path> homeDirectoryURL{};
};

class AutomationProcessGraphSnapshotImporter {
public:
    using Collaborators = AutomationProcessGraphSnapshotImporterCollaborators;
    // Called on the importer's queue, once per copied source; true when the snapshot was applied.
    // It may block the queue for as long as it needs, but must not sync() into another serial queue
    // (executors refuse that): to wait for the main thread, post there and wait on a promise.
    using Callback = std::function<bool(const ImportedProcessGraphSnapshot& snapshot)>;

    static constexpr std::string_view importPathVariable = "CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH";
    static constexpr std::string_view acknowledgmentPathVariable = "CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_ACK_PATH";
    static constexpr std::string_view statusLogFilename = "ProcessGraphImportStatus.log";
    static constexpr std::string_view queueLabel = "com.tovrel.CorvaGate.process-graph-importer";
    static constexpr platform::Duration tickInterval = std::chrono::milliseconds(200);

    // Nothing when the import path is absent or blank, or when the shared container cannot be
    // located; otherwise an importer that has written its first status line and whose first tick is
    // already queued. The collaborators must outlive the importer and its queued ticks.
    static std::unique_ptr<AutomationProcessGraphSnapshotImporter> make(const platform::ProcessInformation& processInfo,
                                                                        Callback onImportedSnapshot = {},
                                                                        Collaborators collaborators = {});

    // Stops the ticks without waiting: a tick under way finishes on the queue by itself.
    ~AutomationProcessGraphSnapshotImporter();
    AutomationProcessGraphSnapshotImporter(const AutomationProcessGraphSnapshotImporter&) = delete;
    AutomationProcessGraphSnapshotImporter& operator=(const AutomationProcessGraphSnapshotImporter&) = delete;

    // "<seconds since 2001-01-01T00:00:00Z, shortest text that reads back, with a fraction digit>-<size>",
    // e.g. "5.25-300" and "5.0-300".
    static std::string fingerprintDescription(Timestamp modificationDate, std::int64_t fileSize);

private:
    class SnapshotImportWorker;

    AutomationProcessGraphSnapshotImporter(std::shared_ptr<SnapshotImportWorker> worker,
                                           platform::RepeatingTimer timer);

    std::shared_ptr<SnapshotImportWorker> worker_;
    platform::RepeatingTimer timer_;
};

}  // namespace corvagate
