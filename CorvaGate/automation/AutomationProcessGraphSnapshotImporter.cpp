/*
 * Polls one source file and carries each new state of it into the shared container, with a log of
 * what happened. make() reads the environment, builds a worker, writes the first log line and puts
 * a repeating tick on a serial queue. A tick compares the file's fingerprint with the last
 * imported one, then reads, checks and saves the text, and ends with the callback or the
 * acknowledgment file. The fingerprint is remembered after the last of these steps, so a failure
 * at an earlier one leaves the source due again at the next tick. The worker's state has no lock:
 * it relies on the ticks running one after another.
 */
#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "platform/base/DescriptorWrite.hpp"
#include "platform/base/FileSystem.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "storage/VerifiedDirectory.hpp"

namespace corvagate {

namespace {

// 2001-01-01T00:00:00Z, the epoch of the fingerprint's seconds.
constexpr std::chrono::seconds referenceDateSinceUnixEpoch{978307200};

// The state of the source as far as it can be told without reading it. A rewrite that keeps both
// the modification time and the size counts as the same source.
struct SourceFingerprint {
    Timestamp modificationDate{};
    std::int64_t fileSize = 0;

    friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

// A blank value counts as absent: " /tmp/a.json\n" gives "/tmp/a.json", and "  " gives nothing.
std::optional<std::string> trimmedVariable(const platform::ProcessInformation& processInfo, std::string_view name) {
    const auto& environment = processInfo.environment();
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    std::string trimmed = trimWhitespaceAndNewlines(found->second);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Built at the first call and shared by the importers made without a queue of their own, so a
// callback that blocks in one of them also delays the ticks of the others.
platform::Executor& sharedImporterQueue() {
    // Never destroyed: an importer released while its tick blocks must not wait for the queue.
    static auto* queue = new platform::AsioSerialQueue(std::string(AutomationProcessGraphSnapshotImporter::queueLabel));
    return *queue;
}

}  // namespace

std::string AutomationProcessGraphSnapshotImporter::fingerprintDescription(Timestamp modificationDate,
                                                                           std::int64_t fileSize) {
    using namespace std::chrono;
    const auto sinceReference = duration_cast<nanoseconds>(modificationDate.time_since_epoch()) -
                                duration_cast<nanoseconds>(referenceDateSinceUnixEpoch);
    // Whole seconds and the remainder are converted apart because a present-day nanosecond count
    // has more digits than a double holds exactly. floor keeps the remainder at zero or above
    // before 2001 too: -0.25 s becomes -1 and 0.75, which add up to -0.25 again.
    const auto wholeSeconds = floor<seconds>(sinceReference);
    const double seconds =
        static_cast<double>(wholeSeconds.count()) + static_cast<double>((sinceReference - wholeSeconds).count()) / 1e9;
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // and the fixed format rules out an exponent. 5.25 s gives "5.25"; exactly 5 s gives "5",
    // which the next step turns into "5.0".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text + "-" + std::to_string(fileSize);
}

// Holds all that a tick needs. It is shared between the importer and the queued closure, so a tick
// under way keeps it alive after the importer is gone.
class AutomationProcessGraphSnapshotImporter::SnapshotImportWorker {
public:
    SnapshotImportWorker(std::filesystem::path sourceURL, DirectoryLocation destinationDirectory,
                         std::optional<std::filesystem::path> acknowledgmentURL, Callback onImportedSnapshot,
                         const Collaborators& collaborators)
        : sourceURL_(std::move(sourceURL)),
          destinationDirectory_(std::move(destinationDirectory)),
          destinationURL_(destinationDirectory_.path() / ProcessGraphSnapshotStore::defaultFilename),
          acknowledgmentURL_(std::move(acknowledgmentURL)),
          onImportedSnapshot_(std::move(onImportedSnapshot)),
          fileSystem_(*collaborators.fileManager.fileSystem),
          clock_(*collaborators.clock),
          destination_(destinationDirectory_, std::string(ProcessGraphSnapshotStore::defaultFilename), fileSystem_,
                       clock_) {}

    const std::filesystem::path& sourceURL() const { return sourceURL_; }
    const std::filesystem::path& destinationURL() const { return destinationURL_; }
    const std::optional<std::filesystem::path>& acknowledgmentURL() const { return acknowledgmentURL_; }

