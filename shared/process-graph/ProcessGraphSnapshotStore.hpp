#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "storage/DocumentFile.hpp"

namespace corvagate {

// Loads, saves and removes "ProcessGraphSnapshot.json" at one location, or does nothing without one.
//
// File failures are thrown as DocumentFileError (a std::filesystem::filesystem_error) carrying the
// platform's error code (errno values, platform::FileSystemErrc for a non-regular or oversized file,
// StorageErrc for a refused directory) and the path; a document that does not decode is thrown as
// JsonReadError. The document is rewritten after every process event, so a write is not synced: a
// crash loses at most the last one, and the observer rewrites it with the next.
class ProcessGraphSnapshotStore {
public:
    static constexpr std::string_view defaultFilename = "ProcessGraphSnapshot.json";

    // The file in a directory reached by the verified walk (the shared container, a root-only
    // directory); no location: nothing. There is no way to build one from a path as it stands: the
    // observer writes as root into a directory the desktop user controls, where a symlinked component
    // on the way would redirect the write.
    ProcessGraphSnapshotStore(std::optional<DirectoryLocation> directory, std::string filename,
                              platform::FileSystem& fileSystem = platform::LinuxFileSystem::shared(),
                              const platform::Clock& clock = platform::SystemClock::shared());

    static DocumentOptions documentOptions();

    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return file_.path(); }
    const DocumentFile& file() const noexcept { return file_; }

    // A missing file (or no location) is an empty document stamped with the current time.
    ProcessGraphSnapshotEnvelope load() const;
    // Creates the directories on the way when needed, then replaces the file atomically (owner-only).
    void save(const ProcessGraphSnapshotEnvelope& envelope) const;
    // save() in two steps, for a writer that puts the same bytes in more than one place.
    static std::string encode(const ProcessGraphSnapshotEnvelope& envelope);
    void saveEncoded(std::string_view document) const;
    // The encoded document as pieces written one after the other; `written` is told of each run of
    // them once it is in the file.
    void saveEncoded(std::span<const std::string_view> pieces, const platform::PiecesWritten& written = {}) const;
    // Removes the file; a file that is not there is no error.
    void clear() const;

private:
    DocumentFile file_;
    const platform::Clock* clock_;
};

}  // namespace corvagate
