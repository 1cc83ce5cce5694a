#pragma once

// The copy of the process graph document that only root can change. The copy in the shared
// container lies under the desktop user's home, where any program of that user could rewrite it
// and so choose how its own flows are attributed; the filter reads this one instead.
//
// The directory is created owner-only and every step is taken by descriptor from "/", refusing a
// symbolic link at every component; a directory that exists but belongs to someone else is
// refused. The file is replaced atomically (hidden temporary, fsync, rename) with mode 0600.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace corvagate {

class RootOwnedSnapshotCopy {
public:
    static constexpr const char* defaultDirectory = "/run/corvagate";
    static constexpr const char* fileName = "ProcessGraphSnapshot.json";

    // An absolute directory path.
    explicit RootOwnedSnapshotCopy(std::filesystem::path directory);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::filesystem::path filePath() const { return directory_ / fileName; }

    // Creates the directory when needed (0700, owned by the running user, as root: root), then
    // replaces the file with the bytes. ELOOP or ENOTDIR for a link on the way, EPERM for a
    // directory of another owner; the previous file stays on any failure.
    std::error_code write(std::string_view document) const;
    // The same, with the document as pieces written one after the other.
    std::error_code write(std::span<const std::string_view> pieces) const;

    // write() in steps, for a writer that writes the document elsewhere at the same time: the
    // directory's checks and the temporary file come first, then the document a part at a time,
    // then the sync and the rename. A replacement dropped before it is committed (or after a
    // failure) removes its temporary file and leaves the previous file as it was.
    class Replacement {
    public:
        Replacement(Replacement&& other) noexcept;
        Replacement& operator=(Replacement&&) = delete;
        Replacement(const Replacement&) = delete;
        Replacement& operator=(const Replacement&) = delete;
        ~Replacement();

        // The next pieces of the document.
        std::error_code append(std::span<const std::string_view> pieces);
        std::error_code commit();

    private:
        friend class RootOwnedSnapshotCopy;
        Replacement(int directory, int file, std::string temporary) noexcept;
        void abandon() noexcept;

        int directory_;
        int file_;
        std::string temporary_;
    };
    // Fails as write() does, before anything is written.
    std::optional<Replacement> beginReplacement(std::error_code& error) const;

private:
    std::filesystem::path directory_;
};

}  // namespace corvagate