    // One tick.
    void importSnapshotIfNeeded() {
        // Taken before the file is read: if the source changes in between, the older fingerprint
        // is the one remembered, and the next tick sees a difference and imports again.
        const auto fingerprint = sourceFingerprint();
        // Before the first success there is no last fingerprint, which equals no real one, so the
        // first readable source goes through. A missing source changes nothing here.
        if (!fingerprint || fingerprint == lastImportedFingerprint_) return;
        const std::string description = fingerprintDescription(fingerprint->modificationDate, fingerprint->fileSize);

        // A source that failed before in the same way is tried again without repeating its lines.
        const bool sameSourceFailedBefore = lastFailure_ && lastFailure_->fingerprint == *fingerprint;
        // Built now so that it carries the time of this tick's start, but written only if the tick
        // turns out to have something new to say.
        std::optional<std::string> heldDetectedLine;
        if (sameSourceFailedBefore) {
            heldDetectedLine = statusLine("detected fingerprint=" + description);
        } else {
            appendStatusLine("detected fingerprint=" + description);
        }
        // Ends a tick that did not succeed. With an unchanged source, a second
        // "skipped-empty-source" writes nothing; a different message writes the held line first
        // and then itself, and becomes the one that later ticks are compared with.
        const auto fail = [&](std::string message) {
            if (sameSourceFailedBefore && lastFailure_->message == message) return;
            if (heldDetectedLine) appendLine(*heldDetectedLine);
            appendStatusLine(message);
            // The message is moved only here, after its last use for the log. The last imported
            // fingerprint stays as it was, which is what makes the next tick try again.
            lastFailure_ = Failure{*fingerprint, std::move(message)};
        };

        std::error_code readError;
        const Bytes bytes = fileSystem_.readFile(sourceURL_, platform::containerDocumentSizeCap, readError);
        if (readError) return fail("error " + readError.message());
        if (bytes.empty()) return fail("skipped-empty-source");
        std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!isValidUtf8(text)) return fail("error invalid-utf8-source");
        // Decoding is only a check and its result is dropped: the text saved and handed on is the
        // source's own, not a new encoding of it. A document that does not decode leaves the
        // shared one untouched.
        try {
            (void)decodeJson<ProcessGraphSnapshotEnvelope>(text);
        } catch (const std::exception& error) {
            return fail(std::string("error ") + error.what());
        }
        // Replaced by rename: a reader finds the old document or the new one, never none.
        try {
            destination_.saveEncoded(text);
        } catch (const std::exception& error) {
            return fail(std::string("error ") + error.what());
        }

        // With a callback the acknowledgment path is just passed along, and no acknowledgment file
        // is written here.
        if (onImportedSnapshot_) {
            const bool applied =
                onImportedSnapshot_(ImportedProcessGraphSnapshot{text, description, acknowledgmentURL_});
            // The copy is already in place at this point. The next tick saves it and calls again,
            // so the callback must cope with seeing the same fingerprint more than once.
            if (!applied) return fail("sync-failed fingerprint=" + description);
            if (heldDetectedLine) appendLine(*heldDetectedLine);
            appendStatusLine("synced fingerprint=" + description);
        } else {
            if (acknowledgmentURL_) {
                std::error_code error = fileSystem_.createDirectories(acknowledgmentURL_->parent_path());
                if (!error) error = fileSystem_.writeAtomically(*acknowledgmentURL_, std::string_view(description));
                // A failed acknowledgment fails the whole import, so the following tick repeats
                // the copy as well.
                if (error) return fail("error " + error.message());
            }
            if (heldDetectedLine) appendLine(*heldDetectedLine);
        }
        // Set last, once every step has succeeded. From here on the source is left alone until its
        // time or size changes, and a later failure is logged as a new one.
        lastImportedFingerprint_ = fingerprint;
        lastFailure_.reset();
        appendStatusLine("imported fingerprint=" + description);
    }

    void appendStatusLine(std::string_view message) { appendLine(statusLine(message)); }

private:
    // The last failure that was logged: both the source and the message must match for a repeat to
    // be silent.
    struct Failure {
        SourceFingerprint fingerprint;
        std::string message;
    };

    // Stamps the time when the line is built, not when it is written, which lets a held line keep
    // its earlier time.
    std::string statusLine(std::string_view message) const {
        std::string line = formatIso8601(clock_.now());
        line += ' ';
        line += message;
        line += '\n';
        return line;
    }

