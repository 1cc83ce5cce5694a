/*
 * Runs a repeating pass on a worker thread that turns log text into flow events and saves them as
 * one snapshot document. make() builds an ExportTask holding the worker and hands the loop to the
 * worker threads; each pass queries the log, splits the output into lines, parses them and saves
 * the newest events. The exporter and the running loop share the task, so the loop can finish its
 * pass after the exporter is gone. Destroying the exporter sets the cancel flag and wakes the
 * loop.
 */
#include "CorvaGate/automation/AutomationFlowFilterSnapshotExporter.hpp"

#include <exception>
#include <utility>

#include "foundation/RawValueEnum.hpp"
#include "ipc-contracts/FlowFilterEventSnapshot.hpp"
#include "ipc-contracts/JsonDocumentStore.hpp"
#include "storage/DocumentFile.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

namespace {

// The length of the line terminator at `at`, 0 when there is none: LF, VT, FF, CR, CR LF, and
// U+0085, U+2028 and U+2029 in UTF-8.
std::size_t terminatorLength(std::string_view text, std::size_t at) {
    // `at` must be inside the text. The cast matters where char is signed: 0xC2 would otherwise be
    // negative and match nothing below.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f') return 1;
    // Gives 0 past the end, which equals none of the bytes compared below, so a sequence cut off
    // by the end of the text is not a terminator.
    const auto next = [&](std::size_t offset) {
        return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0u;
    };
    if (byte == 0xC2 && next(1) == 0x85) return 2;
    if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;
    return 0;
}

}  // namespace

// --- The worker ---

AutomationFlowFilterSnapshotExporter::SnapshotWorker::SnapshotWorker(DirectoryLocation snapshotDirectory,
                                                                     const Collaborators& collaborators)
    : snapshotDirectory_(std::move(snapshotDirectory)),
      fileSystem_(*collaborators.fileManager.fileSystem),
      clock_(*collaborators.clock),
      logShow_(*collaborators.logShow),
      queryStartDate_(collaborators.clock->now() - queryLookBack),
      logQueryDateFormatter_("yyyy-MM-dd HH:mm:ss", collaborators.timeZone),
      logLineDateFormatter_("yyyy-MM-dd HH:mm:ss.SSS", collaborators.timeZone),
      lineExpression_(linePattern) {}

void AutomationFlowFilterSnapshotExporter::SnapshotWorker::run(const std::atomic<bool>& cancelled, std::mutex& mutex,
                                                               std::condition_variable& wake) {
    while (!cancelled) {
        // Runs without the mutex, so cancel() never has to wait for a pass.
        exportSnapshotIfNeeded();
        std::unique_lock lock(mutex);
        // Counted from the end of the pass: one that takes 0.3 s makes the next start 1.3 s after
        // it began. An early wake-up goes back to waiting for the same deadline unless the task
        // was cancelled.
        const platform::MonotonicTime deadline = clock_.monotonicNow() + passInterval;
        while (!cancelled && clock_.monotonicNow() < deadline) clock_.waitUntil(wake, lock, deadline);
    }
}

void AutomationFlowFilterSnapshotExporter::SnapshotWorker::exportSnapshotIfNeeded() {
    const auto output = recentFlowFilterLogOutput();
    if (!output) return;
    std::vector<FlowFilterEvent> events = parseEvents(*output);
    if (events.empty()) return;
    // Events are in log order, so the oldest are at the front: of 300, the first 44 go and the
    // last 256 stay.
    if (events.size() > snapshotCapacity) {
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(snapshotCapacity));
    }
    try {
        const JsonDocumentStore<FlowFilterEventSnapshot> snapshot(
            DocumentFile(snapshotDirectory_, std::string(CorvaGateSharedContainer::flowFilterMonitorSnapshotFilename),
                         fileSystem_, clock_, {"the flow monitor snapshot"}));
        snapshot.save(FlowFilterEventSnapshot{clock_.now(), std::move(events)});
    } catch (const std::exception&) {
        // The next pass starts over.
    }
}

std::optional<std::string> AutomationFlowFilterSnapshotExporter::SnapshotWorker::recentFlowFilterLogOutput() {
    // The start never moves, so each pass reads everything since then again. Nothing is carried
    // over between passes, and replacing the whole snapshot avoids duplicates.
    return logShow_.show({logQueryDateFormatter_.format(queryStartDate_), std::string(CorvaGateLogger::subsystem),
                          std::string(rawValue(CorvaGateLogCategory::flowFilter))});
}

