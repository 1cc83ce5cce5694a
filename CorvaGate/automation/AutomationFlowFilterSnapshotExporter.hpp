#pragma once

// An automation aid that rebuilds the network filter's recent flow events from the log: once a
// second it reads the filter's log lines since a fixed start (ten seconds before the exporter was
// made), turns each into a FlowFilterEvent and replaces "FlowFilterMonitorSnapshot.json" with the
// last 256 of them. A pass that finds no usable line writes nothing.
//
// Nothing in the main application creates one: the filter's own event store writes the snapshot.
// Making one and holding it is all that starting it takes; releasing it ends the loop after the
// pass under way, without waiting for it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaGate/automation/FlowFilterLogSummaryParser.hpp"
#include "foundation/FixedPatternDateFormat.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/LogShow.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "storage/VerifiedDirectory.hpp"

namespace corvagate {

struct AutomationFlowFilterSnapshotExporterCollaborators {
    // Where the shared container is, and the file system the snapshot is written through.
    SharedContainerFileManager fileManager{};
    platform::Clock* clock = &platform::SystemClock::shared();
    // Where the loop runs; it holds one thread for the exporter's life.
    platform::WorkerThreads* workers = &platform::OnDemandWorkerThreads::shared();
    // The log to read; nothing: the filter unit's journal.
    platform::LogShow* logShow = nullptr;
    // For the query's start and the lines' times; empty: the current time zone.
    std::string timeZone{};
};

class AutomationFlowFilterSnapshotExporter {
public:
    using Collaborators = AutomationFlowFilterSnapshotExporterCollaborators;

    static constexpr std::size_t snapshotCapacity = 256;
    static constexpr platform::Duration passInterval = std::chrono::seconds(1);
    static constexpr std::chrono::seconds queryLookBack{10};
    static constexpr std::string_view flowFilterUnit = "com.tovrel.CorvaGate.FlowFilterExtension.service";

    // One pass after another; only the loop's task touches it.
    class SnapshotWorker {
    public:
        // The collaborators must outlive the worker.
        SnapshotWorker(DirectoryLocation snapshotDirectory, const Collaborators& collaborators);

        // Passes one second apart (monotonic, from the end of a pass) until `cancelled` is set and
        // `wake` notified under `mutex`.
        void run(const std::atomic<bool>& cancelled, std::mutex& mutex, std::condition_variable& wake);
        // One pass; never fails.
        void exportSnapshotIfNeeded();
        std::optional<std::string> recentFlowFilterLogOutput();
        // In log order; lines end at every Unicode line terminator, empty lines are skipped.
        std::vector<FlowFilterEvent> parseEvents(std::string_view output) const;
        std::optional<FlowFilterEvent> parseEvent(std::string_view line) const;

        Timestamp queryStartDate() const { return queryStartDate_; }

    private:
        DirectoryLocation snapshotDirectory_;
        platform::FileSystem& fileSystem_;
        platform::Clock& clock_;
        platform::LogShow& logShow_;
        Timestamp queryStartDate_;
        FixedPatternDateFormat logQueryDateFormatter_;
        FixedPatternDateFormat logLineDateFormatter_;
        LogExpression lineExpression_;
        FlowFilterLogSummaryParser summaryParser_;
    };

    static constexpr std::string_view linePattern =
        R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+) .* \[(monitor|enforce)\] (observed|decided): (.*)$)";

    // Nothing when the flow monitor snapshot's place cannot be found; otherwise an exporter whose
    // first pass is under way.
    static std::unique_ptr<AutomationFlowFilterSnapshotExporter> make(Collaborators collaborators = {});

    ~AutomationFlowFilterSnapshotExporter();
    AutomationFlowFilterSnapshotExporter(const AutomationFlowFilterSnapshotExporter&) = delete;
    AutomationFlowFilterSnapshotExporter& operator=(const AutomationFlowFilterSnapshotExporter&) = delete;

private:
    struct ExportTask;
    explicit AutomationFlowFilterSnapshotExporter(std::shared_ptr<ExportTask> exportTask);

    std::shared_ptr<ExportTask> exportTask_;
};

}  // namespace corvagate
