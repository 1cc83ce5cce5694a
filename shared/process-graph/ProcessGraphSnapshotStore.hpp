#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.hpp"
#include "platform/FileSystem.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"

namespace corvagate {

// Loads, saves and removes "ProcessGraphSnapshot.json" at one location, or does nothing without one.
//
// File failures are thrown as std::filesystem::filesystem_error carrying the platform's error code
// (errno values, or platform::FileSystemErrc for a non-regular or oversized file) and the path;
// a document that does not decode is thrown as JsonReadError.
class ProcessGraphSnapshotStore {
public:
    explicit ProcessGraphSnapshotStore(std::optional<std::filesystem::path> snapshotURL,
                                       platform::FileSystem& fileSystem = platform::LinuxFileSystem::shared(),
                                       const platform::Clock& clock = platform::SystemClock::shared());

    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return snapshotURL_; }

    // A missing file (or no location) is an empty document stamped with the current time.
    ProcessGraphSnapshotEnvelope load() const;
    // Creates the parent directory when needed, then replaces the file atomically (owner-only).
    void save(const ProcessGraphSnapshotEnvelope& envelope) const;
    // save() in two steps, for a writer that puts the same bytes in more than one place.
    static std::string encode(const ProcessGraphSnapshotEnvelope& envelope);
    void saveEncoded(std::string_view document) const;
    // Removes the file; a file that is not there is no error.
    void clear() const;

private:
    std::optional<std::filesystem::path> snapshotURL_;
    platform::FileSystem* fileSystem_;
    const platform::Clock* clock_;
};

}  // namespace corvagate