std::vector<FlowFilterEvent> AutomationFlowFilterSnapshotExporter::SnapshotWorker::parseEvents(
    std::string_view output) const {
    std::vector<FlowFilterEvent> events;
    std::size_t start = 0;
    // Handles the line from `start` up to `end`. For "a\r\nb" it gets "a", `start` moves to 3, and
    // the call after the loop gets "b".
    const auto take = [&](std::size_t end) {
        if (end > start) {
            if (auto event = parseEvent(output.substr(start, end - start))) events.push_back(std::move(*event));
        }
    };
    for (std::size_t at = 0; at < output.size();) {
        if (const std::size_t length = terminatorLength(output, at)) {
            take(at);
            at += length;
            start = at;
        } else {
            // Going byte by byte is sound in UTF-8: continuation bytes lie between 0x80 and 0xBF
            // and so never look like the first byte of a terminator.
            ++at;
        }
    }
    // The last line may have no terminator; if it had one, `start` equals the size and nothing is
    // taken.
    take(output.size());
    return events;
}

std::optional<FlowFilterEvent> AutomationFlowFilterSnapshotExporter::SnapshotWorker::parseEvent(
    std::string_view line) const {
    // The four groups are the time, the mode, the word "observed" or "decided", and the summary;
    // index 0 is the time, not the whole match.
    const auto groups = lineExpression_.captures(line, 4);
    if (!groups) return std::nullopt;
    const auto recordedAt = logLineDateFormatter_.parse((*groups)[0]);
    const auto mode = fromRawValue<FlowFilterMode>((*groups)[1]);
    if (!recordedAt || !mode) return std::nullopt;
    if ((*groups)[2] == "observed") return summaryParser_.parseObserved((*groups)[3], *recordedAt, *mode);
    if ((*groups)[2] == "decided") return summaryParser_.parseDecided((*groups)[3], *recordedAt, *mode);
    // Not reached while linePattern allows only the two words above; a third word added there
    // would end here.
    return std::nullopt;
}

// --- The exporter ---

// What the loop's job holds: the worker, and how to end it. The exporter keeps only a handle.
struct AutomationFlowFilterSnapshotExporter::ExportTask {
    // Atomic because the loop also reads it between passes without holding the mutex.
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable wake;
    // The order of these members matters: destruction runs backwards, so the worker goes before
    // the log it reads, and that log before its runner. Both owned pointers stay empty when the
    // caller supplies a log.
    std::unique_ptr<platform::CommandRunner> ownedRunner;
    std::unique_ptr<platform::LogShow> ownedLogShow;
    std::optional<SnapshotWorker> worker;

    void cancel() {
        {
            // Setting the flag under the mutex keeps it from falling between the loop's check and
            // its wait, where the notification would be missed and the loop would sleep until its
            // deadline.
            const std::lock_guard lock(mutex);
            cancelled = true;
        }
        wake.notify_all();
    }
};

std::unique_ptr<AutomationFlowFilterSnapshotExporter> AutomationFlowFilterSnapshotExporter::make(
    Collaborators collaborators) {
    if (!CorvaGateSharedContainer::flowFilterMonitorSnapshotURL(collaborators.fileManager)) return nullptr;
    auto directory = CorvaGateSharedContainer::containerLocation(collaborators.fileManager);
    if (!directory) return nullptr;
    auto task = std::make_shared<ExportTask>();
    if (!collaborators.logShow) {
        task->ownedRunner = std::make_unique<platform::SystemCommandRunner>();
        task->ownedLogShow = std::make_unique<platform::JournalLogShow>(*task->ownedRunner, std::string(flowFilterUnit),
                                                                        collaborators.timeZone);
        collaborators.logShow = task->ownedLogShow.get();
    }
    // Built here and not on the worker thread, so the query's start is fixed when make() is
    // called, however late the loop begins.
    task->worker.emplace(std::move(*directory), collaborators);
    // The captured pointer keeps the mutex, the flag and the worker alive until run() returns,
    // even if the exporter is released first.
    collaborators.workers->run([task] { task->worker->run(task->cancelled, task->mutex, task->wake); });
    return std::unique_ptr<AutomationFlowFilterSnapshotExporter>(new AutomationFlowFilterSnapshotExporter(task));
}

AutomationFlowFilterSnapshotExporter::AutomationFlowFilterSnapshotExporter(std::shared_ptr<ExportTask> exportTask)
    : exportTask_(std::move(exportTask)) {}

AutomationFlowFilterSnapshotExporter::~AutomationFlowFilterSnapshotExporter() { exportTask_->cancel(); }

}  // namespace corvagate
