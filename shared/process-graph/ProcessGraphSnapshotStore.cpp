/*
 * Keeps one process graph snapshot as a JSON document, with each read, write and removal going
 * through a DocumentFile. Saving turns the envelope into text with encode, so a caller that runs
 * encode itself and passes the result to saveEncoded writes the same content as save.
 */
#include "process-graph/ProcessGraphSnapshotStore.hpp"

#include <string>
#include <utility>

#include "foundation/Json.hpp"

namespace corvagate {

DocumentOptions ProcessGraphSnapshotStore::documentOptions() {
    return {"the process graph snapshot", platform::containerDocumentSizeCap, 0600, platform::Durability::replaceOnly};
}

// The clock is kept by address, so it must outlive the store.
ProcessGraphSnapshotStore::ProcessGraphSnapshotStore(std::optional<DirectoryLocation> directory, std::string filename,
                                                     platform::FileSystem& fileSystem, const platform::Clock& clock)
    : file_(std::move(directory), std::move(filename), fileSystem, clock, documentOptions()), clock_(&clock) {}

ProcessGraphSnapshotEnvelope ProcessGraphSnapshotStore::load() const {
    const auto text = file_.readText();
    // Only an absent text gives the empty envelope; a file that is there but empty still goes to
    // the decoder.
    if (!text) return ProcessGraphSnapshotEnvelope{clock_->now(), {}, {}};
    return decodeJson<ProcessGraphSnapshotEnvelope>(*text);
}

void ProcessGraphSnapshotStore::save(const ProcessGraphSnapshotEnvelope& envelope) const {
    // The callable holds the envelope by reference, so it must not be kept past this call.
    file_.replace([&envelope] { return encode(envelope); });
}

std::string ProcessGraphSnapshotStore::encode(const ProcessGraphSnapshotEnvelope& envelope) {
    return writeJsonPretty(toJson(envelope));
}

void ProcessGraphSnapshotStore::saveEncoded(std::string_view document) const { file_.replace(document); }

void ProcessGraphSnapshotStore::saveEncoded(std::span<const std::string_view> pieces,
                                            const platform::PiecesWritten& written) const {
    file_.replace(pieces, written);
}

// Unlinking straight away, rather than testing first, cannot race with another writer.
void ProcessGraphSnapshotStore::clear() const { file_.remove(); }

}  // namespace corvagate
