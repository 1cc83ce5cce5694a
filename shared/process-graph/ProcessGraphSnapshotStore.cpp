#include "process-graph/ProcessGraphSnapshotStore.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "foundation/Json.hpp"

namespace corvagate {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, std::error_code error) {
    throw std::filesystem::filesystem_error(what, path, error);
}

}  // namespace

ProcessGraphSnapshotStore::ProcessGraphSnapshotStore(std::optional<std::filesystem::path> snapshotURL,
                                                     platform::FileSystem& fileSystem, const platform::Clock& clock)
    : snapshotURL_(std::move(snapshotURL)), fileSystem_(&fileSystem), clock_(&clock) {}

ProcessGraphSnapshotEnvelope ProcessGraphSnapshotStore::load() const {
    const ProcessGraphSnapshotEnvelope empty{clock_->now(), {}, {}};
    if (!snapshotURL_) return empty;

    std::error_code error;
    const Bytes contents = fileSystem_->readFile(*snapshotURL_, platform::containerDocumentSizeCap, error);
    if (error) {
        if (platform::isMissing(error)) return empty;
        fail("Failed to read the process graph snapshot", *snapshotURL_, error);
    }
    return decodeJson<ProcessGraphSnapshotEnvelope>(
        std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
}

void ProcessGraphSnapshotStore::save(const ProcessGraphSnapshotEnvelope& envelope) const {
    if (!snapshotURL_) return;
    saveEncoded(encode(envelope));
}

std::string ProcessGraphSnapshotStore::encode(const ProcessGraphSnapshotEnvelope& envelope) {
    return writeJsonPretty(toJson(envelope));
}

void ProcessGraphSnapshotStore::saveEncoded(std::string_view document) const {
    if (!snapshotURL_) return;

    const std::filesystem::path directory = snapshotURL_->parent_path();
    if (!directory.empty()) {
        if (const auto error = fileSystem_->createDirectories(directory)) {
            fail("Failed to create the process graph snapshot directory", directory, error);
        }
    }
    if (const auto error = fileSystem_->writeAtomically(*snapshotURL_, document, 0600)) {
        fail("Failed to write the process graph snapshot", *snapshotURL_, error);
    }
}

void ProcessGraphSnapshotStore::clear() const {
    if (!snapshotURL_) return;
    // Unlinking straight away, rather than testing first, cannot race with another writer.
    if (const auto error = fileSystem_->removeFile(*snapshotURL_); error && !platform::isMissing(error)) {
        fail("Failed to remove the process graph snapshot", *snapshotURL_, error);
    }
}

}  // namespace corvagate