    // Appended where the log exists, written whole where it does not; every failure drops the line.
    void appendLine(std::string_view line) {
        // The directory is opened anew for each line, so no descriptor is kept between ticks.
        DirectoryFailure failure;
        const platform::Directory directory = openVerifiedDirectory(fileSystem_, destinationDirectory_, true, failure);
        if (!directory.isOpen()) return;
        const std::string name(statusLogFilename);
        // Opened relative to the directory just checked, so a path renamed meanwhile cannot lead
        // elsewhere. O_NOFOLLOW refuses a symlink in the log's place, and O_NONBLOCK keeps a pipe
        // without a reader from blocking the queue.
        const int descriptor =
            ::openat(directory.descriptor(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) {
            // Without O_CREAT a missing log shows up as ENOENT, and this line becomes the whole
            // new file. Any other error drops the line.
            if (errno == ENOENT) {
                (void)fileSystem_.writeAtomicallyAt(directory, name, line, 0600, platform::Durability::replaceOnly);
            }
            return;
        }
        const platform::FileDescriptor file(descriptor);
        struct stat info {};
        // The open can also succeed on something that is not a regular file, such as a pipe with a
        // reader; nothing is written to it.
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        (void)platform::writeAll(file.get(), line);
    }

    // The attributes of the path itself (a symlink is not followed); nothing when they cannot be read.
    std::optional<SourceFingerprint> sourceFingerprint() const {
        std::error_code error;
        const platform::FileStatus status = fileSystem_.status(sourceURL_, error);
        if (error || !status.exists) return std::nullopt;
        return SourceFingerprint{status.modificationTime, static_cast<std::int64_t>(status.size)};
    }

    // The order of the fields matters: destinationURL_ and destination_ are built from
    // destinationDirectory_, and destination_ also from fileSystem_ and clock_, so those must be
    // declared before them.
    std::filesystem::path sourceURL_;
    DirectoryLocation destinationDirectory_;
    // Used for the first status line; saving goes through destination_.
    std::filesystem::path destinationURL_;
    std::optional<std::filesystem::path> acknowledgmentURL_;
    Callback onImportedSnapshot_;
    platform::FileSystem& fileSystem_;
    const platform::Clock& clock_;
    ProcessGraphSnapshotStore destination_;
    // Kept in memory only, so a new importer takes in an unchanged source once more.
    std::optional<SourceFingerprint> lastImportedFingerprint_;
    std::optional<Failure> lastFailure_;
};

std::unique_ptr<AutomationProcessGraphSnapshotImporter> AutomationProcessGraphSnapshotImporter::make(
    const platform::ProcessInformation& processInfo, Callback onImportedSnapshot, Collaborators collaborators) {
    const auto importPath = trimmedVariable(processInfo, importPathVariable);
    if (!importPath) return nullptr;
    auto destinationDirectory =
        CorvaGateSharedContainer::containerLocation(collaborators.fileManager, collaborators.homeDirectoryURL);
    // No log location is known yet, so this way out leaves no status line.
    if (!destinationDirectory) return nullptr;
    std::optional<std::filesystem::path> acknowledgmentURL;
    if (auto path = trimmedVariable(processInfo, acknowledgmentPathVariable)) acknowledgmentURL = *path;

    auto worker = std::make_shared<SnapshotImportWorker>(std::filesystem::path(*importPath),
                                                         std::move(*destinationDirectory), std::move(acknowledgmentURL),
                                                         std::move(onImportedSnapshot), collaborators);
    // Written before the timer exists, so it comes ahead of every tick's lines and no tick can be
    // using the worker at the same time.
    worker->appendStatusLine(
        "initialized source=" + worker->sourceURL().string() + " destination=" + worker->destinationURL().string() +
        " ack=" + (worker->acknowledgmentURL() ? worker->acknowledgmentURL()->string() : "<none>"));
    platform::Executor& queue = collaborators.queue ? *collaborators.queue : sharedImporterQueue();
    // The zero delay queues the first tick at once. The closure holds its own reference to the
    // worker, which is what lets the destructor return without waiting.
    auto timer = queue.scheduleRepeating(platform::Duration::zero(), tickInterval,
                                         [worker] { worker->importSnapshotIfNeeded(); });
    return std::unique_ptr<AutomationProcessGraphSnapshotImporter>(
        new AutomationProcessGraphSnapshotImporter(std::move(worker), std::move(timer)));
}

AutomationProcessGraphSnapshotImporter::AutomationProcessGraphSnapshotImporter(
    std::shared_ptr<SnapshotImportWorker> worker, platform::RepeatingTimer timer)
    : worker_(std::move(worker)), timer_(std::move(timer)) {}

AutomationProcessGraphSnapshotImporter::~AutomationProcessGraphSnapshotImporter() { timer_.cancel(); }

}  // namespace corvagate
